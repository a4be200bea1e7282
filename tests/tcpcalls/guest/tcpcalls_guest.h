/* What the guest programs against the host's TCP share: eth0 as 192.0.2.2/24, connections to
   the host's servers at 192.0.2.1, the seeded byte pattern both ends compute, the counters of
   /proc/net/netstat and a millisecond clock. Each step prints "tcpcalls: step NAME" before it
   talks to the host, so the host's script can follow. */
#ifndef TCPCALLS_GUEST_H
#define TCPCALLS_GUEST_H
#include "inet_guest.h"
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <tavektest.h>
#include <time.h>

#define HOST_ADDR IP4(192, 0, 2, 1)
#define GUEST_ADDR IP4(192, 0, 2, 2)


static inline int tc_ifreq(unsigned cmd, const char* name, uint32_t addr, short* flags) {
    struct {
        char name[16];
        union {
            struct {
                uint16_t family, port;
                uint32_t addr;
                uint8_t zero[8];
            } in;
            short flags;
        } u;
    } r;
    memset(&r, 0, sizeof r);
    strcpy(r.name, name);
    r.u.in.family = AF_INET;
    r.u.in.addr = htonl(addr);
    if (flags && cmd == 0x8914) r.u.flags = *flags;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int result = ioctl(s, cmd, &r);
    close(s);
    if (flags && cmd == 0x8913) *flags = r.u.flags;
    return result;
}

/* eth0 up as 192.0.2.2/24 (and "lo" as 127.0.0.1): 0 or -1. */
static inline int tc_net_setup(void) {
    short flags = 0;
    if (inet_lo_setup() < 0) return -1;
    if (tc_ifreq(0x8916, "eth0", GUEST_ADDR, 0) < 0 || tc_ifreq(0x891c, "eth0", IP4(255, 255, 255, 0), 0) < 0 ||
        tc_ifreq(0x8913, "eth0", 0, &flags) < 0)
        return -1;
    flags |= 1;
    return tc_ifreq(0x8914, "eth0", 0, &flags) < 0 ? -1 : 0;
}

static inline void tc_step(const char* name) {
    printf("tcpcalls: step %s\n", name);
}

static inline long tc_now_ms(void) {
    struct timeval t;
    gettimeofday(&t, 0);
    return t.tv_sec * 1000L + t.tv_usec / 1000;
}

static inline void tc_nap(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) < 0) {}
}

/* A connection to the host's port, retried for a few seconds while its server starts; the
   socket or -1. */
static inline int tc_connect(uint16_t port) {
    for (int tries = 0; tries < 50; ++tries) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = inet_sa(HOST_ADDR, port);
        if (fd < 0) return -1;
        if (connect(fd, (struct sockaddr*)&a, sizeof a) == 0) return fd;
        int e = errno;
        close(fd);
        if (e != ECONNREFUSED) return -1;
        tc_nap(100);
    }
    return -1;
}

/* n bytes of the pattern written in writes of `piece` bytes; the bytes written, or -errno. */
static inline long tc_send_pattern(int fd, uint32_t seed, long n, long piece) {
    static unsigned char chunk[65536];
    long at = 0;
    while (at < n) {
        long want = n - at < piece ? n - at : piece;
        for (long i = 0; i < want; ++i) chunk[i] = stream_pattern(seed, at + i);
        long w = write(fd, chunk, (size_t)want);
        if (w < 0) return -errno;
        at += w;
    }
    return at;
}


static inline int tc_read_all(int fd, void* into, int n) {
    int at = 0;
    while (at < n) {
        int r = (int)read(fd, (char*)into + at, (size_t)(n - at));
        if (r <= 0) return at;
        at += r;
    }
    return at;
}

/* The request every transfer starts with: seed, length and the host's write size, big-endian. */
static inline int tc_request(int fd, uint32_t seed, uint32_t length, uint32_t piece) {
    uint32_t words[3] = {htonl(seed), htonl(length), htonl(piece)};
    return write(fd, words, sizeof words) == sizeof words ? 0 : -1;
}

/* The host's 4-byte answer: how many bytes it found right. */
static inline long tc_verdict(int fd) {
    uint32_t word;
    return tc_read_all(fd, &word, 4) == 4 ? (long)ntohl(word) : -1;
}

static inline long tcpext(const char* name) { return proc_net_counter("/proc/net/netstat", "TcpExt", name); }

/* The pages TCP holds for its buffers: the "mem" of sockstat's TCP line, or -1. */
static inline long tcp_pages(void) {
    static char text[1024];
    if (proc_read_file("/proc/net/sockstat", text, sizeof text) < 0) return -1;
    char* line = strstr(text, "TCP: ");
    char* mem = line ? strstr(line, " mem ") : 0;
    return mem ? strtol(mem + 5, 0, 10) : -1;
}

/* Waits up to 5 s for TCP's pages to fall back to `start`; the count then. */
static inline long tcp_pages_settle(long start) {
    long now = tcp_pages();
    for (int i = 0; i < 50 && now > start; ++i) {
        tc_nap(100);
        now = tcp_pages();
    }
    return now;
}

static inline int tc_setint(int fd, int level, int option, int value) {
    return setsockopt(fd, level, option, &value, sizeof value);
}

#endif
