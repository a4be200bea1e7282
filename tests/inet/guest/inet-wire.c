/* What ICMP puts on "lo", captured for the host to check: a raw socket of protocol 1 keeps
   every ICMP datagram while this program sends an echo request (plain and with record
   route), a timestamp request, an address-mask request, a datagram of an unregistered
   protocol (protocol unreachable) and one with a bad option (parameter problem). The
   datagrams are written as a pcap file (link type 101, raw IPv4) in hex lines between
   "--- pcap begin" and "--- pcap end" on the serial line. */
#include <errno.h>
#include <netinet/in.h>
#include <netinet/ipv4.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <tavektest.h>
#include <unistd.h>
#include "inet_guest.h"

#define LOOPBACK 0x7f000001u
#define MAX_KEPT 32

static uint8_t kept[MAX_KEPT][2048];
static int kept_length[MAX_KEPT], nkept;
static uint8_t buf[2048];

static int send_to_lo(int fd, const void* data, size_t length) {
    struct sockaddr_in lo = {AF_INET, 0, {htonl(LOOPBACK)}, {0}};
    return (int)sendto(fd, data, length, 0, (struct sockaddr*)&lo, sizeof lo);
}

/* Everything the capture socket holds after a pause. */
static void collect(int capture) {
    struct pollfd p = {capture, POLLIN, 0};
    while (poll(&p, 1, 300) > 0) {
        int n = (int)recv(capture, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        if (nkept < MAX_KEPT) {
            memcpy(kept[nkept], buf, (size_t)n);
            kept_length[nkept++] = n;
        }
    }
}

static void put_hex(const void* data, int n) {
    static const char digits[] = "0123456789abcdef";
    const uint8_t* b = data;
    char line[80];
    int fill = 0;
    for (int i = 0; i < n; i++) {
        line[fill++] = digits[b[i] >> 4];
        line[fill++] = digits[b[i] & 15];
        if (fill == 64 || i == n - 1) {
            line[fill++] = '\n';
            write(1, line, (size_t)fill);
            fill = 0;
        }
    }
}

static void write_pcap(void) {
    struct {
        uint32_t magic;
        uint16_t major, minor;
        int32_t zone;
        uint32_t sigfigs, snaplen, linktype;
    } file = {0xa1b2c3d4, 2, 4, 0, 0, 65535, 101};
    printf("--- pcap begin\n");
    put_hex(&file, sizeof file);
    for (int i = 0; i < nkept; i++) {
        struct timeval tv;
        gettimeofday(&tv, 0);
        uint32_t record[4] = {(uint32_t)tv.tv_sec, (uint32_t)tv.tv_usec, (uint32_t)kept_length[i],
                              (uint32_t)kept_length[i]};
        put_hex(record, sizeof record);
        put_hex(kept[i], kept_length[i]);
    }
    printf("--- pcap end\n");
}

int main(void) {
    CHECK("lo with 127.0.0.1", inet_lo_setup() >= 0);
    int capture = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    int hdr = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    CHECK("sockets", capture >= 0 && icmp >= 0 && hdr >= 0);
    /* The sending socket sees its traffic too: it must not fill up. */
    uint32_t none = ~0u;
    setsockopt(icmp, SOL_RAW, ICMP_FILTER, &none, sizeof none);

    uint8_t echo[8 + 100] = {ICMP_TYPE_ECHO, 0, 0, 0, 0x77, 0x77, 0, 1};
    for (int i = 0; i < 100; i++) echo[8 + i] = (uint8_t)(i * 7);
    uint16_t sum = inet_sum(echo, sizeof echo);
    memcpy(echo + 2, &sum, 2);
    CHECK_INT("echo", send_to_lo(icmp, echo, sizeof echo), (int)sizeof echo);
    collect(capture);

    uint8_t ts[20] = {ICMP_TYPE_TIMESTAMP, 0, 0, 0, 0x77, 0x77, 0, 2, 0x01, 0x02, 0x03, 0x04};
    sum = inet_sum(ts, sizeof ts);
    memcpy(ts + 2, &sum, 2);
    CHECK_INT("timestamp", send_to_lo(icmp, ts, sizeof ts), 20);
    collect(capture);

    uint8_t mask[12] = {ICMP_TYPE_ADDRESS, 0, 0, 0, 0x77, 0x77, 0, 3};
    sum = inet_sum(mask, sizeof mask);
    memcpy(mask + 2, &sum, 2);
    CHECK_INT("address mask", send_to_lo(icmp, mask, sizeof mask), 12);
    collect(capture);

    /* 1500 bytes of protocol 253: byte i of the datagram is i & 255 past the header. */
    static uint8_t d[1500];
    memset(d, 0, 20);
    for (int i = 20; i < 1500; i++) d[i] = (uint8_t)i;
    d[0] = 0x45, d[8] = 64, d[9] = 253, d[4] = 0x25, d[5] = 0x03;
    d[16] = 127, d[19] = 1;
    CHECK_INT("protocol 253", send_to_lo(hdr, d, sizeof d), 1500);
    collect(capture);

    /* An echo request whose record-route pointer is below its minimum. */
    uint8_t bad[24 + 8] = {0x46, 0, 0, 0, 0x25, 0x04, 0, 0, 64, IPPROTO_ICMP, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1,
                           IPOPT_RR, 3, 2, IPOPT_END, ICMP_TYPE_ECHO, 0, 0, 0, 0x77, 0x77, 0, 4};
    sum = inet_sum(bad + 24, 8);
    memcpy(bad + 26, &sum, 2);
    CHECK_INT("bad option", send_to_lo(hdr, bad, sizeof bad), (int)sizeof bad);
    collect(capture);

    /* Record route on a plain echo, as the socket's own options. */
    uint8_t rr[12] = {IPOPT_NOP, IPOPT_RR, 11, 4};
    CHECK_INT("record route option", setsockopt(icmp, SOL_IP, IP_OPTIONS, rr, sizeof rr), 0);
    echo[7] = 5;
    echo[2] = echo[3] = 0;
    sum = inet_sum(echo, sizeof echo);
    memcpy(echo + 2, &sum, 2);
    CHECK_INT("echo with record route", send_to_lo(icmp, echo, sizeof echo), (int)sizeof echo);
    collect(capture);

    CHECK("something captured", nkept >= 8);
    tt_say("captured %d datagrams", nkept);
    int status = tt_done();
    write_pcap();
    return status;
}
