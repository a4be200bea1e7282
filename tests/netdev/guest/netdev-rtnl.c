/* Routing netlink from a program: a link dump across reads ending in DONE, requests that are
   refused (type past the table, attributes that lie, a sender without network
   administration), messages that are skipped, and acknowledgements. */
#include <errno.h>
#include <netlink.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

#define RTM_NEWLINK 16
#define RTM_GETLINK 18
#define IFLA_IFNAME 3

static char buf[16384];

struct link_request {
    struct netlink_header h;
    uint8_t family, pad;
    uint16_t type;
    int32_t index;
    uint32_t flags, change;
    char attributes[32];
};

static int open_route(void) {
    int fd = socket(AF_NETLINK_FAMILY, SOCK_RAW, 0);
    struct netlink_addr a = {AF_NETLINK_FAMILY, 0, 0, 0};
    if (fd >= 0 && bind(fd, (struct sockaddr*)&a, sizeof a) < 0) return -1;
    return fd;
}

static int send_request(int fd, struct link_request* r, uint32_t len, uint16_t type, uint16_t flags,
                        uint32_t seq) {
    r->h.msg_len = len;
    r->h.msg_type = type;
    r->h.msg_flags = flags;
    r->h.msg_seq = seq;
    r->h.msg_port = 0;
    struct netlink_addr to = {AF_NETLINK_FAMILY, 0, 0, 0};
    return sendto(fd, r, len, 0, (struct sockaddr*)&to, sizeof to) < 0 ? -errno : 0;
}

/* The error of the acknowledgement for seq, or 1 when nothing came back. */
static int ack_of(int fd, uint32_t seq) {
    int n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return 1;
    struct netlink_header* h = (struct netlink_header*)buf;
    if (h->msg_type != NETLINK_MSG_ERROR || h->msg_seq != seq) return 2;
    return ((struct netlink_error_payload*)NETLINK_PAYLOAD(h))->error;
}

/* The bytes that round each attribute up to four must be zero, not old kernel memory. */
static int padding_clean(struct netlink_header* h) {
    unsigned at = 32;
    while (at + 4 <= h->msg_len) {
        uint16_t len = *(uint16_t*)((char*)h + at);
        if (len < 4 || at + len > h->msg_len) return 0;
        for (unsigned i = len; i < NETLINK_ALIGN(len) && at + i < h->msg_len; i++)
            if (((char*)h)[at + i]) return 0;
        at += NETLINK_ALIGN(len);
    }
    return 1;
}

/* Leaves freed buffers full of non-zero bytes for the next allocations to inherit. */
static void dirty_buffers(int fd) {
    static char junk[4000];
    memset(junk, 0xa5, sizeof junk);
    struct netlink_header* h = (struct netlink_header*)junk;
    h->msg_len = sizeof junk;
    h->msg_type = 15;
    h->msg_flags = NETLINK_F_REQUEST;
    struct netlink_addr to = {AF_NETLINK_FAMILY, 0, 0, 0};
    for (int i = 0; i < 8; i++) sendto(fd, junk, sizeof junk, 0, (struct sockaddr*)&to, sizeof to);
}

static void link_dump(int fd) {
    struct link_request r;
    memset(&r, 0, sizeof r);
    dirty_buffers(fd);
    CHECK_INT("dump request sent", send_request(fd, &r, 32, RTM_GETLINK,
                                                NETLINK_F_REQUEST | NETLINK_F_ROOT, 7), 0);
    int links = 0, done = 0, lo = 0, reads = 0;
    while (!done && reads < 20) {
        int n = recv(fd, buf, sizeof buf, 0);
        reads++;
        if (n < 0) break;
        int left = n;
        for (struct netlink_header* h = (struct netlink_header*)buf; NETLINK_OK(h, left);
             h = NETLINK_NEXT(h, left)) {
            CHECK_INT("dump sequence", h->msg_seq, 7);
            if (h->msg_type == NETLINK_MSG_DONE) {
                done = 1;
                break;
            }
            CHECK_INT("dump message type", h->msg_type, RTM_NEWLINK);
            CHECK("dump parts are multi", h->msg_flags & NETLINK_F_MULTI);
            links++;
            CHECK("attribute padding is zero", padding_clean(h));
            /* The name is the first attribute, after the 16-byte link payload. */
            char* name = (char*)h + 32 + 4;
            if (!strcmp(name, "lo")) lo = 1;
        }
    }
    CHECK("the dump ends with DONE", done);
    CHECK("the dump lists at least loopback", links >= 1 && lo);
}

static void refusals(int fd) {
    struct link_request r;
    memset(&r, 0, sizeof r);
    CHECK_INT("type 48 is refused", (send_request(fd, &r, 32, 48, NETLINK_F_REQUEST, 1), ack_of(fd, 1)),
              -EINVAL);
    CHECK_INT("type 15 is skipped", (send_request(fd, &r, 32, 15, NETLINK_F_REQUEST, 2), ack_of(fd, 2)),
              1);
    CHECK_INT("not a request: skipped", (send_request(fd, &r, 32, RTM_GETLINK, 0, 3), ack_of(fd, 3)), 1);
    CHECK_INT("family 32", (r.family = 32, send_request(fd, &r, 32, RTM_NEWLINK, NETLINK_F_REQUEST, 4),
                            ack_of(fd, 4)), -EAFNOSUPPORT);
    r.family = 0;
    CHECK_INT("shorter than a link message",
              (send_request(fd, &r, 24, RTM_NEWLINK, NETLINK_F_REQUEST, 5), ack_of(fd, 5)), -EINVAL);
    /* An attribute of a type past the link kind's highest (11). */
    uint16_t* a = (uint16_t*)r.attributes;
    a[0] = 8;
    a[1] = 12;
    CHECK_INT("attribute type past the kind",
              (send_request(fd, &r, 40, RTM_NEWLINK, NETLINK_F_REQUEST, 6), ack_of(fd, 6)), -EINVAL);
    /* Lengths of 0 and 3, and one past the message, end the walk: the request reaches the
       table, which has no new-link handler. */
    uint16_t lengths[] = {0, 3, 40};
    for (int i = 0; i < 3; i++) {
        a[0] = lengths[i];
        a[1] = IFLA_IFNAME;
        CHECK_INT("attribute length that lies",
                  (send_request(fd, &r, 40, RTM_NEWLINK, NETLINK_F_REQUEST, 10 + i), ack_of(fd, 10 + i)),
                  -EINVAL);
    }
}

/* Without network administration a change is refused, a dump is not. */
static void unprivileged(void) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setuid(1000) < 0) _exit(3);
        int fd = open_route();
        if (fd < 0) _exit(4);
        struct link_request r;
        memset(&r, 0, sizeof r);
        send_request(fd, &r, 32, RTM_NEWLINK, NETLINK_F_REQUEST, 1);
        if (ack_of(fd, 1) != -EPERM) _exit(5);
        send_request(fd, &r, 32, RTM_GETLINK, NETLINK_F_REQUEST | NETLINK_F_ROOT, 2);
        int n = recv(fd, buf, sizeof buf, 0);
        _exit(n > 0 && ((struct netlink_header*)buf)->msg_type == RTM_NEWLINK ? 0 : 6);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    CHECK_INT("unprivileged sender", WIFEXITED(status) ? WEXITSTATUS(status) : 99, 0);
}

int main(void) {
    int fd = open_route();
    CHECK("routing netlink socket", fd >= 0);
    if (fd < 0) return tt_done();
    link_dump(fd);
    refusals(fd);
    unprivileged();
    close(fd);
    return tt_done();
}
