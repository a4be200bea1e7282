// The RPC client against a misbehaving test server on the host (tests/rpc/rpc_server.py)
// through the Ethernet port, with the host's nftables dropping calls and replies on some of
// its ports. The host script reads the "rpc_peer: ..." lines beside its capture.
#include "rpc_fixture.h"
#include <tavek/init.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/rpc_xprt.h>
#include <tavek/rpc_stats.h>
#include <tavek/sysctl.h>
#include <tavek/fs.h>
#include "core/init/init_internal.h"
#include <tavek/net.h>

KTEST_OWN_BOOT(rpc_peer);

using namespace rpc_fixture;

namespace {

constexpr u32 HOST = 0xc0000201;   // 192.0.2.1
constexpr u32 GUEST = 0xc0000202;  // 192.0.2.2
constexpr u32 PEER_PROGRAM = 300100;
constexpr u16 PLAIN = 4100, CALLS_LOST = 4101, REPLIES_LOST = 4102, DEAD = 4103, COMES_BACK = 4104,
             TWICE = 4105;

// The server's modes, numbered as in its MODES list.
enum mode : u32 {
    plain_echo, garbage_args, proc_unavail, prog_unavail, prog_mismatch, system_err, rejected_cred,
    bad_cred, too_weak, rpc_mismatch, verf_flavor3, verf_404, verf_huge, short_11, short_12,
    cut_in_verifier, cut_in_accept, cut_in_result, not_reply, wrong_xid, duplicate, late,
    bad_checksum, drop_first, fragments, bytewise, close_once, huge_header, tiny_header,
    netobj_past_end, string_past_end, close_always, tiny_always,
};

enum proc : u32 { NULLPROC, ECHO, BIG, SCRIPT, COUNT, CONNS, OBJ };

int encode_word(rpc_request_slot* slot, u32* p, void* arg) {
    *p++ = cpu_to_be32(arg ? *static_cast<u32*>(arg) : 0);
    return rpc_end_arguments(slot, p);
}
int decode_word(rpc_request_slot* slot, u32* p, void* res) {
    u32 v;
    if (!xdr_decode_word(p, rpc_reply_end(slot), &v)) return -EIO;
    if (res) *static_cast<u32*>(res) = v;
    return 0;
}

// An opaque object of bytes 0, 1, 2, ... and, when the reply goes on, a string: the lengths
// of the two, or -EIO when either runs past the reply. Only the first bytes are compared, so
// that a decoder reading past the reply would give a wrong length, not a failure.
int decode_object(rpc_request_slot* slot, u32* p, void* res) {
    const u32* end = rpc_reply_end(slot);
    xdr_netobj obj;
    p = xdr_decode_netobj(p, end, &obj);
    if (!p) return -EIO;
    for (u32 i = 0; i < obj.len && i < 64; i++)
        if (obj.data[i] != u8(i)) return -EIO;
    u32 length = 0;
    if (p < end) {
        char* text;
        p = xdr_decode_string_inplace(p, end, &text, &length, 16);
        if (!p || memcmp(text, "peer", 4) != 0) return -EIO;
    }
    *static_cast<u32*>(res) = obj.len + length;
    return 0;
}

rpc_procedure peer_procs[] = {
    {"null", encode_none, decode_none, 8, 0, 0},   {"echo", encode_word, decode_word, 8, 0, 1},
    {"big", encode_word, decode_word, 64, 0, 1},   {"script", encode_word, decode_none, 8, 0, 0},
    {"count", encode_none, decode_word, 8, 0, 0},  {"conns", encode_none, decode_word, 8, 0, 0},
    {"obj", encode_word, decode_object, 300, 0, 1},
};
rpc_version peer_v1 = {1, 7, peer_procs};
rpc_version* peer_versions[] = {nullptr, &peer_v1};
rpc_stats peer_stats;
rpc_program peer_program = {"rpcpeer", PEER_PROGRAM, 2, peer_versions, &peer_stats};

rpc_clnt* control;

bool up() {
    static int state = 0;
    if (state) return state > 0;
    state = -1;
    init_basic_setup();
    peer_stats.program = &peer_program;
    if (interface_up("eth0", GUEST, 0xffffff00) < 0) return false;
    if (rpciod_up() < 0) return false;
    control = client_to(HOST, PLAIN, IPPROTO_UDP, &peer_program, 1, RPC_AUTH_NULL, 5, 50);
    if (!control) return false;
    // The first call waits for the host's hardware address.
    rpc_message m = {NULLPROC, nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; i++)
        if (rpc_call_sync(control, &m, 0) == 0) {
            state = 1;
            return true;
        }
    return false;
}

u32 ask(u32 procedure, u32 arg = 0) {
    u32 out = 0xffffffffu;
    rpc_message m = {procedure, &arg, &out, nullptr};
    if (rpc_call_sync(control, &m, 0) < 0) return 0xffffffffu;
    return procedure == SCRIPT ? 0 : out;
}

int call(rpc_clnt* c, u32 procedure, u32 arg, u32* out) {
    rpc_message m = {procedure, &arg, out, nullptr};
    return rpc_call_sync(c, &m, 0);
}

rpc_clnt* peer_client(u16 port, int proto, u32 flavor, unsigned retries, unsigned long step) {
    return client_to(HOST, port, proto, &peer_program, 1, flavor, retries, step);
}

}  // namespace

