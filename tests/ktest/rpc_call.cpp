// RPC calls against the scripted loopback servers: every reply outcome, retransmission,
// XIDs, reserved ports, asynchronous calls and the backlog, TCP records and reconnection.
#include "rpc_fixture.h"
#include "tests/sockets/ktest/sock_fixture.h"
#include "tests/mem/ktest/mem_log.h"
#include <tavek/rpc_stats.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/slab.h>
#include <tavek/file_table.h>
#include <tavek/list.h>
#include "memory/slab_internal.h"
#include <asm/system.h>

KTEST_OWN_BOOT(rpc_call);

using namespace rpc_fixture;

#define RPC_REQUIRE SOCK_REQUIRE

namespace {


struct async_calls {
    int done = 0;
    int status[32];
    u32 result[32];
    u32 arg[32];
};

void async_exit(rpc_task* task) {
    auto* calls = static_cast<async_calls*>(task->call_data);
    int i = int(reinterpret_cast<u32*>(task->message.argument) - calls->arg);
    calls->status[i] = task->status;
    calls->done++;
}

bool wait_for(async_calls& calls, int n, long limit = 6000) {
    for (long t = 0; calls.done < n && t < limit; t++) nap(1);
    return calls.done == n;
}

int start_async(rpc_clnt* c, async_calls& calls, int i, u32 proc = 1) {
    calls.arg[i] = u32(i);
    rpc_message m = {proc, &calls.arg[i], &calls.result[i], nullptr};
    return rpc_call_async(c, &m, 0, async_exit, &calls);
}

}  // namespace

KTEST(rpc_call, udp_echo_with_unix_credential_from_a_reserved_port) {
    RPC_REQUIRE(ready());
    reset(reply::echo);
    rpc_clnt* c = client(IPPROTO_UDP, RPC_AUTH_UNIX);
    RPC_REQUIRE(c);
    u32 out = 0;
    int before = test_stats.rpccnt;
    KT_EXPECT_EQ(echo(c, 41, &out), 0);
    KT_EXPECT_EQ(out, 42);
    KT_EXPECT_EQ(log.calls, 1);
    KT_EXPECT_EQ(test_stats.rpccnt, before + 1);
    // The boot task may bind privileged ports: the call came from 800 or below.
    KT_EXPECT(log.last_src_port >= 1 && log.last_src_port <= 800);
    // The credential carries the file-system ids and the node name.
    u32 w[8];
    memcpy(w, log.last_cred, sizeof w);
    KT_EXPECT_EQ(be32_to_cpu(w[0]), RPC_AUTH_UNIX);
    u32 n = be32_to_cpu(w[3]);
    KT_EXPECT_EQ(n, u32(c->nodelen));
    u32 ids[3];
    memcpy(ids, log.last_cred + 16 + XDR_QUADLEN(n) * 4, sizeof ids);
    KT_EXPECT_EQ(be32_to_cpu(ids[0]), current->fsuid);
    KT_EXPECT_EQ(be32_to_cpu(ids[1]), current->fsgid);
    destroy(c);
}

KTEST(rpc_call, reply_outcomes) {
    RPC_REQUIRE(ready());
    struct row {
        reply script;
        u32 flavor;
        int result;
        int calls;  // transmissions the server saw
    } rows[] = {
        {reply::echo, RPC_AUTH_NULL, 0, 1},
        {reply::garbage_args, RPC_AUTH_NULL, -EIO, 3},
        {reply::proc_unavail, RPC_AUTH_NULL, -EIO, 3},
        {reply::not_reply, RPC_AUTH_NULL, -EIO, 3},
        {reply::rejected_cred, RPC_AUTH_UNIX, -EACCES, 1},
        {reply::bad_cred, RPC_AUTH_UNIX, -EACCES, 3},
        {reply::too_weak, RPC_AUTH_UNIX, -EACCES, 1},
        {reply::verf_flavor3, RPC_AUTH_UNIX, -EIO, 3},
        {reply::verf_404, RPC_AUTH_UNIX, -EIO, 3},
        {reply::verf_huge, RPC_AUTH_UNIX, -EIO, 3},
        {reply::cut_in_verifier, RPC_AUTH_UNIX, -EIO, 3},
        {reply::cut_in_accept, RPC_AUTH_NULL, -EIO, 3},
        {reply::cut_in_result, RPC_AUTH_NULL, -EIO, 1},
        {reply::short_11, RPC_AUTH_NULL, -EIO, 1},
        {reply::short_12, RPC_AUTH_NULL, -EIO, 3},
        // No matching reply: the soft client gives up after its three retries.
        {reply::wrong_xid, RPC_AUTH_NULL, -EIO, 4},
        {reply::silent, RPC_AUTH_NULL, -EIO, 4},
        {reply::drop_first, RPC_AUTH_NULL, 0, 2},
        // A reply with the right XID from another port is not the server's.
        {reply::other_port, RPC_AUTH_NULL, -EIO, 4},
    };
    for (auto& r : rows) {
        reset(r.script);
        rpc_clnt* c = client(IPPROTO_UDP, r.flavor);
        RPC_REQUIRE(c);
        u32 out = 0;
        int got = echo(c, 7, &out);
        if (got != r.result || log.calls != r.calls) printk("rpc_call: row %d\n", int(r.script));
        KT_EXPECT_EQ(got, r.result);
        KT_EXPECT_EQ(log.calls, r.calls);
        if (r.result == 0) KT_EXPECT_EQ(out, 8);
        destroy(c);
    }
}

