/* The line behaviour of the A2232's ports against a host program on their ptys
   (tests/serial/a2232-lines-peer.py), on a turbo-crystal board at 38400 bit/s: output held by
   CTS and resumed, a close with undrained output, a hang-up, a break, word lengths and
   parities, XON/XOFF both ways, and floods past every buffer on one port and on all seven at
   once, and the call-out device. Where the IOBlix's own test (serialboards.c) leaves a case out, an IOBlix port
   (ttyS1) has a row in the same table. The line changes come from -port-event at fixed
   emulated times; the console carries the handshakes with the host program. */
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

static const char ioblix_port[] = "/dev/ttyS1";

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

/* Carrier loss: ttyY2 and the IOBlix's ttyS1 lose it at 140 s and get it back at 145 s. */
static const char* const hang_up_ports[] = {"/dev/ttyY2", ioblix_port};

static void hang_up(void) {
    enum { N = sizeof hang_up_ports / sizeof hang_up_ports[0] };
    pid_t pids[N];
    for (unsigned k = 0; k < N; k++) {
        pids[k] = fork();
        if (pids[k] != 0) continue;
        setsid();
        signal(SIGHUP, on_hup);
        int fd = open(hang_up_ports[k], O_RDWR);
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
    for (unsigned k = 0; k < N; k++) {
        int status = -1;
        waitpid(pids[k], &status, 0);
        char name[80];
        snprintf(name, sizeof name, "hang-up of %s: SIGHUP, then end of file and EIO", hang_up_ports[k]);
        CHECK_INT(name, status, 0);
    }
    sleep_until(144.0);
}

/* The host sends a break on ttyY3 and on ttyS1 at 150 s, and a Z after it. The A2232's board
   drops a break; the IOBlix passes it on as a zero byte. */
struct brk { const char* path; const char* first; int n; };
static const struct brk breaks[] = {
    {"/dev/ttyY3", "Z", 1},
    {ioblix_port, "\0Z", 2},
};

static void host_break(void) {
    enum { N = sizeof breaks / sizeof breaks[0] };
    int fds[N];
    for (unsigned k = 0; k < N; k++) {
        fds[k] = open(breaks[k].path, O_RDWR | O_NOCTTY);
        set_raw(fds[k], B38400_ | 0x300 | CLOCAL_, 0, 0, 250);
    }
    sleep_until(152.0);
    printf("BREAK SENT?\n");
    for (unsigned k = 0; k < N; k++) {
        unsigned char in[2] = {0xee, 0xee};
        int got = 0, r;
        while (got < breaks[k].n && (r = read(fds[k], in + got, breaks[k].n - got)) > 0) got += r;
        char name[64];
        snprintf(name, sizeof name, "break on %s: what came", breaks[k].path);
        CHECK(name, got == breaks[k].n && memcmp(in, breaks[k].first, breaks[k].n) == 0);
        close(fds[k]);
    }
}

/* Word lengths and parities on ttyY4 and ttyS1: what the ACIA is set to is checked on the
   host side (the board's trace), what the bytes keep here. */
struct format { const char* path; unsigned cflag; unsigned mask; };
static const struct format formats[] = {
    {"/dev/ttyY4", 0x300, 0xff},
    {"/dev/ttyY4", 0x200 | PARENB_, 0x7f},
    {"/dev/ttyY4", 0x100 | PARENB_ | PARODD_, 0x3f},
    {"/dev/ttyY4", 0x000, 0x1f},
    {"/dev/ttyY4", 0x300 | PARENB_ | PARODD_ | CSTOPB_, 0xff},
    {ioblix_port, 0x000, 0x1f},
    {ioblix_port, 0x100 | PARENB_, 0x3f},
};

static void formats_reach_the_line(void) {
    for (unsigned k = 0; k < sizeof formats / sizeof formats[0]; k++) {
        int fd = open(formats[k].path, O_RDWR | O_NOCTTY);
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

/* The dial-in (ttyY5) and call-out (cuy5) sides of one port exclude each other; a refused
   open leaves the other side working. */
static void call_out(void) {
    int in = open_port(5, O_RDWR | O_NOCTTY | O_NONBLOCK);
    CHECK("call-out: the dial-in side opens", in >= 0);
    set_raw(in, B38400_ | 0x300 | CLOCAL_, 0, 1, 0);
    errno = 0;
    int out = open("/dev/cuy5", O_RDWR | O_NOCTTY | O_NONBLOCK);
    CHECK("call-out: refused while the dial-in side is open", out < 0 && errno == EBUSY);
    CHECK_INT("call-out: the dial-in side still sends", write(in, "DIALIN\n", 7), 7);
    tcdrain(in);
    close(in);
    out = open("/dev/cuy5", O_RDWR | O_NOCTTY | O_NONBLOCK);
    CHECK("call-out: opens once the dial-in side is closed", out >= 0);
    set_raw(out, B38400_ | 0x300 | CLOCAL_, 0, 1, 0);
    errno = 0;
    in = open_port(5, O_RDWR | O_NOCTTY | O_NONBLOCK);
    CHECK("call-out: the dial-in side is refused meanwhile", in < 0 && errno == EBUSY);
    CHECK_INT("call-out: sends", write(out, "CALLOUT\n", 8), 8);
    tcdrain(out);
    close(out);
}

/* The host sends FLOOD_BYTES without pause while the reader waits: the terminal's buffer
   fills, the driver stops taking input, the board's ring fills and it drops RTS, which holds
   the host. Then everything is read and must be there, in order. */
enum { FLOOD_BYTES = 20000 };

static unsigned char flood_byte(int line, int i) { return (unsigned char)((i * 7 + (line + 1) * 13) % 251); }

/* Line -1 is the IOBlix port. */
static int read_flood(int line, int of, unsigned iflag, unsigned cflag) {
    int fd = line < 0 ? open(ioblix_port, O_RDWR | O_NOCTTY) : open_port(line, O_RDWR | O_NOCTTY);
    if (fd < 0) return 1;
    /* The emulated clock runs apart from the host's: wait for the first byte, then leave the
       rest to pile up; a gap of 25 s ends the read. */
    set_raw(fd, B38400_ | 0x300 | CLOCAL_ | cflag, iflag, 1, 0);
    printf("FLOOD %d of %d?\n", line, of);
    static unsigned char buf[4096];
    int got = 0, bad = -1, r;
    unsigned sum1 = 0, sum2 = 0;
    r = read(fd, buf, 1);
    sleep_for(3.0);
    set_raw(fd, B38400_ | 0x300 | CLOCAL_ | cflag, iflag, 0, 250);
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
    printf("flood line %d: %d bytes, checksum %04x (%04x sent), first difference at %d\n", line, got,
           sum2 << 8 | sum1, want2 << 8 | want1, bad);
    close(fd);
    return got != FLOOD_BYTES || bad >= 0 || sum1 != want1 || sum2 != want2;
}

/* Each row is one flood, on its ports at once. The IOBlix throttles with RTS only under
   CRTSCTS; the A2232's board drops RTS whatever the settings. */
struct flood_case { const char* name; int lines[7]; int n; unsigned iflag, cflag; };
static const struct flood_case flood_cases[] = {
    {"one port, IXOFF", {0}, 1, IXOFF_, 0},
    {"seven at once", {0, 1, 2, 3, 4, 5, 6}, 7, 0, 0},
    {"IOBlix, CRTSCTS", {-1}, 1, 0, CRTSCTS_},
};

static void floods(void) {
    for (unsigned k = 0; k < sizeof flood_cases / sizeof flood_cases[0]; k++) {
        const struct flood_case* c = &flood_cases[k];
        pid_t pids[7];
        for (int i = 0; i < c->n; i++) {
            pids[i] = fork();
            if (pids[i] == 0) _exit(read_flood(c->lines[i], c->n, c->iflag, c->cflag));
        }
        for (int i = 0; i < c->n; i++) {
            int status = -1;
            waitpid(pids[i], &status, 0);
            char name[64];
            snprintf(name, sizeof name, "flood %s: line %d", c->name, c->lines[i]);
            CHECK_INT(name, status, 0);
        }
    }
}

int main(void) {
    cts_holds_output();
    close_with_undrained_output();
    hang_up();
    host_break();
    printf("TIMED PHASES DONE\n");
    formats_reach_the_line();
    xon_xoff();
    call_out();
    floods();
    return tt_done();
}
