/* pppup [-m MRU] [-a ACCM] [-v SLOTS] [-n] [-s RATE] [-t SECONDS] [-D BITS|-O BITS|-B BITS]
         [-M MRRU [-S] [-L LINE]...] LINE LOCAL PEER
   pppup -E DEVICE [-m MRU] [-t SECONDS] [-D BITS|-O BITS|-B BITS] LOCAL PEER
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
   negotiation fails within the time (-t).
   -M asks for multilink with a reassembly limit of MRRU bytes, an endpoint discriminator and,
   with -S, short sequence numbers; each -L adds a line to the bundle (LCP runs on every line,
   IPCP and CCP once on the bundle). A line whose peer ends it, or that hangs up, leaves the
   bundle, which goes on over the others.
   -E runs PPP over Ethernet on DEVICE instead: discovery (PADI, PADO, PADR, PADS) on a packet
   socket, then the session through a PPP-over-Ethernet socket; an MRU of 1492, no ACCM and no
   field compression. A PADT from the concentrator ends the session, and pppup sends one when
   the link ends on its side. */
#include <errno.h>
#include <fcntl.h>
#include <netlink.h>
#include <netinet/in.h>
#include <packet.h>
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
#define PPPIOCWRMRRU 0x8004743b
#define PPPIOCUNLINK 0x20007439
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
enum { F_VJ_COMP = 0x4, F_CCP_OPEN = 0x40, F_CCP_UP = 0x80, F_MULTILINK = 0x400,
       F_MP_SHORT_RX = 0x800, F_MP_SHORT_TX = 0x4000, S_DECOMP_ERROR = 0x400000,
       S_DECOMP_FATAL = 0x800000 };
/* LCP options of multilink: the reassembly limit, short sequence numbers, the endpoint. */
enum { OPT_MRRU = 17, OPT_SHORT_SEQ = 18, OPT_ENDPOINT = 19 };
#define MAX_LINES 4

struct link_state;

#define AF_PPPOX 24
#define ETH_P_PPPOE_DISC 0x8863
enum { PADI = 0x09, PADO = 0x07, PADR = 0x19, PADS = 0x65, PADT = 0xa7 };
enum { TAG_END = 0, TAG_SERVICE = 0x0101, TAG_AC_NAME = 0x0102, TAG_HOST_UNIQ = 0x0103,
       TAG_COOKIE = 0x0104, TAG_RELAY_ID = 0x0110, TAG_SERVICE_ERROR = 0x0201,
       TAG_AC_ERROR = 0x0202, TAG_GENERIC_ERROR = 0x0203 };
/* A cookie or relay id longer than this is not echoed: no concentrator needs more. */
#define MAX_ECHOED_TAG 128

struct __attribute__((packed)) pppox_address {
    uint16_t family;
    uint32_t protocol;
    uint16_t sid;
    uint8_t remote[6];
    char dev[16];
};

/* PPPoE: the device, the discovery socket, the concentrator and the session. */
static const char* eth_dev;
static int disc_fd = -1, eth_index;
static uint8_t ac_mac[6];
static uint16_t session_id;
static uint32_t host_uniq;
static int session_ended(void);
static void disc_send(int code, const uint8_t* to, uint16_t sid, const uint8_t* tags, int n);

struct proto_state {
    const char* name;
    int fd;            /* the /dev/ppp file its frames go through */
    uint16_t proto;
    uint8_t id;
    uint8_t opts[64];  /* our current request's options */
    int nopts;
    int acked, peer_acked;
    struct link_state* link; /* LCP: the line it runs on */
};

/* One line of the link (or of the bundle) and what its peer asked for in its last
   acknowledged LCP request. */
struct link_state {
    const char* path;
    int line, chan, live;
    uint32_t magic;
    struct proto_state lcp;
    uint32_t peer_accm;
    int peer_mru, peer_pfc, peer_acfc, peer_mrru, peer_short;
    uint8_t peer_endpoint[24];
    int peer_endpoint_len;
};

