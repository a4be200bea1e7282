/* Leaves netlink sockets in known states and prints /proc/net/netlink for the host to parse:
   once with them open (whole, and read in small and odd chunks), once after they are closed.
   With NETLINKPROC=bare it only prints the file. */
#include <fcntl.h>
#include <netlink.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define UNIT 31 /* the test image's netlink test service */
#define FILLERS 80

static char whole[16384], chunked[16384];

static int bound(int unit, uint32_t port, uint32_t groups) {
    int fd = socket(16, SOCK_RAW, unit);
    struct netlink_addr a = {16, 0, port, groups};
    if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) < 0) printf("netlinkproc: bind failed\n");
    return fd;
}

static uint32_t port_of(int fd) {
    struct netlink_addr a = {0, 0, 0, 0};
    socklen_t len = sizeof a;
    getsockname(fd, (struct sockaddr*)&a, &len);
    return a.port_id;
}

static void request(int fd, uint16_t type, uint32_t seq, const void* data, uint32_t len) {
    char out[64];
    struct netlink_header h = {NETLINK_HDRLEN + len, type, NETLINK_F_REQUEST, seq, 0};
    memcpy(out, &h, sizeof h);
    memcpy(out + sizeof h, data, len);
    struct netlink_addr kernel = {16, 0, 0, 0};
    sendto(fd, out, h.msg_len, 0, (struct sockaddr*)&kernel, sizeof kernel);
}

/* The file read with reads of size n; the bytes read. */
static int read_all(char* to, int size, int n) {
    int fd = open("/proc/net/netlink", O_RDONLY), got = 0, r;
    while (fd >= 0 && got < size - 1 && (r = read(fd, to + got, n < size - 1 - got ? n : size - 1 - got)) > 0)
        got += r;
    if (fd >= 0) close(fd);
    to[got] = 0;
    return got;
}

static void print_file(const char* what) {
    int n = read_all(whole, sizeof whole, 4096);
    printf("--- netlink %s begin ---\n", what);
    printf("%s", whole);
    printf("--- netlink %s end ---\n", what);
    static const int sizes[] = {1, 7, 100, 1000};
    for (unsigned i = 0; i < sizeof sizes / sizeof *sizes; ++i) {
        int m = read_all(chunked, sizeof chunked, sizes[i]);
        printf("reads of %d bytes %s\n", sizes[i], m == n && !memcmp(whole, chunked, n) ? "agree" : "differ");
    }
}

int main(void) {
    /* NETLINKPROC=bare: the file of a boot that made no socket. */
    const char* mode = getenv("NETLINKPROC");
    if (mode && !strcmp(mode, "bare")) {
        print_file("bare");
        return 0;
    }
    int a = bound(UNIT, 0, 0x5);
    int b = bound(UNIT, 7777, 0);
    request(b, 16, 1, "queued", 6); /* its echo stays unread */
    int c = bound(UNIT, 0, 0);
    uint32_t ask[2] = {300, 28};
    request(c, 18, 2, ask, 8); /* a dump left running */
    int d = bound(30, 1234, 0xffffffff);
    int fillers[FILLERS];
    for (int i = 0; i < FILLERS; ++i) fillers[i] = bound(30, 20000 + i, 0);
    printf("ports a=%d b=%d c=%d d=%d\n", (int)port_of(a), (int)port_of(b), (int)port_of(c), (int)port_of(d));
    print_file("open");
    for (int i = 0; i < FILLERS; ++i) close(fillers[i]);
    close(a);
    close(b);
    close(c);
    close(d);
    print_file("closed");
    return 0;
}
