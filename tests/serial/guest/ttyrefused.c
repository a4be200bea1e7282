/* A call-out open refused while the dial-in device of the same port is open must leave the
   port to its user: the port keeps sending, and its count stays right for the last close.
   Ports: the built-in one (its dial-in device is the console), an IOBlix port and an A2232
   port, whose host ends write to files the host test reads. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <tavektest.h>
#include <time.h>
#include <unistd.h>

#define TTY_OUTQ 0x40047473

static void drained(const char* name, int fd) {
    int left = -1;
    for (int i = 0; i < 200; i++) {
        if (syscall(SYS_ioctl, fd, TTY_OUTQ, &left) < 0) break;
        if (left == 0) break;
        struct timespec t = {0, 10000000};
        nanosleep(&t, 0);
    }
    CHECK_INT(name, left, 0);
}

static void refused(const char* callout) {
    for (int i = 0; i < 3; i++) {
        int fd = open(callout, O_RDWR | O_NONBLOCK | O_NOCTTY);
        CHECK_INT(callout, fd < 0 ? errno : 0, EBUSY);
        if (fd >= 0) close(fd);
    }
}

static void board_port(const char* dialin, const char* callout, const char* text) {
    int fd = open(dialin, O_RDWR | O_NONBLOCK | O_NOCTTY);
    CHECK(dialin, fd >= 0);
    if (fd < 0) return;
    refused(callout);
    CHECK_INT("the dial-in port still takes what is written", write(fd, text, strlen(text)),
              (long)strlen(text));
    drained("and sends it", fd);
    CHECK_INT("its last close", close(fd), 0);
    /* A count left too high would keep the port from starting afresh; too low, from this. */
    fd = open(dialin, O_RDWR | O_NONBLOCK | O_NOCTTY);
    CHECK("it opens again", fd >= 0);
    if (fd >= 0) close(fd);
}

int main(void) {
    /* The console is the built-in port's dial-in device, open since init began. */
    refused("/dev/cua0");
    printf("ttyrefused: the console still writes\n");
    drained("the console drains", 1);
    board_port("/dev/ttyS1", "/dev/cua1", "through the IOBlix port\n");
    board_port("/dev/ttyY0", "/dev/cuy0", "through the A2232 port\n");
    return tt_done();
}
