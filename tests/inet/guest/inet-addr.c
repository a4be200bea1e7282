/* IPv4 addresses and routes from a program: the address ioctls on "lo", the old route ioctls
   and /proc/net/route, and routing-netlink address and route messages (add, list, delete;
   primaries and secondaries; refused requests). */
#include <errno.h>
#include <fcntl.h>
#include <netlink.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <tavektest.h>
#include <unistd.h>

#define IP(a, b, c, d) (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))

/* The structs here mirror the layouts the kernel reads and writes, so field order, widths and
   padding must not change. This one is 32 bytes: the name, then a 16-byte socket address. */
struct ifreq_in {
    char name[16];
    uint16_t family, port;
    uint32_t addr;
    uint8_t zero[8];
};

struct sa_in {
    uint16_t family, port;
    uint32_t addr;
    uint8_t zero[8];
};

/* The pads are spelled out to keep the later fields at their offsets: flags at 52, metric at 64
   and dev at 68 where pointers have 4 bytes. */
struct rtentry_old {
    uint32_t pad1;
    struct sa_in dst, gateway, genmask;
    uint16_t flags, pad2;
    uint32_t pad3, pad4;
    int16_t metric;
    uint16_t pad5;
    char* dev;
    uint32_t mtu, window;
    uint16_t irtt, pad6;
};

/* The attributes begin at byte 24, after a 16-byte header and 8 fixed bytes; senders and note_addr
   use that number directly. */
struct addr_msg {
    struct netlink_header h;
    uint8_t family, prefixlen, flags, scope;
    int32_t index;
    char attributes[64];
};

/* Here the fixed part is 28 bytes, the offset used by the route requests and by note_route. */
struct route_msg {
    struct netlink_header h;
    uint8_t family, dst_len, src_len, tos, table, protocol, scope, type;
    uint32_t flags;
    char attributes[64];
};

/* request and dump both receive into this buffer, so a message passed to a seen() callback must be
   used or copied before the next receive. */
static char buf[16384];
static int ioctl_fd, nl_fd, lo_index;
/* Raised before each netlink send, so that request can tell its own acknowledgement from leftover
   replies. */
static uint32_t seq = 100;

/* Returns 0 or -errno. The struct is zeroed and at most 15 characters are copied, so the name
   stays terminated. The kernel answers in the same struct, and out may be null when the answer is
   not wanted. */
static int if_ioctl(unsigned cmd, const char* name, uint32_t addr, uint32_t* out) {
    struct ifreq_in r;
    memset(&r, 0, sizeof r);
    strncpy(r.name, name, 15);
    r.family = 2;
    r.addr = addr;
    if (ioctl(ioctl_fd, cmd, &r) < 0) return -errno;
    if (out) *out = r.addr;
    return 0;
}

/* Adds or deletes a route over "lo", depending on cmd. Family 2 is IPv4, and the flags value 3
   that callers pass means up (1) and through a gateway (2). */
static int route_ioctl(unsigned cmd, uint32_t dst, uint32_t mask, uint32_t gw, uint16_t flags) {
    struct rtentry_old rt;
    memset(&rt, 0, sizeof rt);
    rt.dst.family = 2;
    rt.dst.addr = dst;
    rt.genmask.family = 2;
    rt.genmask.addr = mask;
    rt.gateway.family = 2;
    rt.gateway.addr = gw;
    rt.flags = flags;
    rt.dev = "lo";
    return ioctl(ioctl_fd, cmd, &rt) < 0 ? -errno : 0;
}

/* The length stored in the header counts its own 4 bytes but not the padding, while the return
   value is the padded size to step by. Four bytes of data give 8 and 8; two bytes give a length of
   6 and a step of 8. The caller must have room for the padded size. */
static int put_attr(char* at, int type, const void* data, int len) {
    uint16_t hdr[2] = {(uint16_t)(4 + len), (uint16_t)type};
    memcpy(at, hdr, 4);
    memcpy(at + 4, data, len);
    return (int)NETLINK_ALIGN(4 + len);
}

