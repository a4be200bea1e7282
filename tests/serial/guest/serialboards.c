/* The IOBlix ports against a host program on their ptys (tests/serial/ioblix-peer.py) and
   line changes the emulator makes at fixed emulated times: the /proc text, an absent UART,
   CTS flow control, carrier loss and wait, a break, then bytes both ways at each port's
   rate and framing, XON/XOFF, a flood past the input buffer and a shell on a port. The
   console carries the handshakes with the host program. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <tavektest.h>
#include "serial_peer.h"
#include <time.h>
#include <unistd.h>

struct counters { int cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun, reserved[9]; };

static int open_port(int n, int flags) {
    char path[32];
    snprintf(path, sizeof path, "/dev/ttyS%d", n);
    return open(path, flags);
}


static int outq(int fd) {
    int n = -1;
    ioctl(fd, OUTQ, &n);
    return n;
}


/* A line from the host program on the console. */
static void await_host(const char* prompt, const char* want) {
    char line[128];
    printf("%s\n", prompt);
    for (;;) {
        if (read_line(0, line, sizeof line) <= 0) return;
        if (strstr(line, want)) return;
    }
}

static char proc_text[4096];
static void read_proc(void) {
    memset(proc_text, 0, sizeof proc_text);
    int fd = open("/proc/tty/driver/RBM_IOBlix", O_RDONLY);
    if (fd < 0) return;
    int n = 0, r;
    while ((r = read(fd, proc_text + n, sizeof proc_text - 1 - n)) > 0) n += r;
    close(fd);
}

