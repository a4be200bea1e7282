/* pathprobe [-p PORT] [-m MAXHOPS] [-w MS] DEST
   Finds the hops to DEST and the path MTU: sends UDP datagrams to PORT with the time to live
   rising from 1 and DF set, as large as the path MTU known so far, and reads what comes back
   from the socket's error queue (time exceeded names a hop, port unreachable the
   destination, fragmentation needed and local errors a smaller MTU). Prints one line per
   hop and ends with "pmtu N hops N"; status 0 when DEST answered, 1 when it did not, 2 for
   bad arguments or a socket that cannot be had. */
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
#include <unistd.h>

#define MAX_PROBE 65507

static uint8_t probe[MAX_PROBE];

static int usage(void) {
    fprintf(stderr, "usage: pathprobe [-p PORT] [-m MAXHOPS] [-w MS] DEST\n");
    return 2;
}

static const char* dotted(uint32_t a) {
    static char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return text;
}

enum outcome { NOTHING, HOP, REACHED, SMALLER, OTHER };

/* One report from the error queue: what it says, with the hop and the new MTU. */
static enum outcome read_report(int fd, uint32_t* hop, int* mtu) {
    char control[256];
    uint8_t data[64];
    struct iovec v = {data, sizeof data};
    struct msghdr m = {0, 0, &v, 1, control, sizeof control, 0};
    if (recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return NOTHING;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
        struct sock_extended_err* ee = (struct sock_extended_err*)CMSG_DATA(c);
        struct sockaddr_in* from = (struct sockaddr_in*)SO_EE_OFFENDER(ee);
        *hop = ntohl(from->sin_addr.s_addr);
        if (ee->ee_errno == EMSGSIZE) {
            *mtu = (int)ee->ee_info;
            return SMALLER;
        }
        if (ee->ee_origin != SO_EE_ORIGIN_ICMP) return OTHER;
        if (ee->ee_type == ICMP_TYPE_TIME_EXCEEDED) return HOP;
        if (ee->ee_type == ICMP_TYPE_DEST_UNREACH && ee->ee_code == 3) return REACHED;
        return OTHER;
    }
    return OTHER;
}

int main(int argc, char** argv) {
    int port = 33434, max_hops = 30, wait_ms = 1000, i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (!strcmp(argv[i], "-p")) port = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "-m")) max_hops = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "-w")) wait_ms = atoi(argv[i + 1]);
        else return usage();
    }
    uint8_t b[4];
    if (i + 1 != argc || !parse_ipv4(argv[i], b) || port < 1 || port > 65535 || max_hops < 1 || max_hops > 255)
        return usage();
    uint32_t dest = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];

    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    struct sockaddr_in to = {AF_INET, htons((uint16_t)port), {htonl(dest)}, {0}};
    int on = 1, discover = IP_PMTUDISC_DO;
    if (fd < 0 || connect(fd, (struct sockaddr*)&to, sizeof to) < 0 ||
        setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on) < 0 ||
        setsockopt(fd, SOL_IP, IP_MTU_DISCOVER, &discover, sizeof discover) < 0) {
        fprintf(stderr, "pathprobe: %s: %s\n", argv[i], strerror(errno));
        return 2;
    }
    int mtu = 0;
    socklen_t len = sizeof mtu;
    if (getsockopt(fd, SOL_IP, IP_MTU, &mtu, &len) < 0 || mtu < 68) mtu = 1500;

    int reached = 0, ttl = 1, tries = 0;
    for (; ttl <= max_hops && !reached; ttl++) {
        setsockopt(fd, SOL_IP, IP_TTL, &ttl, sizeof ttl);
        int size = mtu - 28 > MAX_PROBE ? MAX_PROBE : mtu - 28;
        uint32_t hop = 0;
        int new_mtu = 0;
        enum outcome got = NOTHING;
        if (send(fd, probe, (size_t)size, 0) < 0) {
            if (errno != EMSGSIZE) {
                printf("%2d: send: %s\n", ttl, strerror(errno));
                continue;
            }
            got = read_report(fd, &hop, &new_mtu);
        } else {
            struct pollfd p = {fd, POLLERR, 0};
            if (poll(&p, 1, wait_ms) > 0) got = read_report(fd, &hop, &new_mtu);
        }
        switch (got) {
        case SMALLER:
            if (new_mtu >= 68 && new_mtu < mtu && ++tries < 32) {
                mtu = new_mtu;
                printf("%2d: pmtu %d\n", ttl, mtu);
                ttl--;
            } else {
                printf("%2d: no smaller MTU to try\n", ttl);
            }
            break;
        case HOP:
            printf("%2d: %s\n", ttl, dotted(hop));
            break;
        case REACHED:
            printf("%2d: %s reached\n", ttl, dotted(hop));
            reached = 1;
            ttl--;
            break;
        case OTHER:
            printf("%2d: %s unexpected report\n", ttl, dotted(hop));
            break;
        case NOTHING:
            printf("%2d: no reply\n", ttl);
            break;
        }
    }
    printf("pmtu %d hops %d\n", mtu, reached ? ttl : 0);
    return reached ? 0 : 1;
}
