/* The guest end of the route-cache wire tests: a command loop on the console that the host
   drives while it watches the wire. Each command ends with "route-wire: end N", N its result
   (0 or a negative errno):
     addr DEV A.B.C.D                    the address with a /24 mask, the device up
     mtu DEV N                           the device's MTU
     join GROUP IFADDR | leave           a socket that holds a group membership, or closes
     route add|del DST MASK GW DEV [M]   a route by the old ioctl (GW 0.0.0.0: on-link)
     write PATH VALUE | cat PATH
     send DST PORT SIZE COUNT [pmtu N] [tos N] [bind DEV] [recverr]
                                         [connect] [wait MS]
                                         UDP datagrams from one socket; with connect and wait,
                                         the socket's pending error after MS
     tcp DST PORT BYTES OPTLEN           a connection sending BYTES, with a record-route option
                                         of OPTLEN bytes set halfway
     alert PROTO MS                      a raw socket of PROTO listening for router alerts:
                                         "alert: N bytes to A.B.C.D" for what came within MS
     run PROG ARG...                     a tool, its output on the console
     quit */
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <procfile.h>
#include "tavektest.h"
#include "ether_guest.h"

#define SIOCADDRT 0x890b
#define SIOCDELRT 0x890c

struct rtentry_old {
    uint32_t pad1;
    struct sockaddr_in4 dst, gateway, genmask;
    uint16_t flags, pad2;
    uint32_t pad3, pad4;
    int16_t metric;
    uint16_t pad5;
    char* dev;
    uint32_t mtu, window;
    uint16_t irtt, pad6;
};

static char text[16384];

static char* word(char** p) {
    while (**p == ' ') (*p)++;
    char* w = *p;
    while (**p && **p != ' ') (*p)++;
    if (**p) *(*p)++ = 0;
    return w;
}

static int parse_addr(const char* s, uint32_t* out) {
    uint32_t a = 0;
    for (int i = 0; i < 4; i++) {
        char* end;
        unsigned long part = strtoul(s, &end, 10);
        if (end == s || part > 255 || (i < 3 && *end != '.') || (i == 3 && *end)) return -EINVAL;
        a = a << 8 | (uint32_t)part;
        s = end + 1;
    }
    *out = a;
    return 0;
}

/* One line from the console, without its end; 0 at the end of input. */
static int read_line(char* line, int size) {
    int n = 0;
    char c;
    while (read(0, &c, 1) == 1) {
        if (c == '\n' || c == '\r') {
            if (n) break;
            continue;
        }
        if (n < size - 1) line[n++] = c;
    }
    line[n] = 0;
    return n;
}

static int member = -1;

static int join(char* rest) {
    uint32_t req[3] = {0, 0, 0};
    if (parse_addr(word(&rest), &req[0]) || parse_addr(word(&rest), &req[1])) return -EINVAL;
    if (member < 0) member = socket(2, SOCK_DGRAM, 0);
    if (member < 0) return -errno;
    return setsockopt(member, 0, 35, req, 8) < 0 ? -errno : 0;
}

static int set_mtu(char* rest) {
    struct ifreq_in r;
    memset(&r, 0, sizeof r);
    strncpy(r.name, word(&rest), 15);
    int mtu = atoi(word(&rest));
    memcpy(&r.u, &mtu, sizeof mtu);
    return ioctl(fd, 0x8922, &r) < 0 ? -errno : 0;
}

