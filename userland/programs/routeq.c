/* routeq get DEST [from SRC] [iif IF] [oif IF] [tos N] [notify]
   routeq cache
   routeq flush [DELAY]
   Asks the IPv4 route cache over routing netlink: one route resolved as a packet would be,
   the cached routes, or a flush (after DELAY ticks; negative: the cache's own least delay). */
#include <errno.h>
#include <fcntl.h>
#include <netlink.h>
#include <packet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Builds routing netlink requests by hand, sends them over one socket and prints the answers as
   text. The get and cache commands share that socket, the receive buffer and the sequence counter,
   and both pass route messages to print_route. A flush goes through a /proc file instead and needs
   no socket. Errors reported in a netlink answer end with status 1, while usage and local failures
   end with 2. */
#define RTM_NEWROUTE 24
#define RTM_GETROUTE 26
#define RTM_F_NOTIFY 0x100
#define RTM_F_CLONED 0x200
#define SIOCGIFNAME 0x8910

enum { RTA_DST = 1, RTA_SRC, RTA_IIF, RTA_OIF, RTA_GATEWAY, RTA_PRIORITY, RTA_PREFSRC,
       RTA_METRICS, RTA_CACHEINFO = 12 };

/* Follows the netlink header directly. Its 12 bytes are a multiple of 4, so the attributes can
   start right behind it without padding. */
struct rtmsg {
    uint8_t family, dst_len, src_len, tos, table, protocol, scope, type;
    uint32_t flags;
};

/* The length counts these 4 bytes and the value, but not the padding after it: an IPv4 address
   makes a len of 8. */
struct rta {
    uint16_t len, type;
};

/* Each recv overwrites this buffer, so a message pointer into it holds only until the next one. */
static char buf[16384];
static int fd;
static uint32_t seq = 1;

static const struct {
    uint32_t bit;
    const char* name;
} flag_names[] = {
    {0x80000000, "local"},     {0x40000000, "reject"},    {0x20000000, "multicast"},
    {0x10000000, "broadcast"}, {0x08000000, "dnat"},      {0x04000000, "directsrc"},
    {0x01000000, "redirect"},  {0x00040000, "redirected"}, {0x00010000, "notify-asked"},
    {RTM_F_CLONED, "cloned"},  {RTM_F_NOTIFY, "notify"},
};

/* Indexed by metric type minus one, so type 2 is "mtu". print_route accepts types 1 to 9, which
   must stay in step with the entries here. */
static const char* metric_names[] = {"lock", "mtu", "window", "rtt", "rttvar",
                                     "ssthresh", "cwnd", "advmss", "reordering"};

static int fail(const char* what) {
    fprintf(stderr, "routeq: %s\n", what);
    return 2;
}

/* What each error the cache answers with means to someone asking for a route. */
static int fail_errno(int error) {
    const char* why;
    switch (error) {
    case ENODEV: why = "no such interface, or it has no IPv4 address"; break;
    case ENETUNREACH: why = "network is unreachable"; break;
    case EHOSTUNREACH: why = "host is unreachable"; break;
    case EACCES: why = "the route prohibits this destination"; break;
    case EINVAL: why = "invalid request: a martian address or a malformed attribute"; break;
    case ENOBUFS: why = "the route cache is full"; break;
    case EMSGSIZE: why = "the answer does not fit a message"; break;
    default: why = strerror(error); break;
    }
    fprintf(stderr, "routeq: %s\n", why);
    return 1;
}

/* Returns 1 on success and 0 on bad text, leaving *out untouched then. The four bytes are copied
   as they stand, with no swap for the host's byte order. */
static int parse_address(const char* s, uint32_t* out) {
    uint8_t b[4];
    if (!parse_ipv4(s, b)) return 0;
    memcpy(out, b, 4);
    return 1;
}

static void format_ipv4(char* out, const uint8_t* d) { sprintf(out, "%u.%u.%u.%u", d[0], d[1], d[2], d[3]); }

/* Gives 0 for every failure, be it a name too long for the request, no socket or an unknown
   interface, so callers test for 0 alone. */
static int index_of(const char* name) {
    struct if_request r;
    memset(&r, 0, sizeof r);
    if (strlen(name) >= sizeof r.name) return 0;
    strcpy(r.name, name);
    int s = socket(2, 2, 0);
    if (s < 0) return 0;
    int ok = ioctl(s, SIOCGIFINDEX, &r) == 0;
    close(s);
    return ok ? r.u.value : 0;
}

/* The result lives in a static buffer that the next call overwrites, so use it before calling
   again. An index that cannot be resolved, say 7, comes out as "if7". */
