/* What the IPv4 programs over "lo" share: the loopback device up with 127.0.0.1/8, UDP
   sockets bound on it, receiving with a time limit, the counters of /proc/net/snmp and the
   count of socket buffers in use. */
#ifndef INET_GUEST_H
#define INET_GUEST_H
#include "packet_guest.h"
#include <netinet/in.h>
#include <fcntl.h>
#include <procfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define IP4(a, b, c, d) (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))

struct inet_ifreq {
    char name[16];
    uint16_t family, port;
    uint32_t addr;
    uint8_t zero[8];
};

/* "lo" up with 127.0.0.1 (a class A mask comes with it); its index, or -1. */
static inline int inet_lo_setup(void) {
    int index = lo_up();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (index < 0 || fd < 0) return -1;
    struct inet_ifreq r;
    memset(&r, 0, sizeof r);
    strcpy(r.name, "lo");
    int have = ioctl(fd, 0x8915, &r) == 0 && r.addr == INADDR_LOOPBACK;
    r.family = AF_INET;
    r.addr = INADDR_LOOPBACK;
    if (!have && ioctl(fd, 0x8916, &r) < 0) index = -1;
    close(fd);
    return index;
}

/* A further address on "lo" under an alias name ("lo:1"), its class's mask with it: 0 or -1. */
static inline int inet_lo_alias(const char* name, uint32_t addr) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    struct inet_ifreq r;
    memset(&r, 0, sizeof r);
    strcpy(r.name, name);
    r.family = AF_INET;
    r.addr = htonl(addr);
    int result = ioctl(fd, 0x8916, &r);
    close(fd);
    return result < 0 ? -1 : 0;
}

static inline struct sockaddr_in inet_sa(uint32_t addr, uint16_t port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(addr);
    return a;
}

/* A UDP socket bound to addr:port (port 0 picks one), reuse set when asked; -1 on failure. */
static inline int udp_bound(uint32_t addr, uint16_t port, int reuse) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    struct sockaddr_in a = inet_sa(addr, port);
    if (bind(fd, (struct sockaddr*)&a, sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* The byte at offset i of a seeded test stream; the host's scripts compute the same. */
static inline unsigned char stream_pattern(uint32_t seed, long i) {
    return (unsigned char)((i * 131 + seed * 7 + (i >> 9)) % 253);
}

/* Reads to end of stream, checking the pattern; the bytes read (-1 at the first wrong one or
   an error). */
static inline long stream_read_checked(int fd, uint32_t seed) {
    static unsigned char chunk[16384];
    long at = 0;
    for (;;) {
        long r = read(fd, chunk, sizeof chunk);
        if (r < 0) return -1;
        if (r == 0) return at;
        for (long i = 0; i < r; ++i)
            if (chunk[i] != stream_pattern(seed, at + i)) return -1;
        at += r;
    }
}

static inline uint16_t local_port(int fd) {
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    if (getsockname(fd, (struct sockaddr*)&a, &len) < 0) return 0;
    return ntohs(a.sin_port);
}

/* The next datagram within a second: its length, or -1 (errno ETIMEDOUT when none came). */
static inline int udp_recv(int fd, void* buf, int len, struct sockaddr_in* from) {
    if (!readable(fd, 1000)) {
        errno = ETIMEDOUT;
        return -1;
    }
    socklen_t alen = sizeof *from;
    return (int)recvfrom(fd, buf, (size_t)len, MSG_DONTWAIT, (struct sockaddr*)from,
                         from ? &alen : 0);
}

/* A counter of a /proc/net table of name and value lines (snmp, netstat) by its group
   ("Udp") and name ("InErrors"), or -1. */
static inline long proc_net_counter(const char* path, const char* group, const char* name) {
    static char text[8192];
    if (proc_read_file(path, text, sizeof text) < 0) return -1;
    size_t glen = strlen(group);
    for (char* line = text; line && *line;) {
        char* next = strchr(line, '\n');
        if (!strncmp(line, group, glen) && line[glen] == ':' && next) {
            /* The names line is followed by the values line of the same group. */
            char* names = line + glen + 1;
            char* values = next + 1 + glen + 1;
            int index = 0, found = -1;
            for (char* p = names; p < next;) {
                while (*p == ' ') ++p;
                char* end = p;
                while (end < next && *end != ' ') ++end;
                if ((size_t)(end - p) == strlen(name) && !strncmp(p, name, (size_t)(end - p))) {
                    found = index;
                    break;
                }
                ++index;
                p = end;
            }
            if (found < 0) return -1;
            char* p = values;
            for (int i = 0; i < found; ++i) {
                strtol(p, &p, 10);
            }
            return strtol(p, 0, 10);
        }
        line = next ? next + 1 : 0;
    }
    return -1;
}

static inline long snmp_counter(const char* group, const char* name) {
    return proc_net_counter("/proc/net/snmp", group, name);
}

/* Socket buffers in use: the active objects of the buffer-head cache. Freed heads are kept
   on a spare list that the cache still counts, so inet_buffers_settle() first turns the list
   off and uses up what it holds. */
static inline long skbuffs_in_use(void) {
    static char text[16384];
    if (proc_read_file("/proc/slabinfo", text, sizeof text) < 0) return -1;
    char* line = strstr(text, "\nskbuff_head_cache ");
    return line ? strtol(line + 19, 0, 10) : -1;
}

static inline void inet_buffers_settle(void) {
    int fd = open("/proc/sys/net/core/hot_list_length", O_WRONLY);
    if (fd >= 0) {
        write(fd, "0\n", 2);
        close(fd);
    }
    int s = udp_bound(INADDR_LOOPBACK, 0, 0);
    struct sockaddr_in to = inet_sa(INADDR_LOOPBACK, local_port(s));
    char b[8];
    for (int i = 0; i < 300; ++i) {
        sendto(s, "w", 1, 0, (struct sockaddr*)&to, sizeof to);
        udp_recv(s, b, sizeof b, 0);
    }
    close(s);
}

#endif