// Every answer of the server to ECHO over UDP and TCP: the result, the transmissions it saw of
// the one XID, and the TCP connections the call took. A second call on the same client then
// works.
KTEST(rpc_peer, replies_from_the_host_server) {
    KT_EXPECT(up());
    if (!control) return;
    struct row {
        u32 mode;
        u32 flavor;
        u32 procedure;
        int udp_result, udp_sends;
        int tcp_result, tcp_sends, tcp_connections;  // -1: not checked
    } rows[] = {
        {plain_echo, RPC_AUTH_UNIX, ECHO, 0, 1, 0, 1, 1},
        {garbage_args, RPC_AUTH_NULL, ECHO, -EIO, 3, -EIO, 3, 1},
        {proc_unavail, RPC_AUTH_NULL, ECHO, -EIO, 3, -EIO, 3, 1},
        {prog_unavail, RPC_AUTH_NULL, ECHO, -EIO, 3, -EIO, 3, 1},
        {prog_mismatch, RPC_AUTH_NULL, ECHO, -EIO, 3, -EIO, 3, 1},
        {system_err, RPC_AUTH_NULL, ECHO, -EIO, 3, -EIO, 3, 1},
        // The refresh of an AUTH_UNIX credential fails: one round.
        {rejected_cred, RPC_AUTH_UNIX, ECHO, -EACCES, 1, -EACCES, 1, 1},
        {bad_cred, RPC_AUTH_UNIX, ECHO, -EACCES, 3, -EACCES, 3, 1},
        {too_weak, RPC_AUTH_UNIX, ECHO, -EACCES, 1, -EACCES, 1, 1},
        {rpc_mismatch, RPC_AUTH_NULL, ECHO, -EACCES, 1, -EACCES, 1, 1},
        {verf_flavor3, RPC_AUTH_UNIX, ECHO, -EIO, 3, -EIO, 3, 1},
        {verf_404, RPC_AUTH_UNIX, ECHO, -EIO, 3, -EIO, 3, 1},
        {verf_huge, RPC_AUTH_UNIX, ECHO, -EIO, 3, -EIO, 3, 1},
        {short_11, RPC_AUTH_NULL, ECHO, -EIO, 1, -EIO, 1, 1},
        {short_12, RPC_AUTH_NULL, ECHO, -EIO, 3, -EIO, 3, 1},
        {cut_in_verifier, RPC_AUTH_UNIX, ECHO, -EIO, 3, -EIO, 3, 1},
        {cut_in_accept, RPC_AUTH_NULL, ECHO, -EIO, 3, -EIO, 3, 1},
        {cut_in_result, RPC_AUTH_NULL, ECHO, -EIO, 1, -EIO, 1, 1},
        {not_reply, RPC_AUTH_NULL, ECHO, -EIO, 3, -EIO, 3, 1},
        // Nothing matches: the soft client gives up after its three retries.
        {wrong_xid, RPC_AUTH_NULL, ECHO, -EIO, 4, -EIO, 4, 1},
        // A stale answer to the previous XID, then the right one twice.
        {duplicate, RPC_AUTH_NULL, ECHO, 0, 1, 0, 1, 1},
        // Answered after the UDP retransmission (the TCP timeout is longer than the delay).
        {late, RPC_AUTH_NULL, ECHO, 0, 2, 0, 1, 1},
        // The first answer's UDP checksum is wrong (and its result too): sent again.
        {bad_checksum, RPC_AUTH_NULL, ECHO, 0, 2, 0, 1, 1},
        {drop_first, RPC_AUTH_NULL, ECHO, 0, 2, 0, 2, 1},
        // 4,000 bytes of result: the head of it decodes (over UDP in IP fragments).
        {plain_echo, RPC_AUTH_NULL, BIG, 0, 1, 0, 1, 1},
        {fragments, RPC_AUTH_UNIX, ECHO, 0, 1, 0, 1, 1},
        {bytewise, RPC_AUTH_UNIX, ECHO, 0, 1, 0, 1, 1},
        {fragments, RPC_AUTH_NULL, BIG, 0, 1, 0, 1, 1},
        // The host closes the connection on the call: a new one carries it again.
        {close_once, RPC_AUTH_NULL, ECHO, 0, 1, 0, 2, 2},
        // A fragment of 2 bytes, or one near 2^31 bytes, longer than any reply, drops the
        // connection; the call goes again on a new one.
        {tiny_header, RPC_AUTH_NULL, ECHO, 0, 1, 0, 2, 2},
        {huge_header, RPC_AUTH_NULL, ECHO, 0, 1, 0, 2, 2},
        // OBJ of 100 + mode bytes (its result is that plus 4); lengths that stay within the
        // decoders' limits and the receive buffer but run past the reply.
        {plain_echo, RPC_AUTH_NULL, OBJ, 0, 1, 0, 1, 1},
        {netobj_past_end, RPC_AUTH_NULL, OBJ, -EIO, 1, -EIO, 1, 1},
        {string_past_end, RPC_AUTH_NULL, OBJ, -EIO, 1, -EIO, 1, 1},
    };
    int protos[] = {IPPROTO_UDP, IPPROTO_TCP};
    for (int proto : protos) {
        bool tcp = proto == IPPROTO_TCP;
        for (auto& r : rows) {
            KT_EXPECT_EQ(ask(SCRIPT, r.mode), 0u);
            rpc_clnt* c = peer_client(PLAIN, proto, r.flavor, 3, tcp ? 100 : 30);
            KT_EXPECT(c != nullptr);
            if (!c) continue;
            u32 out = 0;
            u32 arg = (r.procedure == OBJ ? 100 : 1000) + r.mode;
            int got = call(c, r.procedure, arg, &out);
            u32 count = ask(COUNT);
            u32 conns = ask(CONNS);
            int want = tcp ? r.tcp_result : r.udp_result;
            int sends = tcp ? r.tcp_sends : r.udp_sends;
            if (got != want || (sends >= 0 && count != u32(sends) * 256 + 1))
                printk("rpc_peer: %s mode %u gave %d after %u sends of %u XIDs\n", tcp ? "tcp" : "udp", r.mode, got,
                       count >> 8, count & 255);
            KT_EXPECT_EQ(got, want);
            if (want == 0) KT_EXPECT_EQ(out, arg + (r.procedure == OBJ ? 4 : 1));
            if (sends >= 0) KT_EXPECT_EQ(count, u32(sends) * 256 + 1);
            if (tcp && r.tcp_connections >= 0) KT_EXPECT_EQ(conns, u32(r.tcp_connections));
            KT_EXPECT_EQ(ask(SCRIPT, plain_echo), 0u);
            KT_EXPECT_EQ(call(c, ECHO, 77, &out), 0);
            KT_EXPECT_EQ(out, 78u);
            rpc_shutdown_client(c);
        }
        printk("rpc_peer: replies %s done\n", tcp ? "tcp" : "udp");
    }
}

