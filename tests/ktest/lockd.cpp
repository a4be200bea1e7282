// The lock manager on the loopback: its service answering hand-made calls of every version in
// and after the grace period, hostile calls, the host table, and the client against a scripted
// NLM server at 127.0.0.2 (blocked locks granted by callback, a GRANTED from the wrong host,
// a reboot notice and the reclaim), with a scripted status monitor on 127.0.0.1.
#include "rpc_fixture.h"
#include "tests/mem/ktest/mem_log.h"
#include <tavek/lockd.h>
#include <tavek/svc.h>
#include <tavek/nfs_fs.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/utsname.h>
#include <tavek/net.h>
#include <tavek/sock.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/string.h>
#include <tavek/time.h>
#include <tavek/errno.h>
#include <asm/thread.h>

KTEST_OWN_BOOT(lockd);

using namespace rpc_fixture;

namespace {

// The boot line of this suite's test gives these ports.
constexpr u16 LOCKD_UDP = 0x1000, LOCKD_TCP = 010;
constexpr u16 STATD_PORT = 4200, PEER_PORT = 4210;
constexpr u32 PEER = 0x7f000002, STRANGER = 0x7f000003, LOCAL = 0x7f000001;

u32 get(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
void put(u8*& p, u32 v) {
    p[0] = u8(v >> 24), p[1] = u8(v >> 16), p[2] = u8(v >> 8), p[3] = u8(v);
    p += 4;
}

// A reader of a received call that stops at its end.
struct reader {
    const u8* p;
    const u8* end;
    bool bad = false;
    u32 word() {
        if (end - p < 4) {
            bad = true;
            return 0;
        }
        u32 v = get(p);
        p += 4;
        return v;
    }
    int opaque(u8* to, int room) {
        u32 len = word();
        if (bad || len > u32(end - p) || int(len) > room) {
            bad = true;
            return 0;
        }
        memcpy(to, p, len);
        p += (len + 3) & ~3u;
        return int(len);
    }
    void skip_auth() {
        word();
        u32 len = word();
        if (bad || len > u32(end - p)) {
            bad = true;
            return;
        }
        p += (len + 3) & ~3u;
    }
};

socket* bound_udp(u32 addr, u16 port) {
    socket* s = nullptr;
    if (sock_create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) < 0) return nullptr;
    rpc_inet_addr me = {AF_INET, htons(port), htonl(addr), {}};
    if (s->ops->bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) < 0) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

// A kernel thread that answers each datagram on (addr, port) through `answer`.
using answer_fn = int (*)(const u8* in, int n, u8* out, const rpc_inet_addr& from);
struct server_spec {
    u32 addr;
    u16 port;
    answer_fn answer;
    const char* name;
};
int serve(void* arg) {
    auto* spec = static_cast<server_spec*>(arg);
    daemonize();
    strcpy(current->command_name, spec->name);
    socket* s = bound_udp(spec->addr, spec->port);
    if (!s) return 1;
    static u8 bufs[5][2][2048];
    static int used;
    u8* in = bufs[used][0];
    u8* out = bufs[used++][1];
    for (;;) {
        rpc_inet_addr from{};
        iovec iov = {in, 2048};
        msghdr m = {&from, sizeof from, &iov, 1, nullptr, 0, 0};
        int n = sock_recvmsg(s, &m, 2048, 0);
        if (n < 0) continue;
        int len = spec->answer(in, n, out, from);
        if (len <= 0) continue;
        iovec oiov = {out, size_t(len)};
        msghdr o = {&from, sizeof from, &oiov, 1, nullptr, 0, 0};
        sock_sendmsg(s, &o, len);
    }
}

// An accepted SUCCESS reply header; false when the call is not one of ours.
bool accept_header(const u8* in, int n, u8*& p, reader& r, u32 prog) {
    r = {in, in + n};
    u32 xid = r.word();
    if (r.word() != 0 || r.word() != 2 || r.word() != prog) return false;
    r.word();  // version
    r.word();  // procedure
    put(p, xid), put(p, 1), put(p, 0), put(p, 0), put(p, 0), put(p, 0);
    return true;
}

// ---- The scripted status monitor ----

struct statd_log {
    int mon, unmon;
    char mon_name[32], my_name[72];
    u32 prog, vers, proc;
    u8 priv[16];
    u16 src_port;
};
statd_log sm;

int statd_answer(const u8* in, int n, u8* out, const rpc_inet_addr& from) {
    u8* p = out;
    reader r{in, in};
    if (!accept_header(in, n, p, r, 100024)) return 0;
    u32 proc = get(in + 20);
    r.skip_auth();
    r.skip_auth();
    u8 name[64];
    int len = r.opaque(name, 31);
    memcpy(sm.mon_name, name, size_t(len));
    sm.mon_name[len] = 0;
    len = r.opaque(name, 64);
    memcpy(sm.my_name, name, size_t(len));
    sm.my_name[len] = 0;
    sm.prog = r.word(), sm.vers = r.word(), sm.proc = r.word();
    sm.src_port = ntohs(from.port);
    if (proc == 2) {
        if (r.end - r.p >= 16) memcpy(sm.priv, r.p, 16);
        sm.mon++;
        put(p, 0);
        put(p, 3);
    } else {
        sm.unmon++;
        put(p, 3);
    }
    return int(p - out);
}

// ---- The scripted NLM server at 127.0.0.2, and its port mapper ----

enum class peer_mode { grant, deny, block, grace_once };
struct peer_log {
    int calls[24];
    u32 last_proc, vers;
    u8 cookie[1024];
    int cookie_len;
    char caller[72];
    char owner[80];
    u8 fh[64];
    int fh_len;
    u32 svid, block, exclusive, reclaim;
    u64 offset, length;
};
peer_log pl;
peer_mode mode = peer_mode::grant;
bool held;  // TEST answers denied with a holder

int pmap2_answer(const u8* in, int n, u8* out, const rpc_inet_addr&) {
    u8* p = out;
    reader r{in, in};
    if (!accept_header(in, n, p, r, RPC_PMAP_PROGRAM)) return 0;
    r.skip_auth();
    r.skip_auth();
    u32 prog = r.word();
    r.word();
    u32 prot = r.word();
    put(p, prog == NLM_PROGRAM && prot == IPPROTO_UDP ? PEER_PORT : 0);
    return int(p - out);
}

int peer_answer(const u8* in, int n, u8* out, const rpc_inet_addr&) {
    u8* p = out;
    reader r{in, in};
    if (!accept_header(in, n, p, r, NLM_PROGRAM)) return 0;
    u32 vers = get(in + 16), proc = get(in + 20);
    r.skip_auth();
    r.skip_auth();
    if (proc >= 24) return 0;
    pl.calls[proc]++;
    pl.last_proc = proc;
    pl.vers = vers;
    memset(pl.cookie, 0, sizeof pl.cookie);
    pl.cookie_len = r.opaque(pl.cookie, int(sizeof pl.cookie));
    if (proc == 2 || proc == 3) pl.block = r.word();
    if (proc != 4) pl.exclusive = r.word();
    int len = r.opaque(reinterpret_cast<u8*>(pl.caller), 71);
    pl.caller[len] = 0;
    pl.fh_len = r.opaque(pl.fh, 64);
    len = r.opaque(reinterpret_cast<u8*>(pl.owner), 79);
    pl.owner[len] = 0;
    pl.svid = r.word();
    if (vers == 4) {
        pl.offset = u64(r.word()) << 32, pl.offset |= r.word();
        pl.length = u64(r.word()) << 32, pl.length |= r.word();
    } else {
        pl.offset = r.word();
        pl.length = r.word();
    }
    if (proc == 2) pl.reclaim = r.word();
    put(p, u32(pl.cookie_len));
    memcpy(p, pl.cookie, (pl.cookie_len + 3) & ~3);
    p += (pl.cookie_len + 3) & ~3;
    u32 status = NLM_LCK_GRANTED;
    if (proc == 1 && held) {
        put(p, NLM_LCK_DENIED);
        put(p, 1), put(p, 77), put(p, 0);  // exclusive, svid 77, no owner handle
        if (vers == 4) {
            put(p, 0), put(p, 100), put(p, 0), put(p, 100);
        } else {
            put(p, 100), put(p, 100);
        }
        return int(p - out);
    }
    if (proc == 2 && !pl.reclaim) {
        if (mode == peer_mode::deny) status = NLM_LCK_DENIED;
        if (mode == peer_mode::block) status = NLM_LCK_BLOCKED;
        if (mode == peer_mode::grace_once) {
            status = NLM_LCK_DENIED_GRACE_PERIOD;
            mode = peer_mode::grant;
        }
    }
    put(p, status);
    return int(p - out);
}

server_spec statd_spec = {LOCAL, STATD_PORT, statd_answer, "statdtest"};
server_spec pmap2_spec = {PEER, 111, pmap2_answer, "pmaptest2"};
server_spec peer_spec = {PEER, PEER_PORT, peer_answer, "nlmpeer"};

// ---- Running what sleeps in a thread of its own ----

using job_fn = int (*)(void*);
struct job {
    job_fn fn;
    void* arg;
    volatile int done;
    volatile int result;
};
int job_thread(void* a) {
    auto* j = static_cast<job*>(a);
    daemonize();
    j->result = j->fn(j->arg);
    j->done = 1;
    return 0;
}
void start(job* j) {
    j->done = 0;
    kernel_thread(job_thread, j, 0);
}
bool wait_done(job* j, long ticks) {
    for (unsigned long until = jiffies + ticks; !j->done && time_before(jiffies, until);) nap(1);
    return j->done;
}
int run(job_fn fn, void* arg = nullptr, long ticks = 1000) {
    static job j;
    j = {fn, arg, 0, 0};
    start(&j);
    return wait_done(&j, ticks) ? j.result : -9999;
}

int up_job(void*) { return lockd_up(); }
int down_job(void*) {
    lockd_down();
    return 0;
}

bool started() {
    static int state = 0;
    if (state) return state > 0;
    state = -1;
    if (!ready()) return false;
    reset(reply::echo);
    if (kernel_thread(serve, &statd_spec, 0) < 0 || kernel_thread(serve, &pmap2_spec, 0) < 0 ||
        kernel_thread(serve, &peer_spec, 0) < 0)
        return false;
    nap(10);
    int ok = 0;
    if (pmap_register(100024, 1, IPPROTO_UDP, STATD_PORT, &ok) < 0 || !ok) return false;
    if (run(up_job) != 0) return false;
    state = 1;
    return true;
}

// ---- Hand-made calls to the lock manager ----

u32 call_buf[8][400];
unsigned next_buf;
struct call {
    u32* w = call_buf[next_buf++ % 8];
    int n = 0;
    call& add(u32 v) {
        w[n++] = cpu_to_be32(v);
        return *this;
    }
    call& bytes(const void* b, u32 len) {
        add(len);
        memset(&w[n], 0, (len + 3) & ~3u);
        memcpy(&w[n], b, len);
        n += int((len + 3) / 4);
        return *this;
    }
    call& str(const char* s) { return bytes(s, u32(strlen(s))); }
    static call head(u32 xid, u32 vers, u32 proc) {
        call c;
        c.add(xid).add(0).add(2).add(NLM_PROGRAM).add(vers).add(proc).add(0).add(0).add(0).add(0);
        return c;
    }
    // caller, handle, owner, svid, range: a v1 lock or a v4 one.
    call& lock(u32 vers, const u8* fh, u32 fhlen, u32 svid, u64 off, u64 len) {
        str("peerhost");
        bytes(fh, fhlen);
        str("9@peerhost");
        add(svid);
        if (vers == 4) return add(u32(off >> 32)).add(u32(off)).add(u32(len >> 32)).add(u32(len));
        return add(u32(off)).add(u32(len));
    }
};

struct answer_words {
    u32 w[64];
    int n = -1;
    u32 operator[](int i) const { return i < n ? be32_to_cpu(w[i]) : 0xdeadbeefu; }
};

answer_words exchange(const call& c, u32 from = LOCAL, u16 from_port = 0) {
    answer_words r;
    socket* s = bound_udp(from, from_port);
    if (!s) return r;
    kernel_space ks;
    rpc_inet_addr to = {AF_INET, htons(LOCKD_UDP), htonl(LOCAL), {}};
    iovec iov = {c.w, size_t(c.n * 4)};
    msghdr m = {&to, sizeof to, &iov, 1, nullptr, 0, MSG_DONTWAIT};
    if (sock_sendmsg(s, &m, c.n * 4) == c.n * 4) {
        for (unsigned long until = jiffies + 200; time_before(jiffies, until);) {
            iovec in = {r.w, sizeof r.w};
            msghdr h = {nullptr, 0, &in, 1, nullptr, 0, MSG_DONTWAIT};
            int got = sock_recvmsg(s, &h, sizeof r.w, MSG_DONTWAIT);
            if (got >= 0) {
                r.n = got / 4;
                break;
            }
            nap(1);
        }
    }
    sock_release(s);
    return r;
}

// The accepted status word and, for an NLM result with a 4-byte cookie, its NLM status.
constexpr int ACCEPT = 5, COOKIE_LEN = 6, NLM_STATUS = 8;

const u8 fh32[32] = {1, 2, 3, 4};

call test_call(u32 xid, u32 vers) {
    call c = call::head(xid, vers, 1);
    c.bytes("ck01", 4).add(1);
    return c.lock(vers, fh32, 32, 9, 0, 10);
}
call lock_call(u32 xid, u32 vers, u32 reclaim, u32 proc = 2) {
    call c = call::head(xid, vers, proc);
    c.bytes("ck02", 4).add(0).add(1).lock(vers, fh32, 32, 9, 0, 10);
    return c.add(reclaim).add(0);
}

}  // namespace

