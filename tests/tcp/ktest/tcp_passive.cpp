// The passive open: the SYN queue's limits, what later segments do to an open request, and
// the child a completed handshake makes. The harness's sock listens; its SYN-ACKs, ACKs and
// resets are counted rather than sent.
#include "tcp_fixture.h"
#include "tcp_wire.h"
#include <tavek/random.h>
#include "tests/route/ktest/route_fixture.h"
#include <tavek/tcp_ipv4.h>
#include <tavek/tcp_timer.h>
#include <tavek/errno.h>
#include <tavek/slab.h>
#include <tavek/string.h>

using namespace tcp_fixture;

namespace {

// Makes the rig's sock a listener by hand and sends segments at open requests in its SYN queue, up
// to the child that a finished handshake makes, then does the same with SYN cookies, which need no
// queued request. A case runs through open_listener, queue_request, check and close_listener. The
// request's ops and the listener's syn_recv_sock lead back to functions here, which count into
// seen and note last_child; open_listener clears both, so the counts cover one listener.
struct calls {
    int synacks, acks, resets, children;
} seen;

int count_synack(sock*, tcp_open_request*, dst_cache_entry*) {
    seen.synacks++;
    return 0;
}
void count_ack(sk_buff*, tcp_open_request*) { seen.acks++; }
void count_reset(sk_buff*) { seen.resets++; }
const tcp_open_request_ops counted_ops = {2, int(sizeof(tcp_open_request)), count_synack, count_ack, nullptr,
                                          count_reset};

sock* last_child;
// Takes the place of the IPv4 step and only creates the child, without hashing it or giving it a
// route. That is why the cases expect both of the child's hash links to be null and free_child has
// nothing to unhash.
sock* make_child(sock* sk, sk_buff* skb, tcp_open_request* req, dst_cache_entry*) {
    seen.children++;
    last_child = tcp_create_openreq_child(sk, req, skb);
    return last_child;
}

tcp_af_ops listener_ops;

constexpr u32 THEIR_ISN = 0x50000000;
constexpr u32 MY_ISN = 0x20000000;

bool open_listener(rig& r) {
    if (!tcp_hashinfo.ehash_size) tcp_init();
    if (!rig_open(r)) return false;
    tcp_doubles = nullptr;
    tcp_init_xmit_timers(r.sk);
    // The table is built here and not by tcp_begin_listening, so that its size can be tiny: a log
    // of 3 makes the queue full at 8 requests.
    auto* lopt = static_cast<listen_state*>(kmalloc(sizeof(listen_state), gfp_kernel));
    if (!lopt) return false;
    memset(lopt, 0, sizeof *lopt);
    lopt->queue_log = 3;
    r.tp->listen_table = lopt;
    r.sk->state = TCP_LISTEN;
    r.sk->max_backlog = 4;
    // Changed in a copy, so the table that the rig's sock came with keeps its own syn_recv_sock.
    listener_ops = *r.tp->af_ops;
    listener_ops.syn_recv_sock = make_child;
    r.tp->af_ops = &listener_ops;
    seen = {};
    last_child = nullptr;
    return true;
}

// Queues a request as it stands once the SYN-ACK has gone out. The addresses and port are filled
// in before the insert, because they choose the hash bucket. A second request with the same
// addresses is queued as well and counted in qlen.
tcp_open_request* queue_request(rig& r) {
    auto* req = static_cast<tcp_open_request*>(kmem_cache_alloc(tcp_openreq_cachep, gfp_kernel));
    if (!req) return nullptr;
    memset(req, 0, sizeof *req);
    req->ops = &counted_ops;
    req->rcv_isn = THEIR_ISN;
    req->snt_isn = MY_ISN;
    req->rcv_wnd = 5840;
    req->window_clamp = 65535;
    req->mss = 1460;
    req->rmt_port = PEER_PORT;
    req->rmt_addr = PEER_ADDR;
    req->loc_addr = LOCAL_ADDR;
    tcp_synq_insert(r.sk, req);
    return req;
}

// Returns what tcp_check_req decided: the child, the listener itself, or null when the segment
// needs nothing more. Null also stands for a segment that couldn't be built or a lookup that found
// another request. The segment is freed here in each case, so callers keep only the sock.
sock* check(rig& r, tcp_open_request* req, u8 flags, u32 seq, u32 ack) {
    peer_segment p;
    p.flags = flags;
    p.seq = seq;
    p.ack = ack;
    sk_buff* skb = build_segment(p);
    if (!skb) return nullptr;
    tcp_open_request** link = nullptr;
    // Besides the request, the lookup yields the pointer that leads to it, through which
    // tcp_check_req can take it out of its chain.
    tcp_open_request* found = tcp_synq_find(r.tp->listen_table, &link, PEER_PORT, PEER_ADDR, LOCAL_ADDR);
    sock* got = found == req ? tcp_check_req(r.sk, skb, req, link) : nullptr;
    kfree_skb(skb);
    return got;
}

void close_listener(ktest_context* kt, rig& r) {
    listen_state* lopt = r.tp->listen_table;
    for (int i = 0; i < TCP_SYNQ_HSIZE; i++)
        while (tcp_open_request* req = lopt->request_hash[i]) {
            // Unlinked before the release, since next can't be read from a freed request.
            lopt->request_hash[i] = req->next;
            tcp_openreq_release(req);
        }
    while (tcp_open_request* req = r.tp->accept_head) {
        r.tp->accept_head = req->next;
        tcp_openreq_release(req);
    }
    r.tp->accept_tail = nullptr;
    r.tp->listen_table = nullptr;
    kfree(lopt);
    // Requests still queued leave the listener's timer armed, and it must not fire on a rig that
    // is closed.
    tcp_delete_keepalive_timer(r.sk);
    r.sk->state = TCP_CLOSE;
    rig_close(kt, r);
}

// Frees a child that nobody accepted. The timers go first, as they refer to the memory freed next;
// the record is detached once it is freed. The child comes with two references but has no other
// user here, so the count is set to 1 before sk_free.
void free_child(sock* child) {
    tcp_clear_xmit_timers(child);
    kfree(child->transport_area.pointer);
    child->transport_area.pointer = nullptr;
    child->on_destruct = nullptr;
    child->refs = 1;
    sk_free(child);
}

}  // namespace

