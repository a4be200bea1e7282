/* statmon: the local host's status monitor, program 100024 version 1 on UDP, registered with
   the local port mapper. It keeps the monitor requests of the local lock manager (SM_MON,
   SM_UNMON, SM_UNMON_ALL) and, when a monitored host reports a reboot (SM_NOTIFY), calls the
   registered procedure of the local lock manager with {mon_name, state, priv} from a
   privileged port on 127.0.0.1. Only privileged callers on the loopback may register or drop
   monitors. It goes to the background once its socket is registered.
     statmon */
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define SM_PROG 100024u
#define SM_VERS 1u
#define PMAP_PROG 100000u
#define SM_MAXSTRLEN 1024
#define MAX_MONS 32

enum { SM_NULL, SM_STAT, SM_MON, SM_UNMON, SM_UNMON_ALL, SM_SIMU_CRASH, SM_NOTIFY };
enum { STAT_SUCC = 0, STAT_FAIL = 1 };

struct monitor {
    char mon_name[SM_MAXSTRLEN + 1];
    char my_name[SM_MAXSTRLEN + 1];
    uint32_t prog, vers, proc;
    unsigned char priv[16];
};
static struct monitor mons[MAX_MONS];
static int nmons;
/* This host's state: odd while up. */
static uint32_t state = 1;
static uint32_t xid_counter = 0x5a000000;

static uint32_t get32(const unsigned char* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static unsigned char* put32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24), p[1] = (unsigned char)(v >> 16), p[2] = (unsigned char)(v >> 8),
    p[3] = (unsigned char)v;
    return p + 4;
}
static unsigned char* put_string(unsigned char* p, const char* s) {
    uint32_t len = (uint32_t)strlen(s);
    p = put32(p, len);
    memcpy(p, s, len);
    while (len % 4) p[len++] = 0;
    return p + len;
}

/* A decoding position that never passes the end of the message. */
struct reader {
    const unsigned char* p;
    const unsigned char* end;
    int bad;
};
static uint32_t take32(struct reader* r) {
    if (r->bad || r->end - r->p < 4) {
        r->bad = 1;
        return 0;
    }
    uint32_t v = get32(r->p);
    r->p += 4;
    return v;
}
/* A string of at most SM_MAXSTRLEN bytes into to (NUL-terminated); an embedded NUL is bad. */
static void take_string(struct reader* r, char* to) {
    uint32_t len = take32(r);
    if (r->bad || len > SM_MAXSTRLEN || (uint32_t)(r->end - r->p) < (len + 3) / 4 * 4) {
        r->bad = 1;
        to[0] = 0;
        return;
    }
    memcpy(to, r->p, len);
    to[len] = 0;
    if (strlen(to) != len) r->bad = 1;
    r->p += (len + 3) / 4 * 4;
}
static void take_bytes(struct reader* r, unsigned char* to, int n) {
    if (r->bad || r->end - r->p < n) {
        r->bad = 1;
        return;
    }
    memcpy(to, r->p, (size_t)n);
    r->p += n;
}
/* Skips an opaque auth; bad past the end or when longer than the protocol allows. */
static void skip_auth(struct reader* r) {
    take32(r);
    uint32_t len = take32(r);
    if (r->bad || len > 400 || (uint32_t)(r->end - r->p) < (len + 3) / 4 * 4) {
        r->bad = 1;
        return;
    }
    r->p += (len + 3) / 4 * 4;
}

/* The dotted quad of an address in network order. */
static void dotted(uint32_t addr_net, char* out) {
    uint32_t a = ntohl(addr_net);
    sprintf(out, "%u.%u.%u.%u", (unsigned)(a >> 24), (unsigned)(a >> 16 & 255), (unsigned)(a >> 8 & 255),
            (unsigned)(a & 255));
}

/* A UDP socket on 127.0.0.1 bound to a free port below 1024. */
static int privileged_socket(void) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    for (int port = 1023; port >= 600; port--) {
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, (struct sockaddr*)&a, sizeof a) == 0) return fd;
    }
    close(fd);
    return -1;
}

/* One call over UDP to 127.0.0.1:port with up to three tries of a second: the reply's length,
   or -1. */
static int call_local(int fd, uint16_t port, const unsigned char* msg, int len, unsigned char* reply, int room) {
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint32_t xid = get32(msg);
    for (int tries = 0; tries < 3; tries++) {
        if (sendto(fd, msg, (size_t)len, 0, (struct sockaddr*)&to, sizeof to) != len) return -1;
        struct pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, 1000) > 0) {
            ssize_t n = recv(fd, reply, (size_t)room, 0);
            if (n >= 24 && get32(reply) == xid && get32(reply + 4) == 1) return (int)n;
        }
    }
    return -1;
}

static unsigned char* call_header(unsigned char* p, uint32_t prog, uint32_t vers, uint32_t proc) {
    p = put32(p, ++xid_counter);
    p = put32(p, 0);
    p = put32(p, 2);
    p = put32(p, prog);
    p = put32(p, vers);
    p = put32(p, proc);
    p = put32(p, 0), p = put32(p, 0); /* AUTH_NULL credential */
    p = put32(p, 0), p = put32(p, 0); /* and verifier */
    return p;
}