// nftables drops every other datagram of the guest to CALLS_LOST and every other reply of the
// host from REPLIES_LOST: each call is sent again after its timeout and succeeds; the server
// saw one transmission of each call, or two of one XID when the reply was lost.
KTEST(rpc_peer, lost_calls_and_replies_are_sent_again) {
    KT_EXPECT(up());
    if (!control) return;
    u16 ports[] = {CALLS_LOST, REPLIES_LOST};
    for (u16 port : ports) {
        rpc_clnt* c = peer_client(port, IPPROTO_UDP, RPC_AUTH_NULL, 3, 30);
        KT_EXPECT(c != nullptr);
        if (!c) continue;
        for (u32 i = 0; i < 3; i++) {
            KT_EXPECT_EQ(ask(SCRIPT, plain_echo), 0u);
            int retrans = peer_stats.rpcretrans;
            unsigned long start = jiffies;
            u32 out = 0;
            KT_EXPECT_EQ(call(c, ECHO, i, &out), 0);
            KT_EXPECT_EQ(out, i + 1);
            // Sent again once, after the first estimate (the base timeout of 30 ticks).
            KT_EXPECT(long(jiffies - start) >= 30);
            KT_EXPECT_EQ(peer_stats.rpcretrans, retrans + 1);
            KT_EXPECT_EQ(ask(COUNT), port == CALLS_LOST ? 256u + 1 : 2u * 256 + 1);
            // The timeout halved the window (never below one request) and the reply grew it
            // again; the estimator forgot the timeout.
            KT_EXPECT_EQ(c->transport->cwnd, 256 + (65536 + 128) / 256);
            KT_EXPECT_EQ(c->rtt.ntimeouts, 0);
        }
        printk("rpc_peer: lost %s done\n", port == CALLS_LOST ? "calls" : "replies");
        rpc_shutdown_client(c);
    }
}

