/* pppup [-m MRU] [-a ACCM] [-v SLOTS] [-n] [-s RATE] [-t SECONDS] [-D BITS|-O BITS|-B BITS]
         LINE LOCAL PEER
   Brings PPP up on a serial line: sets the asynchronous PPP discipline on LINE, makes a unit
   through /dev/ppp and joins the line's channel to it, runs LCP (MRU, ACCM, magic number,
   protocol and address-field compression) and IPCP (addresses, VJ with SLOTS slots when -v is
   given), sets the line's RATE (115200, 230400 or 460800), the channel's flags, maps and MRU
   and the unit's VJ state to what was agreed, and configures the unit's interface with LOCAL
   and PEER. -n asks for no compression of the
   protocol and address fields. -D runs CCP asking for Deflate with a window of BITS (8-15),
   -O the same under Deflate's older option number, -B BSD-Compress with codes of up to BITS
   (9-15); the peer's own request for one of those is taken. Prints "pppup: pppN up" and stays
   in the background answering LCP echo and terminate requests and CCP reset requests, asking
   the peer for a reset when a compressed frame could not be rebuilt; status 1 when
   negotiation fails within the time (-t). */
#include <errno.h>
#include <fcntl.h>
#include <netlink.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#define PPPIOCMKUNIT 0xc004743e
#define PPPIOCJOINCHAN 0x80047438
#define PPPIOCLINKUNIT 0x8004743a
#define PPPIOCRDCHAN 0x40047437
#define PPPIOCWRFLAGS 0x80047459
#define PPPIOCWRACCM 0x80047457
#define PPPIOCWRRACCM 0x80047454
#define PPPIOCWRMRU 0x80047452
#define PPPIOCVJSLOTS 0x80047451
#define PPPIOCRDFLAGS 0x4004745a
#define PPPIOCWRCOMP 0x800c744d
#define TTY_SET_LDISC 0x5423
#define TTY_GET_ATTR 0x402c7413
#define TTY_SET_ATTR 0x802c7414
#define SIOCSIFFLAGS 0x8914
#define SIOCSIFADDR 0x8916
#define SIOCSIFDSTADDR 0x8918
#define SIOCSIFMTU 0x8922

enum { CONF_REQ = 1, CONF_ACK, CONF_NAK, CONF_REJ, TERM_REQ, TERM_ACK, CODE_REJ, PROTO_REJ,
       ECHO_REQ, ECHO_REP, RESET_REQ = 14, RESET_ACK };
/* The unit's flags and state bits that CCP uses. */
enum { F_VJ_COMP = 0x4, F_CCP_OPEN = 0x40, F_CCP_UP = 0x80, S_DECOMP_ERROR = 0x400000,
       S_DECOMP_FATAL = 0x800000 };

struct proto_state {
    const char* name;
    int fd;            /* the /dev/ppp file its frames go through */
    uint16_t proto;
    uint8_t id;
    uint8_t opts[64];  /* our current request's options */
    int nopts;
    int acked, peer_acked;
};

static int mru = 1500, vj_slots = 0, no_comp = 0, seconds = 20, speed = 0;
static uint32_t accm = 0;
static uint32_t local, peer;
static uint32_t magic;
/* What the peer asked for in its last acknowledged request. */
static uint32_t peer_accm = 0xffffffffu;
static int peer_mru = 1500, peer_pfc, peer_acfc, peer_vj = -1;
/* CCP: the option we ask for (0: no CCP), its parameter, the unit's flags. */
static int ccp_type, ccp_bits, unit_flags;

struct comp_request {
    uint8_t* ptr;
    uint32_t length;
    int32_t transmit;
};

static int usage(void) {
    fprintf(stderr, "usage: pppup [-m MRU] [-a ACCM] [-v SLOTS] [-n] [-s RATE] [-t SECONDS] "
                    "[-D BITS|-O BITS|-B BITS] LINE LOCAL PEER\n");
    return 2;
}