/* Accepted with SUCCESS: the result's offset, or -1. */
static int result_at(const unsigned char* r, int n) {
    if (n < 24 || get32(r + 8) != 0) return -1;
    uint32_t vlen = get32(r + 16);
    if (vlen > 400) return -1;
    int at = 20 + (int)((vlen + 3) / 4 * 4);
    if (at + 4 > n || get32(r + at) != 0) return -1;
    return at + 4;
}

/* GETPORT of the local port mapper for (prog, vers, UDP): the port or 0. */
static uint16_t local_port(int fd, uint32_t prog, uint32_t vers) {
    unsigned char msg[128], reply[256];
    unsigned char* p = call_header(msg, PMAP_PROG, 2, 3);
    p = put32(p, prog), p = put32(p, vers), p = put32(p, 17), p = put32(p, 0);
    int n = call_local(fd, 111, msg, (int)(p - msg), reply, sizeof reply);
    int at = n > 0 ? result_at(reply, n) : -1;
    if (at < 0 || at + 4 > n) return 0;
    uint32_t port = get32(reply + at);
    return port < 65536 ? (uint16_t)port : 0;
}

/* Tells the lock manager behind m that mon_name now has state st. */
static void notify_one(const struct monitor* m, uint32_t st) {
    int fd = privileged_socket();
    if (fd < 0) {
        fprintf(stderr, "statmon: no privileged port for the callback: %s\n", strerror(errno));
        return;
    }
    uint16_t port = local_port(fd, m->prog, m->vers);
    if (!port) {
        fprintf(stderr, "statmon: program %u version %u is not registered\n", (unsigned)m->prog,
                (unsigned)m->vers);
        close(fd);
        return;
    }
    static unsigned char msg[1200], reply[256];
    unsigned char* p = call_header(msg, m->prog, m->vers, m->proc);
    p = put_string(p, m->mon_name);
    p = put32(p, st);
    memcpy(p, m->priv, 16);
    p += 16;
    int n = call_local(fd, port, msg, (int)(p - msg), reply, sizeof reply);
    if (n < 0 || result_at(reply, n) < 0)
        fprintf(stderr, "statmon: callback for %s got no answer\n", m->mon_name);
    else
        printf("statmon: told %u/%u about %s state %u\n", (unsigned)m->prog, (unsigned)m->vers, m->mon_name,
               (unsigned)st);
    close(fd);
}

static int same_id(const struct monitor* m, const char* name, const char* my_name, uint32_t prog, uint32_t vers,
                   uint32_t proc) {
    return (!name || strcmp(m->mon_name, name) == 0) && strcmp(m->my_name, my_name) == 0 && m->prog == prog &&
           m->vers == vers && m->proc == proc;
}

static void drop(int i) { mons[i] = mons[--nmons]; }

/* A reboot notice answered and not yet passed on. */
static struct {
    int set;
    char name[SM_MAXSTRLEN + 1];
    char from[16];
    uint32_t state;
} pending;

/* The lock manager registers hosts by address, while a notice names the host by its own
   name: the sender's address matches too. */
static void run_callbacks(void) {
    if (!pending.set) return;
    pending.set = 0;
    for (int i = 0; i < nmons; i++)
        if (strcmp(mons[i].mon_name, pending.name) == 0 || strcmp(mons[i].mon_name, pending.from) == 0)
            notify_one(&mons[i], pending.state);
}

/* The reply to one call; its length, or 0 for none. `privileged`: from the loopback and a port
   below 1024. `from` is the sender's address (network order). */