// Every reply from TWICE reaches the guest twice (nftables duplicates it on the wire): each
// call takes the first, the copy matches no request, and the next call gets its own reply.
KTEST(rpc_peer, duplicated_replies_are_dropped_by_xid) {
    KT_EXPECT(up());
    if (!control) return;
    rpc_clnt* c = peer_client(TWICE, IPPROTO_UDP, RPC_AUTH_NULL, 3, 30);
    KT_EXPECT(c != nullptr);
    if (!c) return;
    for (u32 i = 0; i < 3; i++) {
        KT_EXPECT_EQ(ask(SCRIPT, plain_echo), 0u);
        int retrans = peer_stats.rpcretrans;
        u32 out = 0;
        KT_EXPECT_EQ(call(c, ECHO, 100 + i, &out), 0);
        KT_EXPECT_EQ(out, 101 + i);
        KT_EXPECT_EQ(peer_stats.rpcretrans, retrans);
        KT_EXPECT_EQ(ask(COUNT), 256u + 1);
        nap(5);
    }
    printk("rpc_peer: duplicated replies done\n");
    rpc_shutdown_client(c);
}

namespace {
struct async_calls {
    int done = 0;
    int status[17];
    u32 arg[17], result[17];
};
void async_exit(rpc_task* task) {
    auto* calls = static_cast<async_calls*>(task->call_data);
    int i = int(static_cast<u32*>(task->message.argument) - calls->arg);
    calls->status[i] = task->status;
    calls->done++;
}
}  // namespace