KTEST(rpc_call, retransmissions_reuse_the_xid_and_xids_skip_zero) {
    RPC_REQUIRE(ready());
    reset(reply::drop_first);
    rpc_clnt* c = client(IPPROTO_UDP, RPC_AUTH_NULL);
    RPC_REQUIRE(c);
    int retrans = test_stats.rpcretrans;
    u32 out;
    KT_EXPECT_EQ(echo(c, 1, &out), 0);
    KT_EXPECT_EQ(log.calls, 2);
    KT_EXPECT_EQ(log.xids[0], log.xids[1]);
    KT_EXPECT_EQ(test_stats.rpcretrans, retrans + 1);
    // The window was halved by the timeout, never below one request.
    KT_EXPECT_EQ(c->transport->cwnd, 256 + (65536 + 128) / 256);
    reset(reply::echo);
    xprt_xid_counter = 0xffffffffu;
    KT_EXPECT_EQ(echo(c, 1, &out), 0);
    KT_EXPECT_EQ(echo(c, 1, &out), 0);
    KT_EXPECT_EQ(log.xids[0], 0xffffffffu);
    KT_EXPECT_EQ(log.xids[1], 1u);
    destroy(c);
}

KTEST(rpc_call, backed_off_resends_stay_within_the_longest_timeout) {
    RPC_REQUIRE(ready());
    reset(reply::silent);
    // Six retries of 10 ticks: no wait between two transmissions may pass 60 ticks.
    rpc_clnt* c = client(IPPROTO_UDP, RPC_AUTH_NULL, 6, 10);
    RPC_REQUIRE(c);
    u32 out;
    KT_EXPECT_EQ(echo(c, 1, &out), -EIO);
    KT_EXPECT_EQ(log.calls, 7);
    unsigned long longest = 0;
    for (int i = 1; i < log.calls && i < 64; i++) {
        unsigned long gap = log.times[i] - log.times[i - 1];
        if (gap > longest) longest = gap;
    }
    // Still backed off, yet never past the cap (a tick of slack for the loopback).
    KT_EXPECT(longest >= 40);
    KT_EXPECT(longest <= 62);
    destroy(c);
}

KTEST(rpc_call, bad_procedure_and_dead_client) {
    RPC_REQUIRE(ready());
    reset(reply::echo);
    rpc_clnt* c = client(IPPROTO_UDP, RPC_AUTH_NULL);
    RPC_REQUIRE(c);
    rpc_message m = {3, nullptr, nullptr, nullptr};
    KT_EXPECT_EQ(rpc_call_sync(c, &m, 0), -EIO);
    KT_EXPECT_EQ(log.calls, 0);
    // An asynchronous flag on a synchronous call is dropped with a warning.
    u32 word = 5, out = 0;
    rpc_message e = {1, &word, &out, nullptr};
    KT_EXPECT_EQ(rpc_call_sync(c, &e, rpc_task::async), 0);
    KT_EXPECT_EQ(out, 6);
    c->dead = 1;
    KT_EXPECT_EQ(rpc_call_sync(c, &e, 0), -EIO);
    c->dead = 0;
    destroy(c);
}

