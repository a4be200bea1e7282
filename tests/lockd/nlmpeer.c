/* nlmpeer: a host-side network lock manager for the tests, its codecs built by rpcgen from
   tests/lockd/nlm_prot.x.

     nlmpeer sweep ADDR udp|tcp PORT TAG
         calls every procedure of versions 1, 3 and 4 of the lock manager at ADDR:PORT, with
         well-formed arguments, and prints one line per call:
           TAG vV pP: stat N     an NLM status
           TAG vV pP: void       an accepted reply without results
           TAG vV pP: rpc NAME   the call failed (NAME is the RPC error, e.g. PROCUNAVAIL,
                                 PROGVERSMISMATCH 1-4, SYSTEMERROR)
         plus version 2, procedure 17 of version 1, 24 of version 4, and a program the port
         does not serve. Cookies are TAG-V-P, longer than 8 bytes.
     nlmpeer serve LOG [--locks OFF LEN]
         registers NLM versions 1, 3 and 4 over UDP and TCP with the local port mapper, prints
         "nlmpeer: serving" and logs every call that arrives as
           call vV pP cookie HEX stat N
         (the status for the *_RES procedures, -1 for the others); answers each call with
         denied_nolocks or a void reply.
         With --locks it is a lock server for version 1 (the version of NFS version-2
         mounts): TEST, LOCK, CANCEL and UNLOCK keep a table of locks per file handle and
         owner, and a host owner (svid 4242, "nlmhost") holds bytes OFF to OFF+LEN-1 of every
         file until SIGUSR1. A blocking LOCK that conflicts is answered blocked and granted
         later by GRANTED_MSG to the caller's lock manager. Each answer is logged as
           lock vV pP svid S off O len L block B excl E reclaim R -> STATUS */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <sys/select.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <rpc/pmap_clnt.h>
#include "nlm_prot.h"

static char caller[] = "nlmhost";
static char owner[] = "42@nlmhost";
static char fh[32] = {0x4e, 0x4c, 0x4d};

static const char* rpc_name(enum clnt_stat s) {
    switch (s) {
    case RPC_SUCCESS: return "SUCCESS";
    case RPC_CANTDECODERES: return "CANTDECODERES";
    case RPC_CANTSEND: return "CANTSEND";
    case RPC_CANTRECV: return "CANTRECV";
    case RPC_TIMEDOUT: return "TIMEDOUT";
    case RPC_VERSMISMATCH: return "VERSMISMATCH";
    case RPC_AUTHERROR: return "AUTHERROR";
    case RPC_PROGUNAVAIL: return "PROGUNAVAIL";
    case RPC_PROGVERSMISMATCH: return "PROGVERSMISMATCH";
    case RPC_PROCUNAVAIL: return "PROCUNAVAIL";
    case RPC_CANTDECODEARGS: return "GARBAGEARGS";
    case RPC_SYSTEMERROR: return "SYSTEMERROR";
    default: return "OTHER";
    }
}

/* The one lock every call names: bytes 0 to 9 of our file for owner svid 42. The two
   versions' records have the same fields in different widths. */
#define FILL_LOCK(l)                  \
    do {                              \
        (l)->caller_name = caller;    \
        (l)->fh.n_len = sizeof fh;    \
        (l)->fh.n_bytes = fh;         \
        (l)->oh.n_len = strlen(owner); \
        (l)->oh.n_bytes = owner;      \
        (l)->svid = 42;               \
        (l)->l_offset = 0;            \
        (l)->l_len = 10;              \
    } while (0)

static void fill_lock(nlm_lock* l) { FILL_LOCK(l); }
static void fill_lock4(nlm4_lock* l) { FILL_LOCK(l); }

/* One call's arguments in every shape a procedure may take. */
union args {
    nlm_testargs test;
    nlm_lockargs lock;
    nlm_cancargs canc;
    nlm_unlockargs unlock;
    nlm4_testargs test4;
    nlm4_lockargs lock4;
    nlm4_cancargs canc4;
    nlm4_unlockargs unlock4;
    nlm_res res;
    nlm_testres testres;
    nlm4_testres testres4;
    nlm_shareargs share;
    nlm_notify notify;
    nlm_sm_status sm;
};

