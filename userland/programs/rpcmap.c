/* rpcmap: the local host's port mapper, program 100000 version 2 on UDP and TCP port 111, with
   a table kept in memory. It answers NULL, SET, UNSET, GETPORT and DUMP; SET and UNSET only
   from the loopback, so that no other host can move a local service. It goes to the
   background once both sockets are bound, so a list of programs run in order can start it
   before the services that register with it.
     rpcmap */
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define PMAP_PROG 100000u
#define PMAP_VERS 2u
#define MAX_MAPS 64
#define MAX_CONNS 8

struct mapping {
    uint32_t prog, vers, prot, port;
};
/* The port mapper lists itself, as clients look it up like any program. */
static struct mapping maps[MAX_MAPS] = {{PMAP_PROG, PMAP_VERS, 6, 111}, {PMAP_PROG, PMAP_VERS, 17, 111}};
static int nmaps = 2;

static uint32_t get32(const unsigned char* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static unsigned char* put32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24), p[1] = (unsigned char)(v >> 16), p[2] = (unsigned char)(v >> 8),
    p[3] = (unsigned char)v;
    return p + 4;
}

static int find(uint32_t prog, uint32_t vers, uint32_t prot) {
    for (int i = 0; i < nmaps; i++)
        if (maps[i].prog == prog && maps[i].vers == vers && maps[i].prot == prot) return i;
    return -1;
}

/* Skips an opaque auth (flavour, length, body): the offset after it, or -1 past n. */
static int skip_auth(const unsigned char* call, int at, int n) {
    if (at + 8 > n) return -1;
    uint32_t len = get32(call + at + 4);
    if (len > 400) return -1;
    at += 8 + (int)((len + 3) / 4 * 4);
    return at > n ? -1 : at;
}

/* The reply to one call; its length, or 0 to send none. `local`: from the loopback. */
static int answer(const unsigned char* call, int n, unsigned char* out, int room, int local) {
    if (n < 24 || get32(call + 4) != 0) return 0; /* not a call */
    unsigned char* p = out;
    p = put32(p, get32(call));
    p = put32(p, 1);
    if (get32(call + 8) != 2) { /* RPC version mismatch */
        p = put32(p, 1);
        p = put32(p, 0);
        p = put32(p, 2);
        p = put32(p, 2);
        return (int)(p - out);
    }
    p = put32(p, 0);
    p = put32(p, 0); /* AUTH_NULL verifier */
    p = put32(p, 0);
    uint32_t prog = get32(call + 12), vers = get32(call + 16), proc = get32(call + 20);
    if (prog != PMAP_PROG) return (int)(put32(p, 1) - out);
    if (vers != PMAP_VERS) {
        p = put32(p, 2);
        p = put32(p, PMAP_VERS);
        return (int)(put32(p, PMAP_VERS) - out);
    }
    int at = skip_auth(call, 24, n);
    if (at >= 0) at = skip_auth(call, at, n);
    if (at < 0) return (int)(put32(p, 4) - out);
    const unsigned char* args = call + at;
    int have = n - at;
    switch (proc) {
    case 0:
        return (int)(put32(p, 0) - out);
    case 1:
    case 2:
    case 3: {
        if (have < 16) return (int)(put32(p, 4) - out);
        struct mapping m = {get32(args), get32(args + 4), get32(args + 8), get32(args + 12)};
        p = put32(p, 0);
        uint32_t result = 0;
        if (proc == 3) {
            int i = find(m.prog, m.vers, m.prot);
            result = i >= 0 ? maps[i].port : 0;
        } else if (!local) {
            result = 0;
        } else if (proc == 1) {
            if (find(m.prog, m.vers, m.prot) < 0 && nmaps < MAX_MAPS && m.port && m.port < 65536 &&
                (m.prot == 6 || m.prot == 17)) {
                maps[nmaps++] = m;
                result = 1;
            }
        } else {
            for (int i = 0; i < nmaps;) {
                if (maps[i].prog == m.prog && maps[i].vers == m.vers) {
                    maps[i] = maps[--nmaps];
                    result = 1;
                } else {
                    i++;
                }
            }
        }
        return (int)(put32(p, result) - out);
    }
    case 4:
        p = put32(p, 0);
        for (int i = 0; i < nmaps && (p - out) + 24 <= room - 4; i++) {
            p = put32(p, 1);
            p = put32(p, maps[i].prog);
            p = put32(p, maps[i].vers);
            p = put32(p, maps[i].prot);
            p = put32(p, maps[i].port);
        }
        return (int)(put32(p, 0) - out);
    default:
        return (int)(put32(p, 3) - out);
    }
}

