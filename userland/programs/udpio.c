/* udpio: UDP datagrams to and from a peer, each carrying a check pattern.
     udpio echo PORT COUNT                  answer COUNT datagrams to their senders
     udpio sink PORT BYTES [join GROUP [IFADDR]]
                                            take datagrams until BYTES arrived (10 s of silence ends
                                            it), a member of GROUP on the device of IFADDR meanwhile
     udpio source ADDR PORT BYTES SIZE [BURST PAUSE_MS]
                                            send BYTES in datagrams of SIZE, pausing after each BURST
   A datagram's first four bytes are its number; byte i after them is (number + i) & 0xff. The
   sink counts datagrams, bytes, those whose pattern is wrong and the numbers missing. */
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static unsigned char buffer[65536];

static int usage(void) {
    fprintf(stderr, "usage: udpio echo PORT COUNT | sink PORT BYTES [join GROUP [IFADDR]] |"
                    " source ADDR PORT BYTES SIZE [BURST PAUSE_MS]\n");
    return 2;
}

static int parse_addr(const char* text, uint32_t* out) {
    uint32_t a = 0;
    for (int i = 0; i < 4; i++) {
        char* end;
        unsigned long part = strtoul(text, &end, 10);
        if (end == text || part > 255 || (i < 3 && *end != '.') || (i == 3 && *end)) return -1;
        a = a << 8 | (uint32_t)part;
        text = end + 1;
    }
    *out = a;
    return 0;
}

static int bound(unsigned port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    int size = 256 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (bind(fd, (struct sockaddr*)&a, sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Waits at most ms for the socket to have a datagram: 1 when it has. */
static int readable(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

static void fill(unsigned char* p, uint32_t number, unsigned size) {
    for (unsigned i = 0; i < size && i < 4; i++) p[i] = (unsigned char)(number >> (24 - 8 * i));
    for (unsigned i = 4; i < size; i++) p[i] = (unsigned char)(number + i);
}

static int echo(unsigned port, long count) {
    int fd = bound(port);
    if (fd < 0) return perror("udpio: socket"), 1;
    printf("udpio: echoing on %u\n", port);
    for (long n = 0; n < count; n++) {
        if (!readable(fd, 30000)) return fprintf(stderr, "udpio: silence after %ld\n", n), 1;
        struct sockaddr_in from;
        socklen_t len = sizeof from;
        ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, (struct sockaddr*)&from, &len);
        if (got < 0) return perror("udpio: recvfrom"), 1;
        if (sendto(fd, buffer, (size_t)got, 0, (struct sockaddr*)&from, len) != got) return perror("udpio: sendto"), 1;
    }
    printf("udpio: echoed %ld\n", count);
    return 0;
}

struct membership {
    uint32_t group, address;
};

static int sink(unsigned port, long bytes, const char* group, const char* ifaddr) {
    int fd = bound(port);
    if (fd < 0) return perror("udpio: socket"), 1;
    struct membership m = {0, 0};
    if (group) {
        if (parse_addr(group, &m.group) || (ifaddr && parse_addr(ifaddr, &m.address))) return usage();
        m.group = htonl(m.group);
        m.address = htonl(m.address);
        if (setsockopt(fd, SOL_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) < 0) return perror("udpio: join"), 1;
        printf("udpio: joined %s\n", group);
    }
    printf("udpio: listening on %u\n", port);
    long got_bytes = 0, datagrams = 0, bad = 0, highest = -1;
    while (got_bytes < bytes && readable(fd, 10000)) {
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0) return perror("udpio: recv"), 1;
        datagrams++;
        got_bytes += got;
        uint32_t number = got >= 4 ? (uint32_t)buffer[0] << 24 | buffer[1] << 16 | buffer[2] << 8 | buffer[3] : 0;
        for (ssize_t i = 4; i < got; i++)
            if (buffer[i] != (unsigned char)(number + (uint32_t)i)) {
                bad++;
                break;
            }
        if (got >= 4 && (long)number > highest) highest = (long)number;
    }
    printf("udpio: %ld datagrams, %ld bytes, %ld bad, %ld missing\n", datagrams, got_bytes, bad,
           highest + 1 - datagrams);
    if (group) {
        if (setsockopt(fd, SOL_IP, IP_DROP_MEMBERSHIP, &m, sizeof m) < 0) return perror("udpio: leave"), 1;
        printf("udpio: left %s\n", group);
    }
    close(fd);
    return bad ? 1 : 0;
}

static int source(const char* addr, unsigned port, long bytes, unsigned size, long burst, long pause_ms) {
    uint32_t to;
    if (parse_addr(addr, &to) || size > sizeof buffer) return usage();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return perror("udpio: socket"), 1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(to);
    long sent = 0;
    uint32_t number = 0;
    while (sent < bytes) {
        unsigned n = bytes - sent < (long)size ? (unsigned)(bytes - sent) : size;
        fill(buffer, number, n);
        if (sendto(fd, buffer, n, 0, (struct sockaddr*)&a, sizeof a) != (ssize_t)n) {
            if (errno == ENOBUFS) {  // the device queue is full: wait for it
                struct timespec t = {0, 2000000};
                nanosleep(&t, 0);
                continue;
            }
            return perror("udpio: sendto"), 1;
        }
        sent += n;
        number++;
        if (burst > 0 && number % (uint32_t)burst == 0) {
            struct timespec t = {pause_ms / 1000, (pause_ms % 1000) * 1000000L};
            nanosleep(&t, 0);
        }
    }
    printf("udpio: sent %lu datagrams, %ld bytes\n", (unsigned long)number, sent);
    close(fd);
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 4 && !strcmp(argv[1], "echo")) return echo((unsigned)atoi(argv[2]), atol(argv[3]));
    if ((argc == 4 || ((argc == 6 || argc == 7) && !strcmp(argv[4], "join"))) && !strcmp(argv[1], "sink"))
        return sink((unsigned)atoi(argv[2]), atol(argv[3]), argc >= 6 ? argv[5] : NULL, argc == 7 ? argv[6] : NULL);
    if ((argc == 6 || argc == 8) && !strcmp(argv[1], "source"))
        return source(argv[2], (unsigned)atoi(argv[3]), atol(argv[4]), (unsigned)atoi(argv[5]),
                      argc == 8 ? atol(argv[6]) : 0, argc == 8 ? atol(argv[7]) : 0);
    return usage();
}
