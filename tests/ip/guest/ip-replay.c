/* Replays the raw IPv4 packets of /test/packets.pcap (link type 101) into the stack through a
   packet socket on "lo", addressed to lo:1's 192.0.2.1, and reports what a UDP socket on port
   5000 was handed ("ip-replay: got LENGTH HASH", the hash FNV-1a of the bytes) and how the Ip
   counters of /proc/net/snmp moved ("ip-replay: Ip NAME DELTA"), for the host to compare with
   scapy's reading of the same capture. */
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <procfile.h>
#include <tavektest.h>
#include "inet_guest.h"
#include "packet_guest.h"

#define HERE IP4(192, 0, 2, 1)
#define MAX_PACKETS 512

static uint8_t capture[1 << 18];
static uint8_t datagram[65536];
static const char* counters[] = {"InReceives", "InHdrErrors", "InDelivers", "ReasmReqds", "ReasmOKs", "ReasmFails"};
static long before[6];

static uint32_t word(const uint8_t* p, int swap) {
    return swap ? (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0]
                : (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static unsigned fnv(const uint8_t* p, int n) {
    unsigned h = 2166136261u;
    for (int i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return h;
}

int main(void) {
    int lo = inet_lo_setup();
    CHECK("lo is up", lo > 0);
    CHECK_INT("192.0.2.1 on lo:1", inet_lo_alias("lo:1", HERE), 0);
    int f = open("/test/packets.pcap", O_RDONLY);
    int size = 0;
    for (int n; f >= 0 && size < (int)sizeof capture && (n = (int)read(f, capture + size, sizeof capture - size)) > 0;)
        size += n;
    if (f >= 0) close(f);
    int swap = size >= 24 && word(capture, 0) == 0xd4c3b2a1;
    CHECK("a raw-IP capture", size >= 24 && (swap || word(capture, 0) == 0xa1b2c3d4) && word(capture + 20, swap) == 101);

    int r = udp_bound(0, 5000, 0);
    int big = 1 << 20;
    setsockopt(r, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    int out = pkt_open(SOCK_DGRAM, 0x0800, lo);
    CHECK("the sockets", r >= 0 && out >= 0);
    for (int i = 0; i < 6; i++) before[i] = snmp_counter("Ip", counters[i]);

    int sent = 0;
    for (int at = 24; at + 16 <= size && sent < MAX_PACKETS; sent++) {
        int len = (int)word(capture + at + 8, swap);
        if (len < 0 || len > size - at - 16) break;
        struct packet_address a = pkt_addr(lo, 0x0800);
        a.addr_len = 6;
        if (sendto(out, capture + at + 16, (size_t)len, 0, (struct sockaddr*)&a, sizeof a) != len)
            printf("ip-replay: packet %d not sent (%d)\n", sent, errno);
        at += 16 + len;
    }
    printf("ip-replay: sent %d\n", sent);
    for (;;) {
        struct pollfd p = {r, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) break;
        int n = (int)recv(r, datagram, sizeof datagram, 0);
        if (n < 0) break;
        printf("ip-replay: got %d %08x\n", n, fnv(datagram, n));
    }
    for (int i = 0; i < 6; i++) printf("ip-replay: Ip %s %ld\n", counters[i], snmp_counter("Ip", counters[i]) - before[i]);
    close(out);
    close(r);
    return tt_done();
}