// A started call that ends before it ever sleeps has been through its exit callback when
// rpc_call_async returns: the return says "started", and the callback alone saw the error,
// once, so that no caller releases the call's data a second time.
KTEST(rpc_call, an_async_call_that_fails_at_once_reports_through_its_callback_alone) {
    RPC_REQUIRE(ready());
    reset(reply::echo);
    rpc_clnt* c = client(IPPROTO_UDP, RPC_AUTH_NULL);
    RPC_REQUIRE(c);
    rpc_inet_addr server = c->transport->addr;
    rpc_inet_addr unroutable = {AF_INET, server.port, htonl(0xc0000209), {}};
    struct row {
        const char* what;
        bool shutting_down;
        const rpc_inet_addr* to;
        int status;
    } rows[] = {
        {"a transport shutting down", true, &server, -EIO},
        {"a first send with no route", false, &unroutable, -ENETUNREACH},
    };
    for (const row& r : rows) {
        static async_calls calls;
        calls = {};
        int tasks = rpc_task_count();
        c->transport->shutting_down = r.shutting_down;
        c->transport->addr = *r.to;
        KT_EXPECT_EQ(start_async(c, calls, 0), 0);
        c->transport->shutting_down = 0;
        c->transport->addr = server;
        KT_EXPECT_EQ(calls.done, 1);
        KT_EXPECT_EQ(calls.status[0], r.status);
        KT_EXPECT_EQ(rpc_task_count(), tasks);
        if (calls.done != 1) printk("rpc_call: %s: callback ran %d times\n", r.what, calls.done);
    }
    // The client is still usable.
    u32 out = 0;
    KT_EXPECT_EQ(echo(c, 8, &out), 0);
    KT_EXPECT_EQ(out, 9);
    destroy(c);
}

KTEST(rpc_call, seventeen_async_calls_wait_on_the_backlog) {
    RPC_REQUIRE(ready());
    reset(reply::echo);
    rpc_clnt* c = client(IPPROTO_UDP, RPC_AUTH_NULL);
    RPC_REQUIRE(c);
    static async_calls calls;
    calls = {};
    // Held back so that all seventeen are queued before any reply.
    reset(reply::silent);
    u32 mark = log_mark();
    for (int i = 0; i < 17; i++) KT_EXPECT_EQ(start_async(c, calls, i), 0);
    nap(2);
    KT_EXPECT_EQ(rpc_queue_length(&c->transport->backlog), 1);
    KT_EXPECT(c->transport->free_slots == nullptr);
    // The window lets one request out at a time at first.
    KT_EXPECT_EQ(log.calls, 1);
    script = reply::echo;
    KT_EXPECT(wait_for(calls, 17));
    for (int i = 0; i < 17; i++) KT_EXPECT_EQ(calls.status[i], 0);
    for (int i = 0; i < 17; i++) KT_EXPECT_EQ(calls.result[i], u32(i + 1));
    KT_EXPECT_EQ(rpc_queue_length(&c->transport->backlog), 0);
    // Waiting on the backlog without a slot is no fault to report.
    static char printed[4096];
    KT_EXPECT(!strstr(log_since(mark, printed, sizeof printed), "call_reserveresult"));
    destroy(c);
}

KTEST(rpc_call, shutdown_kills_a_waiting_task) {
    RPC_REQUIRE(ready());
    reset(reply::silent);
    rpc_clnt* c = client(IPPROTO_UDP, RPC_AUTH_NULL, 50, 100);
    RPC_REQUIRE(c);
    static async_calls calls;
    calls = {};
    KT_EXPECT_EQ(start_async(c, calls, 0), 0);
    nap(5);
    KT_EXPECT_EQ(calls.done, 0);
    int tasks = rpc_task_count();
    destroy(c);
    KT_EXPECT_EQ(calls.done, 1);
    KT_EXPECT_EQ(calls.status[0], -EIO);
    KT_EXPECT_EQ(rpc_task_count(), tasks - 1);
}

KTEST(rpc_call, hard_client_recovers_when_the_server_returns) {
    RPC_REQUIRE(ready());
    reset(reply::silent);
    rpc_clnt* c = client(IPPROTO_UDP, RPC_AUTH_NULL, 2, 1);
    RPC_REQUIRE(c);
    c->soft_timeout = 0;
    c->verbose = 1;
    static async_calls calls;
    calls = {};
    KT_EXPECT_EQ(start_async(c, calls, 0), 0);
    for (int t = 0; t < 20000 && c->rtt.ntimeouts <= 8; t++) nap(1);
    KT_EXPECT(c->rtt.ntimeouts > 8);
    KT_EXPECT_EQ(calls.done, 0);
    script = reply::echo;
    KT_EXPECT(wait_for(calls, 1, 60000));
    KT_EXPECT_EQ(calls.status[0], 0);
    KT_EXPECT_EQ(c->rtt.ntimeouts, 0);
    destroy(c);
}