static int mru = 1500, vj_slots = 0, no_comp = 0, seconds = 20, speed = 0;
static uint32_t accm = 0;
static uint32_t local, peer;
/* What the peer asked for in its last acknowledged IPCP request. */
static int peer_vj = -1;
/* Multilink: our MRRU (0: none), short sequence numbers asked for, the lines. */
static int mrru, short_seq, nlinks, mp_flags;
static uint32_t endpoint, magic;
static struct link_state links[MAX_LINES];
/* CCP: the option we ask for (0: no CCP), its parameter, the unit's flags. */
static int ccp_type, ccp_bits, unit_flags;

struct comp_request {
    uint8_t* ptr;
    uint32_t length;
    int32_t transmit;
};

static int usage(void) {
    fprintf(stderr, "usage: pppup [-m MRU] [-a ACCM] [-v SLOTS] [-n] [-s RATE] [-t SECONDS] "
                    "[-D BITS|-O BITS|-B BITS] [-M MRRU [-S] [-L LINE]...] LINE LOCAL PEER\n");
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
    if (!eth_dev) o[n++] = 2, o[n++] = 6, put32(o + n, accm), n += 4;
    o[n++] = 5, o[n++] = 6, put32(o + n, s->link->magic), n += 4;
    if (!no_comp && !eth_dev) o[n++] = 7, o[n++] = 2, o[n++] = 8, o[n++] = 2;
    if (mrru) {
        o[n++] = OPT_MRRU, o[n++] = 4, o[n++] = (uint8_t)(mrru >> 8), o[n++] = (uint8_t)mrru;
        if (short_seq) o[n++] = OPT_SHORT_SEQ, o[n++] = 2;
        /* Class 1, locally assigned: the same on every line of the bundle. */
        o[n++] = OPT_ENDPOINT, o[n++] = 7, o[n++] = 1, put32(o + n, endpoint), n += 4;
    }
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
    int m = 1500, pfc = 0, acfc = 0, vj = -1, mr = 0, sh = 0, ed = -1;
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
            if (mrru && type == OPT_MRRU && len == 4) known = 1, mr = p[i + 2] << 8 | p[i + 3];
            if (mrru && type == OPT_SHORT_SEQ && len == 2) known = 1, sh = 1;
            if (mrru && type == OPT_ENDPOINT && len >= 3 && len - 2 <= 24) known = 1, ed = i;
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
        struct link_state* l = s->link;
        l->peer_accm = a, l->peer_mru = m, l->peer_pfc = pfc, l->peer_acfc = acfc;
        l->peer_mrru = mr, l->peer_short = sh;
        l->peer_endpoint_len = ed < 0 ? 0 : p[ed + 1] - 2;
        if (ed >= 0) memcpy(l->peer_endpoint, p + ed + 2, (size_t)l->peer_endpoint_len);
    } else if (!is_ccp) {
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
            put32(rep, s->link->magic);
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

/* Whether our request, as it stands after the peer's rejections, still carries `type`. */
static int has_option(const struct proto_state* s, int type) {
    for (int i = 0; i + 1 < s->nopts && s->opts[i + 1] >= 2; i += s->opts[i + 1])
        if (s->opts[i] == type) return 1;
    return 0;
}

/* The bundle, once LCP is up on every line: multilink only when both sides asked for it
   (each sent an MRRU), and only over lines whose peer names the same endpoint. */
static int bundle_start(int uf) {
    if (!mrru) return 0;
    for (int k = 0; k < nlinks; k++) {
        struct link_state* l = &links[k];
        if (!l->peer_mrru) {
            fprintf(stderr, "pppup: %s: the peer does not do multilink\n", l->path);
            return -1;
        }
        if (l->peer_endpoint_len != links[0].peer_endpoint_len ||
            memcmp(l->peer_endpoint, links[0].peer_endpoint, (size_t)l->peer_endpoint_len)) {
            fprintf(stderr, "pppup: %s: another endpoint than on %s\n", l->path, links[0].path);
            return -1;
        }
        if (l->peer_short != links[0].peer_short ||
            has_option(&l->lcp, OPT_SHORT_SEQ) != has_option(&links[0].lcp, OPT_SHORT_SEQ)) {
            fprintf(stderr, "pppup: %s: sequence numbers differ from %s\n", l->path, links[0].path);
            return -1;
        }
    }
    /* Our short numbers only if the peer acked them rather than rejecting them; the peer's
       are in its own request. */
    short_seq = has_option(&links[0].lcp, OPT_SHORT_SEQ);
    mp_flags = F_MULTILINK | (short_seq ? F_MP_SHORT_RX : 0) | (links[0].peer_short ? F_MP_SHORT_TX : 0);
    set_unit_flags(uf, unit_flags | mp_flags);
    return 0;
}

/* Runs LCP on every line and then IPCP (and CCP) on the unit until both sides of each are
   acked. */
static int negotiate(int uf, struct proto_state* ipcp, struct proto_state* ccp) {
    long deadline = now_ms() + seconds * 1000L, resend = 0;
    int network = 0;
    while (now_ms() < deadline) {
        if (!network) {
            int all = 1;
            for (int k = 0; k < nlinks; k++) all &= done(&links[k].lcp);
            if (all) {
                if (bundle_start(uf) < 0) return -1;
                network = 1;
                resend = 0;
            }
        }
        if (network && done(ipcp) && (!ccp_type || done(ccp))) return 0;
        if (now_ms() >= resend) {
            for (int k = 0; k < nlinks && !network; k++)
                if (!done(&links[k].lcp)) send_request(&links[k].lcp);
            if (network && ccp_type && !ccp->acked) send_request(ccp);
            if (network && !done(ipcp)) send_request(ipcp);
            resend = now_ms() + 1000;
        }
        struct pollfd p[MAX_LINES + 2];
        for (int k = 0; k < nlinks; k++) p[k].fd = links[k].chan, p[k].events = POLLIN, p[k].revents = 0;
        p[nlinks].fd = uf, p[nlinks].events = POLLIN, p[nlinks].revents = 0;
        p[nlinks + 1].fd = disc_fd, p[nlinks + 1].events = POLLIN, p[nlinks + 1].revents = 0;
        if (poll(p, (unsigned)nlinks + (eth_dev ? 2 : 1), 200) <= 0) continue;
        if (eth_dev && (p[nlinks + 1].revents & POLLIN) && session_ended()) {
            fprintf(stderr, "pppup: the concentrator ended session %04x\n", session_id);
            session_id = 0;
            return -1;
        }
        uint8_t f[2048];
        for (int i = 0; i <= nlinks; i++) {
            if (!(p[i].revents & POLLIN)) continue;
            int n = (int)read(p[i].fd, f, sizeof f);
            if (n < 2) continue;
            uint16_t proto = (uint16_t)(f[0] << 8 | f[1]);
            if (i < nlinks) {
                if (proto == 0xc021 && control_packet(&links[i].lcp, f, n)) return -1;
                continue;
            }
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


static uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

static int put_tag(uint8_t* p, int type, const void* value, int n) {
    p[0] = (uint8_t)(type >> 8), p[1] = (uint8_t)type, p[2] = (uint8_t)(n >> 8), p[3] = (uint8_t)n;
    if (n) memcpy(p + 4, value, (size_t)n);
    return n + 4;
}

static void disc_send(int code, const uint8_t* to, uint16_t sid, const uint8_t* tags, int n) {
    uint8_t f[1500];
    f[0] = 0x11, f[1] = (uint8_t)code, f[2] = (uint8_t)(sid >> 8), f[3] = (uint8_t)sid;
    f[4] = (uint8_t)(n >> 8), f[5] = (uint8_t)n;
    memcpy(f + 6, tags, (size_t)n);
    struct packet_address a;
    memset(&a, 0, sizeof a);
    a.family = AF_PACKET, a.protocol = htons(ETH_P_PPPOE_DISC), a.ifindex = eth_index, a.addr_len = 6;
    memcpy(a.addr, to, 6);
    if (sendto(disc_fd, f, (size_t)n + 6, 0, (struct sockaddr*)&a, sizeof a) < 0) perror("pppup: discovery");
}

/* What a discovery packet says, once every tag was found inside it. */
struct disc_packet {
    int code;
    uint16_t sid;
    uint8_t from[6];
    int ours;       /* it carries our Host-Uniq */
    int error;      /* an error tag, or 0 */
    const uint8_t *cookie, *relay;
    int cookie_len, relay_len;
    char ac_name[64];
};

/* Reads one discovery packet; 0 when sound, -1 when it is not ours to take. */
static int disc_read(struct disc_packet* d, uint8_t* f, int room) {
    struct packet_address a;
    socklen_t alen = sizeof a;
    int n = (int)recvfrom(disc_fd, f, (size_t)room, MSG_DONTWAIT, (struct sockaddr*)&a, &alen);
    memset(d, 0, sizeof *d);
    if (n < 6 || f[0] != 0x11 || a.addr_len != 6) return -1;
    int len = be16(f + 4);
    if (len > n - 6) return -1; /* the length field runs past the packet */
    memcpy(d->from, a.addr, 6);
    d->code = f[1], d->sid = be16(f + 2);
    for (int i = 6; i + 4 <= 6 + len;) {
        int type = be16(f + i), tl = be16(f + i + 2);
        const uint8_t* v = f + i + 4;
        if (i + 4 + tl > 6 + len) return -1; /* a tag past the packet */
        if (type == TAG_END) break;
        if (type == TAG_HOST_UNIQ) d->ours = tl == 4 && get32(v) == host_uniq;
        if (type == TAG_COOKIE || type == TAG_RELAY_ID) {
            if (tl > MAX_ECHOED_TAG) return -1;
            if (type == TAG_COOKIE) d->cookie = v, d->cookie_len = tl;
            else d->relay = v, d->relay_len = tl;
        }
        if (type == TAG_AC_NAME) {
            int k = 0;
            for (; k < tl && k < (int)sizeof d->ac_name - 1; k++)
                d->ac_name[k] = v[k] >= 0x20 && v[k] < 0x7f ? (char)v[k] : '?';
            d->ac_name[k] = 0;
        }
        if (type >= TAG_SERVICE_ERROR && type <= TAG_GENERIC_ERROR) d->error = type;
        i += 4 + tl;
    }
    return 0;
}

static int wait_disc(long until) {
    long left = until - now_ms();
    if (left <= 0) return 0;
    struct pollfd p = {disc_fd, POLLIN, 0};
    return poll(&p, 1, (int)(left < 1000 ? left : 1000)) > 0;
}

/* Finds a concentrator and opens a session with it: PADI to everyone, the first sound PADO
   for us, PADR to it, its PADS. Returns 0 with the session id and the concentrator's address. */
static int discovery(void) {
    disc_fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_PPPOE_DISC));
    struct if_request r;
    memset(&r, 0, sizeof r);
    snprintf(r.name, sizeof r.name, "%s", eth_dev);
    if (disc_fd < 0 || ioctl(disc_fd, SIOCGIFINDEX, &r) < 0) {
        fprintf(stderr, "pppup: %s: %s\n", eth_dev, strerror(errno));
        return -1;
    }
    eth_index = r.u.value;
    struct packet_address a;
    memset(&a, 0, sizeof a);
    a.family = AF_PACKET, a.protocol = htons(ETH_P_PPPOE_DISC), a.ifindex = eth_index;
    if (bind(disc_fd, (struct sockaddr*)&a, sizeof a) < 0) {
        fprintf(stderr, "pppup: binding to %s: %s\n", eth_dev, strerror(errno));
        return -1;
    }
    host_uniq = magic;
    static const uint8_t everyone[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    uint8_t tags[600], f[1600];
    int n = put_tag(tags, TAG_SERVICE, 0, 0);
    uint8_t uniq[4];
    put32(uniq, host_uniq);
    n += put_tag(tags + n, TAG_HOST_UNIQ, uniq, 4);
    long deadline = now_ms() + seconds * 1000L, resend = 0;
    int got_offer = 0;
    struct disc_packet d;
    while (!got_offer) {
        if (now_ms() >= deadline) {
            fprintf(stderr, "pppup: no concentrator answered on %s\n", eth_dev);
            return -1;
        }
        if (now_ms() >= resend) disc_send(PADI, everyone, 0, tags, n), resend = now_ms() + 1000;
        if (!wait_disc(resend)) continue;
        /* An offer must be for us, from a station (not a group address), with no session. */
        if (disc_read(&d, f, sizeof f) == 0 && d.code == PADO && d.ours && d.sid == 0 &&
            !(d.from[0] & 1) && !d.error)
            got_offer = 1;
    }
    memcpy(ac_mac, d.from, 6);
    printf("pppup: offer from %02x:%02x:%02x:%02x:%02x:%02x (%s)\n", ac_mac[0], ac_mac[1], ac_mac[2],
           ac_mac[3], ac_mac[4], ac_mac[5], d.ac_name);
    n = put_tag(tags, TAG_SERVICE, 0, 0);
    n += put_tag(tags + n, TAG_HOST_UNIQ, uniq, 4);
    if (d.cookie) n += put_tag(tags + n, TAG_COOKIE, d.cookie, d.cookie_len);
    if (d.relay) n += put_tag(tags + n, TAG_RELAY_ID, d.relay, d.relay_len);
    resend = 0;
    for (;;) {
        if (now_ms() >= deadline) {
            fprintf(stderr, "pppup: the concentrator gave no session\n");
            return -1;
        }
        if (now_ms() >= resend) disc_send(PADR, ac_mac, 0, tags, n), resend = now_ms() + 1000;
        if (!wait_disc(resend)) continue;
        if (disc_read(&d, f, sizeof f) < 0 || memcmp(d.from, ac_mac, 6) || !d.ours) continue;
        if (d.code != PADS) continue;
        if (d.error) {
            fprintf(stderr, "pppup: the concentrator refused the session (tag %04x)\n", d.error);
            return -1;
        }
        if (d.sid == 0 || d.sid == 0xffff) continue; /* no session id to use */
        session_id = d.sid;
        printf("pppup: session %04x\n", session_id);
        return 0;
    }
}

/* The session as a channel: the PPP-over-Ethernet socket joined to the unit. */
static int open_session(struct link_state* l, int unit) {
    struct pppox_address a;
    memset(&a, 0, sizeof a);
    a.family = AF_PPPOX, a.protocol = 0, a.sid = htons(session_id);
    memcpy(a.remote, ac_mac, 6);
    snprintf(a.dev, sizeof a.dev, "%s", eth_dev);
    l->line = socket(AF_PPPOX, SOCK_STREAM, 0);
    int idx = -1;
    l->chan = open("/dev/ppp", O_RDWR);
    if (l->line < 0 || connect(l->line, (struct sockaddr*)&a, sizeof a) < 0 ||
        ioctl(l->line, PPPIOCRDCHAN, &idx) < 0 || l->chan < 0 || ioctl(l->chan, PPPIOCJOINCHAN, &idx) < 0 ||
        ioctl(l->chan, PPPIOCLINKUNIT, &unit) < 0) {
        fprintf(stderr, "pppup: the session on %s: %s\n", eth_dev, strerror(errno));
        return -1;
    }
    l->live = 1;
    return 0;
}

/* A PADT for our session from our concentrator. */
static int session_ended(void) {
    uint8_t f[1600];
    struct disc_packet d;
    return disc_read(&d, f, sizeof f) == 0 && d.code == PADT && d.sid == session_id &&
           !memcmp(d.from, ac_mac, 6);
}

/* Puts a line into the PPP discipline at the case's rate and joins its channel to the unit. */
static int open_link(struct link_state* l, int unit) {
    l->line = open(l->path, O_RDWR | O_NOCTTY);
    if (l->line < 0) {
        fprintf(stderr, "pppup: %s: %s\n", l->path, strerror(errno));
        return -1;
    }
    unsigned char t[44];
    if (ioctl(l->line, TTY_GET_ATTR, t) == 0) {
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
        ioctl(l->line, TTY_SET_ATTR, t);
    }
    int disc = 3, idx = -1;
    l->chan = open("/dev/ppp", O_RDWR);
    if (ioctl(l->line, TTY_SET_LDISC, &disc) < 0 || ioctl(l->line, PPPIOCRDCHAN, &idx) < 0 || l->chan < 0 ||
        ioctl(l->chan, PPPIOCJOINCHAN, &idx) < 0 || ioctl(l->chan, PPPIOCLINKUNIT, &unit) < 0) {
        fprintf(stderr, "pppup: setting up %s: %s\n", l->path, strerror(errno));
        return -1;
    }
    /* The receive side takes what we asked for at once; the transmit side follows the
       peer's request once it is acked. */
    int v = (int)accm;
    ioctl(l->chan, PPPIOCWRRACCM, &v);
    l->live = 1;
    return 0;
}

/* A line the peer ended or that hung up: it leaves the bundle. Returns the lines left. */
static int drop_link(struct link_state* l) {
    ioctl(l->chan, PPPIOCUNLINK, 0);
    close(l->chan);
    l->live = 0;
    int left = 0;
    for (int k = 0; k < nlinks; k++) left += links[k].live;
    printf("pppup: %s left the link, %d line%s left\n", l->path, left, left == 1 ? "" : "s");
    return left;
}

int main(int argc, char** argv) {
    int i = 1;
    const char* extra[MAX_LINES];
    int nextra = 0;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "-n")) {
            no_comp = 1;
            continue;
        }
        if (!strcmp(argv[i], "-S")) {
            short_seq = 1;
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
        else if (!strcmp(argv[i - 1], "-M")) mrru = atoi(v);
        else if (!strcmp(argv[i - 1], "-L") && nextra < MAX_LINES - 1) extra[nextra++] = v;
        else if (!strcmp(argv[i - 1], "-E")) eth_dev = v;
        else return usage();
    }
    /* Over Ethernet there is no line to name. */
    if (eth_dev) i--;
    if (argc - i != 3 || !address(argv[i + 1], &local) || !address(argv[i + 2], &peer)) return usage();
    if (eth_dev && (mrru || vj_slots || strlen(eth_dev) >= 16)) return usage();
    /* What fits an Ethernet frame after the 6-byte session header and the protocol. */
    if (eth_dev && mru > 1492) mru = 1492;
    if (mru < 128 || mru > 16384 || vj_slots < 0 || vj_slots > 255) return usage();
    if (ccp_type && (ccp_bits < (ccp_type == 21 ? 9 : 8) || ccp_bits > 15)) return usage();
    if (mrru && (mrru < 128 || mrru > 16384)) return usage();
    if (!mrru && (short_seq || nextra)) return usage();
    magic = (uint32_t)now_ms() * 2654435761u ^ (uint32_t)getpid();
    endpoint = magic * 2246822519u;
    links[0].path = eth_dev ? eth_dev : argv[i];
    for (int k = 0; k < nextra; k++) links[k + 1].path = extra[k];
    nlinks = nextra + 1;
    int unit = -1;
    int uf = open("/dev/ppp", O_RDWR);
    if (uf < 0 || ioctl(uf, PPPIOCMKUNIT, &unit) < 0) {
        fprintf(stderr, "pppup: setting up the unit: %s\n", strerror(errno));
        return 1;
    }
    /* Fragments may arrive as soon as the peer's LCP is up. */
    if (mrru && ioctl(uf, PPPIOCWRMRRU, &mrru) < 0) {
        fprintf(stderr, "pppup: MRRU: %s\n", strerror(errno));
        return 1;
    }
    for (int k = 0; k < nlinks; k++) {
        struct link_state* l = &links[k];
        l->peer_accm = 0xffffffffu, l->peer_mru = 1500;
        /* Each line its own magic number, so that a loop on one is told from the others. */
        l->magic = magic + (uint32_t)k * 0x9e3779b9u;
        l->lcp = (struct proto_state){"LCP", -1, 0xc021, 1, {0}, 0, 0, 0, l};
        if (eth_dev ? discovery() < 0 || open_session(l, unit) < 0 : open_link(l, unit) < 0) return 1;
        l->lcp.fd = l->chan;
        lcp_options(&l->lcp);
    }
    struct proto_state ipcp = {"IPCP", uf, 0x8021, 1, {0}, 0, 0, 0, 0};
    struct proto_state ccp = {"CCP", uf, 0x80fd, 1, {0}, 0, 0, 0, 0};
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

    if (negotiate(uf, &ipcp, &ccp) < 0) {
        fprintf(stderr, "pppup: negotiation failed (LCP");
        for (int k = 0; k < nlinks; k++)
            fprintf(stderr, " %d/%d", links[k].lcp.acked, links[k].lcp.peer_acked);
        fprintf(stderr, ", IPCP %d/%d, CCP %d/%d)\n", ipcp.acked, ipcp.peer_acked, ccp.acked, ccp.peer_acked);
        if (eth_dev && session_id) disc_send(PADT, ac_mac, session_id, 0, 0);
        return 1;
    }
    int v;
    for (int k = 0; k < nlinks && !eth_dev; k++) {
        struct link_state* l = &links[k];
        v = (int)l->peer_accm;
        ioctl(l->chan, PPPIOCWRACCM, &v);
        v = (l->peer_pfc ? 1 : 0) | (l->peer_acfc ? 2 : 0);
        ioctl(l->chan, PPPIOCWRFLAGS, &v);
        ioctl(l->chan, PPPIOCWRMRU, &mru);
    }
    int flags = (ccp_type ? F_CCP_OPEN | F_CCP_UP : 0) | mp_flags;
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
    /* A bundle carries frames up to the peer's MRRU, a single line up to its MRU. */
    int mtu = mp_flags ? links[0].peer_mrru : links[0].peer_mru;
    /* A session frame carries no more, whatever the concentrator asked for (or left at
       LCP's default of 1500). */
    if (eth_dev && mtu > 1492) mtu = 1492;
    int s = socket(2, 2, 0);
    if (set_if(s, SIOCSIFADDR, name, local, 0) < 0 || set_if(s, SIOCSIFDSTADDR, name, peer, 0) < 0 ||
        set_if(s, SIOCSIFMTU, name, 0, mtu) < 0 ||
        set_if(s, SIOCSIFFLAGS, name, 0, 0x1 | 0x10 | 0x40 | 0x80) < 0) {
        fprintf(stderr, "pppup: configuring %s: %s\n", name, strerror(errno));
        return 1;
    }
    close(s);
    printf("pppup: %s up, mru %d, peer mru %d, accm %08x, pfc %d, acfc %d, vj %d, ccp %d/%d",
           name, mru, links[0].peer_mru, (unsigned)links[0].peer_accm, links[0].peer_pfc,
           links[0].peer_acfc, peer_vj, ccp_type, ccp_bits);
    if (mp_flags)
        printf(", multilink %d lines, mrru %d, peer mrru %d, short %d/%d", nlinks, mrru,
               links[0].peer_mrru, short_seq, links[0].peer_short);
    printf("\n");
    if (fork() > 0) return 0;
    /* The link's keeper: echo and terminate requests until the lines end, and CCP. */
    long last_reset = 0;
    for (;;) {
        uint8_t f[2048];
        struct pollfd p[MAX_LINES + 2];
        int who[MAX_LINES], np = 0;
        for (int k = 0; k < nlinks; k++) {
            if (!links[k].live) continue;
            who[np] = k;
            p[np].fd = links[k].chan, p[np].events = POLLIN, p[np].revents = 0;
            np++;
        }
        if (np == 0) break;
        /* The unit's file only for CCP; the discovery socket only over Ethernet. */
        int uf_i = -1, disc_i = -1, nfds = np;
        if (ccp_type) uf_i = nfds++;
        if (eth_dev) disc_i = nfds++;
        if (uf_i >= 0) p[uf_i].fd = uf, p[uf_i].events = POLLIN, p[uf_i].revents = 0;
        if (disc_i >= 0) p[disc_i].fd = disc_fd, p[disc_i].events = POLLIN, p[disc_i].revents = 0;
        if (poll(p, (unsigned)nfds, 1000) < 0) {
            /* A stop and continue (or any signal we live through) cuts the wait short. */
            if (errno == EINTR) continue;
            break;
        }
        if (disc_i >= 0 && (p[disc_i].revents & POLLIN) && session_ended()) {
            printf("pppup: the concentrator ended session %04x\n", session_id);
            /* The session is gone: nothing more to send on it, not even a PADT. */
            session_id = 0;
            break;
        }
        int left = np;
        for (int j = 0; j < np; j++) {
            if (!(p[j].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            struct link_state* l = &links[who[j]];
            int n = (int)read(l->chan, f, sizeof f);
            int ended = n <= 0 || (n >= 2 && f[0] == 0xc0 && f[1] == 0x21 && control_packet(&l->lcp, f, n));
            /* A bundle goes on over the lines it has left. */
            if (ended) left = mp_flags ? drop_link(l) : 0;
        }
        if (left == 0) break;
        if (uf_i >= 0 && (p[uf_i].revents & POLLIN)) {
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
    if (eth_dev && session_id) {
        /* Our end of the session: the concentrator hears of it. */
        disc_send(PADT, ac_mac, session_id, 0, 0);
        printf("pppup: session %04x ended\n", session_id);
    }
    return 0;
}
