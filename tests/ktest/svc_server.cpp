// The RPC server against raw calls over the loopback: a test program served by one thread
// on UDP and TCP, registered with the suite's loopback port mapper, and called with hand-made
// messages so that every header, authentication and dispatch answer can be seen whole.
#include "rpc_fixture.h"
#include <tavek/svc.h>
#include <tavek/net.h>
#include <tavek/sock.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/time.h>
#include <tavek/errno.h>
#include <asm/thread.h>

KTEST_OWN_BOOT(svc_server);

using namespace rpc_fixture;

namespace {

constexpr u32 PROG = 300990;
constexpr u16 UPORT = 4100, TPORT = 4101;

svc_cred seen_cred;
int echo_calls;

int decode_word(svc_request* rq, u32* p, void* argp) {
    if (!xdr_room(p, svc_arg_end(rq), 1)) return 0;
    *static_cast<u32*>(argp) = be32_to_cpu(*p);
    return 1;
}
int encode_word(svc_request* rq, u32* p, void* resp) {
    if (svc_res_room(rq) < 1) return 0;
    *p++ = cpu_to_be32(*static_cast<u32*>(resp));
    rq->resbuf.len = unsigned(p - rq->resbuf.base);
    return 1;
}
// A reply larger than the buffer: the encoder must refuse it.
int encode_too_big(svc_request* rq, u32*, void*) { return svc_res_room(rq) >= 5000 ? 1 : 0; }
int encode_void(svc_request* rq, u32* p, void*) {
    rq->resbuf.len = unsigned(p - rq->resbuf.base);
    return 1;
}
u32 proc_null(svc_request*, void*, void*) { return RPC_SUCCESS; }
u32 proc_echo(svc_request* rq, void* argp, void* resp) {
    seen_cred = rq->cred;
    echo_calls++;
    *static_cast<u32*>(resp) = *static_cast<u32*>(argp) + 1;
    return RPC_SUCCESS;
}

svc_procedure procs1[3] = {
    {proc_null, nullptr, encode_void, nullptr, 4, 4, 0, 0, 1},
    {proc_echo, decode_word, encode_word, nullptr, 4, 4, 0, 0, 2},
    {proc_null, nullptr, encode_too_big, nullptr, 4, 4, 0, 0, 0},
};
svc_procedure procs3[1] = {{proc_null, nullptr, encode_void, nullptr, 4, 4, 0, 0, 1}};
svc_version v1 = {1, 3, procs1, nullptr};
svc_version v3 = {3, 1, procs3, nullptr};
svc_version* versions[4] = {nullptr, &v1, nullptr, &v3};
svc_stats stats;
svc_program program = {PROG, 1, 3, 4, versions, "svctest", &stats};

svc_server* server;

int service_thread(void* arg) {
    auto* rq = static_cast<svc_request*>(arg);
    daemonize();
    strcpy(current->command_name, "svctest");
    for (;;) {
        int err = svc_recv(server, rq, 100);
        if (err == -EAGAIN) continue;
        if (err < 0) break;
        svc_process(server, rq);
    }
    svc_exit_thread(rq);
    return 0;
}

bool started() {
    static int state = 0;
    if (state) return state > 0;
    state = -1;
    if (!ready()) return false;
    reset(reply::echo);
    stats.program = &program;
    server = svc_create(&program, 0, 4);
    if (!server) return false;
    if (svc_makesock(server, IPPROTO_UDP, UPORT) < 0 || svc_makesock(server, IPPROTO_TCP, TPORT) < 0) return false;
    if (svc_create_thread(service_thread, server) < 0) return false;
    // The thread holds the service from here on, as a service's starter does.
    svc_destroy(server);
    nap(5);
    state = 1;
    return true;
}

// A call message, built a word at a time, in a ring of slots off the kernel stack.
u32 call_slots[8][96];
unsigned next_call;

struct call {
    u32* w = call_slots[next_call++ % 8];
    int n = 0;
    call& add(u32 v) {
        w[n++] = cpu_to_be32(v);
        return *this;
    }
    // XID, CALL, RPC version, program, version, procedure.
    static call head(u32 xid, u32 prog, u32 vers, u32 proc, u32 rpcvers = 2) {
        call c;
        c.add(xid).add(0).add(rpcvers).add(prog).add(vers).add(proc);
        return c;
    }
    call& null_auth() { return add(0).add(0).add(0).add(0); }
    int bytes() const { return n * 4; }
};

struct reply_words {
    u32 w[64];
    int n = -1;  // words received, -1 for no reply
    u32 operator[](int i) const { return i < n ? be32_to_cpu(w[i]) : 0xdeadbeefu; }
};

socket* udp_client() {
    socket* s = nullptr;
    if (sock_create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) < 0) return nullptr;
    return s;
}