// Seventeen asynchronous calls on one transport: sixteen take the slots, the last waits on
// the backlog until one is free; every call gets its own answer.
KTEST(rpc_peer, seventeen_calls_wait_on_the_backlog) {
    KT_EXPECT(up());
    if (!control) return;
    int protos[] = {IPPROTO_UDP, IPPROTO_TCP};
    for (int proto : protos) {
        KT_EXPECT_EQ(ask(SCRIPT, plain_echo), 0u);
        rpc_clnt* c = peer_client(PLAIN, proto, RPC_AUTH_UNIX, 3, 100);
        KT_EXPECT(c != nullptr);
        if (!c) continue;
        static async_calls calls;
        calls = {};
        bool waited = false;
        for (u32 i = 0; i < 17; i++) {
            calls.arg[i] = 500 + i;
            rpc_message m = {ECHO, &calls.arg[i], &calls.result[i], nullptr};
            KT_EXPECT_EQ(rpc_call_async(c, &m, 0, async_exit, &calls), 0);
        }
        waited = !list_empty(&c->transport->backlog.tasks);
        KT_EXPECT(waited);
        for (int t = 0; t < 6000 && calls.done < 17; t++) nap(1);
        KT_EXPECT_EQ(calls.done, 17);
        for (u32 i = 0; i < 17; i++) {
            KT_EXPECT_EQ(calls.status[i], 0);
            KT_EXPECT_EQ(calls.result[i], 501 + i);
        }
        KT_EXPECT_EQ(ask(COUNT), 17u * 256 + 17);
        printk("rpc_peer: backlog %s done\n", proto == IPPROTO_TCP ? "tcp" : "udp");
        rpc_shutdown_client(c);
    }
}

// Every datagram to DEAD is dropped: a soft client ends with -EIO after its retries (the host
// counts the transmissions and their gaps in the capture).
KTEST(rpc_peer, soft_client_on_a_dead_server_ends_with_eio) {
    KT_EXPECT(up());
    if (!control) return;
    rpc_clnt* c = peer_client(DEAD, IPPROTO_UDP, RPC_AUTH_NULL, 3, 30);
    KT_EXPECT(c != nullptr);
    if (!c) return;
    c->verbose = 1;
    int retrans = peer_stats.rpcretrans;
    u32 out = 0;
    KT_EXPECT_EQ(call(c, ECHO, 5, &out), -EIO);
    KT_EXPECT_EQ(peer_stats.rpcretrans, retrans + 3);
    printk("rpc_peer: soft done\n");
    rpc_shutdown_client(c);

    // Over TCP the connection never comes up (every segment to DEAD is dropped too): the soft
    // call gives up with -EIO all the same.
    c = peer_client(DEAD, IPPROTO_TCP, RPC_AUTH_NULL, 2, 50);
    KT_EXPECT(c != nullptr);
    if (!c) return;
    static async_calls calls;
    calls = {};
    calls.arg[0] = 5;
    rpc_message m = {ECHO, &calls.arg[0], &calls.result[0], nullptr};
    unsigned long start = jiffies;
    KT_EXPECT_EQ(rpc_call_async(c, &m, 0, async_exit, &calls), 0);
    for (int t = 0; t < 12000 && calls.done < 1; t++) nap(1);
    KT_EXPECT_EQ(calls.done, 1);
    KT_EXPECT_EQ(calls.status[0], -EIO);
    printk("rpc_peer: soft tcp done after %lu ticks\n", jiffies - start);
    rpc_shutdown_client(c);

    // The same with a longest timeout far above the call's own time-out (as a mount's): each
    // connection attempt lasts one try, 50 + 100 + 200 ticks in all, not the longest timeout.
    rpc_timeout_set t{};
    t.to_initial = t.to_current = t.to_step = 50;
    t.to_max = 6000;
    t.to_doubling = 1;
    t.to_tries_left = 2;
    rpc_inet_addr to = {AF_INET, htons(DEAD), htonl(HOST), {}};
    rpc_xprt* x = xprt_create_proto(IPPROTO_TCP, &to, &t);
    KT_EXPECT(x != nullptr);
    if (!x) return;
    c = rpc_create_client(x, "peer", &peer_program, 1, RPC_AUTH_NULL);
    KT_EXPECT(c != nullptr);
    if (!c) {
        xprt_destroy(x);
        return;
    }
    c->soft_timeout = 1;
    calls = {};
    calls.arg[0] = 6;
    start = jiffies;
    KT_EXPECT_EQ(rpc_call_async(c, &m, 0, async_exit, &calls), 0);
    for (int t = 0; t < 1000 && calls.done < 1; t++) nap(1);
    long took = long(jiffies - start);
    KT_EXPECT_EQ(calls.done, 1);
    KT_EXPECT_EQ(calls.status[0], -EIO);
    KT_EXPECT(took >= 300 && took <= 400);
    printk("rpc_peer: soft tcp with a long timeout done after %ld ticks\n", took);
    rpc_shutdown_client(c);
}

