/* The guest's port mapper (rpcmap): started in the background, then SET, a second SET of the
   same mapping, GETPORT and UNSET from the loopback over UDP; then the host's rpcinfo reads it
   through eth0 (192.0.2.2/24) until the host's datagram on port 7000 says it is done. */
#include <stdio.h>
#include <netinet/in.h>
#include <poll.h>
#include "tavektest.h"
#include "ether_guest.h"

/* Builds port-mapper calls by hand as big-endian 32-bit words and picks the replies apart at fixed
   offsets. main opens fd before configure uses it, then runs pmap through a sequence where each
   expected result depends on the mappings the earlier calls left behind. */
static uint32_t get32(const unsigned char* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
/* Returns the position after the word, so calls chain: 100000 is stored as 00 01 86 a0 and p moves
   on by 4. */
static unsigned char* put32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24), p[1] = (unsigned char)(v >> 16), p[2] = (unsigned char)(v >> 8),
    p[3] = (unsigned char)v;
    return p + 4;
}

/* One port-mapper call from the loopback: the result word, or -1. */
static long pmap(uint32_t proc, uint32_t prog, uint32_t vers, uint32_t prot, uint32_t port) {
    static uint32_t xid = 100;
    unsigned char msg[80], *p = msg;
    p = put32(p, ++xid);
    p = put32(p, 0);
    p = put32(p, 2);
    p = put32(p, 100000);
    p = put32(p, 2);
    p = put32(p, proc);
    /* Empty credential and verifier: a zero flavor (AUTH_NONE) and a zero length for each. */
    for (int i = 0; i < 4; i++) p = put32(p, 0);
    p = put32(p, prog);
    p = put32(p, vers);
    p = put32(p, prot);
    p = put32(p, port);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(111);
    to.sin_addr.s_addr = htonl(IP(127, 0, 0, 1));
    long result = -1;
    if (sendto(s, msg, (size_t)(p - msg), 0, (struct sockaddr*)&to, sizeof to) == p - msg) {
        struct pollfd f = {s, POLLIN, 0};
        unsigned char in[64];
        ssize_t n = poll(&f, 1, 5000) == 1 ? recv(s, in, sizeof in, 0) : -1;
        /* An accepted reply has 24 bytes of header, then the result. NULL returns no result word,
           so its 24-byte reply gives 0, while a timeout or another call's xid leaves -1. */
        if (n >= 24 && get32(in) == xid && get32(in + 4) == 1 && get32(in + 20) == 0)
            result = n == 28 ? get32(in + 24) : 0;
    }
    close(s);
    return result;
}

int main(void) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK_INT("lo up", configure("lo", IP(127, 0, 0, 1)), 0);
    CHECK_INT("eth0 up", configure("eth0", IP(192, 0, 2, 2)), 0);
    char* argv[] = {"/bin/rpcmap", 0};
    CHECK_INT("rpcmap starts", run(argv), 0);
    CHECK_INT("NULL", pmap(0, 0, 0, 0, 0) >= 0 ? 0 : -1, 0);
    CHECK_INT("SET", pmap(1, 300999, 1, 6, 4001), 1);
    CHECK_INT("SET of a mapping already there", pmap(1, 300999, 1, 6, 4002), 0);
    CHECK_INT("SET of a second one", pmap(1, 300998, 1, 17, 4003), 1);
    /* Still 4001, which shows that the refused SET did not replace the port with 4002. */
    CHECK_INT("GETPORT", pmap(3, 300999, 1, 6, 0), 4001);
    CHECK_INT("GETPORT of another protocol", pmap(3, 300999, 1, 17, 0), 0);
    /* Protocol 0 here still removes the mapping that was set with 17. */
    CHECK_INT("UNSET", pmap(2, 300998, 1, 0, 0), 1);
    CHECK_INT("gone", pmap(3, 300998, 1, 17, 0), 0);
    CHECK_INT("UNSET of nothing", pmap(2, 300998, 1, 0, 0), 0);

    int done = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in me;
    memset(&me, 0, sizeof me);
    me.sin_family = AF_INET;
    me.sin_port = htons(7000);
    /* Bound before the waiting line is printed, so a datagram sent in response to it is queued
       even if poll has not started. */
    bind(done, (struct sockaddr*)&me, sizeof me);
    printf("rpc-map: waiting\n");
    struct pollfd f = {done, POLLIN, 0};
    CHECK("the host's checks end", poll(&f, 1, 120000) == 1);
    return tt_done();
}