KTEST(tcp_passive, the_first_request_arms_the_listener_timer) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_listener(r));
    TCP_REQUIRE(queue_request(r));
    KT_EXPECT(timer_pending(&r.sk->timer));
    KT_EXPECT_EQ(r.sk->timer.expires, jiffies + 300);
    KT_EXPECT_EQ(r.tp->listen_table->qlen, 1);
    KT_EXPECT_EQ(r.tp->listen_table->young_count, 1);
    // Moved on, to see whether the second request arms it again.
    mod_timer(&r.sk->timer, jiffies + 1000);
    TCP_REQUIRE(queue_request(r));
    // Only a request that finds the queue empty arms the timer. Were it armed each time, a steady
    // flow of SYNs would keep pushing it back.
    KT_EXPECT_EQ(r.sk->timer.expires, jiffies + 1000);
    KT_EXPECT_EQ(r.tp->listen_table->qlen, 2);
    close_listener(kt, r);
}

KTEST(tcp_passive, segments_on_an_open_request) {
    // A row holds a segment and what must come of it: the callbacks run, the sock returned, and
    // whether the request left the queue. With neither child nor listener set, null is expected.
    // The request offers a window of 5840, so a sequence number 100000 ahead is outside it, and
    // only MY_ISN + 1 acknowledges the SYN-ACK.
    struct {
        const char* what;
        u8 flags;
        u32 seq, ack;
        bool defer;
        int synacks, acks, resets;
        bool child, gone, listener;
    } const cases[] = {
        {"a repeated SYN gets the SYN-ACK again", TCPF_SYN, THEIR_ISN, 0, false, 1, 0, 0, false, false, false},
        {"a wrong acknowledgement is the listener's", TCPF_ACK, THEIR_ISN + 1, MY_ISN + 7, false, 0, 0, 0, false, false, true},
        {"out of window is answered with an ACK", TCPF_ACK, THEIR_ISN + 100000, MY_ISN + 1, false, 0, 1, 0, false, false, false},
        {"no ACK makes no child", 0, THEIR_ISN + 1, 0, false, 0, 0, 0, false, false, false},
        {"a RST ends the request quietly", TCPF_RST, THEIR_ISN + 1, 0, false, 0, 0, 0, false, true, false},
        {"a SYN in window resets", TCPF_SYN, THEIR_ISN + 1, 0, false, 0, 0, 1, false, true, false},
        {"a bare ACK under deferred accept waits", TCPF_ACK, THEIR_ISN + 1, MY_ISN + 1, true, 0, 0, 0, false, false, false},
        {"the handshake's ACK makes the child", TCPF_ACK, THEIR_ISN + 1, MY_ISN + 1, false, 0, 0, 0, true, true, false},
    };
    for (const auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(open_listener(r));
        tcp_open_request* req = queue_request(r);
        TCP_REQUIRE(req);
        // With a nonzero defer time a bare ACK is merely noted in req->acked, and the request goes
        // on waiting for data.
        r.tp->accept_defer_time = c.defer ? 3 : 0;
        u32 embryonic = net_count(&net_mib::EmbryonicRsts);
        u32 passive = tcp_count(&tcp_mib::PassiveOpens);
        sock* got = check(r, req, c.flags, c.seq, c.ack);
        bool ok = seen.synacks == c.synacks && seen.acks == c.acks && seen.resets == c.resets &&
                  (got == r.sk) == c.listener && (got && got != r.sk) == c.child &&
                  (r.tp->listen_table->qlen == 0) == c.gone;
        if (!ok) ktest_fail_str(kt, __FILE__, __LINE__, "case", c.what, "");
        if (c.defer) KT_EXPECT_EQ(req->acked, 1);
        // The request also leaves the queue when it becomes a child, but that is no reset, so that
        // row is left out.
        if (c.gone && !c.child) KT_EXPECT_EQ(net_count(&net_mib::EmbryonicRsts), embryonic + 1);
        if (c.child && got) {
            KT_EXPECT_EQ(got->state, TCP_SYN_RECV);
            tcp_conn* ctp = tcp_sk(got);
            KT_EXPECT(ctp != r.tp);
            // A SYN uses up one sequence number in each direction, so both sides go on at their
            // initial number plus one. snd_una equals snd_nxt because the ACK covered the SYN-ACK.
            KT_EXPECT_EQ(ctp->rcv_nxt, THEIR_ISN + 1);
            KT_EXPECT_EQ(ctp->snd_nxt, MY_ISN + 1);
            KT_EXPECT_EQ(ctp->snd_una, MY_ISN + 1);
            KT_EXPECT_EQ(ctp->mss_ceiling, 1460);
            KT_EXPECT_EQ(got->peer_port, PEER_PORT);
            KT_EXPECT_EQ(got->refs, 2);
            KT_EXPECT(got->pprev == nullptr && got->prev == nullptr);
            // The request has moved from the SYN queue to the accept queue and carries the child
            // with it.
            KT_EXPECT(r.tp->accept_head == req && req->child == got);
            KT_EXPECT_EQ(r.sk->ack_backlog, 1);
            KT_EXPECT_EQ(tcp_count(&tcp_mib::PassiveOpens), passive + 1);
            KT_EXPECT(!timer_pending(&r.sk->timer));  // the queue emptied
            free_child(got);
            // No accept will take this child and lower the count, so it is reset by hand;
            // close_listener releases the request.
            r.sk->ack_backlog = 0;
        }
        close_listener(kt, r);
    }
}