// A reply record whose marker says nearly 2^31 bytes: a hard TCP client, which would retry for
// as long as that record took to arrive, drops the connection at the marker and has its call
// answered on a new one (the server answers that way once).
KTEST(rpc_peer, a_record_marker_near_2_31_makes_a_hard_client_reconnect) {
    KT_EXPECT(up());
    if (!control) return;
    KT_EXPECT_EQ(ask(SCRIPT, huge_header), 0u);
    rpc_clnt* c = peer_client(PLAIN, IPPROTO_TCP, RPC_AUTH_NULL, 3, 100);
    KT_EXPECT(c != nullptr);
    if (!c) return;
    c->soft_timeout = 0;
    static async_calls calls;
    calls = {};
    calls.arg[0] = 40;
    rpc_message m = {ECHO, &calls.arg[0], &calls.result[0], nullptr};
    unsigned long start = jiffies;
    KT_EXPECT_EQ(rpc_call_async(c, &m, 0, async_exit, &calls), 0);
    // Well under the first timeout: the reconnection is what answers it, not a resend.
    for (int t = 0; t < 90 && calls.done < 1; t++) nap(1);
    KT_EXPECT_EQ(calls.done, 1);
    if (!calls.done) {
        rpc_killall_tasks(c);
        for (int t = 0; t < 500 && calls.done < 1; t++) nap(1);
    } else {
        KT_EXPECT_EQ(calls.status[0], 0);
        KT_EXPECT_EQ(calls.result[0], 41u);
    }
    KT_EXPECT_EQ(ask(COUNT), 2u * 256 + 1);
    KT_EXPECT_EQ(ask(CONNS), 2u);
    // The next call on the new connection (soft again, so that a stream still stuck in the
    // long record fails the check instead of retrying for ever).
    c->soft_timeout = 1;
    u32 out = 0;
    KT_EXPECT_EQ(call(c, ECHO, 77, &out), 0);
    KT_EXPECT_EQ(out, 78u);
    printk("rpc_peer: huge marker done after %lu ticks\n", jiffies - start);
    rpc_shutdown_client(c);
}

// The server breaks the stream on every call, by closing it unanswered or by a fragment
// header too short for an XID: the soft client's call and its two retries each go out on a
// connection of their own and the call ends with -EIO within its time-out; a hard client goes
// on reconnecting until the server answers again.
KTEST(rpc_peer, tcp_calls_on_a_server_that_breaks_every_call) {
    KT_EXPECT(up());
    if (!control) return;
    u32 modes[] = {close_always, tiny_always};
    for (u32 mode : modes) {
        KT_EXPECT_EQ(ask(SCRIPT, mode), 0u);
        // Two retries of 100 ticks: a time-out of 100 + 200 + 200 ticks at most.
        rpc_clnt* c = peer_client(PLAIN, IPPROTO_TCP, RPC_AUTH_NULL, 2, 100);
        KT_EXPECT(c != nullptr);
        if (!c) continue;
        static async_calls calls;
        calls = {};
        calls.arg[0] = 7;
        rpc_message m = {ECHO, &calls.arg[0], &calls.result[0], nullptr};
        int retrans = peer_stats.rpcretrans;
        unsigned long start = jiffies;
        KT_EXPECT_EQ(rpc_call_async(c, &m, 0, async_exit, &calls), 0);
        for (int t = 0; t < 3000 && calls.done < 1; t++) nap(1);
        long took = long(jiffies - start);
        KT_EXPECT_EQ(calls.done, 1);
        if (!calls.done) {
            rpc_killall_tasks(c);
            for (int t = 0; t < 500 && calls.done < 1; t++) nap(1);
        }
        u32 count = ask(COUNT), conns = ask(CONNS);
        printk("rpc_peer: mode %u ended with %d after %ld ticks: %u sends, %u connections\n", mode,
               calls.status[0], took, count >> 8, conns);
        KT_EXPECT_EQ(calls.status[0], -EIO);
        KT_EXPECT(took <= 500);
        KT_EXPECT_EQ(count, 3u * 256 + 1);
        KT_EXPECT_EQ(conns, 3u);
        KT_EXPECT_EQ(peer_stats.rpcretrans, retrans + 2);
        rpc_shutdown_client(c);

        KT_EXPECT_EQ(ask(SCRIPT, mode), 0u);
        c = peer_client(PLAIN, IPPROTO_TCP, RPC_AUTH_NULL, 2, 100);
        KT_EXPECT(c != nullptr);
        if (!c) continue;
        c->soft_timeout = 0;
        calls = {};
        calls.arg[0] = 8;
        KT_EXPECT_EQ(rpc_call_async(c, &m, 0, async_exit, &calls), 0);
        for (int t = 0; t < 3000 && ask(CONNS) < 6; t++) nap(5);
        KT_EXPECT(ask(CONNS) >= 6u);
        KT_EXPECT_EQ(calls.done, 0);
        KT_EXPECT_EQ(ask(SCRIPT, plain_echo), 0u);
        for (int t = 0; t < 3000 && calls.done < 1; t++) nap(1);
        KT_EXPECT_EQ(calls.done, 1);
        KT_EXPECT_EQ(calls.status[0], 0);
        KT_EXPECT_EQ(calls.result[0], 9u);
        rpc_shutdown_client(c);
    }
    printk("rpc_peer: breaks done\n");
}