KTEST(rpc_call, tcp_records) {
    RPC_REQUIRE(ready());
    struct row {
        tcp_mode mode;
        reply script;
        int result;
        int connections;
    } rows[] = {
        {tcp_mode::whole, reply::echo, 0, 1},
        {tcp_mode::fragments, reply::echo, 0, 1},
        {tcp_mode::bytewise, reply::echo, 0, 1},
        // The reply longer than the receive buffer: the rest is consumed, the call decodes.
        {tcp_mode::whole, reply::big_result, 0, 1},
        // Closed mid-call: the client reconnects and sends again.
        {tcp_mode::close_once, reply::echo, 0, 2},
        {tcp_mode::fragments, reply::garbage_args, -EIO, 1},
    };
    for (auto& r : rows) {
        reset(r.script);
        tcp_script = r.mode;
        rpc_clnt* c = client(IPPROTO_TCP, RPC_AUTH_UNIX, 3, 100);
        RPC_REQUIRE(c);
        u32 out = 0;
        int got = echo(c, 9, &out);
        if (got != r.result) printk("rpc_call: tcp row %d/%d\n", int(r.mode), int(r.script));
        KT_EXPECT_EQ(got, r.result);
        if (!r.result) KT_EXPECT_EQ(out, 10);
        KT_EXPECT_EQ(log.connections, r.connections);
        // The same connection carries a second call.
        reset(reply::echo);
        KT_EXPECT_EQ(echo(c, 20, &out), 0);
        KT_EXPECT_EQ(out, 21);
        KT_EXPECT_EQ(log.connections, 0);
        destroy(c);
    }
}

KTEST(rpc_call, tcp_bad_fragment_headers) {
    RPC_REQUIRE(ready());
    // A fragment shorter than an XID drops the connection; the call goes out again on a new one.
    reset(reply::echo);
    tcp_script = tcp_mode::tiny_header;
    rpc_clnt* c = client(IPPROTO_TCP, RPC_AUTH_NULL, 2, 50);
    RPC_REQUIRE(c);
    u32 out = 0;
    tcp_script = tcp_mode::tiny_header;
    KT_EXPECT_EQ(echo(c, 1, &out), 0);
    KT_EXPECT_EQ(out, 2);
    KT_EXPECT_EQ(log.connections, 2);
    destroy(c);
    // A fragment length near 2^31, longer than any reply: the same, rather than the rest of
    // the stream read as that fragment.
    reset(reply::echo);
    tcp_script = tcp_mode::huge_header;
    c = client(IPPROTO_TCP, RPC_AUTH_NULL, 2, 50);
    RPC_REQUIRE(c);
    out = 0;
    KT_EXPECT_EQ(echo(c, 1, &out), 0);
    KT_EXPECT_EQ(out, 2);
    KT_EXPECT_EQ(log.connections, 2);
    KT_EXPECT_EQ(echo(c, 5, &out), 0);
    KT_EXPECT_EQ(out, 6);
    destroy(c);
}

// A server that breaks the stream on every call, by closing it or by a fragment header too
// short to hold an XID: every resend on a new connection spends a try, so a soft call ends
// with -EIO within its time-out, and a hard one goes on until the server answers.
KTEST(rpc_call, tcp_calls_on_a_server_that_breaks_every_call) {
    RPC_REQUIRE(ready());
    tcp_mode modes[] = {tcp_mode::close_always, tcp_mode::tiny_always};
    for (tcp_mode mode : modes) {
        reset(reply::echo);
        tcp_script = mode;
        // Two retries of 50 ticks: a time-out of 50 + 100 + 100 ticks at most.
        rpc_clnt* c = client(IPPROTO_TCP, RPC_AUTH_NULL, 2, 50);
        RPC_REQUIRE(c);
        int retrans = test_stats.rpcretrans;
        static async_calls calls;
        calls = {};
        unsigned long start = jiffies;
        KT_EXPECT_EQ(start_async(c, calls, 0), 0);
        bool ended = wait_for(calls, 1, 1000);
        long took = long(jiffies - start);
        if (!ended) {
            printk("rpc_call: mode %d: no end after %ld ticks, %d connections\n", int(mode), took, log.connections);
            rpc_killall_tasks(c);
            wait_for(calls, 1, 200);
        }
        if (calls.status[0] != -EIO || log.calls != 3 || log.connections != 3)
            printk("rpc_call: mode %d gave %d after %ld ticks: %d calls on %d connections\n", int(mode),
                   calls.status[0], took, log.calls, log.connections);
        KT_EXPECT(ended);
        KT_EXPECT_EQ(calls.status[0], -EIO);
        KT_EXPECT(took <= 250);
        // The call and its two retries, each on a connection of its own.
        KT_EXPECT_EQ(log.calls, 3);
        KT_EXPECT_EQ(log.connections, 3);
        KT_EXPECT_EQ(test_stats.rpcretrans, retrans + 2);
        destroy(c);

        reset(reply::echo);
        tcp_script = mode;
        c = client(IPPROTO_TCP, RPC_AUTH_NULL, 2, 50);
        RPC_REQUIRE(c);
        c->soft_timeout = 0;
        calls = {};
        KT_EXPECT_EQ(start_async(c, calls, 0), 0);
        for (int t = 0; t < 2000 && log.connections < 8; t++) nap(1);
        KT_EXPECT(log.connections >= 8);
        KT_EXPECT_EQ(calls.done, 0);
        tcp_script = tcp_mode::whole;
        KT_EXPECT(wait_for(calls, 1, 1000));
        KT_EXPECT_EQ(calls.status[0], 0);
        KT_EXPECT_EQ(calls.result[0], 1u);
        if (!calls.done) rpc_killall_tasks(c);
        destroy(c);
    }
}

