/* The operations bench/packet measures, repeated BENCH_N times (from the environment), with
   64-byte TCP frames to port 80 on loopback: BENCH_OP=send (sent through a raw packet socket,
   nobody receiving), queue (sent, then read from a second socket's queue), filter (the same
   with the program `tcpdump -dd 'tcp port 80'` prints attached), ring (read from a receive
   ring instead). Prints "bench: repeats N" last. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include "packet_guest.h"

static const struct filter_insn tcp_port_80[] = {
    {0x28, 0, 0, 0x0000000c}, {0x15, 0, 6, 0x000086dd}, {0x30, 0, 0, 0x00000014},
    {0x15, 0, 15, 0x00000006}, {0x28, 0, 0, 0x00000036}, {0x15, 12, 0, 0x00000050},
    {0x28, 0, 0, 0x00000038}, {0x15, 10, 11, 0x00000050}, {0x15, 0, 10, 0x00000800},
    {0x30, 0, 0, 0x00000017}, {0x15, 0, 8, 0x00000006}, {0x28, 0, 0, 0x00000014},
    {0x45, 6, 0, 0x00001fff}, {0xb1, 0, 0, 0x0000000e}, {0x48, 0, 0, 0x0000000e},
    {0x15, 2, 0, 0x00000050}, {0x48, 0, 0, 0x00000010}, {0x15, 0, 1, 0x00000050},
    {0x6, 0, 0, 0x00040000}, {0x6, 0, 0, 0x00000000},
};

static uint8_t frame[64], buf[2048];

int main(void) {
    const char* op = getenv("BENCH_OP");
    const char* n_text = getenv("BENCH_N");
    if (!op || !n_text) return 1;
    int n = atoi(n_text);
    int lo = lo_up();
    test_frame(frame, 64, 0x0800, 0);
    static const uint8_t ip_tcp[] = {0x45, 0, 0, 50, 0, 0, 0, 0, 64, 6, 0, 0, 192, 0, 2, 1,
                                     192, 0, 2, 2, 0x04, 0x00, 0x00, 0x50};
    memcpy(frame + 14, ip_tcp, sizeof ip_tcp);
    int sender = pkt_open(SOCK_RAW, 0, lo);
    struct packet_address to = pkt_addr(lo, 0x0800);
    int rx = -1;
    uint8_t* ring = 0;
    if (strcmp(op, "send")) {
        rx = pkt_open(SOCK_RAW, 0x0800, lo);
        if (!strcmp(op, "filter")) {
            struct filter_program fp = {sizeof tcp_port_80 / sizeof tcp_port_80[0],
                                        (struct filter_insn*)tcp_port_80};
            setsockopt(rx, SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof fp);
        }
        if (!strcmp(op, "ring")) {
            struct ring_request r = {4096, 16, 2048, 32};
            setsockopt(rx, SOL_PACKET, PACKET_RX_RING, &r, sizeof r);
            ring = mmap(0, 16 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, rx, 0);
            if (ring == MAP_FAILED) return 1;
        }
    }
    int head = 0, got = 0;
    for (int i = 0; i < n; ++i) {
        sendto(sender, frame, sizeof frame, 0, (struct sockaddr*)&to, sizeof to);
        if (ring) {
            struct ring_frame_header* h = (struct ring_frame_header*)(ring + head * 2048);
            if (h->status) {
                got += h->snaplen == 64;
                h->status = 0;
                head = (head + 1) % 32;
            }
        } else if (rx >= 0) {
            got += recv(rx, buf, sizeof buf, MSG_DONTWAIT) == 64;
        }
    }
    if (rx >= 0 && got != n) printf("bench: only %d of %d frames received\n", got, n);
    printf("bench: repeats %d\n", n);
    return 0;
}
