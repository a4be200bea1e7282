/* What the packet-socket programs share: loopback brought up, sockets opened and bound on
   it, test frames of a local experimental type, and receiving with a time limit. */
#ifndef PACKET_GUEST_H
#define PACKET_GUEST_H
#include <errno.h>
#include <packet.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define TEST_TYPE 0x88b5
#define TEST_TYPE2 0x88b6

static inline int lo_flags(int set, int flags) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct if_request r;
    memset(&r, 0, sizeof r);
    strcpy(r.name, "lo");
    int result = -1;
    if (fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &r) == 0) {
        result = r.u.flags & 0xffff;
        if (set) {
            r.u.flags = (int16_t)flags;
            result = ioctl(fd, SIOCSIFFLAGS, &r) == 0 ? flags : -1;
        }
    }
    if (fd >= 0) close(fd);
    return result;
}

/* Brings "lo" up; its interface index, or -1. */
static inline int lo_up(void) {
    int flags = lo_flags(0, 0);
    if (flags < 0 || (!(flags & IFF_UP) && lo_flags(1, flags | IFF_UP) < 0)) return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct if_request r;
    memset(&r, 0, sizeof r);
    strcpy(r.name, "lo");
    int index = fd >= 0 && ioctl(fd, SIOCGIFINDEX, &r) == 0 ? r.u.value : -1;
    if (fd >= 0) close(fd);
    return index;
}

static inline struct packet_address pkt_addr(int ifindex, uint16_t protocol) {
    struct packet_address a;
    memset(&a, 0, sizeof a);
    a.family = AF_PACKET;
    a.protocol = protocol;
    a.ifindex = ifindex;
    return a;
}

/* A packet socket of the type, for the protocol, bound to the device when ifindex is not 0. */
static inline int pkt_open(int type, uint16_t protocol, int ifindex) {
    int fd = socket(AF_PACKET, type, protocol);
    if (fd < 0 || !ifindex) return fd;
    struct packet_address a = pkt_addr(ifindex, protocol);
    if (bind(fd, (struct sockaddr*)&a, sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* An Ethernet frame of len bytes to 02:00:00:00:00:01 whose payload bytes count from seed. */
static inline void test_frame(uint8_t* f, int len, uint16_t type, int seed) {
    static const uint8_t dst[6] = {2, 0, 0, 0, 0, 1}, src[6] = {2, 0, 0, 0, 0, 2};
    memcpy(f, dst, 6);
    memcpy(f + 6, src, 6);
    f[12] = (uint8_t)(type >> 8);
    f[13] = (uint8_t)type;
    for (int i = 14; i < len; ++i) f[i] = (uint8_t)(seed + i);
}

/* Waits up to a virtual second for something to read. */
static inline int readable(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

/* The next frame within a second: its length, or -1 (errno ETIMEDOUT when none came). */
static inline int recv_frame(int fd, void* buf, int len, struct packet_address* from) {
    if (!readable(fd, 1000)) {
        errno = ETIMEDOUT;
        return -1;
    }
    socklen_t alen = sizeof *from;
    return (int)recvfrom(fd, buf, (size_t)len, MSG_DONTWAIT, (struct sockaddr*)from, &alen);
}

/* The next frame that is not the outgoing copy of a sent one. */
static inline int recv_incoming(int fd, void* buf, int len, struct packet_address* from) {
    for (;;) {
        int n = recv_frame(fd, buf, len, from);
        if (n < 0 || from->pkt_type != PACKET_OUTGOING) return n;
    }
}

static inline void drain(int fd) {
    char b[64];
    while (recv(fd, b, sizeof b, MSG_DONTWAIT) >= 0) {}
}

#endif