static int answer(const unsigned char* call, int n, unsigned char* out, int privileged, uint32_t from) {
    struct reader r = {call, call + n, 0};
    uint32_t xid = take32(&r);
    if (take32(&r) != 0 || r.bad) return 0; /* not a call */
    unsigned char* p = out;
    p = put32(p, xid);
    p = put32(p, 1);
    if (take32(&r) != 2) {
        p = put32(p, 1), p = put32(p, 0), p = put32(p, 2);
        return (int)(put32(p, 2) - out);
    }
    p = put32(p, 0);
    p = put32(p, 0), p = put32(p, 0); /* AUTH_NULL verifier */
    uint32_t prog = take32(&r), vers = take32(&r), proc = take32(&r);
    if (prog != SM_PROG) return (int)(put32(p, 1) - out);
    if (vers != SM_VERS) {
        p = put32(p, 2), p = put32(p, SM_VERS);
        return (int)(put32(p, SM_VERS) - out);
    }
    skip_auth(&r);
    skip_auth(&r);
    if (r.bad) return (int)(put32(p, 4) - out);
    static struct monitor m;
    memset(&m, 0, sizeof m);
    unsigned char* accept = p;
    p = put32(p, 0);
    switch (proc) {
    case SM_NULL:
        break;
    case SM_STAT:
        take_string(&r, m.mon_name);
        if (r.bad) break;
        p = put32(p, STAT_SUCC);
        p = put32(p, state);
        break;
    case SM_MON: {
        take_string(&r, m.mon_name);
        take_string(&r, m.my_name);
        m.prog = take32(&r), m.vers = take32(&r), m.proc = take32(&r);
        take_bytes(&r, m.priv, 16);
        if (r.bad) break;
        int known = 0;
        for (int i = 0; i < nmons; i++) known |= same_id(&mons[i], m.mon_name, m.my_name, m.prog, m.vers, m.proc);
        int ok = privileged && m.mon_name[0] && (known || nmons < MAX_MONS);
        if (ok && !known) mons[nmons++] = m;
        if (ok) printf("statmon: monitoring %s for %s (%u/%u/%u)\n", m.mon_name, m.my_name, (unsigned)m.prog,
                       (unsigned)m.vers, (unsigned)m.proc);
        if (!privileged) fprintf(stderr, "statmon: SM_MON refused to an unprivileged caller\n");
        p = put32(p, ok ? STAT_SUCC : STAT_FAIL);
        p = put32(p, state);
        break;
    }
    case SM_UNMON:
    case SM_UNMON_ALL:
        if (proc == SM_UNMON) take_string(&r, m.mon_name);
        take_string(&r, m.my_name);
        m.prog = take32(&r), m.vers = take32(&r), m.proc = take32(&r);
        if (r.bad) break;
        if (privileged) {
            for (int i = nmons - 1; i >= 0; i--)
                if (same_id(&mons[i], proc == SM_UNMON ? m.mon_name : NULL, m.my_name, m.prog, m.vers, m.proc))
                    drop(i);
        } else {
            fprintf(stderr, "statmon: %s refused to an unprivileged caller\n",
                    proc == SM_UNMON ? "SM_UNMON" : "SM_UNMON_ALL");
        }
        p = put32(p, state);
        break;
    case SM_SIMU_CRASH:
        if (privileged) {
            state += 2;
            nmons = 0;
        }
        break;
    case SM_NOTIFY: {
        uint32_t st;
        take_string(&r, m.mon_name);
        st = take32(&r);
        if (r.bad) break;
        char from_text[16];
        dotted(from, from_text);
        printf("statmon: %s reports state %u (from %s)\n", m.mon_name, (unsigned)st, from_text);
        /* The callbacks go after the reply: the notifying host need not wait for them. */
        strcpy(pending.name, m.mon_name);
        strcpy(pending.from, from_text);
        pending.state = st;
        pending.set = 1;
        break;
    }
    default:
        put32(accept, 3);
        return (int)(p - out);
    }
    if (r.bad) {
        put32(accept, 4);
        return (int)(accept + 4 - out);
    }
    return (int)(p - out);
}

/* SET of the local port mapper for (100024, 1, UDP, port): 0 when it took it. */
static int register_port(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    unsigned char msg[128], reply[256];
    unsigned char* p = call_header(msg, PMAP_PROG, 2, 2); /* UNSET first: a stale entry would stay */
    p = put32(p, SM_PROG), p = put32(p, SM_VERS), p = put32(p, 17), p = put32(p, 0);
    call_local(fd, 111, msg, (int)(p - msg), reply, sizeof reply);
    p = call_header(msg, PMAP_PROG, 2, 1);
    p = put32(p, SM_PROG), p = put32(p, SM_VERS), p = put32(p, 17), p = put32(p, port);
    int n = call_local(fd, 111, msg, (int)(p - msg), reply, sizeof reply);
    close(fd);
    int at = n > 0 ? result_at(reply, n) : -1;
    return at >= 0 && at + 4 <= n && get32(reply + at) == 1 ? 0 : -1;
}

int main(void) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    socklen_t al = sizeof a;
    if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) < 0 || getsockname(fd, (struct sockaddr*)&a, &al) < 0) {
        fprintf(stderr, "statmon: socket: %s\n", strerror(errno));
        return 1;
    }
    uint16_t port = ntohs(a.sin_port);
    if (register_port(port) < 0) {
        fprintf(stderr, "statmon: the port mapper did not take port %u\n", (unsigned)port);
        return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "statmon: fork: %s\n", strerror(errno));
        return 1;
    }
    if (pid > 0) {
        printf("statmon: serving UDP port %u\n", (unsigned)port);
        return 0;
    }
    static unsigned char in[2048], out[1024];
    for (;;) {
        struct sockaddr_in from;
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, in, sizeof in, 0, (struct sockaddr*)&from, &fl);
        if (n <= 0) continue;
        int privileged = (ntohl(from.sin_addr.s_addr) >> 24) == 127 && ntohs(from.sin_port) < 1024;
        int len = answer(in, (int)n, out, privileged, from.sin_addr.s_addr);
        if (len > 0) sendto(fd, out, (size_t)len, 0, (struct sockaddr*)&from, fl);
        run_callbacks();
    }
}