static uint32_t get32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static void put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24), p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
}

static void send_packet(struct proto_state* s, int code, int id, const uint8_t* data, int n) {
    uint8_t f[300];
    if (n > (int)sizeof f - 6) return;
    f[0] = (uint8_t)(s->proto >> 8), f[1] = (uint8_t)s->proto;
    f[2] = (uint8_t)code, f[3] = (uint8_t)id;
    f[4] = (uint8_t)((n + 4) >> 8), f[5] = (uint8_t)(n + 4);
    memcpy(f + 6, data, (size_t)n);
    if (write(s->fd, f, (size_t)n + 6) < 0) perror("pppup: write");
}

static void send_request(struct proto_state* s) { send_packet(s, CONF_REQ, s->id, s->opts, s->nopts); }

static void lcp_options(struct proto_state* s) {
    uint8_t* o = s->opts;
    int n = 0;
    if (mru != 1500) o[n++] = 1, o[n++] = 4, o[n++] = (uint8_t)(mru >> 8), o[n++] = (uint8_t)mru;
    o[n++] = 2, o[n++] = 6, put32(o + n, accm), n += 4;
    o[n++] = 5, o[n++] = 6, put32(o + n, magic), n += 4;
    if (!no_comp) o[n++] = 7, o[n++] = 2, o[n++] = 8, o[n++] = 2;
    s->nopts = n;
}

static void ipcp_options(struct proto_state* s) {
    uint8_t* o = s->opts;
    int n = 0;
    if (vj_slots > 0) o[n++] = 2, o[n++] = 6, o[n++] = 0, o[n++] = 0x2d, o[n++] = (uint8_t)(vj_slots - 1), o[n++] = 1;
    o[n++] = 3, o[n++] = 6, put32(o + n, local), n += 4;
    s->nopts = n;
}

/* One CCP option of ours: what we ask to receive. */
static int ccp_option(uint8_t* o, int type, int bits) {
    if (type == 21) return o[0] = 21, o[1] = 3, o[2] = (uint8_t)(0x20 | bits), 3;
    return o[0] = (uint8_t)type, o[1] = 4, o[2] = (uint8_t)((bits - 8) << 4 | 8), o[3] = 0, 4;
}

static void ccp_options(struct proto_state* s) { s->nopts = ccp_option(s->opts, ccp_type, ccp_bits); }

/* Installs a compressor of the unit for these option bytes: transmit, or receive. */
static int set_compressor(int fd, const uint8_t* o, int n, int transmit) {
    struct comp_request r = {(uint8_t*)o, (uint32_t)n, transmit};
    return ioctl(fd, PPPIOCWRCOMP, &r);
}

static void set_unit_flags(int fd, int flags) {
    unit_flags = flags;
    ioctl(fd, PPPIOCWRFLAGS, &unit_flags);
}

/* Whether a CCP option the peer asks for is one we can compress with. */
static int ccp_acceptable(const uint8_t* p, int len) {
    if ((p[0] == 26 || p[0] == 24) && len == 4)
        return (p[2] & 0x0f) == 8 && (p[2] >> 4) <= 7 && p[3] == 0;
    if (p[0] == 21 && len == 3) return p[2] >> 5 == 1 && (p[2] & 0x1f) >= 9 && (p[2] & 0x1f) <= 15;
    return 0;
}

/* Drops option `type` from our request after the peer rejected it. */
static void drop_option(struct proto_state* s, int type) {
    for (int i = 0; i + 1 < s->nopts && s->opts[i + 1] >= 2;) {
        int len = s->opts[i + 1];
        if (s->opts[i] == type) {
            memmove(s->opts + i, s->opts + i + len, (size_t)(s->nopts - i - len));
            s->nopts -= len;
        } else {
            i += len;
        }
    }
}

