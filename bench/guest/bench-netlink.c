/* What bench/sockets measures of netlink: BENCH_N dumps of 1,000 messages of 48 bytes each
   from the test image's netlink test service, read to their DONE. Prints "bench: repeats N"
   last. */
#include <netlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char buf[8192];

/* The messages of one dump, or -1 when it did not end in DONE. */
static int one_dump(int fd, uint32_t seq) {
    char out[24];
    uint32_t ask[2] = {1000, 28};
    struct netlink_header h = {24, 18, NETLINK_F_REQUEST | NETLINK_F_ROOT, seq, 0};
    memcpy(out, &h, 16);
    memcpy(out + 16, ask, 8);
    struct netlink_addr kernel = {16, 0, 0, 0};
    if (sendto(fd, out, 24, 0, (struct sockaddr*)&kernel, sizeof kernel) != 24) return -1;
    int messages = 0;
    for (;;) {
        int left = recv(fd, buf, sizeof buf, 0);
        if (left <= 0) return -1;
        for (struct netlink_header* m = (struct netlink_header*)buf; NETLINK_OK(m, left);
             m = NETLINK_NEXT(m, left)) {
            if (m->msg_type == NETLINK_MSG_DONE) return messages;
            ++messages;
        }
    }
}

int main(void) {
    const char* n_text = getenv("BENCH_N");
    int n = n_text ? atoi(n_text) : 0;
    int fd = socket(16, SOCK_RAW, 31);
    struct netlink_addr me = {16, 0, 0, 0};
    if (fd < 0 || bind(fd, (struct sockaddr*)&me, sizeof me) < 0) {
        printf("bench: no netlink socket\n");
        return 2;
    }
    for (int i = 0; i < n; i++)
        if (one_dump(fd, i + 1) != 1000) {
            printf("bench: dump %d incomplete\n", i);
            return 2;
        }
    printf("bench: repeats %d\n", n);
    tcdrain(1);
    return 0;
}