/* Sends a request and returns the error of its acknowledgement. */
static int request(void* msg, uint32_t len, uint16_t type, uint16_t flags) {
    struct netlink_header* h = msg;
    h->msg_len = len;
    h->msg_type = type;
    /* The acknowledgement flag makes a successful request answer too, with error 0; without it
       success would look like silence. */
    h->msg_flags = flags | NETLINK_F_REQUEST | NETLINK_F_ACK;
    h->msg_seq = ++seq;
    h->msg_port = 0;
    struct netlink_addr to = {AF_NETLINK_FAMILY, 0, 0, 0};
    if (sendto(nl_fd, msg, len, 0, (struct sockaddr*)&to, sizeof to) < 0) return -errno;
    for (int tries = 0; tries < 8; tries++) {
        /* Does not wait: the answer is expected to be queued by the time sendto returns. Messages
           of another type or sequence number are skipped, up to eight reads. 1000 (nothing queued)
           and 1001 (no match) are positive, so they cannot be mistaken for success or for a
           -errno. */
        int n = recv(nl_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) return 1000;
        struct netlink_header* r = (struct netlink_header*)buf;
        if (r->msg_type == NETLINK_MSG_ERROR && r->msg_seq == seq)
            return ((struct netlink_error_payload*)NETLINK_PAYLOAD(r))->error;
    }
    return 1001;
}

/* Adds with type 20 and deletes with type 21; the create flag goes with adding alone. The message
   is 24 bytes plus one 8-byte attribute of type 2, the local address. */
static int add_addr(uint16_t type, uint32_t local, int prefixlen) {
    struct addr_msg m;
    memset(&m, 0, sizeof m);
    m.family = 2;
    m.prefixlen = (uint8_t)prefixlen;
    m.index = lo_index;
    int at = put_attr(m.attributes, 2, &local, 4);
    return request(&m, 24 + at, type, type == 20 ? NETLINK_F_CREATE : 0);
}

/* Walks a dump of `type`, calling seen() for each message; the number of messages. */
static int dump(uint16_t type, void (*seen)(struct netlink_header*)) {
    /* One 28-byte request serves both address and route dumps, since only the family is filled in
       after the header. */
    struct route_msg m;
    memset(&m, 0, sizeof m);
    m.family = 2;
    m.h.msg_len = 28;
    m.h.msg_type = type;
    m.h.msg_flags = NETLINK_F_REQUEST | NETLINK_F_ROOT;
    m.h.msg_seq = ++seq;
    struct netlink_addr to = {AF_NETLINK_FAMILY, 0, 0, 0};
    if (sendto(nl_fd, &m, 28, 0, (struct sockaddr*)&to, sizeof to) < 0) return -errno;
    int count = 0;
    /* These reads block, and the done message is what ends the dump. The limit of 40 stops an
       endless stream. Every failure returns a negative number, which the callers' minimum counts
       reject. */
    for (int reads = 0; reads < 40; reads++) {
        int n = recv(nl_fd, buf, sizeof buf, 0);
        if (n < 0) return -errno;
        int left = n;
        /* A message is used only if its header fits in what is left, its length covers at least
           that header, and it ends within the data received. The second test also guarantees
           progress, since a length of 0 would leave h in place. */
        for (struct netlink_header* h = (struct netlink_header*)buf; left >= (int)NETLINK_HDRLEN && h->msg_len >= NETLINK_HDRLEN && (int)h->msg_len <= left;
             left -= NETLINK_ALIGN(h->msg_len), h = (struct netlink_header*)((char*)h + NETLINK_ALIGN(h->msg_len))) {
            if (h->msg_type == NETLINK_MSG_DONE) return count;
            if (h->msg_type == NETLINK_MSG_ERROR) return -1000;
            count++;
            seen(h);
        }
    }
    return -1001;
}

/* Filled by note_addr during a dump. n_addrs must be set to 0 before each dump, or addr_flags
   would still find addresses from the one before. */
