/* What the PPP guest programs share: the ioctl numbers, a pty pair with a PPP discipline on
   its slave, a bitwise FCS-16 (independent of the kernel's table) and frame reading. */
#ifndef PPP_GUEST_H
#define PPP_GUEST_H
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define PPPIOCMKUNIT 0xc004743e
#define PPPIOCJOINUNIT 0x8004743d
#define PPPIOCJOINCHAN 0x80047438
#define PPPIOCDETACH 0x8004743c
#define PPPIOCLINKUNIT 0x8004743a
#define PPPIOCUNLINK 0x20007439
#define PPPIOCWRMRU 0x80047452
#define PPPIOCRDMRU 0x40047453
#define PPPIOCWRFLAGS 0x80047459
#define PPPIOCRDFLAGS 0x4004745a
#define PPPIOCRDUNIT 0x40047456
#define PPPIOCRDCHAN 0x40047437
#define PPPIOCWRDEBUG 0x80047440
#define PPPIOCRDDEBUG 0x40047441
#define PPPIOCRDIDLE 0x4008743f
#define PPPIOCVJSLOTS 0x80047451
#define PPPIOCWRPASSFILT 0x80087447
#define PPPIOCRDNPMODE 0xc008744c
#define PPPIOCWRNPMODE 0x8008744b
#define PPPIOCRDACCM 0x40047458
#define PPPIOCWRACCM 0x80047457
#define PPPIOCRDRACCM 0x40047455
#define PPPIOCWRRACCM 0x80047454
#define PPPIOCRDXACCM 0x40207450
#define PPPIOCWRXACCM 0x8020744f
#define SIOCPPPSTATS 0x89f0
#define SIOCPPPVERSION 0x89f1
#define SIOCPPPCOMPSTATS 0x89f2
#define TTY_SET_LDISC 0x5423
#define TTY_GET_ATTR 0x402c7413
#define TTY_SET_ATTR 0x802c7414
#define PTY_SET_LOCK 0x80045431
#define PTY_GET_NUMBER 0x40045430

#define PPPF_PFC 0x1
#define PPPF_ACFC 0x2
#define PPPF_LOOPBACK 0x200

/* Word offsets of the 76-byte statistics record. */
enum { ST_RX_BYTES = 1, ST_RX_PACKETS = 3, ST_RX_ERRORS = 4, ST_TX_BYTES = 6,
       ST_TX_PACKETS = 8, ST_TX_ERRORS = 9 };

static inline uint16_t ppp_fcs(uint16_t fcs, const uint8_t* p, int n) {
    while (n-- > 0) {
        fcs ^= *p++;
        for (int b = 0; b < 8; b++) fcs = (fcs & 1) ? (uint16_t)((fcs >> 1) ^ 0x8408) : (uint16_t)(fcs >> 1);
    }
    return fcs;
}

static inline void nap_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, 0);
}

static inline void make_raw(int fd) {
    unsigned char t[44];
    if (ioctl(fd, TTY_GET_ATTR, t) < 0) return;
    memset(t, 0, 8);            /* no input or output processing */
    memset(t + 12, 0, 4);       /* no echo, no lines, no signals */
    t[16 + 5] = 1;              /* VMIN */
    t[16 + 7] = 0;              /* VTIME */
    ioctl(fd, TTY_SET_ATTR, t);
}

/* A pty pair in raw mode with discipline `disc` on the slave; returns the slave, sets *m. */
static inline int ppp_pty(int disc, int* m) {
    *m = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    if (*m < 0) return -1;
    int n = -1, zero = 0;
    ioctl(*m, PTY_GET_NUMBER, &n);
    ioctl(*m, PTY_SET_LOCK, &zero);
    char name[32];
    snprintf(name, sizeof name, "/dev/pts/%d", n);
    int s = open(name, O_RDWR | O_NOCTTY);
    if (s < 0) return -1;
    make_raw(*m);
    make_raw(s);
    fcntl(*m, F_SETFL, O_NONBLOCK);
    if (ioctl(s, TTY_SET_LDISC, &disc) < 0) return -1;
    return s;
}

/* Opens /dev/ppp and attaches it to the channel of a PPP line. */
static inline int ppp_join_line(int line) {
    int idx = -1;
    if (ioctl(line, PPPIOCRDCHAN, &idx) < 0) return -1;
    int f = open("/dev/ppp", O_RDWR);
    if (f < 0 || ioctl(f, PPPIOCJOINCHAN, &idx) < 0) return -1;
    return f;
}

/* Everything waiting on a non-blocking descriptor, after a short settle. */
static inline int drain(int fd, uint8_t* buf, int room) {
    int have = 0;
    for (int tries = 0; tries < 20; tries++) {
        int n = (int)read(fd, buf + have, (size_t)(room - have));
        if (n > 0) {
            have += n;
            tries = 0;
            if (have == room) break;
            continue;
        }
        if (have) break;
        nap_ms(10);
    }
    return have;
}

/* One frame from a /dev/ppp file, waiting at most ms; the length, or -1. */
static inline int read_frame(int f, uint8_t* buf, int room, int ms) {
    struct pollfd p = {f, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    return (int)read(f, buf, (size_t)room);
}

/* One of the unit's private device ioctls, with its data pointer. */
static inline int ppp_dev_ioctl(int unit, unsigned long cmd, void* data) {
    struct {
        char name[16];
        void* data;
        char pad[12];
    } req;
    memset(&req, 0, sizeof req);
    snprintf(req.name, sizeof req.name, "ppp%d", unit);
    req.data = data;
    int s = socket(2, 2, 0);
    int r = ioctl(s, cmd, &req);
    close(s);
    return r;
}

/* The unit's statistics. */
static inline int ppp_stats(int unit, uint32_t* st) { return ppp_dev_ioctl(unit, SIOCPPPSTATS, st); }
#endif
