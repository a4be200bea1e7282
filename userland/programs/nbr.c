/* nbr [-f FAMILY] [list]
   nbr [-f FAMILY] add ADDR dev IF [lladdr MAC] [state NAME] [replace] [proxy]
   nbr [-f FAMILY] del ADDR [dev IF] [proxy]
   The neighbour tables over routing netlink; the family is IPv4 (2) unless given. */
#include <errno.h>
#include <netlink.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Lists and edits the kernel's neighbour tables by building routing netlink messages by hand and
   walking the replies. The main function opens one socket, loads the interface names, then runs
   one command. The socket, the receive buffer and the sequence counter are shared, so requests run
   strictly one after another and a reply must be consumed before the next receive overwrites it.
   Listing prints entries until the dump ends, while adding and deleting share one function that
   waits for a single acknowledgement. */
#define RTM_NEWLINK 16
#define RTM_GETLINK 18
#define RTM_NEWNEIGH 28
#define RTM_DELNEIGH 29
#define RTM_GETNEIGH 30
#define IFLA_IFNAME 3
#define NDA_DST 1
#define NDA_LLADDR 2
#define NTF_PROXY 0x08

/* Mirrors the kernel's 12-byte neighbour header, so field order and padding must stay. With the
   16-byte netlink header before it, attributes start at byte 28. */
struct ndmsg {
    uint8_t family, pad1;
    uint16_t pad2;
    int32_t ifindex;
    uint16_t state;
    uint8_t flags, type;
};

/* Attribute header; len counts these 4 bytes as well as the value, so an IPv4 address has len 8. */
struct rta {
    uint16_t len, type;
};

static const struct {
    const char* name;
    uint16_t bit;
} states[] = {
    {"none", 0x00},  {"incomplete", 0x01}, {"reachable", 0x02}, {"stale", 0x04},
    {"delay", 0x08}, {"probe", 0x10},      {"failed", 0x20},    {"noarp", 0x40},
    {"permanent", 0x80},
};

static char buf[8192];
static int fd;
static uint32_t seq = 1;

static int fail(const char* what) {
    fprintf(stderr, "nbr: %s\n", what);
    return 2;
}

static int open_route(void) {
    fd = netlink_route_open();
    return fd >= 0;
}

static int send_message(void* m, uint32_t len) { return netlink_route_send(fd, m, len); }

/* Interface names and indices, from a link dump. */
static struct {
    int index;
    char name[16];
} links[64];
/* Number of filled entries in links; load_links stops adding at 64. */
static int link_count;

/* A dump request whose payload is 16 bytes starting with the family. */
static int ask_dump(uint16_t type, int family) {
    /* 16 bytes hold either the link header or the shorter neighbour header, so one layout serves
       both dumps. */
    struct {
        struct netlink_header h;
        uint8_t payload[16];
    } r;
    memset(&r, 0, sizeof r);
    r.h.msg_len = sizeof r;
    r.h.msg_type = type;
    r.h.msg_flags = NETLINK_F_REQUEST | NETLINK_F_ROOT;
    r.h.msg_seq = ++seq;
    r.payload[0] = (uint8_t)family;
    return send_message(&r, sizeof r);
}

/* Fills links before any command runs. A failure leaves the table short or empty and is not
   reported: list then prints "?" for a device and change refuses its name. */
static void load_links(void) {
    if (ask_dump(RTM_GETLINK, 0)) return;
    for (;;) {
        int left = recv(fd, buf, sizeof buf, 0);
        if (left <= 0) return;
        for (struct netlink_header* h = (struct netlink_header*)buf; NETLINK_OK(h, left);
             h = NETLINK_NEXT(h, left)) {
            /* The message that ends the dump is of another type, so it is consumed here and cannot
               be taken for the reply to the next request. */
            if (h->msg_type != RTM_NEWLINK) return;
            /* A full table skips the entry instead of returning, so that the rest of the dump is
               still drained from the socket. The 32 bytes are the netlink header and the 16-byte
               link header. */
            if (h->msg_len < 32 || link_count == 64) continue;
            int32_t index;
            /* The index sits 4 bytes into the link header, at 16 + 4. */
            memcpy(&index, (char*)h + 20, 4);
            for (uint32_t at = 32; at + 4 <= h->msg_len;) {
                struct rta* a = (struct rta*)((char*)h + at);
                /* A length under 4 would keep the walk from advancing, and one past the message
                   would read outside it. */
                if (a->len < 4 || at + a->len > h->msg_len) break;
                if (a->type == IFLA_IFNAME && a->len > 4) {
                    /* Leaves the sixteenth byte for the terminator written below; longer names are
                       cut to 15 characters. */
                    unsigned n = a->len - 4 < 15 ? a->len - 4 : 15;
                    memcpy(links[link_count].name, (char*)(a + 1), n);
                    links[link_count].name[n] = 0;
                    links[link_count++].index = index;
                    break;
                }
                /* Attributes start on 4-byte boundaries: a len of 9 moves the walk on by 12. */
                at += NETLINK_ALIGN(a->len);
            }
        }
    }
}