static uint32_t addrs_seen[16];
static uint8_t flags_seen[16];
static int n_addrs;
static void note_addr(struct netlink_header* h) {
    struct addr_msg* m = (struct addr_msg*)h;
    /* Needs 8 bytes left: the attribute header and the 4 bytes of address copied below. */
    for (unsigned at = 24; at + 8 <= h->msg_len;) {
        uint16_t len, type;
        memcpy(&len, (char*)h + at, 2);
        memcpy(&type, (char*)h + at + 2, 2);
        /* A length under 4 cannot cover the attribute's own header, and 0 would keep the loop at
           the same place. */
        if (len < 4) break;
        if (type == 2 && n_addrs < 16) {
            memcpy(&addrs_seen[n_addrs], (char*)h + at + 4, 4);
            flags_seen[n_addrs++] = m->flags;
        }
        at += NETLINK_ALIGN(len);
    }
}
/* -1 means the address was not listed; it cannot clash with the flags, which are a byte from 0 to
   255. */
static int addr_flags(uint32_t a) {
    for (int i = 0; i < n_addrs; i++)
        if (addrs_seen[i] == a) return flags_seen[i];
    return -1;
}

/* Tables are kept for the first 64 routes while n_routes counts on. The order check in main
   indexes by n_routes, so it needs a dump of at most 64 routes and runs before the 200 are added. */
static int tables_seen[64], n_routes, route_order_ok;
static unsigned char many_seen[200];
static int many_dups;
static void note_route(struct netlink_header* h) {
    struct route_msg* m = (struct route_msg*)h;
    if (n_routes < 64) tables_seen[n_routes] = m->table;
    n_routes++;
    /* The destination of routes 10.200.i.0/24 counts which of them came and how often. */
    for (unsigned at = 28; at + 8 <= h->msg_len;) {
        uint16_t len, type;
        memcpy(&len, (char*)h + at, 2);
        memcpy(&type, (char*)h + at + 2, 2);
        if (len < 4) break;
        if (type == 1) {
            uint32_t d;
            memcpy(&d, (char*)h + at + 4, 4);
            if ((d >> 16) == 0x0ac8 && (d & 0xff) == 0 && ((d >> 8) & 0xff) < 200) {
                /* The value before the increment is tested, so the first sighting is no duplicate
                   and each later one is. */
                if (many_seen[(d >> 8) & 0xff]++) many_dups++;
            }
        }
        at += NETLINK_ALIGN(len);
    }
}

/* Returns the number of bytes read, at most room - 1, with a zero after them, or -errno if the
   file does not open. It reads until end of file because one read may return only part; a read
   error ends the loop in the same way. */
static int read_file(const char* path, char* to, int room) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -errno;
    int total = 0, n;
    while (total < room - 1 && (n = read(fd, to + total, room - 1 - total)) > 0) total += n;
    close(fd);
    to[total] = 0;
    return total;
}

static int read_int(const char* path) {
    char t[32];
    int n = read_file(path, t, sizeof t);
    /* An empty or unreadable file gives -1000 or less, for example -1002 for ENOENT, far from the
       0 and 1 the settings hold. */
    if (n <= 0) return -1000 + n;
    int v = 0, neg = t[0] == '-';
    for (char* c = t + neg; *c >= '0' && *c <= '9'; c++) v = v * 10 + (*c - '0');
    return neg ? -v : v;
}

static int write_text(const char* path, const char* text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return -errno;
    int n = write(fd, text, strlen(text));
    close(fd);
    return n < 0 ? -errno : 0;
}