static int is_loopback(const struct sockaddr_in* a) { return (ntohl(a->sin_addr.s_addr) >> 24) == 127; }

static int bound(int type) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(111);
    if (bind(fd, (struct sockaddr*)&a, sizeof a) < 0 || (type == SOCK_STREAM && listen(fd, 8) < 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

/* A TCP connection's record in progress. */
struct conn {
    int fd;
    int local;
    int have;
    unsigned char buf[1024];
};

static void write_all(int fd, const unsigned char* p, int n) {
    while (n > 0) {
        ssize_t w = write(fd, p, (size_t)n);
        if (w <= 0) return;
        p += w;
        n -= (int)w;
    }
}

/* Reads what arrived; answers every whole record (a single last fragment each). 0 to close. */
static int serve_conn(struct conn* c) {
    ssize_t r = read(c->fd, c->buf + c->have, sizeof c->buf - (size_t)c->have);
    if (r <= 0) return 0;
    c->have += (int)r;
    for (;;) {
        if (c->have < 4) return 1;
        uint32_t mark = get32(c->buf);
        uint32_t len = mark & 0x7fffffffu;
        /* Calls in several fragments or longer than the buffer are not for a port mapper. */
        if (!(mark & 0x80000000u) || len > sizeof c->buf - 4) return 0;
        if ((uint32_t)c->have < 4 + len) return 1;
        static unsigned char out[1024];
        int n = answer(c->buf + 4, (int)len, out + 4, (int)sizeof out - 4, c->local);
        if (n > 0) {
            put32(out, 0x80000000u | (uint32_t)n);
            write_all(c->fd, out, n + 4);
        }
        c->have -= (int)(4 + len);
        memmove(c->buf, c->buf + 4 + len, (size_t)c->have);
    }
}

int main(void) {
    int udp = bound(SOCK_DGRAM), tcp = bound(SOCK_STREAM);
    if (udp < 0 || tcp < 0) {
        fprintf(stderr, "rpcmap: port 111: %s\n", strerror(errno));
        return 1;
    }
    /* The caller goes on once the sockets are ready. */
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "rpcmap: fork: %s\n", strerror(errno));
        return 1;
    }
    if (pid > 0) {
        printf("rpcmap: serving port 111\n");
        return 0;
    }
    static struct conn conns[MAX_CONNS];
    int nconns = 0;
    static unsigned char in[2048], out[1024];
    for (;;) {
        struct pollfd fds[2 + MAX_CONNS];
        fds[0] = (struct pollfd){udp, POLLIN, 0};
        fds[1] = (struct pollfd){tcp, POLLIN, 0};
        for (int i = 0; i < nconns; i++) fds[2 + i] = (struct pollfd){conns[i].fd, POLLIN, 0};
        if (poll(fds, (unsigned)(2 + nconns), -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            struct sockaddr_in from;
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(udp, in, sizeof in, 0, (struct sockaddr*)&from, &fl);
            int len = n > 0 ? answer(in, (int)n, out, (int)sizeof out, is_loopback(&from)) : 0;
            if (len > 0) sendto(udp, out, (size_t)len, 0, (struct sockaddr*)&from, fl);
        }
        if (fds[1].revents & POLLIN) {
            struct sockaddr_in from;
            socklen_t fl = sizeof from;
            int fd = accept(tcp, (struct sockaddr*)&from, &fl);
            if (fd >= 0 && nconns < MAX_CONNS) {
                conns[nconns].fd = fd;
                conns[nconns].local = is_loopback(&from);
                conns[nconns].have = 0;
                nconns++;
            } else if (fd >= 0) {
                close(fd);
            }
        }
        for (int i = nconns - 1; i >= 0; i--) {
            if (!(fds[2 + i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (!serve_conn(&conns[i])) {
                close(conns[i].fd);
                conns[i] = conns[--nconns];
            }
        }
    }
}