union results {
    nlm_testres testres;
    nlm4_testres testres4;
    nlm_res res;
    nlm_shareres share;
};

/* The argument and result codecs of (version, procedure); results NULL: void. */
static xdrproc_t codecs(unsigned v, unsigned p, union args* a, netobj cookie, xdrproc_t* res, int reclaim) {
    int v4 = v == 4;
    memset(a, 0, sizeof *a);
    *res = (xdrproc_t)xdr_void;
    switch (p) {
    case 1: case 5: case 6: case 10:
        if (p == 1) *res = v4 ? (xdrproc_t)xdr_nlm4_testres : (xdrproc_t)xdr_nlm_testres;
        if (p == 5) *res = (xdrproc_t)xdr_nlm_res;
        if (v4) {
            a->test4.cookie = cookie, a->test4.exclusive = 1, fill_lock4(&a->test4.alock);
            return (xdrproc_t)xdr_nlm4_testargs;
        }
        a->test.cookie = cookie, a->test.exclusive = 1, fill_lock(&a->test.alock);
        return (xdrproc_t)xdr_nlm_testargs;
    case 2: case 7: case 22:
        if (p != 7) *res = (xdrproc_t)xdr_nlm_res;
        if (v4) {
            a->lock4.cookie = cookie, a->lock4.exclusive = 1, a->lock4.reclaim = reclaim, a->lock4.state = 3;
            fill_lock4(&a->lock4.alock);
            return (xdrproc_t)xdr_nlm4_lockargs;
        }
        a->lock.cookie = cookie, a->lock.exclusive = 1, a->lock.reclaim = reclaim, a->lock.state = 3;
        fill_lock(&a->lock.alock);
        return (xdrproc_t)xdr_nlm_lockargs;
    case 3: case 8:
        if (p == 3) *res = (xdrproc_t)xdr_nlm_res;
        if (v4) {
            a->canc4.cookie = cookie, a->canc4.exclusive = 1, fill_lock4(&a->canc4.alock);
            return (xdrproc_t)xdr_nlm4_cancargs;
        }
        a->canc.cookie = cookie, a->canc.exclusive = 1, fill_lock(&a->canc.alock);
        return (xdrproc_t)xdr_nlm_cancargs;
    case 4: case 9:
        if (p == 4) *res = (xdrproc_t)xdr_nlm_res;
        if (v4) {
            a->unlock4.cookie = cookie, fill_lock4(&a->unlock4.alock);
            return (xdrproc_t)xdr_nlm4_unlockargs;
        }
        a->unlock.cookie = cookie, fill_lock(&a->unlock.alock);
        return (xdrproc_t)xdr_nlm_unlockargs;
    case 11:
        if (v4) {
            a->testres4.cookie = cookie, a->testres4.test_stat.stat = LCK_GRANTED;
            return (xdrproc_t)xdr_nlm4_testres;
        }
        a->testres.cookie = cookie, a->testres.test_stat.stat = LCK_GRANTED;
        return (xdrproc_t)xdr_nlm_testres;
    case 12: case 13: case 14: case 15:
        a->res.cookie = cookie, a->res.stat = LCK_GRANTED;
        return (xdrproc_t)xdr_nlm_res;
    case 16:
        a->sm.mon_name = "192.0.2.1", a->sm.state = 3;
        return (xdrproc_t)xdr_nlm_sm_status;
    case 20: case 21:
        *res = (xdrproc_t)xdr_nlm_shareres;
        a->share.cookie = cookie;
        a->share.share.caller_name = caller;
        a->share.share.fh.n_len = sizeof fh, a->share.share.fh.n_bytes = fh;
        a->share.share.oh.n_len = strlen(owner), a->share.share.oh.n_bytes = owner;
        a->share.share.mode = 1, a->share.share.access = 2;
        return (xdrproc_t)xdr_nlm_shareargs;
    case 23:
        a->notify.name = caller, a->notify.state = 3;
        return (xdrproc_t)xdr_nlm_notify;
    default:
        return (xdrproc_t)xdr_void;
    }
}

