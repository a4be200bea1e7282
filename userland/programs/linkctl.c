/* linkctl [list] | linkctl monitor [COUNT] | linkctl DEV up|down|mtu N|name NEW
   The network links as routing netlink shows them: "list" dumps every link, a line each
   ("INDEX: NAME <FLAGS> mtu N qdisc Q link ADDRESS"); "monitor" listens on the link group and
   prints each notification ("new" or "del" and the same line) until COUNT of them came.
   Routing netlink here takes no link changes, so up, down, the MTU and a new name go through
   the interface ioctls, and the link is then shown as routing netlink reports it. Exit
   status 1 with the reason on an error, 2 for a wrong command line. */
#include <errno.h>
#include <iface.h>
#include <netlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Two routes lead to the kernel: list and monitor read routing netlink messages into the shared
   buf and print them through print_link, while change uses interface ioctls and then calls list
   for the link it changed. open_route makes the netlink socket for both readers, with no groups
   for a dump and group mask 1 for notifications. list, monitor and change return the exit status
   that main hands on. */
#define RTM_NEWLINK 16
#define RTM_DELLINK 17
#define RTM_GETLINK 18
#define IFLA_ADDRESS 1
#define IFLA_IFNAME 3
#define IFLA_MTU 4
#define IFLA_QDISC 6

/* Sits between the netlink header and the attributes. Its fields add up to 16 bytes without gaps,
   so the attributes start right at m + 1. */
struct link_message {
    uint8_t family, pad;
    uint16_t type;
    int32_t index;
    uint32_t flags, change;
};

/* print_link keeps pointers into this buffer for the name, queue and address, so a line must be
   printed before the next recv overwrites it. */
static char buf[16384];

/* One link message as a line; 0, or -1 when it is too short to be one. */
static int print_link(struct netlink_header* h, int only) {
    if (h->msg_len < NETLINK_HDRLEN + sizeof(struct link_message)) return -1;
    struct link_message* m = NETLINK_PAYLOAD(h);
    /* An index of 0 lets every link through; a link filtered out is no error. */
    if (only && m->index != only) return 0;
    const char* name = "?";
    const uint8_t* hw = 0;
    int hw_len = 0;
    uint32_t mtu = 0;
    const char* qdisc = 0;
    int left = (int)(h->msg_len - NETLINK_HDRLEN - sizeof *m);
    uint8_t* a = (uint8_t*)(m + 1);
    /* Each attribute starts with a 2-byte length, which counts these 4 header bytes, and a 2-byte
       type. */
    while (left >= 4) {
        uint16_t len, type;
        memcpy(&len, a, 2);
        memcpy(&type, a + 2, 2);
        /* A length of 0 would keep the walk on the same spot for ever, and one beyond left would
           read past the message. */
        if (len < 4 || len > left) break;
        /* A string is taken only if its closing zero lies inside the attribute, since printf reads
           up to that zero. */
        if (type == IFLA_IFNAME && len > 4 && a[len - 1] == 0) name = (char*)a + 4;
        if (type == IFLA_QDISC && len > 4 && a[len - 1] == 0) qdisc = (char*)a + 4;
        if (type == IFLA_MTU && len == 8) memcpy(&mtu, a + 4, 4);
        if (type == IFLA_ADDRESS) hw = a + 4, hw_len = len - 4;
        /* Attributes are padded to 4 bytes: the name "lo" has length 4 + 3 = 7 and moves the walk
           by 8. Padding missing after the last one makes left negative, which ends the loop
           because it is signed. */
        left -= (int)NETLINK_ALIGN(len);
        a += NETLINK_ALIGN(len);
    }
    printf("%d: %s ", m->index, name);
    iface_print_flags(m->flags);
    printf(" mtu %u", mtu);
    if (qdisc) printf(" qdisc %s", qdisc);
    if (hw) {
        printf(" link ");
        iface_print_hw(hw, hw_len);
    }
    printf("\n");
    return 0;
}