namespace {

// The socks the sock cache holds now.
u32 live_socks() {
    u32 n = 0;
    down(&cache_chain_sem);
    kmem_cache* c = &cache_of_caches;
    do {
        if (!strcmp(c->name, "sock")) {
            irq_save_guard masked;
            list_for_each(l, &c->slabs_full) n += c->num;
            list_for_each(l, &c->slabs_partial) n += list_entry(l, slab, list)->inuse;
        }
        c = slab_cache_next(c);
    } while (c != &cache_of_caches);
    up(&cache_chain_sem);
    return n;
}

}  // namespace

// Every loopback connection that is accepted and closed gives both of its socks back, whichever
// end closes first.
KTEST(rpc_call, closed_tcp_connections_give_their_socks_back) {
    RPC_REQUIRE(ready());
    constexpr int ROUNDS = 20;
    for (int server_first = 0; server_first < 2; server_first++) {
        reset(reply::echo);
        tcp_script = server_first ? tcp_mode::close_always : tcp_mode::whole;
        u32 before = live_socks();
        int made = 0;
        for (int i = 0; i < ROUNDS; i++) {
            kernel_space ks;
            socket* s = nullptr;
            if (sock_create(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) < 0) break;
            rpc_inet_addr to = {AF_INET, htons(TCP_PORT), htonl(0x7f000001), {}};
            int connections = log.connections, calls = log.calls;
            if (s->ops->connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to, 0) < 0) {
                sock_release(s);
                break;
            }
            for (int t = 0; t < 200 && log.connections == connections; t++) nap(1);
            if (server_first) {
                // A record of one word: the server reads it and closes.
                u8 record[8] = {0x80, 0, 0, 4, 0, 0, 0, 1};
                iovec iov = {record, sizeof record};
                msghdr m = {nullptr, 0, &iov, 1, nullptr, 0, MSG_NOSIGNAL};
                KT_EXPECT_EQ(sock_sendmsg(s, &m, sizeof record), int(sizeof record));
                for (int t = 0; t < 200 && log.calls == calls; t++) nap(1);
                nap(2);
            }
            sock_release(s);
            made++;
        }
        KT_EXPECT_EQ(made, ROUNDS);
        u32 after = live_socks();
        for (int t = 0; t < 1000 && after > before; t += 10) {
            nap(10);
            after = live_socks();
        }
        if (after > before)
            printk("rpc_call: %s first: %u socks before %d connections, %u after\n",
                   server_first ? "server" : "client", before, ROUNDS, after);
        KT_EXPECT(after <= before);
    }
    reset(reply::echo);
}

