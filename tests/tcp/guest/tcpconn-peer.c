/* TCP connections against the host's stack: eth0 is 192.0.2.2/24, and /test/script holds the
   steps, one a line, that the host's case wrote for it:
     nap MS                          sleep
     write PATH TEXT                 write TEXT to PATH (a sysctl, say)
     cat PATH                        print the file between "--- PATH" and "--- end"
     send HOST PORT BYTES [ERROR]    connect, send BYTES of the pattern, read to the end; with
                                     ERROR, the connect or else the read is to fail with that
                                     error number; prints the options agreed and SO_ERROR
     sendfrom LPORT HOST PORT BYTES [ERROR]
                                     the same from local port LPORT (bound with reuse)
     soft HOST PORT BYTES MS [MODE]  connect (with the path-MTU discovery mode MODE), send
                                     BYTES, wait MS, print SO_ERROR and reset the connection
     listen ADDR PORT                a listener bound to ADDR:PORT, left open to the end
     arp ADDR MAC                    a permanent ARP entry (MAC as 6 hex bytes with colons)
     lo                              "lo" up as 127.0.0.1/8, for what the guest sends itself
     get HOST PORT BYTES             connect and read BYTES of the pattern to the end
     recv PORT BACKLOG COUNT BYTES   accept COUNT connections, each read to its end and checked
                                     against the pattern, then answered with BYTES of it
     closefirst PORT                 accept one, send "bye" and close before the peer does
     keepalive HOST PORT IDLE        connect with SO_KEEPALIVE (IDLE s, 1 s apart, 3 probes) and
                                     wait for the end of the connection
     conns HOST PORT COUNT           COUNT connections one after another: connect, 1 byte each
                                     way, close
     diag KIND [ARGS]                ask the TCP diagnostics (netlink protocol 4): "dump EXT"
                                     every socket with the extensions EXT, "sport PORT" a dump
                                     filtered to source ports >= PORT, "one SPORT DADDR DPORT" one
                                     socket, "len N [noreq]" a dump request of N bytes (without
                                     the request flag), "filter HEX" a dump with the bytecode
                                     HEX, "badjump" a filter whose jump runs past its end; prints
                                     a "diag:" line a socket and "diag: end ERROR" (11 when no
                                     answer came within 3 s)
     bg STEP                         run STEP in a child of its own; "wait" waits for them all
   Every step prints one "tcpconn: ..." line with its result; errors by their number. The
   pattern's byte i is i mod 251, the same in both directions. */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netlink.h>
#include <procfile.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/socket.h>
#include <tcp_tool.h>
#include "tavektest.h"
#include "ether_guest.h"

static unsigned char buf[16384];

/* One write a line, so that the children's lines and kernel messages stay whole. */
static void say(const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    write(1, line, n < (int)sizeof line ? n : (int)sizeof line - 1);
}
static char text[16384];

static void pattern(unsigned char* p, long at, long n) {
    for (long i = 0; i < n; i++) p[i] = (unsigned char)((at + i) % 251);
}

static int send_pattern(int s, long bytes) {
    long sent = 0;
    while (sent < bytes) {
        long n = bytes - sent < (long)sizeof buf ? bytes - sent : (long)sizeof buf;
        pattern(buf, sent, n);
        long w = send(s, buf, (size_t)n, 0);
        if (w < 0) return -errno;
        sent += w;
    }
    return 0;
}

/* Reads to the end: the count, the bytes that differ from the pattern, and the error. */
static long read_pattern(int s, long* bad, int* error) {
    long got = 0;
    unsigned char want[sizeof buf];
    *bad = 0;
    *error = 0;
    for (;;) {
        long n = recv(s, buf, sizeof buf, 0);
        if (n < 0) {
            *error = errno;
            break;
        }
        if (n == 0) break;
        pattern(want, got, n);
        for (long i = 0; i < n; i++) *bad += buf[i] != want[i];
        got += n;
    }
    return got;
}

static int connect_from(const char* lport, const char* host, const char* port) {
    struct sockaddr_in a;
    if (!tcp_tool_endpoint(host, port, &a)) return -EINVAL;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -errno;
    if (lport) {
        struct sockaddr_in l;
        int on = 1;
        if (!tcp_tool_endpoint(0, lport, &l)) {
            close(s);
            return -EINVAL;
        }
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(s, (struct sockaddr*)&l, sizeof l) < 0) {
            int e = errno;
            close(s);
            return -e;
        }
    }
    if (connect(s, (struct sockaddr*)&a, sizeof a) < 0) {
        int e = errno;
        close(s);
        return -e;
    }
    return s;
}