KTEST(tcp_passive, a_full_syn_queue_drops_without_cookies) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_listener(r));
    // Full means that qlen shifted right by queue_log isn't zero: 7 >> 3 is 0, 8 >> 3 is 1.
    for (int i = 0; i < 8; i++) TCP_REQUIRE(queue_request(r));  // 8 >> 3: full
    peer_segment p;
    p.flags = TCPF_SYN;
    p.seq = THEIR_ISN;
    sk_buff* skb = build_segment(p);
    TCP_REQUIRE(skb);
    u32 fails = tcp_count(&tcp_mib::AttemptFails);
    // The return value is 0 even for a drop, so the drop shows only in AttemptFails and in the
    // unchanged queue length.
    KT_EXPECT_EQ(tcp_v4_conn_request(r.sk, skb), 0);
    KT_EXPECT_EQ(tcp_count(&tcp_mib::AttemptFails), fails + 1);
    KT_EXPECT_EQ(r.tp->listen_table->qlen, 8);
    kfree_skb(skb);
    close_listener(kt, r);
}

KTEST(tcp_passive, cookies_encode_the_mss_in_eight_steps) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_listener(r));
    wire_segment w;
    w.flags = TCPF_SYN;
    w.seq = THEIR_ISN;
    sk_buff* skb = wire(w);
    TCP_REQUIRE(skb);
    // A cookie has room only for an index into eight sizes, so the MSS is rounded down to the
    // nearest one: 1000 becomes 536 and 9000 becomes 4312. Below the smallest, 40 has to take 64.
    struct {
        u16 mss, encoded;
        u32 index;
    } const cases[] = {{1000, 536, 3}, {1460, 1460, 6}, {9000, 4312, 7}, {40, 64, 0}, {536, 536, 3}};
    for (const auto& c : cases) {
        // A copy, because syn_cookie_issue writes the rounded value back through the pointer.
        u16 mss = c.mss;
        u32 sent = net_count(&net_mib::SyncookiesSent);
        // Set into the past, so that it shows when issuing a cookie stamps the current time.
        r.tp->synq_overflow_time = u32(jiffies - 1000);
        u32 cookie = syn_cookie_issue(r.sk, skb, &mss);
        KT_EXPECT_EQ(mss, c.encoded);
        KT_EXPECT_EQ(r.tp->synq_overflow_time, u32(jiffies));
        KT_EXPECT_EQ(net_count(&net_mib::SyncookiesSent), sent + 1);
        // The count goes up by one each 6000 ticks, and the last argument limits how many counts
        // old a cookie may be. A valid one gives back the index of its MSS.
        KT_EXPECT_EQ(syn_cookie_check(cookie, PEER_ADDR, LOCAL_ADDR, PEER_PORT, LOCAL_PORT, THEIR_ISN,
                                      u32(jiffies / 6000), 4),
                     c.index);
    }
    kfree_skb(skb);
    close_listener(kt, r);
}