static int open_route(uint32_t groups) {
    int fd = socket(AF_NETLINK_FAMILY, SOCK_RAW, 0);
    struct netlink_addr a = {AF_NETLINK_FAMILY, 0, 0, groups};
    if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) < 0) {
        fprintf(stderr, "linkctl: routing netlink: %s\n", strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

/* Every link, or the one of index only. */
static int list(int only) {
    int fd = open_route(0);
    if (fd < 0) return 1;
    struct {
        struct netlink_header h;
        struct link_message m;
    } r;
    memset(&r, 0, sizeof r);
    r.h.msg_len = sizeof r;
    r.h.msg_type = RTM_GETLINK;
    /* The request asks for the whole table, so picking out one link is left to print_link. */
    r.h.msg_flags = NETLINK_F_REQUEST | NETLINK_F_ROOT;
    r.h.msg_seq = 1;
    int e = netlink_route_send(fd, &r, sizeof r);
    if (e) {
        /* The send call reports failure as a negative error number, not through errno. */
        fprintf(stderr, "linkctl: link dump: %s\n", strerror(-e));
        close(fd);
        return 1;
    }
    /* A dump may take several receives; only the closing DONE message ends it with status 0. */
    for (;;) {
        int left = (int)recv(fd, buf, sizeof buf, 0);
        if (left < 0) {
            fprintf(stderr, "linkctl: link dump: %s\n", strerror(errno));
            break;
        }
        for (struct netlink_header* h = (struct netlink_header*)buf; NETLINK_OK(h, left); h = NETLINK_NEXT(h, left)) {
            if (h->msg_type == NETLINK_MSG_DONE) {
                close(fd);
                return 0;
            }
            if (h->msg_type == NETLINK_MSG_ERROR && h->msg_len >= NETLINK_HDRLEN + 4) {
                /* An error message's payload begins with a negative error number. */
                fprintf(stderr, "linkctl: link dump: %s\n", strerror(-*(int32_t*)NETLINK_PAYLOAD(h)));
                close(fd);
                return 1;
            }
            if (h->msg_type == RTM_NEWLINK) print_link(h, only);
        }
    }
    close(fd);
    return 1;
}

/* A count of 0 means listening without end. */
static int monitor(long count) {
    int fd = open_route(1);
    if (fd < 0) return 1;
    printf("linkctl: listening\n");
    for (long seen = 0; !count || seen < count;) {
        int left = (int)recv(fd, buf, sizeof buf, 0);
        if (left < 0) {
            fprintf(stderr, "linkctl: monitor: %s\n", strerror(errno));
            close(fd);
            return 1;
        }
        for (struct netlink_header* h = (struct netlink_header*)buf; NETLINK_OK(h, left); h = NETLINK_NEXT(h, left)) {
            if (h->msg_type != RTM_NEWLINK && h->msg_type != RTM_DELLINK) continue;
            printf("%s ", h->msg_type == RTM_NEWLINK ? "new" : "del");
            /* The word "new" or "del" is already out, so a short message still needs its line
               finished; it counts as seen as well. */
            if (print_link(h, 0) < 0) printf("(short message)\n");
            ++seen;
        }
    }
    close(fd);
    return 0;
}

/* value is null for up and down and is read only for mtu and name. */
static int change(const char* dev, const char* verb, const char* value) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct if_request r;
    if (fd < 0 || strlen(dev) >= sizeof r.name) {
        fprintf(stderr, "linkctl: %s: %s\n", dev, fd < 0 ? strerror(errno) : "name too long");
        return 1;
    }
    memset(&r, 0, sizeof r);
    strcpy(r.name, dev);
    int e = 0;
    const char* now = dev;
    if (!strcmp(verb, "up") || !strcmp(verb, "down")) {
        /* The set call takes the whole flag word, so the current one is fetched first and only
           IFF_UP is altered. */
        e = ioctl(fd, SIOCGIFFLAGS, &r);
        r.u.flags = (int16_t)(verb[0] == 'u' ? r.u.flags | IFF_UP : r.u.flags & ~IFF_UP);
        if (!e) e = ioctl(fd, SIOCSIFFLAGS, &r);
    } else if (!strcmp(verb, "mtu")) {
        char* end;
        errno = 0;
        /* Base 0 also takes hexadecimal and octal: 0x5dc is 1500. */
        long long v = strtoll(value, &end, 0);
        if (!*value || *end) {
            fprintf(stderr, "linkctl: %s: mtu: not a number: %s\n", dev, value);
            close(fd);
            return 2;
        }
        /* This checks only that the number fits the 32-bit field; whether the link can use such an
           MTU is for the ioctl to decide. */
        if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
            fprintf(stderr, "linkctl: %s: mtu: out of range: %s\n", dev, value);
            close(fd);
            return 2;
        }
        r.u.value = (int32_t)v;
        e = ioctl(fd, SIOCSIFMTU, &r);
    } else {
        if (strlen(value) >= sizeof r.u.bytes) {
            fprintf(stderr, "linkctl: %s: name too long: %s\n", dev, value);
            close(fd);
            return 1;
        }
        strcpy((char*)r.u.bytes, value);
        e = ioctl(fd, SIOCSIFNAME, &r);
        /* After a rename the old name no longer finds the link, so the lookup below must use the
           new one. */
        now = value;
    }
    if (e < 0) {
        fprintf(stderr, "linkctl: %s: %s: %s\n", dev, verb, strerror(errno));
        close(fd);
        return 1;
    }
    /* The request is cleared because its union still holds the value of the previous call. */
    memset(&r, 0, sizeof r);
    strcpy(r.name, now);
    e = ioctl(fd, SIOCGIFINDEX, &r);
    close(fd);
    return e < 0 ? 1 : list(r.u.value);
}

int main(int argc, char** argv) {
    if (argc == 1 || (argc == 2 && !strcmp(argv[1], "list"))) return list(0);
    if (!strcmp(argv[1], "monitor") && argc <= 3) {
        char* end = 0;
        long count = argc == 3 ? strtol(argv[2], &end, 10) : 0;
        /* COUNT must be a whole positive number. Anything else falls through, so "monitor up"
           still works on a link named monitor. */
        if (argc == 2 || (*argv[2] && !*end && count > 0)) return monitor(count);
    }
    if (argc == 3 && (!strcmp(argv[2], "up") || !strcmp(argv[2], "down"))) return change(argv[1], argv[2], 0);
    if (argc == 4 && (!strcmp(argv[2], "mtu") || !strcmp(argv[2], "name"))) return change(argv[1], argv[2], argv[3]);
    fprintf(stderr, "usage: linkctl [list] | linkctl monitor [COUNT] | linkctl DEV up|down|mtu N|name NEW\n");
    return 2;
}