static int connect_to(const char* host, const char* port) { return connect_from(0, host, port); }

static int step(char* line);

/* The options the connection agreed (the record's bits: 1 timestamps, 2 SACK, 4 window
   scaling) and its window scales. */
static void say_options(int s) {
    struct tcp_conn_info info;
    socklen_t len = sizeof info;
    if (getsockopt(s, SOL_TCP, TCP_INFO, &info, &len) == 0)
        say("tcpconn: options %u wscales %u/%u mss %u\n", info.tcpi_options, info.tcpi_wscales >> 4,
            info.tcpi_wscales & 15, info.tcpi_snd_mss);
}

/* SO_ERROR read twice: the pending or soft error, then what is left. */
static void say_so_error(int s) {
    int e1 = -1, e2 = -1;
    socklen_t len = sizeof e1;
    getsockopt(s, SOL_SOCKET, SO_ERROR, &e1, &len);
    len = sizeof e2;
    getsockopt(s, SOL_SOCKET, SO_ERROR, &e2, &len);
    say("tcpconn: so_error %d then %d\n", e1, e2);
}

static int step_send(char** w, const char* lport) {
    int s = connect_from(lport, w[1], w[2]);
    if (s < 0) {
        say("tcpconn: connect %s:%s error %d\n", w[1], w[2], -s);
        return -s != atoi(w[4]);
    }
    say_options(s);
    int e = send_pattern(s, atol(w[3]));
    shutdown(s, SHUT_WR);
    long bad;
    int error;
    long back = read_pattern(s, &bad, &error);
    say_so_error(s);
    close(s);
    say("tcpconn: sent %s error %d, %ld back, read error %d\n", w[3], -e, back, error);
    if (*w[4]) return error != atoi(w[4]);
    return e != 0 || error != 0;
}

static int step_get(char** w) {
    int s = connect_to(w[1], w[2]);
    if (s < 0) {
        say("tcpconn: connect %s:%s error %d\n", w[1], w[2], -s);
        return 1;
    }
    long bad;
    int error;
    long got = read_pattern(s, &bad, &error);
    close(s);
    say("tcpconn: got %ld bad %ld error %d\n", got, bad, error);
    return got != atol(w[3]) || bad || error;
}

static int step_recv(char** w) {
    int l = tcp_tool_listen("tcpconn", w[1], atoi(w[2]));
    if (l < 0) return 1;
    say("tcpconn: listening on %s\n", w[1]);
    int count = atoi(w[3]), failed = 0;
    for (int i = 0; i < count; i++) {
        struct sockaddr_in from;
        socklen_t len = sizeof from;
        int s = accept(l, (struct sockaddr*)&from, &len);
        if (s < 0) {
            say("tcpconn: accept error %d\n", errno);
            failed = 1;
            break;
        }
        long bad;
        int error;
        long got = read_pattern(s, &bad, &error);
        int e = send_pattern(s, atol(w[4]));
        close(s);
        uint32_t a = ntohl(from.sin_addr.s_addr);
        say("tcpconn: received %ld bad %ld error %d from %u.%u.%u.%u:%u, answered error %d\n", got, bad, error,
               a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, ntohs(from.sin_port), -e);
        failed |= bad != 0 || error != 0 || e != 0;
    }
    close(l);
    return failed;
}

static int step_closefirst(char** w) {
    int l = tcp_tool_listen("tcpconn", w[1], 1);
    if (l < 0) return 1;
    say("tcpconn: listening on %s\n", w[1]);
    int s = accept(l, 0, 0);
    close(l);
    if (s < 0) {
        say("tcpconn: accept error %d\n", errno);
        return 1;
    }
    int e = send(s, "bye", 3, 0) == 3 ? 0 : errno;
    close(s);
    say("tcpconn: closed first, error %d\n", e);
    return e != 0;
}

static int step_keepalive(char** w) {
    int s = connect_to(w[1], w[2]);
    if (s < 0) {
        say("tcpconn: connect %s:%s error %d\n", w[1], w[2], -s);
        return 1;
    }
    int on = 1, idle = atoi(w[3]), interval = 1, probes = 3;
    if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0 ||
        setsockopt(s, SOL_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0 ||
        setsockopt(s, SOL_TCP, TCP_KEEPINTVL, &interval, sizeof interval) < 0 ||
        setsockopt(s, SOL_TCP, TCP_KEEPCNT, &probes, sizeof probes) < 0) {
        say("tcpconn: setsockopt error %d\n", errno);
        close(s);
        return 1;
    }
    say("tcpconn: keeping alive\n");
    long began = now_ms();
    long n = recv(s, buf, sizeof buf, 0);
    int e = n < 0 ? errno : 0;
    close(s);
    say("tcpconn: keepalive ended %ld error %d after %ld ms\n", n, e, now_ms() - began);
    return 0;
}