/* The peer's request: every option we know is acknowledged, the rest rejected. */
static void peer_request(struct proto_state* s, int id, const uint8_t* p, int n) {
    uint8_t rej[256];
    int nrej = 0;
    int is_lcp = s->proto == 0xc021, is_ccp = s->proto == 0x80fd, ccp_taken = -1;
    uint32_t a = 0xffffffffu;
    int m = 1500, pfc = 0, acfc = 0, vj = -1;
    for (int i = 0; i + 2 <= n;) {
        int type = p[i], len = p[i + 1];
        if (len < 2 || i + len > n) return; /* malformed: ignore the whole request */
        int known = 0;
        if (is_lcp) {
            if (type == 1 && len == 4) known = 1, m = p[i + 2] << 8 | p[i + 3];
            if (type == 2 && len == 6) known = 1, a = get32(p + i + 2);
            if (type == 5 && len == 6) known = 1;
            if (type == 7 && len == 2) known = 1, pfc = 1;
            if (type == 8 && len == 2) known = 1, acfc = 1;
        } else if (is_ccp) {
            /* One method per direction: the first we can use, the rest refused. */
            if (ccp_taken < 0 && ccp_acceptable(p + i, len)) known = 1, ccp_taken = i;
        } else {
            if (type == 3 && len == 6) known = 1;
            if (type == 2 && len >= 4 && p[i + 2] == 0 && p[i + 3] == 0x2d && vj_slots > 0)
                known = 1, vj = len >= 6 ? p[i + 4] + 1 : 16;
        }
        if (!known && nrej + len <= (int)sizeof rej) memcpy(rej + nrej, p + i, (size_t)len), nrej += len;
        i += len;
    }
    if (nrej) {
        send_packet(s, CONF_REJ, id, rej, nrej);
        return;
    }
    if (is_ccp) {
        /* The compressor must be in place before our ack starts it. */
        if (ccp_taken < 0 || set_compressor(s->fd, p + ccp_taken, p[ccp_taken + 1], 1) < 0) {
            send_packet(s, CONF_REJ, id, p, n);
            return;
        }
    }
    send_packet(s, CONF_ACK, id, p, n);
    s->peer_acked = 1;
    if (is_lcp) {
        peer_accm = a, peer_mru = m, peer_pfc = pfc, peer_acfc = acfc;
    } else {
        peer_vj = vj;
    }
}

/* One control packet for s; returns 1 when the peer ended the link. */
static int control_packet(struct proto_state* s, const uint8_t* f, int n) {
    if (n < 6) return 0;
    int code = f[2], id = f[3], len = f[4] << 8 | f[5];
    if (len < 4 || len > n - 2) return 0;
    const uint8_t* data = f + 6;
    int dn = len - 4;
    switch (code) {
    case CONF_REQ:
        peer_request(s, id, data, dn);
        break;
    case CONF_ACK:
        if (id == s->id && dn == s->nopts && memcmp(data, s->opts, (size_t)dn) == 0) s->acked = 1;
        break;
    case CONF_NAK:
    case CONF_REJ:
        if (id != s->id) break;
        for (int i = 0; i + 2 <= dn && data[i + 1] >= 2; i += data[i + 1]) drop_option(s, data[i]);
        s->id++;
        send_request(s);
        break;
    case TERM_REQ:
        send_packet(s, TERM_ACK, id, 0, 0);
        return s->proto != 0x80fd;
    case RESET_REQ:
        /* The kernel resets our compressor as the ack goes out. */
        if (s->proto == 0x80fd) send_packet(s, RESET_ACK, id, 0, 0);
        break;
    case ECHO_REQ:
        if (s->proto == 0xc021 && dn >= 4) {
            uint8_t rep[256];
            if (dn > (int)sizeof rep) dn = sizeof rep;
            memcpy(rep, data, (size_t)dn);
            put32(rep, magic);
            send_packet(s, ECHO_REP, id, rep, dn);
        }
        break;
    }
    return 0;
}