static const char* name_of(int32_t index) {
    static char name[17];
    struct if_request r;
    memset(&r, 0, sizeof r);
    r.u.value = index;
    int s = socket(2, 2, 0);
    if (s >= 0 && ioctl(s, SIOCGIFNAME, &r) == 0) {
        memcpy(name, r.name, 16);
        /* The 17th byte ends a name that fills all 16 without a terminator. */
        name[16] = 0;
    } else {
        sprintf(name, "if%d", (int)index);
    }
    if (s >= 0) close(s);
    return name;
}

static int open_route(void) {
    fd = netlink_route_open();
    return fd >= 0;
}

static int send_message(void* m, uint32_t len) { return netlink_route_send(fd, m, len); }

/* Prints one route message; 0, or -1 when it is not one. */
static int print_route(struct netlink_header* h) {
    if (h->msg_type != RTM_NEWROUTE || h->msg_len < NETLINK_HDRLEN + sizeof(struct rtmsg)) return -1;
    struct rtmsg* r = (struct rtmsg*)NETLINK_PAYLOAD(h);
    char text[20];
    printf("%s", "route");
    /* Walks the attributes by byte offset; at least a 4-byte attribute header must remain before
       it is read. */
    for (uint32_t at = NETLINK_HDRLEN + sizeof *r; at + 4 <= h->msg_len;) {
        struct rta* a = (struct rta*)((char*)h + at);
        /* A length below 4 would make n wrap around, and a length of 0 would keep the loop on the
           same attribute forever. */
        if (a->len < 4 || at + a->len > h->msg_len) break;
        uint8_t* d = (uint8_t*)(a + 1);
        unsigned n = a->len - 4u;
        uint32_t v = 0;
        if (n >= 4) memcpy(&v, d, 4);
        switch (a->type) {
        case RTA_DST: if (n == 4) { format_ipv4(text, d); printf(" %s", text); } break;
        case RTA_SRC: if (n == 4) { format_ipv4(text, d); printf(" from %s", text); } break;
        case RTA_GATEWAY: if (n == 4) { format_ipv4(text, d); printf(" via %s", text); } break;
        case RTA_OIF: if (n == 4) printf(" dev %s", name_of((int32_t)v)); break;
        case RTA_IIF: if (n == 4) printf(" iif %s", name_of((int32_t)v)); break;
        case RTA_PREFSRC: if (n == 4) { format_ipv4(text, d); printf(" src %s", text); } break;
        case RTA_METRICS:
            /* The metrics value is itself a list of attributes, walked by the same scheme within
               its n bytes; each needs 8 bytes, header and number. */
            for (unsigned m = 0; m + 8 <= n;) {
                struct rta* x = (struct rta*)(d + m);
                uint32_t value;
                if (x->len < 8 || m + x->len > n) break;
                memcpy(&value, x + 1, 4);
                if (x->type >= 1 && x->type <= 9) printf(" %s %u", metric_names[x->type - 1], value);
                m += NETLINK_ALIGN(x->len);
            }
            break;
        case RTA_CACHEINFO:
            if (n == 32) {
                uint32_t c[8];
                memcpy(c, d, 32);
                printf("\n    cache refs %u used %u expires %u error %u users %u id %u ts %u tsage %u",
                       c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
            }
            break;
        }
        /* Padding is stepped over here: a length of 6 advances by 8. */
        at += NETLINK_ALIGN(a->len);
    }
    printf("\n    tos 0x%02x type %u flags 0x%08x", r->tos, r->type, r->flags);
    for (unsigned i = 0; i < sizeof flag_names / sizeof flag_names[0]; i++)
        if (r->flags & flag_names[i].bit) printf(" %s", flag_names[i].name);
    printf("\n");
    return 0;
}

/* Parses all words before sending anything, so a bad one costs no request. The four possible
   attributes take 8 bytes each, 32 of the 64 reserved. */
static int get(int argc, char** argv) {
    struct {
        struct netlink_header h;
        struct rtmsg r;
        char attributes[64];
    } q;
    memset(&q, 0, sizeof q);
    uint32_t dst, src = 0;
    int32_t iif = 0, oif = 0;
    if (argc < 1 || !parse_address(argv[0], &dst)) return fail("get needs a destination address");
    q.r.family = 2;
    for (int i = 1; i < argc; i++) {
        const char* word = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : NULL;
        /* The one word without a value, so it is handled before the check that a value follows. */
        if (!strcmp(word, "notify")) {
            q.r.flags |= RTM_F_NOTIFY;
            continue;
        }
        if (!value) return fail("a value is missing");
        i++;
        if (!strcmp(word, "from")) {
            if (!parse_address(value, &src)) return fail("from needs an IPv4 address");
        } else if (!strcmp(word, "iif") || !strcmp(word, "oif")) {
            int index = index_of(value);
            if (!index) return fail("no such interface");
            if (word[0] == 'i') iif = index;
            else oif = index;
        } else if (!strcmp(word, "tos")) {
            char* end;
            /* Base 0 accepts 16 and 0x10 alike. */
            long t = strtol(value, &end, 0);
            if (*end || t < 0 || t > 255) return fail("tos is a number from 0 to 255");
            q.r.tos = (uint8_t)t;
        } else {
            return fail("unknown word");
        }
    }
    uint32_t len = NETLINK_HDRLEN + sizeof q.r;
    struct { int type; uint32_t value; int present; } attrs[] = {
        {RTA_DST, dst, 1}, {RTA_SRC, src, src != 0}, {RTA_IIF, (uint32_t)iif, iif != 0},
        {RTA_OIF, (uint32_t)oif, oif != 0},
    };
    for (unsigned i = 0; i < 4; i++) {
        if (!attrs[i].present) continue;
        /* With a 16-byte netlink header, len starts at 28; a destination alone brings it to 36,
           all four attributes to 60. */
        struct rta* a = (struct rta*)((char*)&q + len);
        a->len = 8;
        a->type = (uint16_t)attrs[i].type;
        memcpy(a + 1, &attrs[i].value, 4);
        len += 8;
    }
    q.h.msg_len = len;
    q.h.msg_type = RTM_GETROUTE;
    q.h.msg_flags = NETLINK_F_REQUEST;
    q.h.msg_seq = ++seq;
    if (send_message(&q, len)) return fail("cannot send the request");
    int n = recv(fd, buf, sizeof buf, 0);
    struct netlink_header* h = (struct netlink_header*)buf;
    /* The cast keeps a failed recv's -1 below the header size instead of turning it into a huge
       unsigned number. print_route trusts msg_len, so it must not exceed what arrived. */
    if (n < (int)NETLINK_HDRLEN || h->msg_len > (uint32_t)n) return fail("no answer");
    if (h->msg_type == NETLINK_MSG_ERROR) {
        /* Netlink carries errors as negative errno values, hence the change of sign; 0 is a bare
           acknowledgement and brings no route. */
        int error = ((struct netlink_error_payload*)NETLINK_PAYLOAD(h))->error;
        return error ? fail_errno(-error) : fail("no route in the answer");
    }
    return print_route(h) ? fail("the answer is not a route") : 0;
}

/* Asks for a dump, whose answer may take several receives with several messages in each; only the
   done message ends it successfully. */
static int cache(void) {
    struct {
        struct netlink_header h;
        struct rtmsg r;
    } q;
    memset(&q, 0, sizeof q);
    q.h.msg_len = sizeof q;
    q.h.msg_type = RTM_GETROUTE;
    q.h.msg_flags = NETLINK_F_REQUEST | NETLINK_F_ROOT | NETLINK_F_MATCH;
    q.h.msg_seq = ++seq;
    q.r.family = 2;
    q.r.flags = RTM_F_CLONED;
    if (send_message(&q, sizeof q)) return fail("cannot ask for the cache");
    for (;;) {
        int left = recv(fd, buf, sizeof buf, 0);
        if (left <= 0) return fail("no answer");
        for (struct netlink_header* h = (struct netlink_header*)buf; NETLINK_OK(h, left);
             h = NETLINK_NEXT(h, left)) {
            if (h->msg_type == NETLINK_MSG_DONE) return 0;
            if (h->msg_type == NETLINK_MSG_ERROR) {
                int error = ((struct netlink_error_payload*)NETLINK_PAYLOAD(h))->error;
                return fail_errno(-error);
            }
            /* The result is ignored on purpose of the walk: a message that is not a route prints
               nothing and the next one is tried. */
            print_route(h);
        }
    }
}

static int flush(const char* delay) {
    char text[24];
    char* end;
    long d = strtol(delay, &end, 10);
    /* Refuses text without digits, trailing characters as in "5x", and values outside a signed
       32-bit integer. The longest accepted number, with newline and terminator, takes 13 bytes of
       text. */
    if (end == delay || *end || d < -2147483647L - 1 || d > 2147483647L)
        return fail("the delay is a number of ticks");
    int f = open("/proc/sys/net/ipv4/route/flush", O_WRONLY);
    if (f < 0) return fail("cannot open /proc/sys/net/ipv4/route/flush");
    int n = sprintf(text, "%ld\n", d);
    /* A short write counts as a refusal too. */
    int ok = write(f, text, (size_t)n) == n;
    close(f);
    return ok ? 0 : fail("the flush was refused");
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: routeq get DEST [from SRC] [iif IF] [oif IF] [tos N] [notify]\n"
                        "       routeq cache\n"
                        "       routeq flush [DELAY]\n");
        return 2;
    }
    /* Handled before the socket is opened, as a flush does not use it; without a delay it writes
       0. */
    if (!strcmp(argv[1], "flush")) return flush(argc > 2 ? argv[2] : "0");
    if (!open_route()) return fail("cannot open a routing netlink socket");
    if (!strcmp(argv[1], "get")) return get(argc - 2, argv + 2);
    if (!strcmp(argv[1], "cache")) return cache();
    return fail("unknown command");
}
