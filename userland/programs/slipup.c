/* slipup LINE MODE LOCAL REMOTE [-k SECONDS] [-o SECONDS] [-s SPEED]
   Puts the serial LINE (e.g. /dev/ttyS1) in raw mode at SPEED (default 115200), attaches
   the SLIP line discipline, sets MODE (slip, cslip, slip6, cslip6 or adaptive), the
   keepalive and outfill intervals, and brings the interface up as LOCAL with the
   point-to-point peer REMOTE (dotted quads). Prints "slipup: NAME up" and then holds the
   line open until it is hung up; prints "slipup: line hung up" then.
   Status 1 on a failed step, 2 for bad arguments. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define TTY_GET_ATTR 0x402c7413
#define TTY_SET_ATTR 0x802c7414
#define TTY_SET_LDISC 0x5423
#define SIOCGIFNAME_LINE 0x8910
#define SIOCSIFENCAP 0x8926
#define SIOCSKEEPALIVE 0x89f0
#define SIOCSOUTFILL 0x89f2
#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
#define SIOCSIFADDR 0x8916
#define SIOCSIFDSTADDR 0x8918

struct line_settings {
    uint32_t iflag, oflag, cflag, lflag;
    uint8_t cc[19];
    uint8_t line;
    uint32_t ispeed, ospeed;
};

struct ifreq_in {
    char name[16];
    union {
        struct {
            uint16_t family, port;
            uint32_t addr;
            uint8_t zero[8];
        } in;
        short flags;
    } u;
};

static const struct { const char* name; int mode; } modes[] = {
    {"slip", 0}, {"cslip", 1}, {"slip6", 2}, {"cslip6", 3}, {"adaptive", 8},
};
static const struct { long rate; uint32_t code; } speeds[] = {
    {9600, 13}, {19200, 14}, {38400, 15}, {57600, 16}, {115200, 17}, {230400, 18}, {460800, 19},
};

static int usage(void) {
    fprintf(stderr, "usage: slipup LINE slip|cslip|slip6|cslip6|adaptive LOCAL REMOTE [-k S] [-o S] [-s SPEED]\n");
    return 2;
}

static int quad(const char* s, uint32_t* out) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        char* end;
        long part = strtol(s, &end, 10);
        if (end == s || part < 0 || part > 255 || (i < 3 ? *end != '.' : *end != 0)) return -1;
        v = (v << 8) | (uint32_t)part;
        s = end + 1;
    }
    *out = v;
    return 0;
}

static int fail(const char* what) {
    fprintf(stderr, "slipup: %s: %s\n", what, strerror(errno));
    return 1;
}

static int set_address(int fd, const char* name, unsigned cmd, uint32_t a) {
    struct ifreq_in r;
    memset(&r, 0, sizeof r);
    strncpy(r.name, name, sizeof r.name - 1);
    r.u.in.family = 2;
    r.u.in.addr = a;
    return ioctl(fd, cmd, &r);
}

int main(int argc, char** argv) {
    if (argc < 5) return usage();
    int mode = -1, keepalive = 0, outfill = 0;
    uint32_t code = 17, local, remote;
    for (unsigned i = 0; i < sizeof modes / sizeof modes[0]; i++)
        if (!strcmp(argv[2], modes[i].name)) mode = modes[i].mode;
    if (mode < 0 || quad(argv[3], &local) || quad(argv[4], &remote)) return usage();
    for (int i = 5; i < argc; i += 2) {
        if (i + 1 >= argc) return usage();
        long v = strtol(argv[i + 1], NULL, 10);
        if (!strcmp(argv[i], "-k")) keepalive = (int)v;
        else if (!strcmp(argv[i], "-o")) outfill = (int)v;
        else if (!strcmp(argv[i], "-s")) {
            code = 0;
            for (unsigned j = 0; j < sizeof speeds / sizeof speeds[0]; j++)
                if (speeds[j].rate == v) code = speeds[j].code;
            if (!code) return usage();
        } else return usage();
    }

    int line = open(argv[1], O_RDWR | O_NOCTTY);
    if (line < 0) return fail(argv[1]);
    struct line_settings t;
    if (ioctl(line, TTY_GET_ATTR, &t) < 0) return fail("line settings");
    t.iflag = 0;  /* no input processing: every byte of a frame counts */
    t.oflag = 0;
    t.lflag = 0;
    t.cflag = (t.cflag & ~0xffu & ~0x1300u & ~0x80000000u) | code | 0x300u | 0x800u | 0x8000u;
    t.cc[5] = 1;
    t.cc[7] = 0;
    if (ioctl(line, TTY_SET_ATTR, &t) < 0) return fail("line settings");
    int disc = 1;
    if (ioctl(line, TTY_SET_LDISC, &disc) < 0) return fail("line discipline");
    if (ioctl(line, SIOCSIFENCAP, &mode) < 0) return fail("mode");
    if (ioctl(line, SIOCSKEEPALIVE, &keepalive) < 0) return fail("keepalive");
    if (ioctl(line, SIOCSOUTFILL, &outfill) < 0) return fail("outfill");
    char name[16] = "";
    if (ioctl(line, SIOCGIFNAME_LINE, name) < 0) return fail("interface name");

    int s = socket(2, SOCK_DGRAM, 0);
    if (s < 0) return fail("socket");
    if (set_address(s, name, SIOCSIFADDR, local) < 0) return fail("address");
    if (set_address(s, name, SIOCSIFDSTADDR, remote) < 0) return fail("peer address");
    struct ifreq_in r;
    memset(&r, 0, sizeof r);
    strncpy(r.name, name, sizeof r.name - 1);
    if (ioctl(s, SIOCGIFFLAGS, &r) < 0) return fail("flags");
    r.u.flags |= 1;
    if (ioctl(s, SIOCSIFFLAGS, &r) < 0) return fail("up");
    printf("slipup: %s up\n", name);

    /* The discipline has no reads: they fail until a hang-up turns them into end of file. */
    char byte;
    struct timespec second = {1, 0};
    while (read(line, &byte, 1) != 0) nanosleep(&second, NULL);
    printf("slipup: line hung up\n");
    return 0;
}