namespace {

// A program of two procedures for a server that never reads: a one-word call and one whose
// arguments outgrow the socket buffers.
constexpr u16 STALLED_PORT = 4005;
constexpr int BULK_WORDS = 6000;

int encode_one(rpc_request_slot* slot, u32* p, void* arg) {
    *p++ = cpu_to_be32(*static_cast<u32*>(arg));
    return rpc_end_arguments(slot, p);
}

int encode_bulk(rpc_request_slot* slot, u32* p, void*) {
    for (int i = 0; i < BULK_WORDS; i++) *p++ = cpu_to_be32(0xb0000000u | u32(i));
    return rpc_end_arguments(slot, p);
}

rpc_procedure stalled_procs[] = {
    {"one", encode_one, decode_none, 8, 0, 0},
    {"bulk", encode_bulk, decode_none, BULK_WORDS * 4 + 8, 0, 0},
};
rpc_version stalled_v1 = {1, 2, stalled_procs};
rpc_version* stalled_versions[] = {nullptr, &stalled_v1};
rpc_stats stalled_stats;
rpc_program stalled_program = {"rpcstall", TEST_PROGRAM, 2, stalled_versions, &stalled_stats};

u32 be_word(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return be32_to_cpu(v);
}

// Whether a stream holds, among whole records from its start, a call of the procedure.
bool holds_whole_call(const u8* b, int n, u32 proc) {
    for (int at = 0; at + 4 <= n;) {
        int len = int(be_word(b + at) & 0x7fffffffu);
        if (len > n - at - 4) return false;
        if (len >= 24 && be_word(b + at + 4 + 20) == proc) return true;
        at += 4 + len;
    }
    return false;
}

#define STALLED_REQUIRE(cond) \
    do {                      \
        if (!(cond)) {        \
            KT_EXPECT(cond);  \
            return nullptr;   \
        }                     \
    } while (0)

// A TCP client of the stalled program to a listener on port that never reads, with small
// buffers at both ends, so that what the client sends soon waits for room. Null (the failed
// step recorded) when the set-up fails; the listener, once made, in *listener.
rpc_clnt* stalled_client(ktest_context* kt, u16 port, unsigned retries, unsigned long step, socket** listener) {
    stalled_stats.program = &stalled_program;
    socket*& l = *listener;
    STALLED_REQUIRE(sock_create(AF_INET, SOCK_STREAM, IPPROTO_TCP, &l) >= 0);
    int small = 1024;
    KT_EXPECT_EQ(sock_setsockopt(l, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&small), sizeof small), 0);
    rpc_inet_addr me = {AF_INET, htons(port), htonl(0x7f000001), {}};
    STALLED_REQUIRE(l->ops->bind(l, reinterpret_cast<sockaddr*>(&me), sizeof me) >= 0);
    STALLED_REQUIRE(l->ops->listen(l, 4) >= 0);
    rpc_clnt* c = client_to(0x7f000001, port, IPPROTO_TCP, &stalled_program, 1, RPC_AUTH_NULL, retries, step);
    STALLED_REQUIRE(c);
    KT_EXPECT_EQ(sock_setsockopt(c->transport->sock_file, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&small),
                                 sizeof small),
                 0);
    return c;
}

}  // namespace

KTEST(rpc_call, a_record_cut_by_a_kill_is_not_continued) {
    RPC_REQUIRE(ready());
    kernel_space ks;
    socket* l = nullptr;
    rpc_clnt* c = stalled_client(kt, STALLED_PORT, 50, 100, &l);
    RPC_REQUIRE(c);
    static async_calls calls;
    calls = {};
    // The bulk call fills the buffers of both ends and waits, half sent, for room.
    KT_EXPECT_EQ(start_async(c, calls, 0, 1), 0);
    nap(30);
    rpc_task* cut = c->transport->snd_task;
    KT_EXPECT(cut && cut->slot && cut->slot->bytes_sent > 0);
    rpc_killall_tasks(c);
    KT_EXPECT(wait_for(calls, 1, 200));
    KT_EXPECT_EQ(calls.status[0], -EIO);
    // The next call must not go out as the rest of the cut record.
    KT_EXPECT_EQ(start_async(c, calls, 1, 0), 0);
    nap(30);
    static u8 got[3][32768];
    int lengths[3] = {};
    socket* accepted[3] = {};
    int connections = 0;
    while (connections < 3) {
        socket* a = sock_alloc();
        if (!a) break;
        a->type = l->type;
        a->ops = l->ops;
        if (l->ops->accept(l, a, O_NONBLOCK) < 0) {
            sock_release(a);
            break;
        }
        accepted[connections++] = a;
    }
    // Reading frees room, so the rest of each stream follows.
    for (int round = 0; round < 50; round++) {
        for (int i = 0; i < connections; i++) {
            for (;;) {
                int room = int(sizeof got[i]) - lengths[i];
                if (room <= 0) break;
                iovec iov = {got[i] + lengths[i], size_t(room)};
                msghdr m = {nullptr, 0, &iov, 1, nullptr, 0, 0};
                int n = sock_recvmsg(accepted[i], &m, room, MSG_DONTWAIT);
                if (n <= 0) break;
                lengths[i] += n;
            }
        }
        nap(1);
    }
    bool seen = false;
    for (int i = 0; i < connections; i++) seen = seen || holds_whole_call(got[i], lengths[i], 0);
    KT_EXPECT(connections >= 1);
    KT_EXPECT(seen);
    destroy(c);
    for (int i = 0; i < connections; i++) sock_release(accepted[i]);
    sock_release(l);
}