static long now_ms(void) {
    struct timeval t;
    gettimeofday(&t, 0);
    /* Milliseconds within a window of days: a long of 32 bits holds them. */
    return (t.tv_sec % 1000000) * 1000L + t.tv_usec / 1000;
}

static int done(const struct proto_state* s) { return s->acked && s->peer_acked; }

/* Runs LCP on the channel and then IPCP (and CCP) on the unit until both sides of each are
   acked. */
static int negotiate(struct proto_state* lcp, struct proto_state* ipcp, struct proto_state* ccp) {
    long deadline = now_ms() + seconds * 1000L, resend = 0;
    struct proto_state* cur = lcp;
    while (now_ms() < deadline) {
        if (cur == lcp && done(lcp)) {
            cur = ipcp;
            resend = 0;
        }
        if (done(ipcp) && (!ccp_type || done(ccp))) return 0;
        if (now_ms() >= resend) {
            if (cur == ipcp && ccp_type && !ccp->acked) send_request(ccp);
            if (!done(cur)) send_request(cur);
            resend = now_ms() + 1000;
        }
        struct pollfd p[2] = {{lcp->fd, POLLIN, 0}, {ipcp->fd, POLLIN, 0}};
        if (poll(p, 2, 200) <= 0) continue;
        uint8_t f[2048];
        for (int i = 0; i < 2; i++) {
            if (!(p[i].revents & POLLIN)) continue;
            int n = (int)read(p[i].fd, f, sizeof f);
            if (n < 2) continue;
            uint16_t proto = (uint16_t)(f[0] << 8 | f[1]);
            if (proto == 0xc021 && control_packet(lcp, f, n)) return -1;
            if (proto == 0x8021) control_packet(ipcp, f, n);
            if (proto == 0x80fd && ccp_type) control_packet(ccp, f, n);
        }
    }
    return -1;
}

/* A compressed frame reached us: the unit could not rebuild it. A fatal error takes a new
   negotiation, anything else a reset that the peer acknowledges. */
static void decompression_failed(struct proto_state* ccp, long* last_reset) {
    int state = 0;
    if (ioctl(ccp->fd, PPPIOCRDFLAGS, &state) < 0) return;
    if (state & S_DECOMP_FATAL) {
        if (!ccp->acked) return;
        /* Only what we receive starts over; CCP goes up again with the peer's ack. */
        set_unit_flags(ccp->fd, unit_flags & ~F_CCP_UP);
        ccp->acked = 0;
        ccp->id++;
        send_request(ccp);
        *last_reset = now_ms();
        return;
    }
    if ((state & S_DECOMP_ERROR) && now_ms() - *last_reset >= 1000) {
        ccp->id++;
        send_packet(ccp, RESET_REQ, ccp->id, 0, 0);
        *last_reset = now_ms();
    }
}

struct ifreq_in {
    char name[16];
    union {
        struct {
            uint16_t family, port;
            uint32_t addr;
            uint8_t zero[8];
        } in;
        short flags;
        int value;
    } u;
};

static int set_if(int s, unsigned long req, const char* name, uint32_t addr, int flags) {
    struct ifreq_in r;
    memset(&r, 0, sizeof r);
    snprintf(r.name, sizeof r.name, "%s", name);
    if (req == SIOCSIFFLAGS) {
        r.u.flags = (short)flags;
    } else if (req == SIOCSIFMTU) {
        r.u.value = flags;
    } else {
        r.u.in.family = 2;
        r.u.in.addr = addr;
    }
    return ioctl(s, req, &r);
}

static int address(const char* text, uint32_t* out) {
    uint8_t b[4];
    if (!parse_ipv4(text, b)) return 0;
    *out = get32(b);
    return 1;
}