static int step_soft(char** w) {
    int s = connect_to(w[1], w[2]);
    if (s < 0) {
        say("tcpconn: connect %s:%s error %d\n", w[1], w[2], -s);
        return 1;
    }
    int mode = atoi(w[5]);
    if (*w[5] && setsockopt(s, SOL_IP, 10, &mode, sizeof mode) < 0) {
        say("tcpconn: path-MTU mode error %d\n", errno);
        close(s);
        return 1;
    }
    int e = send_pattern(s, atol(w[3]));
    nap(atol(w[4]));
    say_so_error(s);
    struct {
        int on, seconds;
    } linger = {1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &linger, sizeof linger);
    close(s);
    return e != 0;
}

static int step_listen(char** w) {
    struct sockaddr_in a;
    int on = 1, s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || !tcp_tool_endpoint(w[1], w[2], &a)) return 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int e = bind(s, (struct sockaddr*)&a, sizeof a) < 0 || listen(s, 5) < 0 ? errno : 0;
    say("tcpconn: listening on %s:%s error %d\n", w[1], w[2], e);
    return e != 0;
}

struct arp_request {
    struct sockaddr_in4 pa;
    struct {
        uint16_t family;
        uint8_t data[14];
    } ha;
    int32_t flags;
    struct sockaddr_in4 mask;
    char dev[16];
};

static int step_arp(char** w) {
    struct arp_request r;
    struct sockaddr_in a;
    memset(&r, 0, sizeof r);
    if (!tcp_tool_endpoint(w[1], "1", &a)) return 1;
    char* p = w[2];
    for (int i = 0; i < 6; i++) {
        r.ha.data[i] = (uint8_t)strtoul(p, &p, 16);
        if (*p != (i < 5 ? ':' : 0)) return 1;
        p++;
    }
    r.pa.family = 2;
    r.pa.addr = a.sin_addr.s_addr;
    r.ha.family = 1;
    r.flags = 0x02 | 0x04;
    strcpy(r.dev, "eth0");
    int e = ioctl(fd, 0x8955, &r) < 0 ? errno : 0;
    say("tcpconn: arp %s error %d\n", w[1], e);
    return e != 0;
}

static int step_conns(char** w) {
    int count = atoi(w[3]), failed = 0;
    long began = now_ms();
    for (int i = 0; i < count; i++) {
        int s = connect_to(w[1], w[2]);
        unsigned char c = (unsigned char)i;
        if (s < 0 || send(s, &c, 1, 0) != 1 || recv(s, &c, 1, 0) != 1) failed++;
        if (s >= 0) close(s);
    }
    say("tcpconn: %d connections in %ld ms, %d failed\n", count, now_ms() - began, failed);
    return failed != 0;
}

struct diag_request {
    struct netlink_header h;
    uint8_t family, src_len, dst_len, ext;
    uint16_t sport, dport;
    uint32_t src[4], dst[4], ifindex, cookie[2], states, reserved;
    uint8_t attr[256];
};

static unsigned char diag_buf[16384];

