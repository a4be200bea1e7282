/* echoreq [-c COUNT] [-s SIZE] [-t TTL] [-w MS] [-R] [-T tsonly|tsandaddr|tsprespec]
           [-P ADDR]... [-g HOP]... [-G HOP]... DEST
   Sends ICMP echo requests to DEST over a raw socket and prints each reply: its size, sender,
   sequence number and time to live, and the record-route or timestamp option it brought
   back. -R asks for record route, -T for a timestamp option (-P names the prespecified
   addresses of tsprespec); -g and -G give a loose or strict source route through the hops.
   Ends with "N packets transmitted, N received"; status 0 when every request was answered,
   1 when some were not, 2 for bad arguments or a socket that cannot be had. */
#include <errno.h>
#include <netinet/in.h>
#include <netinet/ipv4.h>
#include <netlink.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

/* Parses the command line into file-scope settings, builds the IP option bytes once, then sends
   the requests one at a time and waits for an answer before the next goes out. The requests share
   one payload in packet, which take compares with the bytes that came back. A reply counts only
   when identifier, sequence number, checksum and payload all agree; other packets are passed over
   until the wait runs out. Addresses are kept as numbers with the first byte on top. */
#define MAX_HOPS 9
#define MAX_SIZE 65507

static int count = 3, size = 56, ttl = -1, wait_ms = 1000, record_route;
/* ts_mode is -1 while no timestamp was asked for, so a chosen mode is tested with >= 0. */
static int ts_mode = -1, nprespec, nhops, strict_route;
/* hops has one slot more than -g and -G may fill, because build_options stores the destination
   after the last hop. */
static uint32_t prespec[4], hops[MAX_HOPS + 1], dest;
/* reply leaves 100 bytes beyond the largest payload, enough for an IP header of up to 60 bytes and
   the 8 of ICMP. */
static uint8_t packet[MAX_SIZE + 8], reply[MAX_SIZE + 100];

static int usage(void) {
    fprintf(stderr, "usage: echoreq [-c COUNT] [-s SIZE] [-t TTL] [-w MS] [-R] "
                    "[-T tsonly|tsandaddr|tsprespec] [-P ADDR]... [-g HOP]... [-G HOP]... DEST\n");
    return 2;
}

static int address(const char* text, uint32_t* out) {
    uint8_t b[4];
    if (!parse_ipv4(text, b)) return 0;
    *out = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    return 1;
}

/* Uses four static buffers in turn, so up to four results can stand in one printf; the fifth call
   overwrites the first. */