namespace {
int hard_status = 1;
void hard_done(rpc_task* task) { hard_status = task->status; }
}  // namespace

// Every datagram to COMES_BACK is dropped until the host sees the not-responding message and
// lifts the drop: the hard client's call then completes and it reports the server OK. On the
// way, a write to rpc_debug prints the task table with the waiting task (the host finds it).
KTEST(rpc_peer, hard_client_recovers_when_the_drop_is_lifted) {
    KT_EXPECT(up());
    if (!control) return;
    KT_EXPECT_EQ(ask(SCRIPT, plain_echo), 0u);
    rpc_clnt* c = peer_client(COMES_BACK, IPPROTO_UDP, RPC_AUTH_NULL, 2, 10);
    KT_EXPECT(c != nullptr);
    if (!c) return;
    c->soft_timeout = 0;
    c->verbose = 1;
    static u32 arg = 41, out = 0;
    rpc_message m = {ECHO, &arg, &out, nullptr};
    KT_EXPECT_EQ(rpc_call_async(c, &m, 0, hard_done, nullptr), 0);
    for (int t = 0; t < 3000 && c->rtt.ntimeouts < 3; t++) nap(1);
    KT_EXPECT(c->rtt.ntimeouts >= 3 && c->rtt.ntimeouts <= 7);
    {
        kernel_space ks;
        sysctl_entry entry = {.number = 1, .name = "rpc_debug", .data = &rpc_debug, .max_length = sizeof(u32),
                              .mode = 0644, .text_handler = rpc_debug_handler};
        file f{};
        char text[] = "0\n";
        size_t length = 2;
        printk("rpc_peer: task table\n");
        KT_EXPECT_EQ(rpc_debug_handler(&entry, 1, &f, text, &length), 0);
        KT_EXPECT_EQ(length, size_t(2));
        KT_EXPECT_EQ(rpc_debug, 0u);
        printk("rpc_peer: task table done\n");
    }
    for (int t = 0; t < 30000 && hard_status == 1; t++) nap(1);
    KT_EXPECT_EQ(hard_status, 0);
    KT_EXPECT_EQ(out, 42u);
    KT_EXPECT_EQ(c->rtt.ntimeouts, 0);
    printk("rpc_peer: hard done\n");
    rpc_shutdown_client(c);
}

// Behind a wirefilter that delays every frame by 150 ms each way (tests/rpc/rpc-peer.py case
// host-delay): the estimator learns the round trip from calls that were never sent again, and
// a lost call is then sent again after the learned timeout, well before the base timeout of
// 100 ticks. Emulated time forgives a lag behind wall time, so a round trip can take fewer
// ticks than its 300 ms when the host is loaded: the bounds here compare emulated times with
// each other, and the host checks the 300 ms on its own clock.
KTEST_OWN_BOOT(rpc_delay);