/* Sends the request and prints what comes back: a line a socket, then the end. */
static int diag_exchange(struct diag_request* r, unsigned len) {
    int s = socket(AF_NETLINK_FAMILY, SOCK_DGRAM, 4);
    if (s < 0) {
        say("diag: socket error %d\n", errno);
        return 1;
    }
    /* Some requests get no answer at all. */
    struct timeval patience = {3, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    r->h.msg_len = len;
    r->h.msg_type = 18;
    r->h.msg_seq = 7;
    if (send(s, r, len, 0) < 0) {
        say("diag: send error %d\n", errno);
        close(s);
        return 1;
    }
    int error = 0, done = 0;
    while (!done) {
        long n = recv(s, diag_buf, sizeof diag_buf, 0);
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        for (long at = 0; at + 16 <= n;) {
            struct netlink_header* h = (struct netlink_header*)(diag_buf + at);
            if (h->msg_len < 16 || at + h->msg_len > (unsigned long)n) break;
            unsigned char* b = diag_buf + at + 16;
            if (h->msg_type == NETLINK_MSG_DONE || h->msg_type == NETLINK_MSG_ERROR) {
                if (h->msg_type == NETLINK_MSG_ERROR) error = -((struct netlink_error_payload*)b)->error;
                done = 1;
                break;
            }
            if (h->msg_type == 18 && h->msg_len >= 16 + 72) {
                uint16_t sp, dp;
                uint32_t sa, da, q[6];
                memcpy(&sp, b + 4, 2);
                memcpy(&dp, b + 6, 2);
                memcpy(&sa, b + 8, 4);
                memcpy(&da, b + 24, 4);
                memcpy(q, b + 48, sizeof q);
                sa = ntohl(sa);
                da = ntohl(da);
                int mem = 0, info = 0, info_state = -1, opts = -1;
                for (unsigned a = 88; a + 4 <= h->msg_len;) {
                    uint16_t alen, atype;
                    memcpy(&alen, diag_buf + at + a, 2);
                    memcpy(&atype, diag_buf + at + a + 2, 2);
                    if (alen < 4 || a + alen > h->msg_len) break;
                    if (atype == 1) mem = alen;
                    if (atype == 2) {
                        info = alen;
                        info_state = diag_buf[at + a + 4];
                        opts = diag_buf[at + a + 9];
                    }
                    a += NETLINK_ALIGN(alen);
                }
                say("diag: state %d timer %d %u.%u.%u.%u:%u %u.%u.%u.%u:%u rq %u wq %u uid %u inode %u mem %d info %d %d %d\n",
                    b[1], b[2], sa >> 24, (sa >> 16) & 255, (sa >> 8) & 255, sa & 255, ntohs(sp), da >> 24,
                    (da >> 16) & 255, (da >> 8) & 255, da & 255, ntohs(dp), q[2], q[3], q[4], q[5], mem, info,
                    info_state, opts);
            }
            if (!(h->msg_flags & NETLINK_F_MULTI)) done = 1;
            at += NETLINK_ALIGN(h->msg_len);
        }
    }
    close(s);
    say("diag: end error %d\n", error);
    return 0;
}

static int step_diag(char** w) {
    struct diag_request r;
    memset(&r, 0, sizeof r);
    r.h.msg_flags = NETLINK_F_REQUEST | NETLINK_F_ROOT | NETLINK_F_MATCH;
    r.family = 2;
    r.cookie[0] = r.cookie[1] = 0xffffffff;
    r.states = 0xfff;
    unsigned len = 76;
    if (!strcmp(w[1], "dump")) {
        r.ext = (uint8_t)atoi(w[2]);
    } else if (!strcmp(w[1], "sport") || !strcmp(w[1], "badjump")) {
        /* One attribute of type 1: "source port >= PORT" (the operand in the next word's no
           field), or a NOP whose jump runs past the end. */
        uint16_t alen = 4 + 8, atype = 1;
        memcpy(r.attr, &alen, 2);
        memcpy(r.attr + 2, &atype, 2);
        uint8_t insn[8] = {2, 8, 0, 12, 0, 0, 0, 0};
        uint16_t port = (uint16_t)atoi(w[2]);
        memcpy(insn + 6, &port, 2);
        if (!strcmp(w[1], "badjump")) {
            insn[0] = 0;
            insn[1] = 16;
        }
        memcpy(r.attr + 4, insn, 8);
        len = 76 + alen;
    } else if (!strcmp(w[1], "one")) {
        struct sockaddr_in a;
        if (!tcp_tool_endpoint(w[3], w[4], &a)) return 1;
        r.h.msg_flags = NETLINK_F_REQUEST;
        r.ext = 3;
        r.sport = htons((uint16_t)atoi(w[2]));
        r.src[0] = htonl(IP(192, 0, 2, 2));
        r.dst[0] = a.sin_addr.s_addr;
        r.dport = a.sin_port;
    } else if (!strcmp(w[1], "len")) {
        len = (unsigned)atoi(w[2]);
        if (len < 16 || len > sizeof r) return 1;
        if (!strcmp(w[3], "noreq")) r.h.msg_flags &= (uint16_t)~NETLINK_F_REQUEST;
    } else if (!strcmp(w[1], "filter")) {
        /* One attribute of type 1 holding the bytecode given in hex. */
        size_t n = strlen(w[2]) / 2;
        if (n + 4 > sizeof r.attr) return 1;
        for (size_t i = 0; i < n; i++) {
            char two[3] = {w[2][2 * i], w[2][2 * i + 1], 0}, *end;
            r.attr[4 + i] = (uint8_t)strtoul(two, &end, 16);
            if (*end) return 1;
        }
        uint16_t alen = (uint16_t)(4 + n), atype = 1;
        memcpy(r.attr, &alen, 2);
        memcpy(r.attr + 2, &atype, 2);
        len = 76 + alen;
    } else {
        return 1;
    }
    return diag_exchange(&r, len);
}

static int step_write(char** w, char* rest) {
    int f = open(w[1], O_WRONLY);
    int e = f < 0 || write(f, rest, strlen(rest)) < 0 ? errno : 0;
    if (f >= 0) close(f);
    say("tcpconn: wrote %s error %d\n", w[1], e);
    return e != 0;
}

static int step_cat(char** w) {
    long n = proc_read_file(w[1], text, sizeof text);
    say("--- %s\n", w[1]);
    if (n > 0) write(1, text, (size_t)n);
    say("--- end\n");
    return n < 0;
}

static int children;

static int step(char* line) {
    char copy[256];
    strncpy(copy, line, sizeof copy - 1);
    copy[sizeof copy - 1] = 0;
    char* w[8] = {"", "", "", "", "", "", "", ""};
    char* p = line;
    int n = 0;
    while (*p && n < 8) {
        while (*p == ' ') p++;
        if (!*p) break;
        w[n++] = p;
        while (*p && *p != ' ') p++;
        if (*p) *p++ = 0;
        if (n == 2 && !strcmp(w[0], "write")) break;
    }
    if (!strcmp(w[0], "bg")) {
        const char* rest = strchr(copy, ' ');
        char sub[256];
        strcpy(sub, rest ? rest + 1 : "");
        pid_t pid = fork();
        if (pid == 0) {
            _exit(step(sub));
        }
        children++;
        return pid < 0;
    }
    if (!strcmp(w[0], "wait")) {
        int failed = 0, status;
        for (; children > 0; children--)
            if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status)) failed = 1;
        return failed;
    }
    if (!strcmp(w[0], "nap")) {
        nap(atol(w[1]));
        return 0;
    }
    if (!strcmp(w[0], "write")) {
        while (*p == ' ') p++;
        return step_write(w, p);
    }
    if (!strcmp(w[0], "cat")) return step_cat(w);
    if (!strcmp(w[0], "send")) return step_send(w, 0);
    if (!strcmp(w[0], "sendfrom")) return step_send(w + 1, w[1]);
    if (!strcmp(w[0], "listen")) return step_listen(w);
    if (!strcmp(w[0], "soft")) return step_soft(w);
    if (!strcmp(w[0], "arp")) return step_arp(w);
    if (!strcmp(w[0], "lo")) {
        int e = if_set_addr("lo", SIOCSIFADDR, IP(127, 0, 0, 1));
        if (!e) e = if_set_addr("lo", SIOCSIFNETMASK, IP(255, 0, 0, 0));
        if (!e) e = if_up("lo");
        say("tcpconn: lo up error %d\n", -e);
        return e != 0;
    }
    if (!strcmp(w[0], "get")) return step_get(w);
    if (!strcmp(w[0], "recv")) return step_recv(w);
    if (!strcmp(w[0], "closefirst")) return step_closefirst(w);
    if (!strcmp(w[0], "keepalive")) return step_keepalive(w);
    if (!strcmp(w[0], "conns")) return step_conns(w);
    if (!strcmp(w[0], "diag")) return step_diag(w);
    say("tcpconn: unknown step %s\n", w[0]);
    return 1;
}

static char script[8192];

int main(void) {
    fd = socket(17, SOCK_DGRAM, 0);
    CHECK("a packet socket for the ioctls", fd >= 0);
    CHECK_INT("eth0 is 192.0.2.2/24 and up", configure("eth0", IP(192, 0, 2, 2)), 0);
    long n = proc_read_file("/test/script", script, sizeof script);
    CHECK("the host's script", n > 0);
    say("tcpconn: ready\n");
    for (char* line = script; n > 0 && *line;) {
        char* end = strchr(line, '\n');
        if (end) *end = 0;
        if (*line) {
            char copy[256];
            snprintf(copy, sizeof copy, "%s", line);
            say("tcpconn: step %s\n", copy);
            int failed = step(line);
            if (failed) say("tcpconn: step failed: %s\n", copy);
        }
        if (!end) break;
        line = end + 1;
    }
    say("tcpconn: done\n");
    return tt_done();
}
