/* An A2232 port closed without hang-up while the board still holds output keeps that output
   stopped on the board. The next open must not wait for it for ever. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <tavektest.h>
#include <unistd.h>

#define TTY_GET_ATTR 0x402c7413
#define TTY_SET_ATTR 0x802c7414
#define HUPCL 0x4000

static void on_alarm(int sig) { (void)sig; }

int main(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, 0);
    static char text[255];
    memset(text, 'x', sizeof text);
    for (int round = 0; round < 3; round++) {
        int fd = open("/dev/ttyY0", O_RDWR | O_NONBLOCK | O_NOCTTY);
        CHECK_INT("the port opens", fd < 0 ? errno : 0, 0);
        if (fd < 0) break;
        unsigned settings[11];
        CHECK_INT("its settings", syscall(SYS_ioctl, fd, TTY_GET_ATTR, settings), 0);
        settings[2] &= ~HUPCL;
        CHECK_INT("no hang-up on close", syscall(SYS_ioctl, fd, TTY_SET_ATTR, settings), 0);
        CHECK_INT("a write", write(fd, text, sizeof text), (long)sizeof text);
        /* A signal cuts the close's wait for the output short: the board keeps the rest. */
        struct itimerval t = {{0, 0}, {0, 20000}};
        setitimer(ITIMER_REAL, &t, 0);
        close(fd);
        /* The next open: a watchdog turns a wait for ever into EINTR. */
        alarm(3);
        fd = open("/dev/ttyY0", O_RDWR | O_NONBLOCK | O_NOCTTY);
        CHECK_INT("the port opens again at once", fd < 0 ? errno : 0, 0);
        alarm(0);
        if (fd >= 0) close(fd);
    }
    return tt_done();
}