KTEST(rpc_delay, the_estimator_learns_the_round_trip) {
    KT_EXPECT(up());
    if (!control) return;
    rpc_clnt* c = peer_client(PLAIN, IPPROTO_UDP, RPC_AUTH_NULL, 3, 100);
    KT_EXPECT(c != nullptr);
    if (!c) return;
    KT_EXPECT_EQ(ask(SCRIPT, plain_echo), 0u);
    KT_EXPECT_EQ(rpc_rtt_timeout(&c->rtt, 1), 100ul);
    int retrans = peer_stats.rpcretrans;
    unsigned long start = jiffies;
    for (u32 i = 0; i < 40; i++) {
        u32 out = 0;
        KT_EXPECT_EQ(call(c, ECHO, i, &out), 0);
        KT_EXPECT_EQ(out, i + 1);
    }
    long per_call = long(jiffies - start) / 40;
    long srtt = c->rtt.srtt[0] / 8;
    unsigned long learned = rpc_rtt_timeout(&c->rtt, 1);
    printk("rpc_delay: %ld ticks a call, smoothed %ld, timeout %lu\n", per_call, srtt, learned);
    KT_EXPECT_EQ(peer_stats.rpcretrans, retrans);
    KT_EXPECT_EQ(ask(COUNT), 40u * 256 + 40);
    KT_EXPECT(srtt >= per_call - 5 && srtt <= per_call + 5);
    KT_EXPECT(learned > (unsigned long)srtt && learned < 70);

    KT_EXPECT_EQ(ask(SCRIPT, drop_first), 0u);
    start = jiffies;
    u32 out = 0;
    KT_EXPECT_EQ(call(c, ECHO, 7, &out), 0);
    KT_EXPECT_EQ(out, 8u);
    long took = long(jiffies - start);
    printk("rpc_delay: a lost call took %ld ticks\n", took);
    KT_EXPECT_EQ(peer_stats.rpcretrans, retrans + 1);
    KT_EXPECT_EQ(ask(COUNT), 2u * 256 + 1);
    // The learned timeout and the round trip after it; the base timeout alone would be 100.
    KT_EXPECT(took > long(learned) && took < 100);
    printk("rpc_delay: done\n");
    rpc_shutdown_client(c);
}

// The same server behind a wirefilter that loses and duplicates frames at random in both
// directions (case peer-rpc-host-lossy): every call completes once with its own value, lost
// calls and replies are sent again under the same XID, and the duplicated replies of a call
// already answered are dropped by their XID. The host compares the resends printed here with
// the calls on the guest's wire.
KTEST_OWN_BOOT(rpc_lossy);

KTEST(rpc_lossy, every_call_completes_once) {
    KT_EXPECT(up());
    if (!control) return;
    rpc_clnt* c = peer_client(PLAIN, IPPROTO_UDP, RPC_AUTH_NULL, 12, 50);
    KT_EXPECT(c != nullptr);
    if (!c) return;
    KT_EXPECT_EQ(ask(SCRIPT, plain_echo), 0u);
    int retrans = peer_stats.rpcretrans;
    constexpr u32 calls = 30;
    u32 right = 0;
    for (u32 i = 0; i < calls; i++) {
        u32 out = 0;
        int status = call(c, ECHO, 1000 + i, &out);
        KT_EXPECT_EQ(status, 0);
        KT_EXPECT_EQ(out, 1001 + i);
        if (status == 0 && out == 1001 + i) right++;
    }
    int resent = peer_stats.rpcretrans - retrans;
    u32 count = ask(COUNT);
    printk("rpc_lossy: %u calls right, %d resent, server saw %u sends of %u XIDs\n", right, resent,
           count >> 8, count & 0xff);
    KT_EXPECT_EQ(right, calls);
    // Each call kept its one XID through its resends.
    KT_EXPECT_EQ(count & 0xff, calls);
    KT_EXPECT(count >> 8 >= calls);
    // With a loss of 15% each way, 30 calls without one resend would be a chance of about 1e-4.
    KT_EXPECT(resent > 0);
    printk("rpc_lossy: done\n");
    rpc_shutdown_client(c);
}