static int route(char* rest) {
    char* verb = word(&rest);
    uint32_t dst, mask, gw;
    if (parse_addr(word(&rest), &dst) || parse_addr(word(&rest), &mask) || parse_addr(word(&rest), &gw))
        return -EINVAL;
    struct rtentry_old rt;
    memset(&rt, 0, sizeof rt);
    rt.dst.family = rt.genmask.family = rt.gateway.family = 2;
    rt.dst.addr = dst;
    rt.genmask.addr = mask;
    rt.gateway.addr = gw;
    rt.flags = 1 | (gw ? 2 : 0) | (mask == 0xffffffff ? 4 : 0);
    rt.dev = word(&rest);
    char* metric = word(&rest);
    if (*metric) rt.metric = (int16_t)atoi(metric);
    unsigned cmd = !strcmp(verb, "add") ? SIOCADDRT : !strcmp(verb, "del") ? SIOCDELRT : 0;
    if (!cmd) return -EINVAL;
    return ioctl(fd, cmd, &rt) < 0 ? -errno : 0;
}

static int write_file(char* rest) {
    char* path = word(&rest);
    int f = open(path, O_WRONLY);
    if (f < 0) return -errno;
    int n = (int)write(f, rest, strlen(rest));
    int e = n < 0 ? -errno : 0;
    close(f);
    return e;
}

static int cat(char* rest) {
    int n = proc_read_file(word(&rest), text, sizeof text);
    if (n < 0) return n;
    printf("%s", text);
    return 0;
}

static int send_udp(char* rest) {
    uint32_t dst;
    if (parse_addr(word(&rest), &dst)) return -EINVAL;
    int port = atoi(word(&rest)), size = atoi(word(&rest)), count = atoi(word(&rest));
    static char data[65536];
    if (size < 0 || size > (int)sizeof data) return -EINVAL;
    int s = socket(2, SOCK_DGRAM, 0);
    if (s < 0) return -errno;
    int connected = 0, wait_ms = 0, e = 0;
    for (char* w = word(&rest); *w && !e; w = word(&rest)) {
        int v;
        if (!strcmp(w, "pmtu")) {
            v = atoi(word(&rest));
            if (setsockopt(s, 0, 10, &v, sizeof v) < 0) e = -errno;
        } else if (!strcmp(w, "tos")) {
            v = (int)strtol(word(&rest), NULL, 0);
            if (setsockopt(s, 0, 1, &v, sizeof v) < 0) e = -errno;
        } else if (!strcmp(w, "bind")) {
            char* dev = word(&rest);
            if (setsockopt(s, 1, 25, dev, (int)strlen(dev) + 1) < 0) e = -errno;
        } else if (!strcmp(w, "recverr")) {
            v = 1;
            if (setsockopt(s, 0, 11, &v, sizeof v) < 0) e = -errno;
        } else if (!strcmp(w, "connect")) {
            connected = 1;
        } else if (!strcmp(w, "wait")) {
            wait_ms = atoi(word(&rest));
        } else {
            e = -EINVAL;
        }
    }
    struct sockaddr_in4 to = {2, (uint16_t)port, dst, {0}};
    if (!e && connected && connect(s, (struct sockaddr*)&to, sizeof to) < 0) e = -errno;
    for (int i = 0; i < size; i++) data[i] = (char)i;
    for (int i = 0; i < count && !e; i++) {
        long n = connected ? send(s, data, size, 0) : sendto(s, data, size, 0, (struct sockaddr*)&to, sizeof to);
        if (n < 0) e = -errno;
    }
    if (!e && wait_ms) {
        nap(wait_ms);
        int pending = 0;
        socklen_t len = sizeof pending;
        if (getsockopt(s, 1, 4, &pending, &len) < 0) e = -errno;
        else e = -pending;
    }
    close(s);
    return e;
}