static int index_of(const char* name) {
    for (int i = 0; i < link_count; i++)
        if (!strcmp(links[i].name, name)) return links[i].index;
    /* Zero can stand for "not found" because interface indices start at 1. */
    return 0;
}

static const char* name_of(int index) {
    for (int i = 0; i < link_count; i++)
        if (links[i].index == index) return links[i].name;
    return "?";
}

/* Matches the whole value, not single bits: 0x04 gives "stale", but 0x06 has two bits set and
   gives "mixed". */
static const char* state_name(uint16_t state) {
    for (unsigned i = 0; i < sizeof states / sizeof states[0]; i++)
        if (states[i].bit == state) return states[i].name;
    return "mixed";
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Colon-separated bytes; their count, or -1. */
static int parse_mac(const char* s, uint8_t out[8]) {
    int n = 0;
    while (*s) {
        /* The second digit is read only when the first is not the terminator's neighbour, so a
           lone trailing digit gives -1 without reading past the string. "5e" becomes 5 * 16 + 14 =
           94. */
        int hi = hex_digit(s[0]), lo = s[1] ? hex_digit(s[1]) : -1;
        if (hi < 0 || lo < 0 || n == 8) return -1;
        out[n++] = (uint8_t)(hi * 16 + lo);
        s += 2;
        if (*s == ':') s++;
        else if (*s) return -1;
    }
    /* An empty string is an error too, so change can use a length of 0 for "no lladdr given". */
    return n ? n : -1;
}

/* Returns 0 only on the end-of-dump message; a dump may span several receives, and each one is
   walked in full before the next. */
static int list(int family) {
    if (ask_dump(RTM_GETNEIGH, family)) return fail("cannot ask for the table");
    for (;;) {
        int left = recv(fd, buf, sizeof buf, 0);
        if (left <= 0) return fail("no answer");
        for (struct netlink_header* h = (struct netlink_header*)buf; NETLINK_OK(h, left);
             h = NETLINK_NEXT(h, left)) {
            if (h->msg_type == NETLINK_MSG_DONE) return 0;
            if (h->msg_type == NETLINK_MSG_ERROR) {
                int error = ((struct netlink_error_payload*)NETLINK_PAYLOAD(h))->error;
                /* Netlink carries errors as negative errno values, hence the sign change. */
                fprintf(stderr, "nbr: %s\n", strerror(-error));
                return 1;
            }
            /* 28 bytes are the least that hold both headers; shorter or unrelated messages are
               passed over. */
            if (h->msg_type != RTM_NEWNEIGH || h->msg_len < 28) continue;
            struct ndmsg* m = (struct ndmsg*)NETLINK_PAYLOAD(h);
            char address[32] = "?", mac[32] = "";
            for (uint32_t at = 28; at + 4 <= h->msg_len;) {
                struct rta* a = (struct rta*)((char*)h + at);
                if (a->len < 4 || at + a->len > h->msg_len) break;
                uint8_t* d = (uint8_t*)(a + 1);
                unsigned n = a->len - 4;
                if (a->type == NDA_DST && n == 4)
                    snprintf(address, sizeof address, "%u.%u.%u.%u", d[0], d[1], d[2], d[3]);
                /* Eight bytes print as 23 characters and a terminator, which fits mac; longer link
                   addresses are left out. */
                if (a->type == NDA_LLADDR && n <= 8) {
                    char* p = mac;
                    for (unsigned i = 0; i < n; i++) p += sprintf(p, i ? ":%02x" : "%02x", d[i]);
                }
                at += NETLINK_ALIGN(a->len);
            }
            printf("%s dev %s", address, name_of(m->ifindex));
            if (mac[0]) printf(" lladdr %s", mac);
            printf(" %s\n", state_name(m->state));
        }
    }
}

/* Parses the words into one request, sends it and waits for the acknowledgement. Returns 2 for a
   bad command line or a failed exchange, 1 when the kernel refuses, 0 on success. */
static int change(int family, int type, int argc, char** argv) {
    struct {
        struct netlink_header h;
        struct ndmsg m;
        char attributes[64];
    } r;
    memset(&r, 0, sizeof r);
    uint8_t key[4], mac[8];
    int mac_len = 0, replace = 0;
    if (argc < 1 || !parse_ipv4(argv[0], key)) return fail("an IPv4 address is needed");
    r.m.family = (uint8_t)family;
    /* Permanent unless a state word replaces it below. */
    r.m.state = 0x80;
    for (int i = 1; i < argc; i++) {
        const char* word = argv[i];
        /* NULL for the last word, so a keyword lacking its value falls through to "unknown word". */
        const char* value = i + 1 < argc ? argv[i + 1] : NULL;
        if (!strcmp(word, "proxy")) {
            r.m.flags |= NTF_PROXY;
        } else if (!strcmp(word, "replace")) {
            replace = 1;
        } else if (!strcmp(word, "dev") && value) {
            r.m.ifindex = index_of(value);
            if (!r.m.ifindex) return fail("no such device");
            i++;
        } else if (!strcmp(word, "lladdr") && value) {
            mac_len = parse_mac(value, mac);
            if (mac_len < 0) return fail("a link address is bytes like 02:00:5e:00:00:01");
            i++;
        } else if (!strcmp(word, "state") && value) {
            unsigned s = 0;
            while (s < sizeof states / sizeof states[0] && strcmp(states[s].name, value)) s++;
            if (s == sizeof states / sizeof states[0]) return fail("unknown state");
            r.m.state = states[s].bit;
            i++;
        } else {
            return fail("unknown word");
        }
    }
    /* Attributes are appended at len, which grows with each one: 28 after the headers, 36 after
       the address, and 48 after a 6-byte link address (4 + 6, rounded up to 12). At most 20 of the
       64 attribute bytes are used. */
    uint32_t len = NETLINK_HDRLEN + sizeof r.m;
    struct rta* a = (struct rta*)((char*)&r + len);
    a->len = 8;
    a->type = NDA_DST;
    memcpy(a + 1, key, 4);
    len += 8;
    if (mac_len) {
        a = (struct rta*)((char*)&r + len);
        a->len = (uint16_t)(4 + mac_len);
        a->type = NDA_LLADDR;
        memcpy(a + 1, mac, (size_t)mac_len);
        len += NETLINK_ALIGN(a->len);
    }
    r.h.msg_len = len;
    r.h.msg_type = (uint16_t)type;
    r.h.msg_flags = NETLINK_F_REQUEST | NETLINK_F_ACK;
    /* Create and replace apply only to additions; a deletion accepts the word "replace" but sends
       no flag for it. */
    if (type == RTM_NEWNEIGH) r.h.msg_flags |= NETLINK_F_CREATE | (replace ? NETLINK_F_REPLACE : 0);
    r.h.msg_seq = ++seq;
    if (send_message(&r, len)) return fail("cannot send the request");
    int n = recv(fd, buf, sizeof buf, 0);
    struct netlink_header* h = (struct netlink_header*)buf;
    /* An acknowledgement is an error message whose code is 0, so success also arrives as this
       type. */
    if (n < (int)(NETLINK_HDRLEN + 4) || h->msg_type != NETLINK_MSG_ERROR) return fail("no answer");
    int error = ((struct netlink_error_payload*)NETLINK_PAYLOAD(h))->error;
    if (error) {
        fprintf(stderr, "nbr: %s\n", strerror(-error));
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    int family = 2, i = 1;
    if (i + 1 < argc && !strcmp(argv[i], "-f")) {
        family = atoi(argv[i + 1]);
        /* atoi gives 0 for text that is no number, which this range check also turns away. */
        if (family <= 0 || family > 255) return fail("a family is a number from 1 to 255");
        i += 2;
    }
    if (!open_route()) return fail("no routing netlink");
    load_links();
    /* Steps past the command, so change receives the address as its first argument. */
    const char* command = i < argc ? argv[i++] : "list";
    if (!strcmp(command, "list")) return list(family);
    if (!strcmp(command, "add")) return change(family, RTM_NEWNEIGH, argc - i, argv + i);
    if (!strcmp(command, "del")) return change(family, RTM_DELNEIGH, argc - i, argv + i);
    return fail("commands: list, add, del");
}
