/* The line behaviour of the A2232's ports against a host program on their ptys
   (tests/serial/a2232-lines-peer.py), on a turbo-crystal board at 38400 bit/s: output held by
   CTS and resumed, a close with undrained output, a hang-up, a break, word lengths and
   parities, XON/XOFF both ways, and floods past every buffer on one port and on all seven at
   once. The line changes come from -port-event at fixed emulated times; the console carries
   the handshakes with the host program. */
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

enum { B38400_ = 15 };

static int open_port(int n, int flags) {
    char path[32];
    snprintf(path, sizeof path, "/dev/ttyY%d", n);
    return open(path, flags);
}

static int outq(int fd) {
    int n = -1;
    ioctl(fd, OUTQ, &n);
    return n;
}

/* A line from the host program on the console. */
static void await_host(const char* want) {
    char line[128];
    for (;;) {
        if (read_line(0, line, sizeof line) <= 0) return;
        if (strstr(line, want)) return;
    }
}

static void cts_holds_output(void) {
    /* ttyY1: CTS drops at 20 s of the emulator's clock and returns at 70 s (the kernel's
       clock starts about a second later). The output sits in the board's ring meanwhile,
       where the terminal's count does not reach; the host checks that none came. */
    int fd = open_port(1, O_RDWR | O_NOCTTY);
    CHECK("cts: open", fd >= 0);
    set_raw(fd, B38400_ | 0x300 | CLOCAL_ | CRTSCTS_, 0, 1, 0);
    sleep_until(20.5);
    char data[100];
    memset(data, 'C', sizeof data);
    CHECK_INT("cts: write", write(fd, data, sizeof data), 100);
    sleep_for(1.0);
    printf("CTS HELD\n");
    sleep_until(70.5);
    close(fd);
}

/* A close with output the line cannot send: it waits for the drain up to the closing wait
   (30 s), then drops what is left. ttyY1's CTS is down from 75 s to 85 s and from 90 s to
   135 s; the host counts what came. */
struct close_case { double write_at; char fill; double least, most; };
static const struct close_case close_cases[] = {
    {76.0, 'A', 5.0, 11.0},    /* CTS returns within the wait: all of it goes out */
    {91.0, 'B', 29.5, 32.0},   /* it does not: the close gives up at its bound */
};

static void close_with_undrained_output(void) {
    for (unsigned k = 0; k < sizeof close_cases / sizeof close_cases[0]; k++) {
        const struct close_case* c = &close_cases[k];
        int fd = open_port(1, O_RDWR | O_NOCTTY);
        set_raw(fd, B38400_ | 0x300 | CLOCAL_ | HUPCL_, 0, 1, 0);
        sleep_until(c->write_at);
        char data[300];
        memset(data, c->fill, sizeof data);
        CHECK_INT("close: write", write(fd, data, sizeof data), 300);
        double at = uptime();
        close(fd);
        double took = uptime() - at;
        char name[80];
        snprintf(name, sizeof name, "close: %c's close took %d.%02d s", c->fill, (int)took, (int)(took * 100) % 100);
        CHECK(name, took >= c->least && took <= c->most);
        printf("%s\n", name);
    }
}

static volatile int got_hup;
static void on_hup(int sig) { (void)sig; got_hup = 1; }

static void hang_up(void) {
    /* ttyY2 loses carrier at 140 s and gets it back at 145 s. */
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        signal(SIGHUP, on_hup);
        int fd = open_port(2, O_RDWR);
        if (fd < 0) _exit(2);
        ioctl(fd, SET_CTTY, 0);
        set_raw(fd, B38400_ | 0x300 | HUPCL_, 0, 1, 0);
        char c;
        ssize_t r;
        do r = read(fd, &c, 1);        /* ends with the hang-up */
        while (r < 0 && errno == EINTR);
        int bad = 0;
        if (!got_hup) bad |= 4;
        if (r != 0) bad |= 8;          /* a hung-up terminal reads as end of file */
        errno = 0;
        if (write(fd, "x", 1) != -1 || errno != EIO) bad |= 16;
        _exit(bad);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK_INT("hang-up: SIGHUP, then end of file and EIO", status, 0);
    sleep_until(144.0);
}

static void host_break(void) {
    /* The host sends a break on ttyY3 at 150 s; the board drops it, so the first byte that
       comes is the one the host sends after it. */
    int fd = open_port(3, O_RDWR | O_NOCTTY);
    set_raw(fd, B38400_ | 0x300 | CLOCAL_, 0, 1, 0);
    sleep_until(152.0);
    printf("BREAK SENT?\n");
    unsigned char c = 0xee;
    CHECK_INT("break: one byte", read(fd, &c, 1), 1);
    CHECK_INT("break: nothing came for it", c, 'Z');
    close(fd);
}

/* Word lengths and parities on ttyY4: what the ACIA is set to is checked on the host side
   (the board's trace), what the bytes keep here. */
struct format { unsigned cflag; unsigned mask; };
static const struct format formats[] = {
    {0x300, 0xff},
    {0x200 | PARENB_, 0x7f},
    {0x100 | PARENB_ | PARODD_, 0x3f},
    {0x000, 0x1f},
    {0x300 | PARENB_ | PARODD_ | CSTOPB_, 0xff},
};