// Sends bytes to the service over UDP and waits up to `ticks` for its answer.
reply_words udp_exchange(socket* s, const void* msg, int len, long ticks = 100) {
    kernel_space ks;
    reply_words r;
    rpc_inet_addr to = {AF_INET, htons(UPORT), htonl(0x7f000001), {}};
    iovec iov = {const_cast<void*>(msg), size_t(len)};
    msghdr m = {&to, sizeof to, &iov, 1, nullptr, 0, MSG_DONTWAIT};
    if (sock_sendmsg(s, &m, len) != len) return r;
    for (unsigned long until = jiffies + ticks; time_before(jiffies, until);) {
        iovec in = {r.w, sizeof r.w};
        msghdr h = {nullptr, 0, &in, 1, nullptr, 0, MSG_DONTWAIT};
        int got = sock_recvmsg(s, &h, sizeof r.w, MSG_DONTWAIT);
        if (got >= 0) {
            r.n = got / 4;
            return r;
        }
        nap(1);
    }
    return r;
}

reply_words udp_call(const call& c, long ticks = 100) {
    socket* s = udp_client();
    reply_words r = s ? udp_exchange(s, c.w, c.bytes(), ticks) : reply_words{};
    if (s) sock_release(s);
    return r;
}

// The whole reply to c must be `want`.
template <int N> void expect(ktest_context* kt, const call& c, const u32 (&want)[N]) {
    reply_words r = udp_call(c);
    KT_EXPECT_EQ(r.n, N);
    for (int i = 0; i < N; i++) KT_EXPECT_EQ(r[i], want[i]);
}

// An accepted reply's status word (after XID, REPLY, MSG_ACCEPTED and the null verifier).
constexpr int ACCEPT_AT = 5;

socket* tcp_client() {
    kernel_space ks;
    socket* s = nullptr;
    if (sock_create(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) < 0) return nullptr;
    rpc_inet_addr to = {AF_INET, htons(TPORT), htonl(0x7f000001), {}};
    s->ops->connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to, 0x800);
    for (int i = 0; i < 100 && s->sk->state != TCP_ESTABLISHED; i++) nap(1);
    if (s->sk->state != TCP_ESTABLISHED) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

void tcp_send(socket* s, const void* p, int n) {
    kernel_space ks;
    iovec iov = {const_cast<void*>(p), size_t(n)};
    msghdr m = {nullptr, 0, &iov, 1, nullptr, 0, MSG_DONTWAIT | MSG_NOSIGNAL};
    sock_sendmsg(s, &m, n);
}

// Bytes received within `ticks`: 0 at the connection's end, -EAGAIN when nothing came.
int tcp_recv(socket* s, void* to, int room, long ticks = 100) {
    kernel_space ks;
    for (unsigned long until = jiffies + ticks; time_before(jiffies, until);) {
        iovec iov = {to, size_t(room)};
        msghdr m = {nullptr, 0, &iov, 1, nullptr, 0, MSG_DONTWAIT};
        int got = sock_recvmsg(s, &m, room, MSG_DONTWAIT);
        if (got != -EAGAIN) return got;
        nap(1);
    }
    return -EAGAIN;
}

// One record's reply: its marker and body, or n = -1.
reply_words tcp_reply(socket* s, u32* marker = nullptr) {
    reply_words r;
    u8 buf[4];
    int have = 0;
    while (have < 4) {
        int got = tcp_recv(s, buf + have, 4 - have);
        if (got <= 0) return r;
        have += got;
    }
    u32 m;
    memcpy(&m, buf, 4);
    m = be32_to_cpu(m);
    if (marker) *marker = m;
    int len = int(m & 0x7fffffff);
    if (len > int(sizeof r.w)) return r;
    int at = 0;
    while (at < len) {
        int got = tcp_recv(s, reinterpret_cast<u8*>(r.w) + at, len - at);
        if (got <= 0) return r;
        at += got;
    }
    r.n = len / 4;
    return r;
}

bool closed_by_server(socket* s) {
    u8 b[64];
    for (int i = 0; i < 5; i++) {
        int got = tcp_recv(s, b, sizeof b, 100);
        if (got == 0 || (got < 0 && got != -EAGAIN)) return true;
    }
    return false;
}

}  // namespace

