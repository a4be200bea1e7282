/* The ports of two A2232 boards (normal and turbo crystal) against a host program on their
   ptys (tests/serial/a2232-peer.py): bytes both ways on every port, the rate table's
   fallback, carrier loss hanging up a session, and a shell on a port. A third board, whose
   program never answers, was given up at boot; its ports are left alone. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <tavektest.h>
#include "serial_peer.h"
#include <time.h>
#include <unistd.h>

enum { B9600_ = 13, B19200_ = 14, B38400_ = 15 };

static int open_port(int n, int flags) {
    char path[32];
    snprintf(path, sizeof path, "/dev/ttyY%d", n);
    return open(path, flags);
}



static void bytes_both_ways(void) {
    for (int line = 0; line < 14; line++) {
        /* Board 1 has the turbo crystal, which has a code for 38400: its last port runs at
           that rate; board 0's port 6 asks for it too and gets the fallback. A port
           that kept a setting without CLOCAL would wait for carrier: it is opened without
           waiting and set first. */
        unsigned speed = line == 13 || line == 6 ? B38400_ : line >= 7 ? B19200_ : B9600_;
        int fd = open_port(line, O_RDWR | O_NOCTTY | O_NONBLOCK);
        set_raw(fd, speed | 0x300 | CLOCAL_, 0, 1, 0);
        close(fd);
        fd = open_port(line, O_RDWR | O_NOCTTY);
        char name[64];
        snprintf(name, sizeof name, "open ttyY%d", line);
        CHECK(name, fd >= 0);
        set_raw(fd, speed | 0x300 | CLOCAL_, 0, 1, 0);
        char out[240];
        int n = snprintf(out, sizeof out, "PING%d:", line);
        for (int i = 0; i < 200; i++) out[n++] = (char)(0x21 + (i * 5 + line) % 94);
        out[n++] = '\n';
        CHECK_INT(name, write(fd, out, n), n);
        char in[128], want[64];
        int got = read_line(fd, in, sizeof in);
        int w = snprintf(want, sizeof want, "PONG%d:0123456789abcdef\n", line);
        snprintf(name, sizeof name, "ttyY%d: the host's reply", line);
        if (!CHECK(name, got == w && memcmp(in, want, w) == 0)) printf("ttyY%d took %d bytes: %s\n", line, got, in);
        close(fd);
    }
}

static volatile int got_hup;
static void on_hup(int sig) { (void)sig; got_hup = 1; }

static void carrier(void) {
    /* Port 2 of board 0 loses carrier at 30 s of emulated time. */
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        signal(SIGHUP, on_hup);
        int fd = open_port(2, O_RDWR);
        if (fd < 0) _exit(2);
        ioctl(fd, SET_CTTY, 0);
        set_raw(fd, B9600_ | 0x300 | HUPCL_, 0, 1, 0);
        for (int i = 0; i < 600 && !got_hup; i++) sleep_for(1.0);
        _exit(got_hup ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK_INT("carrier: the session leader got SIGHUP on carrier loss", status, 0);
}

static void shell_on_a_port(void) {
    int pid = start_shell("/dev/ttyY9");
    printf("SHELL ON ttyY9\n");
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK_INT("shell: ended by exit", status, 0);
}

int main(void) {
    /* The board 2 gave up: no ports beyond 7 x 3, and none is tried. */
    int fd = open_port(21, O_RDWR | O_NOCTTY | O_NONBLOCK);
    CHECK("no line beyond the boards found", fd < 0 && errno == ENODEV);
    carrier();
    printf("TIMED PHASES DONE\n");
    bytes_both_ways();
    shell_on_a_port();
    return tt_done();
}