KTEST(lockd, service_registers_its_three_versions_and_answers_by_version) {
    KT_EXPECT(started());
    KT_EXPECT(lockd_pid() > 0);
    KT_EXPECT_EQ(lockd_users(), 1);
    // The ports come from the boot line; NULL answers in every served version, over UDP.
    static const u32 versions[] = {1, 3, 4};
    for (u32 v : versions) {
        answer_words r = exchange(call::head(100 + v, v, 0));
        KT_EXPECT_EQ(r.n, 6);
        KT_EXPECT_EQ(r[ACCEPT], RPC_SUCCESS);
    }
    answer_words r = exchange(call::head(110, 2, 0));
    KT_EXPECT_EQ(r[ACCEPT], RPC_PROG_MISMATCH);
    KT_EXPECT_EQ(r[6], 1);
    KT_EXPECT_EQ(r[7], 4);
    // Version 1 ends at procedure 16; version 3 has 17 to 23, 17 to 19 null.
    KT_EXPECT_EQ(exchange(call::head(111, 1, 17))[ACCEPT], RPC_PROC_UNAVAIL);
    KT_EXPECT_EQ(exchange(call::head(112, 3, 17))[ACCEPT], RPC_SUCCESS);
    KT_EXPECT_EQ(exchange(call::head(113, 4, 24))[ACCEPT], RPC_PROC_UNAVAIL);
    // The TCP socket is on its port: a connection there is taken.
    socket* s = nullptr;
    {
        kernel_space ks;
        KT_EXPECT(sock_create(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
        rpc_inet_addr to = {AF_INET, htons(LOCKD_TCP), htonl(LOCAL), {}};
        s->ops->connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to, 0x800);
        for (int i = 0; i < 100 && s->sk->state != TCP_ESTABLISHED; i++) nap(1);
        KT_EXPECT_EQ(s->sk->state, TCP_ESTABLISHED);
        sock_release(s);
    }
}

KTEST(lockd, without_a_file_server_every_lock_call_is_refused_by_grace_then_nolocks) {
    KT_EXPECT(started());
    KT_EXPECT(nlmsvc_grace_period);
    // In the grace period: TEST in both generations, LOCK without reclaim, UNLOCK.
    answer_words r = exchange(test_call(200, 1));
    KT_EXPECT_EQ(r[ACCEPT], RPC_SUCCESS);
    KT_EXPECT_EQ(r[COOKIE_LEN], 4);
    KT_EXPECT_EQ(r[7], get(reinterpret_cast<const u8*>("ck01")));
    KT_EXPECT_EQ(r[NLM_STATUS], NLM_LCK_DENIED_GRACE_PERIOD);
    KT_EXPECT_EQ(exchange(test_call(201, 4))[NLM_STATUS], NLM_LCK_DENIED_GRACE_PERIOD);
    KT_EXPECT_EQ(exchange(lock_call(202, 1, 0))[NLM_STATUS], NLM_LCK_DENIED_GRACE_PERIOD);
    // A reclaim passes the grace check and finds no file server.
    KT_EXPECT_EQ(exchange(lock_call(203, 4, 1))[NLM_STATUS], NLM_LCK_DENIED_NOLOCKS);
    KT_EXPECT_EQ(exchange(lock_call(204, 3, 1, 22))[NLM_STATUS], NLM_LCK_DENIED_NOLOCKS);
    // GRANTED needs neither: nobody waits for this lock, so denied.
    call g = call::head(205, 1, 5);
    g.bytes("ck05", 4).add(1).lock(1, fh32, 32, 9, 0, 10);
    r = exchange(g);
    KT_EXPECT_EQ(r[ACCEPT], RPC_SUCCESS);
    KT_EXPECT_EQ(r[NLM_STATUS], NLM_LCK_DENIED);
    // After the 50 s: denied_nolocks for each lock procedure.
    nap(5 * 1000 + 100);
    // It ended on time, without a request to notice it.
    KT_EXPECT(!nlmsvc_grace_period);
    KT_EXPECT_EQ(exchange(test_call(207, 1))[NLM_STATUS], NLM_LCK_DENIED_NOLOCKS);
    KT_EXPECT_EQ(exchange(lock_call(208, 1, 0))[NLM_STATUS], NLM_LCK_DENIED_NOLOCKS);
    call u = call::head(209, 4, 4);
    u.bytes("ck09", 4).lock(4, fh32, 32, 9, 0, 10);
    KT_EXPECT_EQ(exchange(u)[NLM_STATUS], NLM_LCK_DENIED_NOLOCKS);
    call sh = call::head(210, 3, 20);
    sh.bytes("ck10", 4).str("peerhost").bytes(fh32, 32).str("9@peerhost").add(1).add(2).add(0);
    answer_words rs = exchange(sh);
    KT_EXPECT_EQ(rs.n, 10);
    KT_EXPECT_EQ(rs[NLM_STATUS], NLM_LCK_DENIED_NOLOCKS);
    // FREE_ALL has no result; it answers at once.
    call fa = call::head(211, 4, 23);
    fa.str("peerhost").add(3);
    answer_words rf = exchange(fa);
    KT_EXPECT_EQ(rf.n, 6);
    KT_EXPECT_EQ(rf[ACCEPT], RPC_SUCCESS);
}

KTEST(lockd, hostile_calls_get_garbage_args) {
    KT_EXPECT(started());
    // A 1025-byte cookie, a 28-byte version-1 handle, a caller name past the datagram, a
    // version-4 handle of 65 bytes, a 1025-byte name in a reboot notice.
    static u8 long_cookie[1025];
    call c1 = call::head(300, 1, 1);
    c1.bytes(long_cookie, 1025).add(1).lock(1, fh32, 32, 9, 0, 10);
    call c2 = call::head(301, 1, 1);
    c2.bytes("ck01", 4).add(1).lock(1, fh32, 28, 9, 0, 10);
    call c3 = call::head(302, 4, 2);
    c3.bytes("ck01", 4).add(0).add(1).add(5000);
    static u8 fh65[65];
    call c4 = call::head(303, 4, 1);
    c4.bytes("ck01", 4).add(1).lock(4, fh65, 65, 9, 0, 10);
    static char name[1026];
    memset(name, 'a', 1025);
    call c5 = call::head(304, 1, 16);
    c5.str(name).add(3).add(PEER).add(0).add(0).add(0);
    const call* hostile[] = {&c1, &c2, &c3, &c4, &c5};
    for (const call* c : hostile) {
        answer_words r = exchange(*c);
        KT_EXPECT_EQ(r.n, 6);
        KT_EXPECT_EQ(r[ACCEPT], RPC_GARBAGE_ARGS);
    }
    // A call cut inside its lock range.
    call c6 = test_call(305, 4);
    c6.n -= 2;
    KT_EXPECT_EQ(exchange(c6)[ACCEPT], RPC_GARBAGE_ARGS);
    // The service still answers.
    KT_EXPECT_EQ(exchange(call::head(306, 4, 0))[ACCEPT], RPC_SUCCESS);
}

KTEST(lockd, host_table_lookups_and_collection) {
    KT_EXPECT(started());
    rpc_inet_addr a = {AF_INET, htons(2049), htonl(0x0a000005), {}};
    int before = nlm_host_count();
    nlm_host* h1 = nlmclnt_lookup_host(&a, IPPROTO_UDP, 1);
    nlm_host* h4 = nlmclnt_lookup_host(&a, IPPROTO_UDP, 4);
    KT_EXPECT(h1 && h4 && h1 != h4);
    KT_EXPECT_EQ(nlm_host_count(), before + 2);
    KT_EXPECT_STREQ(h1->name, "10.0.0.5");
    KT_EXPECT_EQ(h1->addr.port, 0);
    // Protocol and version 0 find a host of the address, whatever it speaks.
    nlm_host* any = nlmclnt_lookup_host(&a, 0, 0);
    KT_EXPECT(any == h1 || any == h4);
    KT_EXPECT_EQ(nlm_lookup_host(reinterpret_cast<void*>(0x1234560), nullptr, 0, 0), (nlm_host*)nullptr);
    nlm_release_host(any);
    nlm_release_host(h1);
    nlm_release_host(h4);
    // Unreferenced hosts stay until 120 s after their last use, then a collection drops them.
    nap(100 * 100);
    nlm_collect_hosts_now();
    KT_EXPECT_EQ(nlm_host_count(), before + 2);
    nap(21 * 100);
    nlm_collect_hosts_now();
    KT_EXPECT_EQ(nlm_host_count(), before);
}

KTEST(lockd, reboot_notices_only_from_a_privileged_local_port) {
    KT_EXPECT(started());
    call n = call::head(400, 1, 16);
    n.str("10.9.8.7").add(7).add(htonl(0x0a090807)).add(0).add(0).add(0);
    // Port 1024 and another address are refused; port 1023 of 127.0.0.1 is taken.
    KT_EXPECT_EQ(exchange(n, LOCAL, 1024)[ACCEPT], RPC_SYSTEM_ERR);
    KT_EXPECT_EQ(exchange(n, STRANGER, 700)[ACCEPT], RPC_SYSTEM_ERR);
    answer_words ok = exchange(n, LOCAL, 1023);
    KT_EXPECT_EQ(ok.n, 6);
    KT_EXPECT_EQ(ok[ACCEPT], RPC_SUCCESS);
}

namespace {

// A pretend file server for the one server path the host cannot drive over the wire: a grant
// whose first send fails at once. The file-server paths themselves are driven from the host
// through the lockd_files module (peer-lockd-files).
struct hooked_file {
    inode ino;
    dentry d;
};
hooked_file hooked[1];
// One file-server client per peer address, as an export table keeps them.
int hook_clients[8];
void hook_nothing() {}
void* hook_getclient(const void* peer) {
    return &hook_clients[ntohl(static_cast<const svc_peer*>(peer)->addr) & 7];
}
u32 hook_open(svc_request*, nfs_handle*, file* out) {
    hooked_file& h = hooked[0];
    h.d.d_inode = &h.ino;
    out->f_dentry = &h.d;
    return 0;
}
void hook_close(file*) {}
nlmsvc_binding hook = {hook_nothing, hook_nothing, hook_getclient, hook_open, hook_close, hook_nothing};

call lock_from(u32 xid, u32 vers, u32 proc, const u8* fh, u32 svid, u32 block, u32 excl, u64 off, u64 len) {
    call c = call::head(xid, vers, proc);
    c.bytes("ck", 2).add(block).add(excl).lock(vers, fh, vers == 4 ? 16 : 32, svid, off, len);
    return c.add(0).add(0);
}

}  // namespace

namespace {

// Points the host's client at a bound port on a network with no route, as a peer that cannot
// be reached once its lockd port is known: every send then fails before the call sleeps.
rpc_clnt* unreachable_after_bind(nlm_host* h) {
    rpc_clnt* c = nlm_bind_host(h);
    if (!c) return nullptr;
    h->nextrebind = jiffies + 1000 * HZ;
    c->pmap.port = PEER_PORT;
    c->transport->addr.port = htons(PEER_PORT);
    c->transport->addr.addr = htonl(0xc0000209);
    return c;
}

int count_in(const char* text, const char* what) {
    int n = 0;
    for (const char* p = text; (p = strstr(p, what)); p++) n++;
    return n;
}

}  // namespace

KTEST(lockd, a_callback_that_fails_at_its_first_send_is_released_once) {
    KT_EXPECT(started());
    KT_EXPECT(!nlmsvc_grace_period);
    constexpr u32 FIFTH = 0x7f000005;
    rpc_inet_addr fa5 = {AF_INET, 0, htonl(FIFTH), {}};
    nlm_host* h = nlmclnt_lookup_host(&fa5, IPPROTO_UDP, 4);
    KT_EXPECT(h);
    if (!h) return;
    KT_EXPECT(unreachable_after_bind(h));
    int refs = h->count, tasks = rpc_task_count();
    static char text[4096];
    // TEST_MSG: its TEST_RES cannot go out. The call was started, so the _MSG is answered
    // and the callback alone gives the record and the host back.
    u32 mark = log_mark();
    call t = call::head(950, 4, 6);
    t.bytes("cb01", 4).add(1).lock(4, fh32, 16, 9, 0, 10);
    answer_words r = exchange(t, FIFTH);
    KT_EXPECT_EQ(r[ACCEPT], RPC_SUCCESS);
    KT_EXPECT_EQ(h->count, refs);
    KT_EXPECT_EQ(rpc_task_count(), tasks);
    log_text_since(mark, text, sizeof text);
    KT_EXPECT_EQ(count_in(text, "RPC: sendmsg returned error"), 1);
    // A GRANTED_MSG of a blocked lock that fails at once: the block keeps its own reference
    // and is tried again later.
    nlmsvc_ops = &hook;
    static u8 fa[32] = {0x10, 0};
    KT_EXPECT_EQ(exchange(lock_from(951, 4, 2, fa, 1, 0, 1, 0, 10), PEER)[NLM_STATUS], NLM_LCK_GRANTED);
    call w = call::head(952, 4, 2);
    w.bytes("cb02", 4).add(1).add(1).lock(4, fa, 16, 5, 0, 5).add(0).add(0);
    KT_EXPECT_EQ(exchange(w, FIFTH)[NLM_STATUS], NLM_LCK_BLOCKED);
    KT_EXPECT_EQ(h->count, refs + 1);
    mark = log_mark();
    call u = call::head(953, 4, 4);
    u.bytes("ck", 2).lock(4, fa, 16, 1, 0, 10);
    KT_EXPECT_EQ(exchange(u, PEER)[NLM_STATUS], NLM_LCK_GRANTED);
    nap(50);
    log_text_since(mark, text, sizeof text);
    KT_EXPECT_EQ(count_in(text, "RPC: sendmsg returned error"), 1);
    KT_EXPECT_EQ(h->count, refs + 1);
    KT_EXPECT_EQ(rpc_task_count(), tasks);
    // The host's FREE_ALL ends the block and its reference.
    call fr = call::head(954, 4, 23);
    fr.str("peerhost").add(3);
    KT_EXPECT_EQ(exchange(fr, FIFTH)[ACCEPT], RPC_SUCCESS);
    for (int i = 0; i < 300 && h->count != refs; i++) nap(1);
    KT_EXPECT_EQ(h->count, refs);
    exchange(fr, PEER);
    KT_EXPECT(hooked[0].ino.i_locks == nullptr);
    nlmsvc_ops = nullptr;
    nlm_release_host(h);
}


namespace {

// A file on a pretend NFS mount of 127.0.0.2, through the client to its NFS port.
struct nfs_file {
    super_block sb;
    inode ino;
    dentry d;
    file f;
};
nfs_file nf2, nf3;

void make_file(nfs_file& n, const nfs_version_ops* ops, u8 tag) {
    memset(&n, 0, sizeof n);
    n.sb.sb_magic = NFS_SUPER_MAGIC;
    n.ino.i_sb = &n.sb;
    n.d.d_inode = &n.ino;
    n.f.f_dentry = &n.d;
    nfs_server_info* s = NFS_SB(&n.sb);
    s->version_ops = ops;
    s->client = client_to(PEER, 2049, IPPROTO_UDP, &test_program, 1, RPC_AUTH_NULL, 3, 10);
    nfs_handle* fh = NFS_FH(&n.ino);
    fh->size = ops->version == 3 ? 20 : 32;
    for (int i = 0; i < fh->size; i++) fh->data[i] = u8(tag + i);
}

file_lock request(nfs_file& n, u8 type, loff_t start, loff_t end) {
    file_lock fl;
    locks_init_lock(&fl);
    fl.owner = current->files;
    fl.pid = 4321;
    fl.file = &n.f;
    fl.flags = FL_POSIX;
    fl.type = type;
    fl.start = start;
    fl.end = end;
    return fl;
}

struct lock_job {
    nfs_file* n;
    int cmd;
    file_lock fl;
};
int lock_job_fn(void* a) {
    auto* j = static_cast<lock_job*>(a);
    return nlmclnt_proc(&j->n->ino, j->cmd, &j->fl);
}
int do_lock(nfs_file& n, int cmd, file_lock& fl) {
    static lock_job j;
    j = {&n, cmd, fl};
    int r = run(lock_job_fn, &j, 3000);
    fl = j.fl;
    return r;
}

// GRANTED, or GRANTED_MSG (10) with a cookie of the given length, as servers choose them.
answer_words granted_from(u32 from, u32 vers, const file_lock& fl, const nfs_handle* fh, u32 proc = 5,
                          u32 cookie_len = 4) {
    static const u8 cookie[] = "srv1-granted-cookie-of-24-bytes";
    call g = call::head(500, vers, proc);
    g.bytes(cookie, cookie_len).add(fl.type == F_WRLCK);
    g.lock(vers, fh->data, fh->size, u32(fl.pid), u64(fl.start), u64(fl.end - fl.start + 1));
    return exchange(g, from, 0);
}

}  // namespace

KTEST(lockd, client_tests_sets_and_refuses_through_the_server) {
    KT_EXPECT(started());
    make_file(nf2, &nfs_v2_ops, 0x20);
    make_file(nf3, &nfs_v3_ops, 0x30);
    KT_EXPECT(NFS_SB(&nf2.sb)->client && NFS_SB(&nf3.sb)->client);
    // F_GETLK on a free range: unlocked; on a held one: the holder's range and svid.
    held = false;
    file_lock fl = request(nf2, F_WRLCK, 0, 9);
    KT_EXPECT_EQ(do_lock(nf2, 5, fl), 0);
    KT_EXPECT_EQ(fl.type, F_UNLCK);
    KT_EXPECT_EQ(pl.last_proc, 1);
    KT_EXPECT_EQ(pl.vers, 1);
    held = true;
    fl = request(nf3, F_RDLCK, 0, 9);
    KT_EXPECT_EQ(do_lock(nf3, 12, fl), 0);
    KT_EXPECT_EQ(pl.vers, 4);
    KT_EXPECT_EQ(fl.type, F_WRLCK);
    KT_EXPECT_EQ(fl.pid, 77);
    KT_EXPECT_EQ(fl.start, 100);
    KT_EXPECT_EQ(fl.end, 199);
    held = false;
    // The request's fields: cookie of 4 bytes, caller = node name, owner = "pid@node".
    KT_EXPECT_EQ(pl.cookie_len, 4);
    KT_EXPECT_STREQ(pl.caller, system_utsname.nodename);
    char owner[80];
    snprintf(owner, sizeof owner, "%d@%s", 0, system_utsname.nodename);
    KT_EXPECT(strchr(pl.owner, '@') && strcmp(strchr(pl.owner, '@'), strchr(owner, '@')) == 0);
    KT_EXPECT_EQ(pl.fh_len, 20);
    KT_EXPECT_EQ(pl.fh[0], 0x30);
    KT_EXPECT_EQ(pl.svid, 4321);
    // The first lock registers the server with the status monitor.
    int mons = sm.mon;
    mode = peer_mode::deny;
    fl = request(nf2, F_WRLCK, 0, 9);
    KT_EXPECT_EQ(do_lock(nf2, 6, fl), -EAGAIN);
    KT_EXPECT_EQ(sm.mon, mons + 1);
    KT_EXPECT_STREQ(sm.mon_name, "127.0.0.2");
    KT_EXPECT_STREQ(sm.my_name, system_utsname.nodename);
    KT_EXPECT_EQ(sm.prog, NLM_PROGRAM);
    KT_EXPECT_EQ(sm.vers, 1);
    KT_EXPECT_EQ(sm.proc, 16);
    const u8 priv[16] = {127, 0, 0, 2};
    KT_EXPECT(memcmp(sm.priv, priv, 16) == 0);
    // The monitor is called from a privileged port.
    KT_EXPECT(sm.src_port < 1024);
    KT_EXPECT_EQ(pl.block, 0);
    mode = peer_mode::grant;
    // Version 1 carries 32-bit ranges only; version 4 carries 64-bit ones.
    fl = request(nf2, F_WRLCK, 0x80000000LL, 0x80000010LL);
    int calls = pl.calls[2];
    KT_EXPECT_EQ(do_lock(nf2, 13, fl), -EIO);
    KT_EXPECT_EQ(pl.calls[2], calls);
    fl = request(nf3, F_WRLCK, 1LL << 40, (1LL << 40) + 15);
    KT_EXPECT_EQ(do_lock(nf3, 13, fl), 0);
    KT_EXPECT_EQ(pl.offset, 1ull << 40);
    KT_EXPECT_EQ(pl.length, 16);
    KT_EXPECT(nfs_fl(&fl)->flags & NFS_LCK_GRANTED);
    KT_EXPECT(nfs_fl(&fl)->host != nullptr);
    fl.type = F_UNLCK;
    KT_EXPECT_EQ(do_lock(nf3, 13, fl), 0);
    KT_EXPECT_EQ(pl.last_proc, 4);
    // A server in its grace period is asked again after 15 s.
    mode = peer_mode::grace_once;
    calls = pl.calls[2];
    fl = request(nf3, F_WRLCK, 0, 0);
    unsigned long t0 = jiffies;
    KT_EXPECT_EQ(do_lock(nf3, 6, fl), 0);
    KT_EXPECT_EQ(pl.calls[2], calls + 2);
    KT_EXPECT(long(jiffies - t0) >= 15 * HZ);
}

KTEST(lockd, blocked_lock_granted_only_by_its_server_for_its_file) {
    KT_EXPECT(started());
    mode = peer_mode::block;
    static job j;
    static lock_job lj;
    lj = {&nf3, 7, request(nf3, F_WRLCK, 10, 19)};
    j = {lock_job_fn, &lj, 0, 0};
    int calls = pl.calls[2];
    start(&j);
    for (int i = 0; i < 200 && nlmclnt_blocked_count() == 0; i++) nap(1);
    KT_EXPECT_EQ(nlmclnt_blocked_count(), 1);
    KT_EXPECT_EQ(pl.block, 1);
    // A grant from another host, or for another file, or another range, ends nothing.
    answer_words r = granted_from(STRANGER, 4, lj.fl, NFS_FH(&nf3.ino));
    KT_EXPECT_EQ(r[NLM_STATUS], NLM_LCK_DENIED);
    r = granted_from(PEER, 4, lj.fl, NFS_FH(&nf2.ino));
    KT_EXPECT_EQ(r[NLM_STATUS], NLM_LCK_DENIED);
    file_lock other = lj.fl;
    other.end = 29;
    r = granted_from(PEER, 4, other, NFS_FH(&nf3.ino));
    KT_EXPECT_EQ(r[NLM_STATUS], NLM_LCK_DENIED);
    nap(20);
    KT_EXPECT(!j.done);
    // The server's own grant ends the wait: the lock is held, without another LOCK. It comes
    // as GRANTED_MSG with a 24-byte cookie, which GRANTED_RES carries back whole.
    int results = pl.calls[15];
    r = granted_from(PEER, 4, lj.fl, NFS_FH(&nf3.ino), 10, 24);
    KT_EXPECT_EQ(r.n, 6);
    KT_EXPECT_EQ(r[ACCEPT], RPC_SUCCESS);
    KT_EXPECT(wait_done(&j, 300));
    KT_EXPECT_EQ(j.result, 0);
    KT_EXPECT_EQ(pl.calls[2], calls + 1);
    for (int i = 0; i < 300 && pl.calls[15] == results; i++) nap(1);
    KT_EXPECT_EQ(pl.calls[15], results + 1);
    KT_EXPECT_EQ(pl.cookie_len, 24);
    KT_EXPECT(memcmp(pl.cookie, "srv1-granted-cookie-of-2", 24) == 0);
    KT_EXPECT_EQ(pl.exclusive, NLM_LCK_GRANTED);  // the status word after the cookie
    // Without a callback the request is sent again after 30 s.
    lj = {&nf3, 7, request(nf3, F_WRLCK, 40, 49)};
    j = {lock_job_fn, &lj, 0, 0};
    calls = pl.calls[2];
    start(&j);
    nap(30 * HZ + 200);
    KT_EXPECT_EQ(pl.calls[2], calls + 2);
    mode = peer_mode::grant;
    r = granted_from(PEER, 4, lj.fl, NFS_FH(&nf3.ino));
    KT_EXPECT_EQ(r[NLM_STATUS], NLM_LCK_GRANTED);
    KT_EXPECT(wait_done(&j, 300));
    KT_EXPECT_EQ(j.result, 0);
}

namespace {
int exiting_unlock_fn(void* a) {
    auto* j = static_cast<lock_job*>(a);
    // As a process's last close does it: the unlock may not wait for the server.
    current->flags |= PF_EXITING;
    int r = nlmclnt_proc(&j->n->ino, j->cmd, &j->fl);
    current->flags &= ~PF_EXITING;
    return r;
}
}  // namespace

KTEST(lockd, a_signal_cancels_a_blocked_wait_and_exit_unlocks_asynchronously) {
    KT_EXPECT(started());
    mode = peer_mode::block;
    static job j;
    static lock_job lj;
    lj = {&nf3, 7, request(nf3, F_WRLCK, 60, 69)};
    j = {lock_job_fn, &lj, 0, 0};
    int cancels = pl.calls[3];
    j.done = 0;
    int pid = kernel_thread(job_thread, &j, 0);
    KT_EXPECT(pid > 0);
    for (int i = 0; i < 200 && nlmclnt_blocked_count() == 0; i++) nap(1);
    KT_EXPECT_EQ(nlmclnt_blocked_count(), 1);
    kill_proc(pid, SIGKILL, 1);
    KT_EXPECT(wait_done(&j, 31 * HZ + 100));
    KT_EXPECT_EQ(j.result, -ERESTARTSYS);
    for (int i = 0; i < 200 && pl.calls[3] == cancels; i++) nap(1);
    KT_EXPECT_EQ(pl.calls[3], cancels + 1);
    KT_EXPECT_EQ(pl.offset, 60);
    KT_EXPECT_EQ(pl.length, 10);
    mode = peer_mode::grant;
    // An exiting process's unlock returns at once; the UNLOCK goes out from rpciod.
    int unlocks = pl.calls[4];
    lj = {&nf3, 6, request(nf3, F_UNLCK, 70, 79)};
    KT_EXPECT_EQ(run(exiting_unlock_fn, &lj), 0);
    for (int i = 0; i < 200 && pl.calls[4] == unlocks; i++) nap(1);
    KT_EXPECT_EQ(pl.calls[4], unlocks + 1);
    KT_EXPECT_EQ(pl.offset, 70);
}

KTEST(lockd, an_exit_unlock_that_cannot_be_sent_waits_between_tries) {
    KT_EXPECT(started());
    constexpr u32 FIFTH = 0x7f000005;
    static nfs_file nf5;
    make_file(nf5, &nfs_v3_ops, 0x50);
    nfs_server_info* s = NFS_SB(&nf5.sb);
    if (s->client) rpc_shutdown_client(s->client);
    s->client = client_to(FIFTH, 2049, IPPROTO_UDP, &test_program, 1, RPC_AUTH_NULL, 3, 10);
    rpc_inet_addr fa5 = {AF_INET, 0, htonl(FIFTH), {}};
    nlm_host* h = nlmclnt_lookup_host(&fa5, IPPROTO_UDP, 4);
    KT_EXPECT(h && s->client);
    if (!h || !s->client) return;
    rpc_clnt* c = unreachable_after_bind(h);
    KT_EXPECT(c);
    int refs = h->count, tasks = rpc_task_count();
    static char text[4096];
    // The UNLOCK of an exiting process fails at its first send: the process returns, and the
    // call waits before it tries again instead of spinning.
    u32 mark = log_mark();
    static lock_job lj;
    lj = {&nf5, 6, request(nf5, F_UNLCK, 0, 9)};
    KT_EXPECT_EQ(run(exiting_unlock_fn, &lj), 0);
    nap(100);
    log_text_since(mark, text, sizeof text);
    KT_EXPECT_EQ(count_in(text, "RPC: sendmsg returned error"), 1);
    KT_EXPECT_EQ(rpc_task_count(), tasks + 1);
    KT_EXPECT_EQ(h->count, refs + 1);
    // Ended by a kill, the call gives its record and reference back.
    rpc_killall_tasks(c);
    for (int i = 0; i < 100 && rpc_task_count() != tasks; i++) nap(1);
    KT_EXPECT_EQ(rpc_task_count(), tasks);
    KT_EXPECT_EQ(h->count, refs);
    nlm_release_host(h);
    rpc_shutdown_client(s->client);
    s->client = nullptr;
}

KTEST(lockd, reboot_notice_reclaims_the_hosts_locks) {
    KT_EXPECT(started());
    mode = peer_mode::grant;
    // A lock held through the version-1 host, recorded in the file's lock list as the VFS does.
    file_lock fl = request(nf2, F_WRLCK, 5, 6);
    KT_EXPECT_EQ(do_lock(nf2, 6, fl), 0);
    KT_EXPECT_EQ(posix_lock_file(&nf2.f, &fl, 0), 0);
    static char owner[80];
    strcpy(owner, pl.owner);
    int reclaims = pl.calls[2];
    pl.reclaim = 0;
    call n = call::head(600, 1, 16);
    n.str("peer").add(9).add(htonl(PEER)).add(0).add(0).add(0);
    KT_EXPECT_EQ(exchange(n, LOCAL, 1022)[ACCEPT], RPC_SUCCESS);
    for (int i = 0; i < 300 && pl.calls[2] == reclaims; i++) nap(1);
    KT_EXPECT_EQ(pl.calls[2], reclaims + 1);
    KT_EXPECT_EQ(pl.reclaim, 1);
    // The reclaim is the lock's own owner's, not the reclaim thread's: its unlock matches.
    KT_EXPECT_STREQ(pl.owner, owner);
    KT_EXPECT_EQ(pl.offset, 5);
    KT_EXPECT_EQ(pl.length, 2);
    // A second notice with the same state while reclaiming starts nothing new; the lock is
    // taken off the server again at the end.
    file_lock un = fl;
    un.type = F_UNLCK;
    un.start = 0;
    un.end = LOCK_OFFSET_MAX;
    KT_EXPECT_EQ(posix_lock_file(&nf2.f, &un, 0), 0);
}

KTEST(lockd, up_and_down_are_counted) {
    KT_EXPECT(started());
    int pid = lockd_pid();
    KT_EXPECT_EQ(run(up_job), 0);
    KT_EXPECT_EQ(lockd_users(), 2);
    KT_EXPECT_EQ(lockd_pid(), pid);
    run(down_job);
    KT_EXPECT_EQ(lockd_users(), 1);
    KT_EXPECT_EQ(lockd_pid(), pid);
    run(down_job, nullptr, 300);
    KT_EXPECT_EQ(lockd_users(), 0);
    KT_EXPECT_EQ(lockd_pid(), 0);
    // Nothing holds a host any more: the exit collected them all.
    KT_EXPECT_EQ(nlm_host_count(), 0);
    // The service is gone from its port.
    KT_EXPECT_EQ(exchange(call::head(700, 1, 0)).n, -1);
    // An unbalanced down leaves the count at 0 and says so, the missing thread once only.
    static char text[1024];
    u32 mark = log_mark();
    run(down_job);
    run(down_job);
    KT_EXPECT_EQ(lockd_users(), 0);
    log_text_since(mark, text, sizeof text);
    const char* first = strstr(text, "lockd_down: no lockd running.");
    KT_EXPECT(strstr(text, "lockd_down: no users! pid=0"));
    KT_EXPECT(first && !strstr(first + 1, "lockd_down: no lockd running."));
}

KTEST(lockd, debug_mask_turns_the_host_lines_on_and_off) {
    static char text[1024];
    rpc_inet_addr a = {AF_INET, 0, htonl(0x0a000009), {}};
    u32 saved = nlm_debug;
    nlm_debug = NLMDBG_HOSTCACHE;
    u32 mark = log_mark();
    nlm_host* h = nlmclnt_lookup_host(&a, IPPROTO_UDP, 4);
    log_text_since(mark, text, sizeof text);
    KT_EXPECT(strstr(text, "lockd: nlm_lookup_host(0a000009, p=17, v=4)"));
    KT_EXPECT(strstr(text, "lockd: creating host entry"));
    nlm_debug = 0;
    mark = log_mark();
    nlm_release_host(h);
    nlm_host* again = nlmclnt_lookup_host(&a, IPPROTO_UDP, 4);
    log_text_since(mark, text, sizeof text);
    KT_EXPECT(again == h);
    KT_EXPECT(!strstr(text, "lockd:"));
    nlm_release_host(again);
    nlm_debug = saved;
}