int main(void) {
    ioctl_fd = socket(17, SOCK_DGRAM, 0);
    CHECK("a packet socket for the interface ioctls", ioctl_fd >= 0);
    nl_fd = socket(AF_NETLINK_FAMILY, SOCK_RAW, 0);
    /* Port 0 in the bind leaves the choice of the socket's netlink address to the kernel. */
    struct netlink_addr me = {AF_NETLINK_FAMILY, 0, 0, 0};
    CHECK("a routing netlink socket", nl_fd >= 0 && bind(nl_fd, (struct sockaddr*)&me, sizeof me) == 0);
    /* All later steps need both sockets, so the test ends here if one is lacking. */
    if (ioctl_fd < 0 || nl_fd < 0) return tt_done();
    struct {
        char name[16];
        int32_t index;
        char pad[12];
    } ir;
    memset(&ir, 0, sizeof ir);
    strcpy(ir.name, "lo");
    CHECK_INT("lo has an index", ioctl(ioctl_fd, 0x8933, &ir), 0);
    /* The netlink messages name the device by this index, not by its name, so it must be known
       before the first add_addr. */
    lo_index = ir.index;

    /* "lo" up, as the boot leaves it or as this brings it. */
    struct {
        char name[16];
        int16_t flags;
        char pad[14];
    } fr;
    memset(&fr, 0, sizeof fr);
    strcpy(fr.name, "lo");
    CHECK_INT("lo's flags", ioctl(ioctl_fd, 0x8913, &fr), 0);
    /* Added to the flags just read, so that setting them back changes nothing but the up bit. */
    fr.flags |= 1;
    CHECK_INT("lo up", ioctl(ioctl_fd, 0x8914, &fr), 0);

    /* The address ioctls: a class A mask for 127.0.0.1, a mask with holes refused. */
    uint32_t got = 0;
    /* No mask is given, so it follows from the address class: 127 is class A, which makes it
       255.0.0.0. */
    CHECK_INT("set 127.0.0.1 on lo", if_ioctl(0x8916, "lo", IP(127, 0, 0, 1), 0), 0);
    CHECK_INT("get the address", if_ioctl(0x8915, "lo", 0, &got), 0);
    CHECK_INT("the address", got, IP(127, 0, 0, 1));
    CHECK_INT("get the mask", if_ioctl(0x891b, "lo", 0, &got), 0);
    CHECK_INT("class A mask", got, IP(255, 0, 0, 0));
    CHECK_INT("a mask with holes", if_ioctl(0x891c, "lo", IP(255, 0, 255, 0), 0), -EINVAL);
    /* Uses the alias "lo:9", so the attempt is not aimed at the address that lo has just been
       given. */
    CHECK_INT("a multicast address", if_ioctl(0x8916, "lo:9", IP(224, 0, 0, 1), 0), -EINVAL);
    CHECK_INT("no such device", if_ioctl(0x8915, "nosuch0", 0, 0), -ENODEV);

    /* net.ipv4.conf: a directory per device with IPv4 state, and the forwarding switch. */
    CHECK_INT("lo's rp_filter", read_int("/proc/sys/net/ipv4/conf/lo/rp_filter"), 0);
    /* Changes lo alone, as the read of all's value shows, and is set back to 0 at the end of this
       group. */
    CHECK_INT("set lo's rp_filter", write_text("/proc/sys/net/ipv4/conf/lo/rp_filter", "1\n"), 0);
    CHECK_INT("lo's rp_filter is on", read_int("/proc/sys/net/ipv4/conf/lo/rp_filter"), 1);
    CHECK_INT("all's rp_filter stays off", read_int("/proc/sys/net/ipv4/conf/all/rp_filter"), 0);
    CHECK_INT("default's accept_source_route", read_int("/proc/sys/net/ipv4/conf/default/accept_source_route"), 1);
    CHECK_INT("mc_forwarding is read-only", write_text("/proc/sys/net/ipv4/conf/lo/mc_forwarding", "1\n") < 0, 1);
    /* One switch that reaches several files: the devices and the default follow it, and all's
       accept_redirects turns to the opposite. */
    CHECK_INT("forwarding on", write_text("/proc/sys/net/ipv4/ip_forward", "1\n"), 0);
    CHECK_INT("lo forwards", read_int("/proc/sys/net/ipv4/conf/lo/forwarding"), 1);
    CHECK_INT("default forwards", read_int("/proc/sys/net/ipv4/conf/default/forwarding"), 1);
    CHECK_INT("all stops accepting redirects", read_int("/proc/sys/net/ipv4/conf/all/accept_redirects"), 0);
    /* Switched off through conf/all although it was switched on through ip_forward; the checks
       below show that both files are the same switch. */
    CHECK_INT("forwarding off", write_text("/proc/sys/net/ipv4/conf/all/forwarding", "0\n"), 0);
    CHECK_INT("lo no longer forwards", read_int("/proc/sys/net/ipv4/conf/lo/forwarding"), 0);
    CHECK_INT("the global switch follows", read_int("/proc/sys/net/ipv4/ip_forward"), 0);
    CHECK_INT("all accepts redirects again", read_int("/proc/sys/net/ipv4/conf/all/accept_redirects"), 1);
    write_text("/proc/sys/net/ipv4/conf/lo/rp_filter", "0\n");

    /* The old route ioctls and /proc/net/route. */
    static char text[8192];
    int n = read_file("/proc/net/route", text, sizeof text);
    /* Rows are 128 bytes, padded with the newline last, so the size gives the row count. The
       address already set on lo adds no row here. */
    CHECK_INT("only the header row before any route", n, 128);
    CHECK("the header row",
          !strncmp(text, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT", 71) &&
              text[127] == '\n');
    CHECK_INT("a netmask with holes", route_ioctl(0x890b, IP(10, 0, 0, 0), IP(255, 0, 255, 0), IP(127, 0, 0, 2), 3),
              -EINVAL);
    /* Flags 3 claim a gateway, but the gateway address is 0. */
    CHECK_INT("the gateway flag without a gateway", route_ioctl(0x890b, IP(10, 0, 0, 0), IP(255, 0, 0, 0), 0, 3),
              -EINVAL);
    CHECK_INT("add 10.0.0.0/8 through 127.0.0.2",
              route_ioctl(0x890b, IP(10, 0, 0, 0), IP(255, 0, 0, 0), IP(127, 0, 0, 2), 3), 0);
    n = read_file("/proc/net/route", text, sizeof text);
    CHECK_INT("one route row", n, 256);
    char want[128];
    /* Padded with blanks to 127 characters, which leaves byte 255 of the file for the newline. The
       row starts at byte 128, after the header. */
    snprintf(want, sizeof want, "%-127s", "lo\t0A000000\t7F000002\t0003\t0\t0\t0\tFF000000\t40\t0\t0");
    CHECK("the route row", n == 256 && !strncmp(text + 128, want, 127) && text[255] == '\n');
    CHECK_INT("delete it", route_ioctl(0x890c, IP(10, 0, 0, 0), IP(255, 0, 0, 0), IP(127, 0, 0, 2), 3), 0);
    CHECK_INT("delete it again", route_ioctl(0x890c, IP(10, 0, 0, 0), IP(255, 0, 0, 0), IP(127, 0, 0, 2), 3),
              -ESRCH);

    /* Address messages: a primary, a secondary in its subnet, refusals, and the secondary
       going with its primary. */
    CHECK_INT("new 192.0.2.1/24", add_addr(20, IP(192, 0, 2, 1), 24), 0);
    /* Refused even though the request does not carry the exclusive flag; for the routes below that
       flag is set to get the same answer. */
    CHECK_INT("the same again", add_addr(20, IP(192, 0, 2, 1), 24), -EEXIST);
    CHECK_INT("new 192.0.2.2/24", add_addr(20, IP(192, 0, 2, 2), 24), 0);
    CHECK_INT("prefix length 33", add_addr(20, IP(192, 0, 2, 3), 33), -EINVAL);
    n_addrs = 0;
    CHECK_INT("address dump", dump(22, note_addr) >= 3, 1);
    CHECK_INT("127.0.0.1 listed as permanent", addr_flags(IP(127, 0, 0, 1)), 0x80);
    CHECK_INT("192.0.2.1 primary", addr_flags(IP(192, 0, 2, 1)), 0x80);
    CHECK_INT("192.0.2.2 secondary", addr_flags(IP(192, 0, 2, 2)), 0x81);
    CHECK_INT("delete the primary", add_addr(21, IP(192, 0, 2, 1), 24), 0);
    n_addrs = 0;
    dump(22, note_addr);
    CHECK_INT("the primary is gone", addr_flags(IP(192, 0, 2, 1)), -1);
    CHECK_INT("and its secondary with it", addr_flags(IP(192, 0, 2, 2)), -1);
    CHECK_INT("delete it again", add_addr(21, IP(192, 0, 2, 1), 24), -EADDRNOTAVAIL);

    /* Route messages: add, dump (main table first), delete; a short attribute refused. */
    struct route_msg r;
    memset(&r, 0, sizeof r);
    r.family = 2;
    r.dst_len = 24;
    r.table = 254;
    r.protocol = 4;
    r.type = 1;
    uint32_t dst = IP(198, 51, 100, 0), gw = IP(127, 0, 0, 3);
    /* Destination (1), gateway (5) and output device (4) take 8 bytes each, so at ends at 24 and
       the whole message is 52 bytes. */
    int at = put_attr(r.attributes, 1, &dst, 4);
    at += put_attr(r.attributes + at, 5, &gw, 4);
    at += put_attr(r.attributes + at, 4, &lo_index, 4);
    CHECK_INT("new route 198.51.100.0/24", request(&r, 28 + at, 24, NETLINK_F_CREATE), 0);
    CHECK_INT("the same again, exclusive", request(&r, 28 + at, 24, NETLINK_F_CREATE | NETLINK_F_EXCL), -EEXIST);
    n_routes = 0;
    int routes = dump(26, note_route);
    CHECK("route dump", routes >= 2);
    /* The tables must start at 254, main, and not fall from one route to the next; the check below
       wants the last to be 255, local. If nothing was listed, the && keeps the index n_routes - 1
       from being used. */
    route_order_ok = n_routes > 0 && tables_seen[0] == 254;
    for (int i = 1; i < n_routes; i++)
        if (tables_seen[i] < tables_seen[i - 1]) route_order_ok = 0;
    CHECK("the main table comes before the local table", route_order_ok && tables_seen[n_routes - 1] == 255);
    CHECK_INT("delete the route", request(&r, 28 + at, 25, 0), 0);
    CHECK_INT("delete it again", request(&r, 28 + at, 25, 0), -ESRCH);
    /* Enough routes that the dump spans several reads, each listed once. */
    int added = 0;
    for (int i = 0; i < 200; i++) {
        struct route_msg m = r;
        uint32_t d = IP(10, 200, i, 0);
        int mat = put_attr(m.attributes, 1, &d, 4);
        mat += put_attr(m.attributes + mat, 5, &gw, 4);
        mat += put_attr(m.attributes + mat, 4, &lo_index, 4);
        if (request(&m, 28 + mat, 24, NETLINK_F_CREATE) == 0) added++;
    }
    CHECK_INT("200 routes added", added, 200);
    /* The counters must start from zero, since note_route adds to whatever they hold. */
    memset(many_seen, 0, sizeof many_seen);
    many_dups = 0;
    n_routes = 0;
    /* The return value covers other routes too, such as those of the local table, so it is only a
       lower bound. The two checks below look at the 200 themselves. */
    CHECK("a dump of all of them", dump(26, note_route) >= 200);
    int listed = 0;
    for (int i = 0; i < 200; i++) listed += many_seen[i] != 0;
    CHECK_INT("each route listed", listed, 200);
    CHECK_INT("none listed twice", many_dups, 0);
    int deleted = 0;
    for (int i = 0; i < 200; i++) {
        struct route_msg m = r;
        uint32_t d = IP(10, 200, i, 0);
        /* The destination is enough to delete the route. The gateway and device copied from r
           still lie in the buffer, but the message length of 28 + mat leaves them out. */
        int mat = put_attr(m.attributes, 1, &d, 4);
        if (request(&m, 28 + mat, 25, 0) == 0) deleted++;
    }
    CHECK_INT("200 routes deleted", deleted, 200);

    struct route_msg bad = r;
    /* The attribute states a length of 6, 4 for its header and 2 of address, while an IPv4
       destination needs 4 bytes. The route to dst was deleted above, so the refusal cannot come
       from an existing one. */
    int bat = put_attr(bad.attributes, 1, &dst, 2);
    CHECK_INT("a destination attribute of two bytes", request(&bad, 28 + bat, 24, NETLINK_F_CREATE), -EINVAL);
    return tt_done();
}