KTEST(tcp_passive, cookie_acks_are_checked_before_anything_is_made) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_listener(r));
    route_suite_boot();
    int saved = sysctl_tcp_syncookies;
    wire_segment syn;
    syn.flags = TCPF_SYN;
    syn.seq = THEIR_ISN;
    sk_buff* s = wire(syn);
    TCP_REQUIRE(s);
    u16 mss = 1460;
    // One cookie serves the four rows; they differ in the setting, the acknowledgement and the age
    // of the overflow.
    u32 cookie = syn_cookie_issue(r.sk, s, &mss);
    kfree_skb(s);

    struct {
        const char* what;
        int cookies_on;
        // The cookie was the SYN-ACK's sequence number, so a genuine answer acknowledges cookie +
        // 1.
        u32 ack;
        // Ticks since the queue last overflowed. Cookies are taken for 300 ticks after that: 300
        // still passes and 301 fails.
        long since_overflow;
        bool failed, received;
    } const cases[] = {
        {"cookies off", 0, cookie + 1, 0, false, false},
        {"a forged cookie", 1, (cookie ^ 0x5a5a0000) + 1, 0, true, false},
        {"too long after the overflow", 1, cookie + 1, 301, true, false},
        {"a good cookie", 1, cookie + 1, 300, false, true},
    };
    for (const auto& c : cases) {
        sysctl_tcp_syncookies = c.cookies_on;
        // Set afresh for each row, since issuing the cookie stamped the time as well.
        r.tp->synq_overflow_time = u32(jiffies - c.since_overflow);
        wire_segment w;
        w.flags = TCPF_ACK;
        // The client's SYN used THEIR_ISN, so its ACK comes one later, and the check gets the
        // initial number back by subtracting one.
        w.seq = THEIR_ISN + 1;
        w.ack = c.ack;
        sk_buff* skb = wire(w);
        TCP_REQUIRE(skb);
        u32 failed = net_count(&net_mib::SyncookiesFailed), recv = net_count(&net_mib::SyncookiesRecv);
        sock* got = syn_cookie_accept(r.sk, skb);
        kfree_skb(skb);
        // Each counter is compared with whether it should have moved, so an unexpected count fails
        // a row just as a missing one does.
        bool ok = (net_count(&net_mib::SyncookiesFailed) == failed + 1) == c.failed &&
                  (net_count(&net_mib::SyncookiesRecv) == recv + 1) == c.received;
        if (!ok) ktest_fail_str(kt, __FILE__, __LINE__, "case", c.what, "");
        // Refused cookies leave the segment to the listener; an accepted one has no route here,
        // so it is dropped without a child.
        KT_EXPECT(got == (c.received ? nullptr : r.sk));
        KT_EXPECT(r.tp->accept_head == nullptr);
    }
    sysctl_tcp_syncookies = saved;
    close_listener(kt, r);
}