static int tcp_send(char* rest) {
    uint32_t dst;
    if (parse_addr(word(&rest), &dst)) return -EINVAL;
    int port = atoi(word(&rest)), bytes = atoi(word(&rest)), optlen = atoi(word(&rest));
    if (bytes <= 0 || bytes > 65536 || optlen < 4 || optlen > 40 || optlen % 4) return -EINVAL;
    int s = socket(2, SOCK_STREAM, 0);
    if (s < 0) return -errno;
    struct sockaddr_in4 to = {2, (uint16_t)port, dst, {0}};
    static char data[65536];
    for (int i = 0; i < bytes; i++) data[i] = (char)i;
    /* Record route with room for (optlen - 4) / 4 hops, then end of list. */
    uint8_t opt[40] = {7, (uint8_t)(optlen - 1), 4};
    int e = connect(s, (struct sockaddr*)&to, sizeof to) < 0 ? -errno : 0;
    for (int half = 0; half < 2 && !e; half++) {
        if (half && setsockopt(s, 0, 4, opt, optlen) < 0) {
            e = -errno;
            break;
        }
        nap(200);
        for (int at = half * bytes / 2, end = half ? bytes : bytes / 2; at < end && !e;) {
            long n = write(s, data + at, end - at);
            if (n < 0) e = -errno;
            else at += (int)n;
        }
        nap(500);
    }
    close(s);
    return e;
}

static int alert(char* rest) {
    int proto = atoi(word(&rest)), ms = atoi(word(&rest)), on = 1;
    int s = socket(2, SOCK_RAW, proto);
    if (s < 0) return -errno;
    int e = setsockopt(s, 0, 5, &on, sizeof on) < 0 ? -errno : 0;
    printf("alert: listening\n");
    static uint8_t packet[2048];
    for (struct pollfd p = {s, POLLIN, 0}; !e && poll(&p, 1, ms) == 1;) {
        long n = recv(s, packet, sizeof packet, 0);
        if (n < 20) {
            e = n < 0 ? -errno : -EPROTO;
            break;
        }
        printf("alert: %ld bytes to %u.%u.%u.%u\n", n, packet[16], packet[17], packet[18], packet[19]);
    }
    close(s);
    return e;
}

static int run_tool(char* rest) {
    char* argv[16];
    int argc = 0;
    for (char* w = word(&rest); *w && argc < 15; w = word(&rest)) argv[argc++] = w;
    argv[argc] = NULL;
    if (!argc) return -EINVAL;
    int status = run(argv);
    return status < 0 ? -ECHILD : status;
}

int main(void) {
    fd = socket(17, SOCK_DGRAM, 0);
    CHECK("a packet socket for the ioctls", fd >= 0);
    /* Errors about our own packets come back to us through the loopback device. */
    CHECK_INT("lo is 127.0.0.1", if_set_addr("lo", SIOCSIFADDR, IP(127, 0, 0, 1)), 0);
    CHECK_INT("and up", if_up("lo"), 0);
    static char line[1024];
    printf("route-wire: ready\n");
    while (read_line(line, sizeof line)) {
        char* rest = line;
        char* verb = word(&rest);
        int r;
        if (!strcmp(verb, "quit")) break;
        if (!*verb) continue;
        if (!strcmp(verb, "addr")) {
            char* dev = word(&rest);
            uint32_t a;
            r = parse_addr(word(&rest), &a) ? -EINVAL : configure(dev, a);
        } else if (!strcmp(verb, "join")) {
            r = join(rest);
        } else if (!strcmp(verb, "leave")) {
            r = member < 0 ? -EBADF : close(member);
            member = -1;
        } else if (!strcmp(verb, "mtu")) {
            r = set_mtu(rest);
        } else if (!strcmp(verb, "route")) {
            r = route(rest);
        } else if (!strcmp(verb, "write")) {
            r = write_file(rest);
        } else if (!strcmp(verb, "cat")) {
            r = cat(rest);
        } else if (!strcmp(verb, "send")) {
            r = send_udp(rest);
        } else if (!strcmp(verb, "tcp")) {
            r = tcp_send(rest);
        } else if (!strcmp(verb, "alert")) {
            r = alert(rest);
        } else if (!strcmp(verb, "run")) {
            r = run_tool(rest);
        } else {
            r = -EINVAL;
        }
        printf("route-wire: end %d\n", r);
    }
    CHECK("the host ended the session", 1);
    return tt_done();
}