KTEST(svc_server, create_registers_every_version_on_both_transports) {
    KT_EXPECT(started());
    // The thread went into svc_recv and sockets were made: the last call the port mapper saw
    // is the TCP socket's SET of version 3.
    KT_EXPECT_EQ(log.pmap_proc, 1);
    KT_EXPECT_EQ(log.pmap_args[0], PROG);
    KT_EXPECT_EQ(log.pmap_args[1], 3);
    KT_EXPECT_EQ(log.pmap_args[2], IPPROTO_TCP);
    KT_EXPECT_EQ(log.pmap_args[3], TPORT);
    // An UNSET of both versions at creation, then a SET of both per socket.
    KT_EXPECT_EQ(log.pmap_calls, 2 + 2 + 2);
    KT_EXPECT_EQ(server->nrthreads, 1);
}

KTEST(svc_server, udp_answers_of_the_header_checks) {
    KT_EXPECT(started());
    // A good call: ECHO of 41 answers 42.
    expect(kt, call::head(1, PROG, 1, 1).null_auth().add(41), {1, 1, 0, 0, 0, 0, 42});
    // RPC version 3: denied, RPC_MISMATCH 2..2, no verifier.
    expect(kt, call::head(2, PROG, 1, 1, 3).null_auth().add(41), {2, 1, 1, 0, 2, 2});
    expect(kt, call::head(3, PROG + 1, 1, 1).null_auth().add(41), {3, 1, 0, 0, 0, 1});
    // Version 2 has no slot: PROG_MISMATCH with the program's lowest and highest.
    expect(kt, call::head(4, PROG, 2, 0).null_auth(), {4, 1, 0, 0, 0, 2, 1, 3});
    expect(kt, call::head(5, PROG, 9, 0).null_auth(), {5, 1, 0, 0, 0, 2, 1, 3});
    expect(kt, call::head(6, PROG, 1, 3).null_auth(), {6, 1, 0, 0, 0, 3});
    expect(kt, call::head(7, PROG, 3, 1).null_auth(), {7, 1, 0, 0, 0, 3});
    // ECHO without its word: GARBAGE_ARGS and nothing after it.
    expect(kt, call::head(8, PROG, 1, 1).null_auth(), {8, 1, 0, 0, 0, 4});
    // A reply that cannot be encoded: SYSTEM_ERR.
    expect(kt, call::head(9, PROG, 1, 2).null_auth(), {9, 1, 0, 0, 0, 5});
    // A null credential with a body, a verifier of another flavour, an unknown flavour.
    expect(kt, call::head(10, PROG, 1, 0).add(0).add(4).add(0).add(0).add(0), {10, 1, 1, 1, 1});
    expect(kt, call::head(11, PROG, 1, 0).add(0).add(0).add(1).add(0), {11, 1, 1, 1, 3});
    expect(kt, call::head(12, PROG, 1, 0).add(6).add(0).add(0).add(0), {12, 1, 1, 1, 1});
    // The credential's words missing: GARBAGE_ARGS.
    expect(kt, call::head(13, PROG, 1, 0).add(0).add(0), {13, 1, 0, 0, 0, 4});
    expect(kt, call::head(14, PROG, 3, 0).null_auth(), {14, 1, 0, 0, 0, 0});
}

KTEST(svc_server, short_and_reversed_calls_are_dropped) {
    KT_EXPECT(started());
    int before = stats.rpcbadfmt;
    // Four words after the XID: dropped.
    call c = call::head(20, PROG, 1, 0);
    c.n = 5;
    KT_EXPECT_EQ(udp_call(c, 30).n, -1);
    // A reply sent to the server: dropped and counted.
    call r = call::head(21, PROG, 1, 0).null_auth();
    r.w[1] = cpu_to_be32(1);
    KT_EXPECT_EQ(udp_call(r, 30).n, -1);
    KT_EXPECT_EQ(stats.rpcbadfmt, before + 1);
    // Three bytes: not even an XID.
    socket* s = udp_client();
    KT_EXPECT(s != nullptr);
    if (s) {
        KT_EXPECT_EQ(udp_exchange(s, "abc", 3, 30).n, -1);
        sock_release(s);
    }
    // The service still answers.
    KT_EXPECT_EQ(udp_call(call::head(23, PROG, 1, 1).null_auth().add(1))[ACCEPT_AT + 1], 2);
}