static const char* dotted(uint32_t a) {
    static char text[4][16];
    static int next;
    char* t = text[next++ & 3];
    snprintf(t, 16, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return t;
}

static uint32_t get32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static long now_ms(void) {
    struct timeval tv;
    gettimeofday(&tv, 0);
    return (long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

/* The IP options the request carries: a source route, then record route or a timestamp;
   -1 when what was asked for does not fit the 40 bytes an IP header has for them. */
static int build_options(uint8_t* o) {
    int n = 0;
    if (nhops) {
        /* The route's last address has to be the destination itself. */
        hops[nhops] = dest;
        int addrs = nhops + 1;
        /* The extra 4 are the no-op and three header bytes: eight hops and the destination need 4
           + 36 = 40 and fit, nine hops need 44 and are refused. */
        if (4 + 4 * addrs > 40) return -1;
        /* The no-op moves the three header bytes to offsets 1 to 3, so the addresses start on a
           4-byte boundary. */
        o[n++] = IPOPT_NOP;
        o[n++] = strict_route ? IPOPT_SSRR : IPOPT_LSRR;
        o[n++] = (uint8_t)(3 + 4 * addrs);
        o[n++] = 4;
        for (int i = 0; i < addrs; i++, n += 4) {
            uint32_t a = hops[i];
            o[n] = (uint8_t)(a >> 24), o[n + 1] = (uint8_t)(a >> 16), o[n + 2] = (uint8_t)(a >> 8), o[n + 3] = (uint8_t)a;
        }
    }
    int room = 40 - n;
    if (record_route && room >= 7) {
        o[n++] = IPOPT_NOP;
        /* Takes as many whole 4-byte slots as fit: with all 40 bytes free, len is 3 + 9 * 4 = 39,
           and the no-op makes it 40. */
        int len = 3 + ((room - 4) / 4) * 4;
        /* The pointer counts from 1 at the type byte, so 4 means the first slot, right after type,
           length and pointer. */
        o[n] = IPOPT_RR, o[n + 1] = (uint8_t)len, o[n + 2] = 4;
        memset(o + n + 3, 0, (size_t)len - 3);
        n += len;
    } else if (ts_mode >= 0 && room >= 8) {
        /* A time alone takes 4 bytes, an address with its time 8. With 40 bytes free that gives
           nine times (len 40) or four pairs (len 36). */
        int len = ts_mode == IPOPT_TS_TSONLY ? 4 + ((room - 4) / 4) * 4 : 4 + ((room - 4) / 8) * 8;
        /* Here the length follows from the addresses given: four need 36 bytes, which no longer
           fit once a route with one hop has taken 12 of the 40. */
        if (ts_mode == IPOPT_TS_PRESPEC) len = 4 + 8 * nprespec;
        if (len > room) return -1;
        /* This header has four bytes, so the first slot is number 5 counted from 1. The mode fills
           the low half of the last byte, and the overflow count above it starts at 0. */
        o[n] = IPOPT_TS, o[n + 1] = (uint8_t)len, o[n + 2] = 5, o[n + 3] = (uint8_t)ts_mode;
        memset(o + n + 4, 0, (size_t)len - 4);
        for (int i = 0; ts_mode == IPOPT_TS_PRESPEC && i < nprespec; i++) {
            uint8_t* p = o + n + 4 + 8 * i;
            uint32_t a = prespec[i];
            p[0] = (uint8_t)(a >> 24), p[1] = (uint8_t)(a >> 16), p[2] = (uint8_t)(a >> 8), p[3] = (uint8_t)a;
        }
        n += len;
    }
    while (n & 3) o[n++] = IPOPT_END;
    /* n is a multiple of 4 by now, as the IP header's length is counted in 4-byte words. */
    return n;
}

static void print_options(const uint8_t* o, int length) {
    for (int at = 0; at < length;) {
        uint8_t type = o[at];
        if (type == IPOPT_END) break;
        if (type == IPOPT_NOP) {
            at++;
            continue;
        }
        /* End and no-op are single bytes and were handled above; the others carry a length. A
           length of 0 would keep the walk in place forever, and one past the end would read beyond
           the options. */
        if (at + 1 >= length || o[at + 1] < 2 || at + o[at + 1] > length) {
            printf("options: malformed at %d\n", at);
            return;
        }
        int len = o[at + 1], ptr = len > 2 ? o[at + 2] : 0;
        if (type == IPOPT_RR || type == IPOPT_LSRR || type == IPOPT_SSRR) {
            printf("%s:", type == IPOPT_RR ? "RR" : type == IPOPT_LSRR ? "LSRR" : "SSRR");
            /* i counts from 0 and ptr from 1, so a slot was filled when i + 1 < ptr: with ptr 12
               the slots at 3 and 7 are printed, the one at 11 is not. */
            for (int i = 3; i + 4 <= len && i + 1 < ptr; i += 4) printf(" %s", dotted(get32(o + at + i)));
            printf("\n");
        } else if (type == IPOPT_TS && len >= 4) {
            int flags = o[at + 3] & 15, overflow = o[at + 3] >> 4;
            int step = flags == IPOPT_TS_TSONLY ? 4 : 8;
            printf("TS:");
            for (int i = 4; i + step <= len && i + 1 < ptr; i += step) {
                if (step == 8) printf(" %s", dotted(get32(o + at + i)));
                /* The time is the last 4 bytes of a slot, whether or not an address comes before
                   it. */
                printf(" %u", get32(o + at + i + step - 4));
            }
            printf("\nTS overflow %d\n", overflow);
        }
        at += len;
    }
}

/* 1 for our reply, 0 for anything else; errors about our requests are reported. */
static int take(int n, uint16_t id, uint16_t seq, long sent_at) {
    struct ipv4_header* ip = (struct ipv4_header*)reply;
    /* The low four bits count 4-byte words: 5 means 20 bytes, and options make it larger. */
    int ihl = (ip->version_ihl & 15) * 4;
    if (n < ihl + 8) return 0;
    struct icmp_message* m = (struct icmp_message*)(reply + ihl);
    /* An error quotes the IP header and the first 8 bytes of the packet it is about, which is
       enough to find our identifier and sequence number. */
    if (m->type == ICMP_TYPE_DEST_UNREACH || m->type == ICMP_TYPE_TIME_EXCEEDED ||
        m->type == ICMP_TYPE_PARAMETERPROB) {
        struct ipv4_header* quoted = (struct ipv4_header*)(m + 1);
        int qihl = (quoted->version_ihl & 15) * 4;
        if (n < ihl + 8 + qihl + 8 || quoted->protocol != IPPROTO_ICMP) return 0;
        struct icmp_message* q = (struct icmp_message*)((uint8_t*)quoted + qihl);
        if (q->un.echo.id != id) return 0;
        printf("From %s icmp_seq=%u type %u code %u\n", dotted(ip->source), q->un.echo.sequence, m->type, m->code);
        /* An error is no answer, so 0 lets main go on waiting for the rest of the time. */
        return 0;
    }
    if (m->type != ICMP_TYPE_ECHOREPLY || m->un.echo.id != id || m->un.echo.sequence != seq) return 0;
    /* The sum covers the checksum field too, so an undamaged message adds up to 0. */
    if (inet_sum(m, (size_t)(n - ihl))) {
        printf("From %s icmp_seq=%u bad checksum\n", dotted(ip->source), seq);
        return 0;
    }
    if (n - ihl - 8 != size || memcmp(m + 1, packet + 8, (size_t)size)) {
        printf("From %s icmp_seq=%u wrong data (%d bytes)\n", dotted(ip->source), seq, n - ihl - 8);
        return 0;
    }
    printf("%d bytes from %s: icmp_seq=%u ttl=%u time=%ld ms\n", n - ihl, dotted(ip->source), seq,
           ip->ttl, now_ms() - sent_at);
    if (ihl > 20) print_options(reply + 20, ihl - 20);
    return 1;
}

int main(int argc, char** argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char* o = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : 0;
        if (!strcmp(o, "-R")) {
            record_route = 1;
            continue;
        }
        /* All options but -R need a value, and v is null when the option is the last word. */
        if (!v) return usage();
        i++;
        if (!strcmp(o, "-c")) count = atoi(v);
        else if (!strcmp(o, "-s")) size = atoi(v);
        else if (!strcmp(o, "-t")) ttl = atoi(v);
        else if (!strcmp(o, "-w")) wait_ms = atoi(v);
        else if (!strcmp(o, "-T")) {
            if (!strcmp(v, "tsonly")) ts_mode = IPOPT_TS_TSONLY;
            else if (!strcmp(v, "tsandaddr")) ts_mode = IPOPT_TS_TSANDADDR;
            else if (!strcmp(v, "tsprespec")) ts_mode = IPOPT_TS_PRESPEC;
            else return usage();
        } else if (!strcmp(o, "-P")) {
            /* The test for a full array comes first, so the index in nprespec++ stays below 4; the
               hops below are guarded in the same way. */
            if (nprespec == 4 || !address(v, &prespec[nprespec++])) return usage();
        } else if (!strcmp(o, "-g") || !strcmp(o, "-G")) {
            if (nhops == MAX_HOPS || !address(v, &hops[nhops++])) return usage();
            /* A single -G makes the whole route strict, hops given with -g included. */
            if (o[1] == 'G') strict_route = 1;
        } else {
            return usage();
        }
    }
    /* The count of words is tested first, so argv[i] is read only when exactly one is left. */
    if (i + 1 != argc || !address(argv[i], &dest) || count < 1 || size < 0 || size > MAX_SIZE ||
        (record_route && ts_mode >= 0) || (ts_mode == IPOPT_TS_PRESPEC && !nprespec))
        return usage();
    uint8_t options[40];
    int optlen = build_options(options);
    if (optlen < 0) {
        fprintf(stderr, "echoreq: the options asked for do not fit in 40 bytes\n");
        return 2;
    }

    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) {
        fprintf(stderr, "echoreq: socket: %s\n", strerror(errno));
        return 2;
    }
    /* Only replies and errors: over loopback our own requests would come back too. */
    uint32_t filter = ~((1u << ICMP_TYPE_ECHOREPLY) | (1u << ICMP_TYPE_DEST_UNREACH) |
                        (1u << ICMP_TYPE_TIME_EXCEEDED) | (1u << ICMP_TYPE_PARAMETERPROB));
    /* A set bit drops that type, hence the complement of the four wanted bits. */
    setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    /* Room for the largest reply beside the default's share of it. */
    int room = 65535;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    if (ttl >= 0 && setsockopt(fd, SOL_IP, IP_TTL, &ttl, sizeof ttl) < 0) {
        fprintf(stderr, "echoreq: ttl %d: %s\n", ttl, strerror(errno));
        return 2;
    }
    if (optlen && setsockopt(fd, SOL_IP, IP_OPTIONS, options, (socklen_t)optlen) < 0) {
        fprintf(stderr, "echoreq: options: %s\n", strerror(errno));
        return 2;
    }

    struct sockaddr_in to = {AF_INET, 0, {htonl(dest)}, {0}};
    uint16_t id = (uint16_t)getpid();
    /* The bytes run from 0 to 255 and start over. They are written once, as each round changes
       only the header in front of them. */
    for (int d = 0; d < size; d++) packet[8 + d] = (uint8_t)d;
    int received = 0, transmitted = 0;
    printf("ECHOREQ %s: %d data bytes\n", dotted(dest), size);
    for (int seq = 1; seq <= count; seq++) {
        struct icmp_message* m = (struct icmp_message*)packet;
        /* The checksum field must be 0 while the sum is taken, so the previous request's header is
           cleared first. */
        memset(m, 0, sizeof *m);
        m->type = ICMP_TYPE_ECHO;
        m->un.echo.id = id;
        m->un.echo.sequence = (uint16_t)seq;
        m->checksum = inet_sum(packet, (size_t)size + 8);
        long sent_at = now_ms();
        if (sendto(fd, packet, (size_t)size + 8, 0, (struct sockaddr*)&to, sizeof to) < 0) {
            printf("echoreq: sendto: %s\n", strerror(errno));
            /* A request that could not be sent is neither counted as transmitted nor waited for,
               yet the final status is still 1, as that compares received with count. */
            continue;
        }
        transmitted++;
        for (;;) {
            /* The time left is worked out anew for each packet, so unrelated ICMP traffic cannot
               stretch the wait: after 300 ms of 1000, poll gets 700. */
            long left = sent_at + wait_ms - now_ms();
            struct pollfd p = {fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, (int)left) <= 0) break;
            int n = (int)recv(fd, reply, sizeof reply, 0);
            if (n < 0) break;
            /* A late answer to an earlier request has another sequence number and is passed over
               here. */
            if (take(n, id, (uint16_t)seq, sent_at)) {
                received++;
                break;
            }
        }
    }
    printf("--- %s statistics ---\n%d packets transmitted, %d received\n", dotted(dest), transmitted, received);
    return received == count ? 0 : 1;
}