static void formats_reach_the_acia(void) {
    for (unsigned k = 0; k < sizeof formats / sizeof formats[0]; k++) {
        int fd = open_port(4, O_RDWR | O_NOCTTY);
        set_raw(fd, B38400_ | formats[k].cflag | CLOCAL_, 0, 0, 250);
        sleep_for(0.2);
        unsigned char out[32], in[32];
        for (int i = 0; i < 32; i++) out[i] = (unsigned char)(0xe0 + i);
        write(fd, out, sizeof out);
        tcdrain(fd);
        printf("FORMAT %u?\n", k);
        int got = 0, r;
        while (got < 32 && (r = read(fd, in + got, 32 - got)) > 0) got += r;
        int same = got == 32;
        for (int i = 0; i < got; i++) same &= in[i] == ((0xa0 + i) & formats[k].mask);
        char name[64];
        snprintf(name, sizeof name, "format %u: the host's bytes, masked to the word", k);
        CHECK(name, same);
        /* The port keeps its last settings for the next opener: leave it plain. */
        set_raw(fd, B38400_ | 0x300 | CLOCAL_, 0, 1, 0);
        close(fd);
    }
}

/* XON/XOFF from the host: with IXON the terminal stops and starts (the characters are its
   own), with IXOFF alone the board does (and passes them on). */
struct flow { int line; unsigned iflag; int passed, held_here; };
static const struct flow flows[] = {
    {5, IXON_, 0, 20},    /* the stopped terminal keeps it */
    {6, IXOFF_, 1, 0},    /* the board keeps it in its ring */
};

static void xon_xoff(void) {
    for (unsigned k = 0; k < sizeof flows / sizeof flows[0]; k++) {
        const struct flow* f = &flows[k];
        int fd = open_port(f->line, O_RDWR | O_NOCTTY);
        set_raw(fd, B38400_ | 0x300 | CLOCAL_, f->iflag, 1, 0);
        printf("XOFF %u?\n", k);
        await_host("sent");
        unsigned char in[2] = {0, 0};
        char name[64];
        if (f->passed) {
            read(fd, in, 1);
            snprintf(name, sizeof name, "xoff %u: passed on", k);
            CHECK_INT(name, in[0], 0x13);
        }
        read(fd, in + 1, 1);
        snprintf(name, sizeof name, "xoff %u: the marker after it", k);
        CHECK_INT(name, in[1], 'M');
        char data[20];
        memset(data, 'H', sizeof data);
        write(fd, data, sizeof data);
        sleep_for(1.0);
        snprintf(name, sizeof name, "xoff %u: output held", k);
        CHECK_INT(name, outq(fd), f->held_here);
        printf("XON %u?\n", k);
        tcdrain(fd);
        snprintf(name, sizeof name, "xon %u: output went", k);
        CHECK_INT(name, outq(fd), 0);
        if (f->passed) {
            read(fd, in, 1);
            snprintf(name, sizeof name, "xon %u: passed on", k);
            CHECK_INT(name, in[0], 0x11);
        }
        close(fd);
    }
}

/* The host sends FLOOD_BYTES without pause while the reader waits: the terminal's buffer
   fills, the driver stops taking input, the board's ring fills and it drops RTS, which holds
   the host. Then everything is read and must be there, in order. */
enum { FLOOD_BYTES = 20000 };

static unsigned char flood_byte(int line, int i) { return (unsigned char)((i * 7 + line * 13) % 251); }

static int read_flood(int line, int of, unsigned iflag) {
    int fd = open_port(line, O_RDWR | O_NOCTTY);
    if (fd < 0) return 1;
    /* The emulated clock runs apart from the host's: wait for the first byte, then leave the
       rest to pile up; a gap of 25 s ends the read. */
    set_raw(fd, B38400_ | 0x300 | CLOCAL_, iflag, 1, 0);
    printf("FLOOD %d of %d?\n", line, of);
    static unsigned char buf[4096];
    int got = 0, bad = -1, r;
    unsigned sum1 = 0, sum2 = 0;
    r = read(fd, buf, 1);
    sleep_for(3.0);
    set_raw(fd, B38400_ | 0x300 | CLOCAL_, iflag, 0, 250);
    for (; r > 0; r = got < FLOOD_BYTES ? read(fd, buf, sizeof buf) : 0) {
        for (int i = 0; i < r; i++, got++) {
            if (bad < 0 && got < FLOOD_BYTES && buf[i] != flood_byte(line, got)) bad = got;
            sum1 = (sum1 + buf[i]) % 255;
            sum2 = (sum2 + sum1) % 255;
        }
    }
    unsigned want1 = 0, want2 = 0;
    for (int i = 0; i < FLOOD_BYTES; i++) {
        want1 = (want1 + flood_byte(line, i)) % 255;
        want2 = (want2 + want1) % 255;
    }
    printf("flood ttyY%d: %d bytes, checksum %04x (%04x sent), first difference at %d\n", line, got,
           sum2 << 8 | sum1, want2 << 8 | want1, bad);
    close(fd);
    return got != FLOOD_BYTES || bad >= 0 || sum1 != want1 || sum2 != want2;
}

static void floods(void) {
    CHECK_INT("flood: one port, IXOFF", read_flood(0, 1, IXOFF_), 0);
    pid_t pids[7];
    for (int line = 0; line < 7; line++) {
        pids[line] = fork();
        if (pids[line] == 0) _exit(read_flood(line, 7, 0));
    }
    for (int line = 0; line < 7; line++) {
        int status = -1;
        waitpid(pids[line], &status, 0);
        char name[64];
        snprintf(name, sizeof name, "flood: ttyY%d of seven at once", line);
        CHECK_INT(name, status, 0);
    }
}

int main(void) {
    cts_holds_output();
    close_with_undrained_output();
    hang_up();
    host_break();
    printf("TIMED PHASES DONE\n");
    formats_reach_the_acia();
    xon_xoff();
    floods();
    return tt_done();
}