static CLIENT* client(const char* addr, int tcp, int port, unsigned prog, unsigned vers) {
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    if (inet_pton(AF_INET, addr, &sin.sin_addr) != 1) return NULL;
    int sock = RPC_ANYSOCK;
    struct timeval wait = {1, 0};
    CLIENT* c = tcp ? clnttcp_create(&sin, prog, vers, &sock, 0, 0) : clntudp_create(&sin, prog, vers, wait, &sock);
    if (c) c->cl_auth = authunix_create_default();
    return c;
}

static void call(const char* addr, int tcp, int port, const char* tag, unsigned prog, unsigned v, unsigned p,
                 int reclaim) {
    CLIENT* c = client(addr, tcp, port, prog, v);
    if (!c) {
        printf("%s %sv%u p%u: rpc CREATE\n", tag, prog != NLM_PROG ? "other " : "", v, p);
        return;
    }
    char text[64];
    snprintf(text, sizeof text, "%s-%u-%u%s", tag, v, p, reclaim ? "-r" : "");
    netobj cookie = {strlen(text), text};
    union args a;
    union results r;
    xdrproc_t res;
    xdrproc_t enc = codecs(v, p, &a, cookie, &res, reclaim);
    memset(&r, 0, sizeof r);
    struct timeval timeout = {4, 0};
    enum clnt_stat s = clnt_call(c, p, enc, (caddr_t)&a, res, (caddr_t)&r, timeout);
    printf("%s %sv%u p%u%s: ", tag, prog != NLM_PROG ? "other " : "", v, p, reclaim ? " reclaim" : "");
    if (s != RPC_SUCCESS) {
        struct rpc_err e;
        clnt_geterr(c, &e);
        if (s == RPC_PROGVERSMISMATCH)
            printf("rpc %s %lu-%lu\n", rpc_name(s), (unsigned long)e.re_vers.low, (unsigned long)e.re_vers.high);
        else
            printf("rpc %s\n", rpc_name(s));
    } else if (res == (xdrproc_t)xdr_void) {
        printf("void\n");
    } else {
        /* Every result starts with the cookie, then the status. */
        netobj* back = &r.res.cookie;
        int st = p == 1 ? (int)(v == 4 ? r.testres4.test_stat.stat : r.testres.test_stat.stat)
                 : (p == 20 || p == 21) ? (int)r.share.stat : (int)r.res.stat;
        int same = back->n_len == cookie.n_len && memcmp(back->n_bytes, cookie.n_bytes, cookie.n_len) == 0;
        printf("stat %d%s\n", st, same ? "" : " (another cookie)");
        clnt_freeres(c, res, (caddr_t)&r);
    }
    fflush(stdout);
    auth_destroy(c->cl_auth);
    clnt_destroy(c);
}