KTEST(rpc_call, statistics_file) {
    RPC_REQUIRE(ready());
    KT_EXPECT(proc_net_rpc != nullptr);
    rpc_proc_register(&test_stats);
    reset(reply::echo);
    rpc_clnt* c = client(IPPROTO_UDP, RPC_AUTH_NULL);
    RPC_REQUIRE(c);
    int calls = test_stats.rpccnt;
    unsigned echoes = test_program.version[1]->procs[1].count;
    u32 out;
    for (int i = 0; i < 3; i++) KT_EXPECT_EQ(echo(c, 1, &out), 0);
    destroy(c);
    KT_EXPECT_EQ(test_stats.rpccnt, calls + 3);
    KT_EXPECT_EQ(test_program.version[1]->procs[1].count, echoes + 3);
    static char page[PAGE_SIZE];
    char* start;
    int eof = 0;
    int n = rpc_proc_read(page, &start, 0, 3072, &eof, &test_stats);
    page[n] = 0;
    char want[128];
    snprintf(want, sizeof want, "net 0 0 0 0\nrpc %d %d %d\nproc1 3 %u %u %u\n", test_stats.rpccnt,
             test_stats.rpcretrans, test_stats.rpcauthrefresh, test_program.version[1]->procs[0].count,
             test_program.version[1]->procs[1].count, test_program.version[1]->procs[2].count);
    KT_EXPECT_STREQ(start, want);
}

KTEST(rpc_call, port_learned_once_for_concurrent_calls) {
    RPC_REQUIRE(ready());
    reset(reply::echo);
    rpc_clnt* c = client(IPPROTO_UDP, RPC_AUTH_NULL, 3, 10, false);
    RPC_REQUIRE(c);
    KT_EXPECT(c->auto_bind);
    static async_calls calls;
    calls = {};
    KT_EXPECT_EQ(start_async(c, calls, 0), 0);
    KT_EXPECT_EQ(start_async(c, calls, 1), 0);
    KT_EXPECT(wait_for(calls, 2));
    KT_EXPECT_EQ(calls.status[0], 0);
    KT_EXPECT_EQ(calls.status[1], 0);
    KT_EXPECT_EQ(log.pmap_calls, 1);
    KT_EXPECT_EQ(log.pmap_proc, 3);
    // The request carries the mapping with the port still 0.
    KT_EXPECT_EQ(log.pmap_args[0], TEST_PROGRAM);
    KT_EXPECT_EQ(log.pmap_args[1], 1);
    KT_EXPECT_EQ(log.pmap_args[2], IPPROTO_UDP);
    KT_EXPECT_EQ(log.pmap_args[3], 0);
    KT_EXPECT_EQ(c->pmap.port, UDP_PORT);
    KT_EXPECT_EQ(ntohs(c->transport->addr.port), UDP_PORT);
    destroy(c);
}

KTEST(rpc_call, unregistered_program_is_asked_for_again) {
    RPC_REQUIRE(ready());
    reset(reply::echo);
    pmap_registered = false;
    rpc_clnt* c = client(IPPROTO_UDP, RPC_AUTH_NULL, 3, 10, false);
    RPC_REQUIRE(c);
    u32 out;
    KT_EXPECT_EQ(echo(c, 1, &out), -EACCES);
    KT_EXPECT_EQ(c->pmap.port, 0);
    KT_EXPECT_EQ(log.calls, 0);
    pmap_registered = true;
    KT_EXPECT_EQ(echo(c, 1, &out), 0);
    KT_EXPECT_EQ(log.pmap_calls, 2);
    KT_EXPECT_EQ(log.calls, 1);
    destroy(c);
}

KTEST(rpc_call, shutdown_during_a_port_lookup_ends_the_lookup) {
    RPC_REQUIRE(ready());
    reset(reply::echo);
    pmap_silent = true;
    rpc_clnt* c = client(IPPROTO_UDP, RPC_AUTH_NULL, 3, 10, false);
    RPC_REQUIRE(c);
    static async_calls calls;
    calls = {};
    int tasks = rpc_task_count();
    KT_EXPECT_EQ(start_async(c, calls, 0), 0);
    nap(5);
    KT_EXPECT_EQ(log.pmap_calls, 1);
    KT_EXPECT_EQ(rpc_task_count(), tasks + 2);
    destroy(c);
    KT_EXPECT_EQ(calls.done, 1);
    KT_EXPECT_EQ(calls.status[0], -EIO);
    // The lookup's child, which would write the port into the freed client, is gone too.
    nap(5);
    KT_EXPECT_EQ(rpc_task_count(), tasks);
    pmap_silent = false;
}