int main(int argc, char** argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "-n")) {
            no_comp = 1;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (!strcmp(argv[i - 1], "-m")) mru = atoi(v);
        else if (!strcmp(argv[i - 1], "-a")) accm = (uint32_t)strtoul(v, 0, 16);
        else if (!strcmp(argv[i - 1], "-v")) vj_slots = atoi(v);
        else if (!strcmp(argv[i - 1], "-t")) seconds = atoi(v);
        else if (!strcmp(argv[i - 1], "-s")) speed = atoi(v);
        else if (!strcmp(argv[i - 1], "-D")) ccp_type = 26, ccp_bits = atoi(v);
        else if (!strcmp(argv[i - 1], "-O")) ccp_type = 24, ccp_bits = atoi(v);
        else if (!strcmp(argv[i - 1], "-B")) ccp_type = 21, ccp_bits = atoi(v);
        else return usage();
    }
    if (argc - i != 3 || !address(argv[i + 1], &local) || !address(argv[i + 2], &peer)) return usage();
    if (mru < 128 || mru > 16384 || vj_slots < 0 || vj_slots > 255) return usage();
    if (ccp_type && (ccp_bits < (ccp_type == 21 ? 9 : 8) || ccp_bits > 15)) return usage();
    int line = open(argv[i], O_RDWR | O_NOCTTY);
    if (line < 0) {
        fprintf(stderr, "pppup: %s: %s\n", argv[i], strerror(errno));
        return 1;
    }
    unsigned char t[44];
    if (ioctl(line, TTY_GET_ATTR, t) == 0) {
        memset(t, 0, 8);
        memset(t + 12, 0, 4);
        t[16 + 5] = 1, t[16 + 7] = 0;
        /* The line rate's code in the control flags: 115200 is 17, 230400 18, 460800 19. */
        int code = speed == 115200 ? 17 : speed == 230400 ? 18 : speed == 460800 ? 19 : 0;
        if (code) {
            uint32_t cflag;
            memcpy(&cflag, t + 8, 4);
            cflag = (cflag & ~0xffu) | (uint32_t)code;
            memcpy(t + 8, &cflag, 4);
        }
        ioctl(line, TTY_SET_ATTR, t);
    }
    int disc = 3, idx = -1, unit = -1;
    int chan = open("/dev/ppp", O_RDWR), uf = open("/dev/ppp", O_RDWR);
    if (ioctl(line, TTY_SET_LDISC, &disc) < 0 || ioctl(line, PPPIOCRDCHAN, &idx) < 0 || chan < 0 ||
        uf < 0 || ioctl(chan, PPPIOCJOINCHAN, &idx) < 0 || ioctl(uf, PPPIOCMKUNIT, &unit) < 0 ||
        ioctl(chan, PPPIOCLINKUNIT, &unit) < 0) {
        fprintf(stderr, "pppup: setting up the unit: %s\n", strerror(errno));
        return 1;
    }
    magic = (uint32_t)now_ms() * 2654435761u ^ (uint32_t)getpid();
    struct proto_state lcp = {"LCP", chan, 0xc021, 1, {0}, 0, 0, 0};
    struct proto_state ipcp = {"IPCP", uf, 0x8021, 1, {0}, 0, 0, 0};
    struct proto_state ccp = {"CCP", uf, 0x80fd, 1, {0}, 0, 0, 0};
    lcp_options(&lcp);
    ipcp_options(&ipcp);
    if (ccp_type) {
        ccp_options(&ccp);
        /* What we ask to receive is in place before the peer's ack starts it. */
        if (set_compressor(uf, ccp.opts, ccp.nopts, 0) < 0) {
            fprintf(stderr, "pppup: decompressor for option %d: %s\n", ccp_type, strerror(errno));
            return 1;
        }
        set_unit_flags(uf, F_CCP_OPEN);
    }

    /* The receive side takes what we asked for at once; the transmit side follows the
       peer's request once it is acked. */
    int v = (int)accm;
    ioctl(chan, PPPIOCWRRACCM, &v);
    if (negotiate(&lcp, &ipcp, &ccp) < 0) {
        fprintf(stderr, "pppup: negotiation failed (LCP %d/%d, IPCP %d/%d, CCP %d/%d)\n",
                lcp.acked, lcp.peer_acked, ipcp.acked, ipcp.peer_acked, ccp.acked, ccp.peer_acked);
        return 1;
    }
    v = (int)peer_accm;
    ioctl(chan, PPPIOCWRACCM, &v);
    v = (peer_pfc ? 1 : 0) | (peer_acfc ? 2 : 0);
    ioctl(chan, PPPIOCWRFLAGS, &v);
    ioctl(chan, PPPIOCWRMRU, &mru);
    int flags = ccp_type ? F_CCP_OPEN | F_CCP_UP : 0;
    if (vj_slots > 0) {
        /* Our receive slots, then the peer's. */
        int rx = vj_slots - 1, tx = peer_vj > 0 ? peer_vj - 1 : 15;
        v = rx << 16 | tx;
        if (ioctl(uf, PPPIOCVJSLOTS, &v) < 0) {
            fprintf(stderr, "pppup: VJ state: %s\n", strerror(errno));
            return 1;
        }
        if (peer_vj > 0) flags |= F_VJ_COMP; /* compress what we send */
    }
    set_unit_flags(uf, flags);

    char name[16];
    snprintf(name, sizeof name, "ppp%d", unit);
    int s = socket(2, 2, 0);
    if (set_if(s, SIOCSIFADDR, name, local, 0) < 0 || set_if(s, SIOCSIFDSTADDR, name, peer, 0) < 0 ||
        set_if(s, SIOCSIFMTU, name, 0, peer_mru) < 0 ||
        set_if(s, SIOCSIFFLAGS, name, 0, 0x1 | 0x10 | 0x40 | 0x80) < 0) {
        fprintf(stderr, "pppup: configuring %s: %s\n", name, strerror(errno));
        return 1;
    }
    close(s);
    printf("pppup: %s up, mru %d, peer mru %d, accm %08x, pfc %d, acfc %d, vj %d, ccp %d/%d\n",
           name, mru, peer_mru, (unsigned)peer_accm, peer_pfc, peer_acfc, peer_vj, ccp_type, ccp_bits);
    if (fork() > 0) return 0;
    /* The link's keeper: echo and terminate requests until the line ends, and CCP. */
    long last_reset = 0;
    for (;;) {
        uint8_t f[2048];
        struct pollfd p[2] = {{chan, POLLIN, 0}, {uf, POLLIN, 0}};
        if (poll(p, ccp_type ? 2 : 1, 1000) < 0) break;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            int n = (int)read(chan, f, sizeof f);
            if (n <= 0) break;
            if (n >= 2 && f[0] == 0xc0 && f[1] == 0x21 && control_packet(&lcp, f, n)) break;
        }
        if (ccp_type && (p[1].revents & POLLIN)) {
            int n = (int)read(uf, f, sizeof f);
            if (n < 2) continue;
            if (f[0] == 0x80 && f[1] == 0xfd) {
                if (n >= 3 && f[2] == CONF_REQ && done(&ccp)) {
                    /* The peer starts over: so do we, with CCP down until both acked. */
                    set_unit_flags(uf, unit_flags & ~F_CCP_UP);
                    ccp.acked = ccp.peer_acked = 0;
                    ccp.id++;
                    send_request(&ccp);
                    last_reset = now_ms();
                }
                int was_done = done(&ccp);
                control_packet(&ccp, f, n);
                /* A renegotiation ends when both sides acked again. */
                if (!was_done && done(&ccp)) set_unit_flags(uf, unit_flags | F_CCP_UP);
            } else if (f[0] == 0x00 && f[1] == 0xfd) {
                decompression_failed(&ccp, &last_reset);
            }
        }
        if (ccp_type && !done(&ccp) && now_ms() - last_reset >= 1000) {
            if (!ccp.acked) send_request(&ccp);
            last_reset = now_ms();
        }
    }
    return 0;
}