// A UNIX credential: machine name, ids and up to 16 groups; the list ends with -1.
call unix_call(u32 xid, int groups, u32 name_len = 8) {
    call c = call::head(xid, PROG, 1, 1);
    c.add(1).add(20 + XDR_QUADLEN(name_len) * 4 + 4 * u32(groups)).add(77).add(name_len);
    for (u32 i = 0; i < XDR_QUADLEN(name_len); i++) c.add(0x61616161);
    c.add(1000).add(100).add(u32(groups));
    for (int i = 0; i < groups; i++) c.add(u32(500 + i));
    return c.add(0).add(0).add(5);
}

KTEST(svc_server, unix_credentials) {
    KT_EXPECT(started());
    reply_words r = udp_call(unix_call(30, 16));
    KT_EXPECT_EQ(r.n, 7);
    KT_EXPECT_EQ(r[ACCEPT_AT], 0);
    KT_EXPECT_EQ(r[ACCEPT_AT + 1], 6);
    KT_EXPECT_EQ(seen_cred.flavor, 1);
    KT_EXPECT_EQ(seen_cred.uid, 1000);
    KT_EXPECT_EQ(seen_cred.gid, 100);
    KT_EXPECT_EQ(seen_cred.groups[15], 515);
    KT_EXPECT_EQ(seen_cred.groups[16], u32(-1));
    r = udp_call(unix_call(31, 2));
    KT_EXPECT_EQ(r[ACCEPT_AT + 1], 6);
    KT_EXPECT_EQ(seen_cred.groups[2], u32(-1));
    // 17 groups, a name of 65 words: AUTH_ERROR, AUTH_BADCRED.
    expect(kt, unix_call(32, 17), {32, 1, 1, 1, 1});
    expect(kt, unix_call(33, 0, 260), {33, 1, 1, 1, 1});
    // A group count that runs past the datagram.
    call cut = unix_call(34, 3);
    cut.n -= 5;
    r = udp_call(cut);
    KT_EXPECT_EQ(r[4], 1);
    KT_EXPECT_EQ(r[3], 1);
    // A verifier of flavour 1 after a good credential.
    call badverf = unix_call(35, 1);
    badverf.w[badverf.n - 3] = cpu_to_be32(1);
    r = udp_call(badverf);
    KT_EXPECT_EQ(r[3], 1);
    KT_EXPECT_EQ(r[4], 3);
}

KTEST(svc_server, tcp_marker_in_two_pieces_then_the_record) {
    KT_EXPECT(started());
    socket* s = tcp_client();
    KT_EXPECT(s != nullptr);
    if (!s) return;
    call c = call::head(40, PROG, 1, 1).null_auth().add(99);
    u32 marker = cpu_to_be32(0x80000000u | u32(c.bytes()));
    const u8* m = reinterpret_cast<const u8*>(&marker);
    int before = echo_calls;
    tcp_send(s, m, 2);
    nap(10);
    tcp_send(s, m + 2, 2);
    nap(10);
    // Half of the record: not served until the rest arrives.
    tcp_send(s, c.w, 20);
    nap(20);
    KT_EXPECT_EQ(echo_calls, before);
    tcp_send(s, reinterpret_cast<u8*>(c.w) + 20, c.bytes() - 20);
    u32 got_marker = 0;
    reply_words r = tcp_reply(s, &got_marker);
    KT_EXPECT_EQ(r.n, 7);
    KT_EXPECT_EQ(got_marker, 0x80000000u | 28);
    KT_EXPECT_EQ(r[0], 40);
    KT_EXPECT_EQ(r[ACCEPT_AT + 1], 100);
    // The next record on the same connection.
    call d = call::head(41, PROG, 1, 1).null_auth().add(7);
    u32 whole[64];
    whole[0] = cpu_to_be32(0x80000000u | u32(d.bytes()));
    memcpy(whole + 1, d.w, size_t(d.bytes()));
    tcp_send(s, whole, d.bytes() + 4);
    r = tcp_reply(s);
    KT_EXPECT_EQ(r[0], 41);
    KT_EXPECT_EQ(r[ACCEPT_AT + 1], 8);
    sock_release(s);
}

KTEST(svc_server, tcp_bad_markers_close_the_connection) {
    KT_EXPECT(started());
    const u32 markers[] = {40, 0x80000000u | 4093, 0xffffffffu};
    for (u32 mk : markers) {
        socket* s = tcp_client();
        KT_EXPECT(s != nullptr);
        if (!s) continue;
        u32 word = cpu_to_be32(mk);
        tcp_send(s, &word, 4);
        KT_EXPECT(closed_by_server(s));
        sock_release(s);
    }
    // The largest record that fits behind its marker is served.
    socket* s = tcp_client();
    KT_EXPECT(s != nullptr);
    if (!s) return;
    static u32 big[1023];
    call head = call::head(50, PROG, 1, 1).null_auth().add(3);
    memset(big, 0, sizeof big);
    memcpy(big, head.w, size_t(head.bytes()));
    u32 word = cpu_to_be32(0x80000000u | u32(sizeof big));
    tcp_send(s, &word, 4);
    tcp_send(s, big, sizeof big);
    reply_words r = tcp_reply(s);
    KT_EXPECT_EQ(r[0], 50);
    KT_EXPECT_EQ(r[ACCEPT_AT + 1], 4);
    sock_release(s);
}