KTEST(rpc_call, a_late_port_answer_after_shutdown_writes_into_no_freed_client) {
    RPC_REQUIRE(ready());
    reset(reply::echo);
    // The port mapper answers well after the call's own bind timeout.
    pmap_delay = 100;
    rpc_clnt* c = client(IPPROTO_UDP, RPC_AUTH_NULL, 3, 10, false);
    RPC_REQUIRE(c);
    int tasks = rpc_task_count();
    u32 out;
    KT_EXPECT_EQ(echo(c, 1, &out), -ETIMEDOUT);
    KT_EXPECT_EQ(log.pmap_calls, 1);
    destroy(c);
    // The freed record is handed out again at once: a port written into it later shows here.
    constexpr unsigned size = sizeof(rpc_clnt);
    auto* canary = static_cast<u8*>(kmalloc(size, gfp_kernel));
    RPC_REQUIRE(canary);
    KT_EXPECT(canary == reinterpret_cast<u8*>(c));
    memset(canary, 0xa5, size);
    nap(150);
    unsigned changed = 0;
    for (unsigned i = 0; i < size; i++)
        if (canary[i] != 0xa5) changed++;
    KT_EXPECT_EQ(changed, 0u);
    KT_EXPECT_EQ(rpc_task_count(), tasks);
    kfree(canary);
}

KTEST(rpc_call, register_and_unregister) {
    RPC_REQUIRE(ready());
    reset(reply::echo);
    int ok = 0;
    KT_EXPECT_EQ(pmap_register(TEST_PROGRAM, 1, IPPROTO_UDP, 4000, &ok), 0);
    KT_EXPECT_EQ(ok, 1);
    KT_EXPECT_EQ(log.pmap_proc, 1);
    KT_EXPECT_EQ(log.pmap_args[3], 4000);
    KT_EXPECT_EQ(pmap_register(TEST_PROGRAM, 1, IPPROTO_UDP, 0, &ok), 0);
    KT_EXPECT_EQ(log.pmap_proc, 2);
    KT_EXPECT_EQ(log.pmap_args[3], 0);
    KT_EXPECT_EQ(log.pmap_calls, 2);
}

// A server that takes the connection but never reads: the soft client's calls, the one half
// sent and the one waiting for the write lock behind it, must each end with -EIO once their
// retries are spent, not wait for room that never comes.
KTEST(rpc_call, soft_calls_end_when_the_server_stops_reading) {
    RPC_REQUIRE(ready());
    kernel_space ks;
    socket* l = nullptr;
    rpc_clnt* c = stalled_client(kt, STALLED_PORT + 1, 2, 50, &l);
    RPC_REQUIRE(c);
    static async_calls calls;
    calls = {};
    KT_EXPECT_EQ(start_async(c, calls, 0, 1), 0);
    KT_EXPECT_EQ(start_async(c, calls, 1, 0), 0);
    KT_EXPECT(wait_for(calls, 2, 3000));
    KT_EXPECT_EQ(calls.status[0], -EIO);
    KT_EXPECT_EQ(calls.status[1], -EIO);
    destroy(c);
    sock_release(l);
}

// The connection breaks while a call waits, half sent, for room in a server that does not
// read: the waiting task held the write lock, and must give it up for the reconnection, or
// it and the child that reconnects for it wait for each other for ever. The server is gone
// for good, so the soft call ends with -EIO.
KTEST(rpc_call, a_send_waiting_for_room_lets_the_reconnection_through) {
    RPC_REQUIRE(ready());
    kernel_space ks;
    socket* l = nullptr;
    rpc_clnt* c = stalled_client(kt, STALLED_PORT + 2, 2, 50, &l);
    RPC_REQUIRE(c);
    static async_calls calls;
    calls = {};
    KT_EXPECT_EQ(start_async(c, calls, 0, 1), 0);
    nap(20);
    rpc_task* waiting = c->transport->snd_task;
    KT_EXPECT(waiting && waiting->slot && waiting->slot->bytes_sent > 0);
    socket* a = sock_alloc();
    RPC_REQUIRE(a);
    a->type = l->type;
    a->ops = l->ops;
    KT_EXPECT_EQ(l->ops->accept(l, a, O_NONBLOCK), 0);
    // Closed with the call unread, and nothing listens any more.
    sock_release(a);
    sock_release(l);
    bool ended = wait_for(calls, 1, 3000);
    if (!ended) {
        printk("rpc_call: the broken call did not end\n");
        rpc_killall_tasks(c);
        wait_for(calls, 1, 200);
    }
    KT_EXPECT(ended);
    KT_EXPECT_EQ(calls.status[0], -EIO);
    destroy(c);
}