static int sweep(const char* addr, int tcp, int port, const char* tag) {
    static const unsigned v1[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    for (unsigned i = 0; i < sizeof v1 / sizeof v1[0]; i++) call(addr, tcp, port, tag, NLM_PROG, 1, v1[i], 0);
    for (unsigned v = 3; v <= 4; v++)
        for (unsigned p = 0; p <= (v == 4 ? 24u : 23u); p++) call(addr, tcp, port, tag, NLM_PROG, v, p, 0);
    /* A reclaim passes the grace check. */
    call(addr, tcp, port, tag, NLM_PROG, 1, 2, 1);
    call(addr, tcp, port, tag, NLM_PROG, 4, 2, 1);
    call(addr, tcp, port, tag, NLM_PROG, 2, 0, 0);
    call(addr, tcp, port, tag, NLM_PROG + 1, 1, 0, 0);
    return 0;
}

static FILE* logf;

/* ---- The version-1 lock server ---- */

struct held {
    int used;
    char fh[32];
    char caller[64];
    int svid, excl, any_fh;
    unsigned off, len; /* len 0: to the end */
};
struct waiting {
    int used;
    struct held lock;
    char cookie[64];
    unsigned cookie_len;
    char oh[64];
    unsigned oh_len;
    struct sockaddr_in from;
};
static struct held table[64];
static struct waiting blocked[16];
static int serving_locks;
static volatile sig_atomic_t release_host;

static int overlap(const struct held* a, const struct held* b) {
    unsigned long long ae = a->len ? (unsigned long long)a->off + a->len : ~0ull;
    unsigned long long be = b->len ? (unsigned long long)b->off + b->len : ~0ull;
    return a->off < be && b->off < ae;
}
static int same_owner(const struct held* a, const struct held* b) {
    return a->svid == b->svid && strcmp(a->caller, b->caller) == 0;
}
static struct held* conflict(const struct held* want) {
    for (unsigned i = 0; i < sizeof table / sizeof table[0]; i++) {
        struct held* h = &table[i];
        if (!h->used || same_owner(h, want) || !overlap(h, want) || !(h->excl || want->excl)) continue;
        if (h->any_fh || memcmp(h->fh, want->fh, 32) == 0) return h;
    }
    return NULL;
}
static void from_lock(struct held* h, const nlm_lock* l, int excl) {
    memset(h, 0, sizeof *h);
    h->used = 1;
    if (l->fh.n_len == 32) memcpy(h->fh, l->fh.n_bytes, 32);
    snprintf(h->caller, sizeof h->caller, "%s", l->caller_name ? l->caller_name : "");
    h->svid = l->svid, h->excl = excl, h->off = l->l_offset, h->len = l->l_len;
}
/* The owner's locks lose the range (POSIX unlock: what lies outside stays). */
static void unlock_range(const struct held* u) {
    for (unsigned i = 0; i < sizeof table / sizeof table[0]; i++) {
        struct held* h = &table[i];
        if (!h->used || !same_owner(h, u) || h->any_fh || memcmp(h->fh, u->fh, 32) || !overlap(h, u)) continue;
        unsigned long long he = h->len ? (unsigned long long)h->off + h->len : ~0ull;
        unsigned long long ue = u->len ? (unsigned long long)u->off + u->len : ~0ull;
        struct held rest = *h;
        h->used = 0;
        if (h->off < u->off) {
            struct held left = rest;
            left.len = u->off - rest.off;
            for (unsigned j = 0; j < sizeof table / sizeof table[0]; j++)
                if (!table[j].used) { table[j] = left; break; }
        }
        if (ue < he) {
            struct held right = rest;
            right.off = (unsigned)ue;
            right.len = rest.len ? (unsigned)(he - ue) : 0;
            for (unsigned j = 0; j < sizeof table / sizeof table[0]; j++)
                if (!table[j].used) { table[j] = right; break; }
        }
    }
}
static int add_lock(const struct held* h) {
    for (unsigned i = 0; i < sizeof table / sizeof table[0]; i++)
        if (!table[i].used) {
            table[i] = *h;
            return 1;
        }
    return 0;
}

/* GRANTED_MSG to the waiter's lock manager, found through its port mapper; one-way. */
static void grant(struct waiting* w) {
    char addr[32];
    inet_ntop(AF_INET, &w->from.sin_addr, addr, sizeof addr);
    CLIENT* c = clnt_create(addr, NLM_PROG, 1, "udp");
    if (!c) {
        fprintf(logf, "grant: no client for %s\n", addr);
        return;
    }
    nlm_testargs a;
    memset(&a, 0, sizeof a);
    a.cookie.n_len = w->cookie_len, a.cookie.n_bytes = w->cookie;
    a.exclusive = w->lock.excl;
    a.alock.caller_name = w->lock.caller;
    a.alock.fh.n_len = 32, a.alock.fh.n_bytes = w->lock.fh;
    a.alock.oh.n_len = w->oh_len, a.alock.oh.n_bytes = w->oh;
    a.alock.svid = w->lock.svid, a.alock.l_offset = w->lock.off, a.alock.l_len = w->lock.len;
    /* The callee answers the one-way call with an empty reply. */
    struct timeval wait = {3, 0};
    enum clnt_stat st =
        clnt_call(c, NLM_GRANTED_MSG, (xdrproc_t)xdr_nlm_testargs, (caddr_t)&a, (xdrproc_t)xdr_void, NULL, wait);
    fprintf(logf, "grant svid %d off %u len %u to %s: %s\n", w->lock.svid, w->lock.off, w->lock.len, addr,
            st == RPC_SUCCESS ? "sent" : clnt_sperrno(st));
    fflush(logf);
    clnt_destroy(c);
}

static void grant_waiters(void) {
    for (unsigned i = 0; i < sizeof blocked / sizeof blocked[0]; i++) {
        struct waiting* w = &blocked[i];
        if (!w->used || conflict(&w->lock)) continue;
        add_lock(&w->lock);
        w->used = 0;
        grant(w);
    }
}

/* TEST, LOCK, CANCEL and UNLOCK of version 1 on the table. */
static int lock_call(unsigned p, union args* a, union results* r, SVCXPRT* x) {
    struct held want;
    int block = 0, excl = 0, reclaim = 0, st = LCK_GRANTED;
    nlm_lock* l;
    switch (p) {
    case 1: l = &a->test.alock, excl = a->test.exclusive; break;
    case 2: l = &a->lock.alock, excl = a->lock.exclusive, block = a->lock.block, reclaim = a->lock.reclaim; break;
    case 3: l = &a->canc.alock, excl = a->canc.exclusive; break;
    case 4: l = &a->unlock.alock; break;
    default: return -1;
    }
    if (l->fh.n_len != 32) return -1;
    from_lock(&want, l, excl);
    struct held* h = p == 1 || p == 2 ? conflict(&want) : NULL;
    if (p == 1 && h) {
        st = LCK_DENIED;
        r->testres.test_stat.nlm_testrply_u.holder.exclusive = h->excl;
        r->testres.test_stat.nlm_testrply_u.holder.svid = h->svid;
        r->testres.test_stat.nlm_testrply_u.holder.l_offset = h->off;
        r->testres.test_stat.nlm_testrply_u.holder.l_len = h->len;
    } else if (p == 2 && h && block) {
        st = LCK_BLOCKED;
        for (unsigned i = 0; i < sizeof blocked / sizeof blocked[0]; i++) {
            struct waiting* w = &blocked[i];
            if (w->used && same_owner(&w->lock, &want) && w->lock.off == want.off && w->lock.len == want.len) {
                w->used = 0; /* asked again: the newer cookie counts */
            }
            if (w->used) continue;
            w->used = 1, w->lock = want;
            w->cookie_len = a->lock.cookie.n_len < sizeof w->cookie ? a->lock.cookie.n_len : sizeof w->cookie;
            memcpy(w->cookie, a->lock.cookie.n_bytes, w->cookie_len);
            w->oh_len = l->oh.n_len < sizeof w->oh ? l->oh.n_len : sizeof w->oh;
            memcpy(w->oh, l->oh.n_bytes, w->oh_len);
            const struct netbuf* nb = svc_getrpccaller(x);
            memset(&w->from, 0, sizeof w->from);
            if (nb && nb->len >= sizeof w->from) memcpy(&w->from, nb->buf, sizeof w->from);
            break;
        }
    } else if (p == 2 && h) {
        st = LCK_DENIED;
    } else if (p == 2) {
        unlock_range(&want);
        if (!add_lock(&want)) st = LCK_DENIED_NOLOCKS;
    } else if (p == 3) {
        for (unsigned i = 0; i < sizeof blocked / sizeof blocked[0]; i++) {
            struct waiting* w = &blocked[i];
            if (w->used && same_owner(&w->lock, &want) && w->lock.off == want.off && w->lock.len == want.len) w->used = 0;
        }
    } else if (p == 4) {
        unlock_range(&want);
    }
    fprintf(logf, "lock v1 p%u svid %d off %u len %u block %d excl %d reclaim %d -> %d\n", p, want.svid, want.off,
            want.len, block, excl, reclaim, st);
    fflush(logf);
    return st;
}

static void dispatch(struct svc_req* rq, SVCXPRT* x) {
    unsigned v = rq->rq_vers, p = rq->rq_proc;
    union args a;
    netobj none = {0, NULL};
    xdrproc_t res;
    xdrproc_t dec = codecs(v, p, &a, none, &res, 0);
    memset(&a, 0, sizeof a);
    if (!svc_getargs(x, dec, (caddr_t)&a)) {
        fprintf(logf, "call v%u p%u garbage\n", v, p);
        fflush(logf);
        svcerr_decode(x);
        return;
    }
    /* The cookie is the first field of every argument that has one. */
    netobj* cookie = (p >= 1 && p <= 15) || (p >= 20 && p <= 22) ? &a.res.cookie : NULL;
    int res_st = p >= 12 && p <= 15 ? (int)a.res.stat : p == 11 ? (int)(v == 4 ? a.testres4.test_stat.stat : a.testres.test_stat.stat) : -1;
    fprintf(logf, "call v%u p%u cookie ", v, p);
    for (unsigned i = 0; cookie && i < cookie->n_len; i++) fprintf(logf, "%02x", (unsigned char)cookie->n_bytes[i]);
    fprintf(logf, " stat %d\n", res_st);
    fflush(logf);
    union results r;
    memset(&r, 0, sizeof r);
    int st = serving_locks && v == 1 ? lock_call(p, &a, &r, x) : -1;
    r.res.stat = st >= 0 ? (nlm_stats)st : LCK_DENIED_NOLOCKS;
    if (cookie) r.res.cookie = *cookie;
    svc_sendreply(x, res, (caddr_t)&r);
    svc_freeargs(x, dec, (caddr_t)&a);
    if (st >= 0 && (p == 3 || p == 4)) grant_waiters();
}

static void on_usr1(int sig) {
    (void)sig;
    release_host = 1;
}

static int serve(const char* log, int argc, char** argv) {
    if (argc == 3 && strcmp(argv[0], "--locks") == 0) {
        serving_locks = 1;
        struct held host = {1, {0}, "nlmhost", 4242, 1, 1, (unsigned)atoi(argv[1]), (unsigned)atoi(argv[2])};
        table[0] = host;
        signal(SIGUSR1, on_usr1);
    }
    logf = fopen(log, "a");
    if (!logf) return perror(log), 1;
    SVCXPRT* u = svcudp_create(RPC_ANYSOCK);
    SVCXPRT* t = svctcp_create(RPC_ANYSOCK, 0, 0);
    if (!u || !t) return fprintf(stderr, "nlmpeer: no sockets\n"), 1;
    static const unsigned vers[] = {1, 3, 4};
    for (unsigned i = 0; i < 3; i++) {
        pmap_unset(NLM_PROG, vers[i]);
        if (!svc_register(u, NLM_PROG, vers[i], dispatch, IPPROTO_UDP) ||
            !svc_register(t, NLM_PROG, vers[i], dispatch, IPPROTO_TCP))
            return fprintf(stderr, "nlmpeer: cannot register version %u\n", vers[i]), 1;
    }
    printf("nlmpeer: serving\n");
    fflush(stdout);
    for (;;) {
        if (release_host) {
            release_host = 0;
            table[0].used = 0;
            fprintf(logf, "host lock released\n");
            fflush(logf);
            grant_waiters();
        }
        fd_set fds = svc_fdset;
        struct timeval tick = {0, 200000};
        int n = select(FD_SETSIZE, &fds, NULL, NULL, &tick);
        if (n > 0) svc_getreqset(&fds);
    }
}

int main(int argc, char** argv) {
    if (argc == 6 && strcmp(argv[1], "sweep") == 0)
        return sweep(argv[2], strcmp(argv[3], "tcp") == 0, atoi(argv[4]), argv[5]);
    if (argc >= 3 && strcmp(argv[1], "serve") == 0) return serve(argv[2], argc - 3, argv + 3);
    fprintf(stderr, "usage: nlmpeer sweep ADDR udp|tcp PORT TAG | nlmpeer serve LOG\n");
    return 2;
}