KTEST(svc_server, temporary_connections_past_the_limit_and_idle_closing) {
    KT_EXPECT(started());
    // One thread: more than 10 * (1 + 3) connections close one of them.
    constexpr int N = 41;
    static socket* conns[N];
    int made = 0;
    for (int i = 0; i < N; i++) {
        conns[i] = tcp_client();
        if (conns[i]) made++;
        nap(2);
    }
    KT_EXPECT_EQ(made, N);
    nap(20);
    KT_EXPECT_EQ(server->temporary_count, 40);
    int closed = 0;
    for (int i = 0; i < N; i++) {
        if (!conns[i]) continue;
        u8 b[4];
        int got = tcp_recv(conns[i], b, 4, 2);
        if (got != -EAGAIN) closed++;
    }
    KT_EXPECT_EQ(closed, 1);
    for (int i = 0; i < N; i++)
        if (conns[i]) sock_release(conns[i]);
    nap(50);
    KT_EXPECT_EQ(server->temporary_count, 0);

    // Idle closing: only the connection at the front of the list is looked at.
    socket* a = tcp_client();
    nap(10);
    socket* b = tcp_client();
    nap(10);
    KT_EXPECT(a && b);
    if (!a || !b) return;
    KT_EXPECT_EQ(server->temporary_count, 2);
    svc_sock* front = list_entry(server->temporary_sockets.next, svc_sock, list_link_);
    svc_sock* back = list_entry(server->temporary_sockets.prev, svc_sock, list_link_);
    // b came last and is at the front.
    back->lastrecv = xtime.tv_sec - 400;
    KT_EXPECT_EQ(udp_call(call::head(60, PROG, 1, 1).null_auth().add(1))[ACCEPT_AT + 1], 2);
    KT_EXPECT_EQ(server->temporary_count, 2);
    back->lastrecv = xtime.tv_sec;
    front->lastrecv = xtime.tv_sec - 360;
    KT_EXPECT_EQ(udp_call(call::head(61, PROG, 1, 1).null_auth().add(1))[ACCEPT_AT + 1], 2);
    nap(20);
    KT_EXPECT_EQ(server->temporary_count, 1);
    KT_EXPECT(closed_by_server(b));
    sock_release(a);
    sock_release(b);
}

KTEST(svc_server, statistics_count_what_came) {
    KT_EXPECT(started());
    int udp = stats.netudpcnt, tcp = stats.nettcpcnt, calls = stats.rpccnt, auth = stats.rpcbadauth;
    udp_call(call::head(70, PROG, 1, 1).null_auth().add(1));
    udp_call(call::head(71, PROG, 1, 0).add(0).add(4).add(0).add(0).add(0));
    KT_EXPECT_EQ(stats.netudpcnt, udp + 2);
    KT_EXPECT_EQ(stats.rpccnt, calls + 1);
    KT_EXPECT_EQ(stats.rpcbadauth, auth + 1);
    KT_EXPECT_EQ(stats.nettcpcnt >= tcp, true);
    KT_EXPECT(procs1[1].count > 0);
}

KTEST(svc_server, destroy_unregisters_and_frees_the_sockets) {
    KT_EXPECT(started());
    svc_program other_prog = program;
    other_prog.number = PROG + 5;
    svc_server* other = svc_create(&other_prog, 0, 4);
    KT_EXPECT(other != nullptr);
    if (!other) return;
    KT_EXPECT_EQ(svc_makesock(other, IPPROTO_UDP, 0), 0);
    KT_EXPECT_EQ(svc_makesock(other, 99, 0), -EINVAL);
    KT_EXPECT(!list_empty(&other->permanent_sockets));
    int calls = log.pmap_calls;
    svc_destroy(other);
    // Both versions unset.
    KT_EXPECT_EQ(log.pmap_calls, calls + 2);
    KT_EXPECT_EQ(log.pmap_proc, 2);
    KT_EXPECT_EQ(log.pmap_args[0], PROG + 5);
}