static void proc_and_absent_uart(void) {
    read_proc();
    const char* head = "ioblixinfo:1.1\n0: uart:16C654 address:80";
    if (!CHECK("proc: header", strncmp(proc_text, head, strlen(head)) == 0))
        printf("%s", proc_text);
    int lines = 0;
    for (char* p = proc_text; *p; p++) lines += *p == '\n';
    CHECK_INT("proc: header and eight ports", lines, 9);
    CHECK("proc: port 5 at its address", strstr(proc_text, "\n5: uart:16C654 address:80") != 0);

    /* Channel 2 of the second board is not fitted: ttyS7. */
    pid_t pid = fork();
    if (pid == 0) {
        setuid(1000);
        int fd = open_port(7, O_RDWR | O_NOCTTY);
        _exit(fd < 0 && errno == ENODEV ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK_INT("absent UART: a user's open fails with ENODEV", status, 0);
    int fd = open_port(7, O_RDWR | O_NOCTTY);
    CHECK("absent UART: the administrator's open succeeds", fd >= 0);
    errno = 0;
    CHECK("absent UART: writes give EIO", write(fd, "x", 1) < 0 && errno == EIO);
    close(fd);
}

static void cts_flow(void) {
    /* ttyS3 (ioblix.0.2): CTS drops at 40 s and returns at 43 s. */
    int fd = open_port(3, O_RDWR | O_NOCTTY);
    CHECK("cts: open", fd >= 0);
    set_raw(fd, 13 | 0x300 | CLOCAL_ | CRTSCTS_, 0, 1, 0);
    sleep_until(40.5);
    char data[100];
    memset(data, 'C', sizeof data);
    CHECK_INT("cts: write", write(fd, data, sizeof data), 100);
    sleep_for(1.0);
    CHECK("cts: output held while CTS is down", outq(fd) > 0);
    sleep_until(44.0);
    CHECK_INT("cts: output drained after CTS returned", outq(fd), 0);
    struct counters c;
    ioctl(fd, GET_COUNTERS, &c);
    CHECK_INT("cts: two CTS changes counted", c.cts, 2);
    close(fd);
}

static volatile int got_hup;
static void on_hup(int sig) { (void)sig; got_hup = 1; }

static void carrier(void) {
    /* ttyS4 (ioblix.0.3): carrier lost at 50 s, back at 55 s. */
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        signal(SIGHUP, on_hup);
        int fd = open_port(4, O_RDWR);
        if (fd < 0) _exit(2);
        ioctl(fd, SET_CTTY, 0);
        set_raw(fd, 13 | 0x300 | HUPCL_, 0, 1, 0);
        sleep_until(51.0);
        _exit(got_hup ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK_INT("carrier: the session leader got SIGHUP on carrier loss", status, 0);
    sleep_until(52.0);
    int fd = open_port(4, O_RDWR | O_NOCTTY);
    double at = uptime();
    unsigned lines = 0;
    ioctl(fd, GET_LINES, &lines);
    printf("carrier: the open returned at %d.%02d s, lines %#x\n", (int)at, (int)(at * 100) % 100, lines);
    CHECK("carrier: a blocking open succeeds once carrier returns", fd >= 0);
    /* Carrier returns at 55 s of the emulator's clock; the kernel's starts about a second
       later, so the open, made at 52 s, waited at least 1.5 s. */
    CHECK("carrier: ... and not before", at >= 53.5);
    close(fd);
}

static void host_break(void) {
    /* ttyS5 (ioblix.1.0): a break from the host side at 60 s. */
    int fd = open_port(5, O_RDWR | O_NOCTTY);
    set_raw(fd, 13 | 0x300 | CLOCAL_, 0, 1, 0);
    unsigned char c = 0xff;
    CHECK_INT("break: read", read(fd, &c, 1), 1);
    CHECK_INT("break: arrives as a zero byte", c, 0);
    struct counters k;
    ioctl(fd, GET_COUNTERS, &k);
    CHECK_INT("break: counted", k.brk, 1);
    close(fd);
}

struct config { int line; unsigned speed; int rate; unsigned cflag; int bits; };
static const struct config configs[] = {
    {1, 17, 115200, 0x300, 10},                 /* 8N1 */
    {2, 15, 38400, 0x200 | PARENB_, 10},        /* 7E1 */
    {3, 13, 9600, 0x300 | PARENB_ | PARODD_, 11}, /* 8O1 */
    {4, 11, 2400, 0x300 | CSTOPB_, 11},         /* 8N2 */
    {5, 9, 1200, 0x200, 9},                     /* 7N1 */
    {6, 14, 19200, 0x300, 10},                  /* 8N1 */
};

static void bytes_both_ways(void) {
    for (unsigned k = 0; k < sizeof configs / sizeof configs[0]; k++) {
        const struct config* c = &configs[k];
        int fd = open_port(c->line, O_RDWR | O_NOCTTY);
        set_raw(fd, c->speed | c->cflag | CLOCAL_, 0, 1, 0);
        char out[240];
        int n = snprintf(out, sizeof out, "PING%d:", c->line);
        for (int i = 0; i < 200; i++) out[n++] = (char)(0x21 + (i * 7 + c->line) % 94);
        out[n++] = '\n';
        struct timeval a, b;
        gettimeofday(&a, 0);
        write(fd, out, n);
        tcdrain(fd);
        gettimeofday(&b, 0);
        double took = (b.tv_sec - a.tv_sec) + (b.tv_usec - a.tv_usec) / 1e6;
        /* The drain ends when the last bytes are in the UART's 64-byte FIFO. */
        double line_time = (double)n * c->bits / c->rate;
        double fifo_time = 64.0 * c->bits / c->rate;
        char name[64];
        snprintf(name, sizeof name, "rate: ttyS%d sends at %d bit/s", c->line, c->rate);
        CHECK(name, took >= 0.9 * (line_time - fifo_time) && took <= 1.2 * line_time + 0.05);
        if (took < 0.9 * (line_time - fifo_time) || took > 1.2 * line_time + 0.05)
            printf("ttyS%d: %d bytes took %.3f s, the line needs %.3f s\n", c->line, n, took, line_time);
        char in[128];
        int got = read_line(fd, in, sizeof in);
        char want[80];
        int w = snprintf(want, sizeof want, "PONG%d:", c->line);
        /* The host sends each byte with bit 7 set; seven-bit ports take off the top bit. */
        for (int i = 0; i < 32; i++) {
            unsigned char b8 = (unsigned char)(0xa1 + i);
            want[w++] = (char)((c->cflag & 0x300) == 0x300 ? b8 : (b8 & 0x7f));
        }
        want[w++] = '\n';
        snprintf(name, sizeof name, "receive: ttyS%d's reply", c->line);
        CHECK(name, got == w && memcmp(in, want, w) == 0);
        close(fd);
    }
}

static void xon_xoff(void) {
    int fd = open_port(1, O_RDWR | O_NOCTTY);
    set_raw(fd, 17 | 0x300 | CLOCAL_, IXON_, 1, 0);
    await_host("XOFF?", "sent");
    char m = 0;
    CHECK_INT("xoff: the marker after it", read(fd, &m, 1), 1);
    CHECK_INT("xoff: the marker is M", m, 'M');
    char data[20];
    memset(data, 'H', sizeof data);
    write(fd, data, sizeof data);
    sleep_for(1.0);
    CHECK_INT("xoff: output held", outq(fd), 20);
    printf("XON?\n");
    tcdrain(fd);
    CHECK_INT("xon: output went", outq(fd), 0);
    close(fd);
}

static unsigned char flood[9000];
static void flood_and_overrun(void) {
    int fd = open_port(2, O_RDWR | O_NOCTTY);
    set_raw(fd, 17 | 0x300 | CLOCAL_, IXOFF_, 0, 5);
    await_host("FLOOD?", "flooded");
    sleep_for(2.0);
    int got = 0, r;
    while (got < (int)sizeof flood && (r = read(fd, flood + got, sizeof flood - got)) > 0) got += r;
    printf("flood: %d bytes came of 8000\n", got);
    CHECK("flood: the input buffer's worth came", got >= 4000);
    CHECK("flood: some were lost", got < 8000);
    int intact = 1;
    for (int i = 0; i < 3900; i++) intact &= flood[i] == (unsigned char)(i % 251);
    CHECK("flood: what came before the loss is intact", intact);
    struct counters c;
    ioctl(fd, GET_COUNTERS, &c);
    CHECK("flood: the loss is counted as an overrun", c.overrun >= 1);
    read_proc();
    CHECK("flood: /proc shows the overrun", strstr(proc_text, "\n1: uart:16C654") && strstr(proc_text, " oe: "));
    close(fd);
}

static void shell_on_a_port(void) {
    int pid = start_shell("/dev/ttyS6");
    printf("SHELL ON ttyS6\n");
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK_INT("shell: ended by exit", status, 0);
}

int main(void) {
    proc_and_absent_uart();
    cts_flow();
    carrier();
    host_break();
    printf("TIMED PHASES DONE\n");
    bytes_both_ways();
    xon_xoff();
    flood_and_overrun();
    shell_on_a_port();
    read_proc();
    printf("%s", proc_text);
    return tt_done();
}
