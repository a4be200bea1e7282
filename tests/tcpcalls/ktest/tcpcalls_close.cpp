// Close in each state, resets for unread data and zero linger, the FIN-WAIT-2 choice, the
// orphan limit, shutdown, the disconnect's reset choice and its reset of the record, and accept.
#include "tcp_calls_fixture.h"
#include <tavek/errno.h>
#include <tavek/slab.h>
#include <tavek/tcp_ipv4.h>

using namespace tcp_fixture;

namespace {

// Drives tcp_close, tcp_shutdown, tcp_disconnect and tcp_accept on the shared rig and checks what
// they leave behind: recorded segments, sock state, global counters and memory charges. A test
// opens the rig, forces the fields that make up its situation, makes the call, then counts RST and
// FIN flags among the recorded segments. A close_watch must be built before tcp_close, because its
// orphans_before is the baseline for later comparisons, and settle() must run before the rig is
// closed. Since the rig is reused, tests restore what a call took from it, such as the cached
// route.
bool open_in(rig& r, u8 state) {
    if (!open_sending(r)) return false;
    // Only the state changes; sequence numbers and queues stay as open_sending left them, so a
    // case exercises the choice made on the state.
    r.sk->state = state;
    return true;
}

int resets_sent(const rig& r) {
    int n = 0;
    for (int i = 0; i < r.sent_count; i++) n += (r.sent[i].flags & TCPF_RST) != 0;
    return n;
}
int fins_sent(const rig& r) {
    int n = 0;
    for (int i = 0; i < r.sent_count; i++) n += (r.sent[i].flags & TCPF_FIN) != 0;
    return n;
}

}  // namespace

KTEST(tcpcalls_close, close_table_in_every_state) {
    struct {
        u8 state;
        u8 then;
        bool fin;
        bool destroyed;
    } cases[] = {
        {TCP_ESTABLISHED, TCP_FIN_WAIT1, true, false},
        {TCP_SYN_RECV, TCP_FIN_WAIT1, true, false},
        {TCP_CLOSE_WAIT, TCP_LAST_ACK, true, false},
        {TCP_SYN_SENT, TCP_CLOSE, false, true},
        {TCP_FIN_WAIT1, TCP_FIN_WAIT1, false, false},
        {TCP_CLOSING, TCP_CLOSING, false, false},
        {TCP_LAST_ACK, TCP_LAST_ACK, false, false},
        {TCP_CLOSE, TCP_CLOSE, false, true},
    };
    // States that have already sent a FIN (FIN_WAIT1, CLOSING, LAST_ACK) must not send another.
    // CLOSE_WAIT goes to LAST_ACK because the peer's FIN came first. SYN_SENT has no connection to
    // end, so it is destroyed without a segment.
    for (auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(open_in(r, c.state));
        close_watch watch(r);
        tcp_close(r.sk, 0);
        KT_EXPECT_EQ(r.sk->state, c.then);
        KT_EXPECT_EQ(fins_sent(r), c.fin ? 1 : 0);
        KT_EXPECT_EQ(resets_sent(r), 0);
        KT_EXPECT_EQ(watch.destroyed(), c.destroyed);
        KT_EXPECT(r.sk->dead);
        KT_EXPECT_EQ(r.sk->shutdown_mask, SHUTDOWN_MASK);
        // A sock that outlives its owner counts as one orphan until settle() finishes it.
        if (!c.destroyed) KT_EXPECT_EQ(tcp_orphan_total, watch.orphans_before + 1);
        watch.settle();
        KT_EXPECT_EQ(tcp_orphan_total, watch.orphans_before);
        rig_close(kt, r);
    }
}

KTEST(tcpcalls_close, unread_data_and_zero_linger_reset) {
    // Pass 0 leaves one unread byte, pass 1 sets a zero linger time. Both must give one RST and no
    // FIN, but each raises its own counter.
    for (int linger = 0; linger < 2; linger++) {
        rig& r = shared_rig();
        TCP_REQUIRE(open_sending(r));
        if (linger) {
            r.sk->linger_on = 1;
            r.sk->linger_ticks = 0;
        } else {
            peer_segment p;
            p.seq = r.tp->rcv_nxt;
            p.ack = r.tp->snd_nxt;
            p.data_len = 1;
            deliver(r, p);
            // Without the unread byte the close would take the ordinary FIN path and the case
            // would prove nothing.
            TCP_REQUIRE(!skb_queue_empty(&r.sk->rcv_queue));
        }
        // These counters carry over between tests, so only the increase across the close is
        // compared.
        u32 on_close = net_count(&net_mib::TCPAbortOnClose), on_data = net_count(&net_mib::TCPAbortOnData);
        forget_sent(r);
        close_watch watch(r);
        tcp_close(r.sk, 0);
        KT_EXPECT_EQ(resets_sent(r), 1);
        KT_EXPECT_EQ(fins_sent(r), 0);
        KT_EXPECT_EQ(r.sk->state, TCP_CLOSE);
        KT_EXPECT(watch.destroyed());
        KT_EXPECT_EQ(net_count(&net_mib::TCPAbortOnClose), on_close + (linger ? 0 : 1));
        KT_EXPECT_EQ(net_count(&net_mib::TCPAbortOnData), on_data + (linger ? 1 : 0));
        // The unread byte's charge must be given back even though nobody read it.
        KT_EXPECT_EQ(r.sk->rmem_alloc, 0);
        watch.settle();
        r.sk->dst_cached = &r.route;
        r.route.refcount = 1;
        rig_close(kt, r);
    }
}

KTEST(tcpcalls_close, fin_wait2_choice) {
    struct {
        s32 fin_wait2_time;
        bool reset;
        int time_wait;
        long keepalive;
    } cases[] = {
        {-1, true, 0, -1},            // no FIN-WAIT-2 wait: reset
        {0, false, TCP_FIN_WAIT2, -1}, // the default fits a TIME-WAIT bucket
        {9000, false, 0, 3000},        // longer: the keepalive timer guards it first
    };
    for (auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(open_sending(r));
        // Our FIN goes out and is acknowledged: FIN_WAIT2 before the close.
        tcp_shutdown(r.sk, SEND_SHUTDOWN);
        peer_segment p;
        p.seq = r.tp->rcv_nxt;
        // Read after the shutdown, so snd_nxt includes the sequence number the FIN takes. An ACK
        // one lower would leave the sock in FIN_WAIT1.
        p.ack = r.tp->snd_nxt;
        deliver(r, p);
        TCP_REQUIRE(r.sk->state == TCP_FIN_WAIT2);
        r.tp->fin_wait2_time = c.fin_wait2_time;
        u32 on_linger = net_count(&net_mib::TCPAbortOnLinger);
        // Drops the FIN recorded from the shutdown, so what follows comes from the close alone.
        forget_sent(r);
        close_watch watch(r);
        tcp_close(r.sk, 0);
        KT_EXPECT_EQ(resets_sent(r), c.reset ? 1 : 0);
        KT_EXPECT_EQ(net_count(&net_mib::TCPAbortOnLinger), on_linger + (c.reset ? 1 : 0));
        KT_EXPECT_EQ(r.time_wait_state, c.time_wait);
        // For a wait of 9000 ticks the timer gets 3000, not the whole wait.
        KT_EXPECT_EQ(r.keepalive_ticks, c.keepalive);
        // A TIME-WAIT bucket takes over from the sock, so it is destroyed just as after a reset.
        // In the keepalive case the sock itself has to stay.
        KT_EXPECT_EQ(watch.destroyed(), c.reset || c.time_wait);
        watch.settle();
        r.sk->dst_cached = &r.route;
        rig_close(kt, r);
    }
}

KTEST(tcpcalls_close, orphan_and_memory_limits_reset) {
    int saved = sysctl_tcp_max_orphans;
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    // With a count of T the limit is T - 1, and the close raises the count to T + 1, so this one
    // orphan is enough to cross it.
    sysctl_tcp_max_orphans = tcp_orphan_total - 1;  // already past the limit
    u32 on_memory = net_count(&net_mib::TCPAbortOnMemory);
    close_watch watch(r);
    tcp_close(r.sk, 0);
    // The ordinary close sends its FIN before the limit is applied; the RST then abandons the
    // connection.
    KT_EXPECT_EQ(fins_sent(r), 1);
    KT_EXPECT_EQ(resets_sent(r), 1);
    KT_EXPECT_EQ(net_count(&net_mib::TCPAbortOnMemory), on_memory + 1);
    KT_EXPECT(watch.destroyed());
    // Compared before settle(): the destroyed sock must already have left the orphan count.
    KT_EXPECT_EQ(tcp_orphan_total, watch.orphans_before);
    watch.settle();
    // The limit is global; left this low, it would turn later closes into resets.
    sysctl_tcp_max_orphans = saved;
    rig_close(kt, r);
}

KTEST(tcpcalls_close, shutdown_sends_one_fin) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    tcp_shutdown(r.sk, RCV_SHUTDOWN);  // the receive side alone sends nothing
    KT_EXPECT_EQ(r.sent_count, 0);
    KT_EXPECT_EQ(r.sk->state, TCP_ESTABLISHED);
    tcp_shutdown(r.sk, SEND_SHUTDOWN);
    KT_EXPECT_EQ(fins_sent(r), 1);
    KT_EXPECT_EQ(r.sk->state, TCP_FIN_WAIT1);
    tcp_shutdown(r.sk, SEND_SHUTDOWN);
    // Counts all segments, so a repeated shutdown may not send even a bare ACK.
    KT_EXPECT_EQ(r.sent_count, 1);
    r.sk->state = TCP_CLOSE;
    rig_close(kt, r);
}

KTEST(tcpcalls_close, disconnect_resets_and_renews_the_record) {
    struct {
        u8 state;
        bool unsent;
        bool reset;
        int error;
    } cases[] = {
        {TCP_ESTABLISHED, false, true, ECONNRESET},
        {TCP_CLOSE_WAIT, false, true, ECONNRESET},
        {TCP_FIN_WAIT2, false, true, ECONNRESET},
        {TCP_SYN_SENT, false, false, ECONNRESET},
        {TCP_LAST_ACK, false, false, 0},
        {TCP_LAST_ACK, true, true, ECONNRESET},
        {TCP_CLOSING, true, true, ECONNRESET},
        {TCP_CLOSE, false, false, 0},
    };
    // LAST_ACK appears twice: with everything sent it ends silently with no error, with unsent
    // data it resets and reports ECONNRESET. SYN_SENT reports the error without sending a reset.
    for (auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(open_sending(r));
        // A closed window keeps the 500 bytes queued.
        r.tp->snd_wnd = 0;
        queue_data_segment(r, 500);  // unsent data and memory to give back
        peer_segment p;
        p.seq = r.tp->rcv_nxt;
        p.ack = r.tp->snd_nxt;
        p.data_len = 10;
        deliver(r, p);
        // Queue, first_unsent and queued_end_seq must agree that nothing is left to send, or the
        // reset choice would still see unsent data.
        if (!c.unsent) {
            while (sk_buff* skb = __skb_queue_take(&r.sk->write_queue)) tcp_free_queued(r.sk, skb);
            r.tp->first_unsent = nullptr;
            r.tp->queued_end_seq = r.tp->snd_nxt;
        }
        // Set after the delivery, which needs an established sock to queue the ten bytes.
        r.sk->state = c.state;
        r.tp->peer_max_window = 60000;
        u32 queued = r.tp->queued_end_seq;
        r.sk->num = 0;  // no port table behind the doubles
        // Urgent data of the old connection, unread, and ours not yet acknowledged.
        r.tp->urgent_seq = r.tp->rcv_nxt - 1;
        r.tp->urgent_state = u16(TCP_URG_VALID | 'x');
        r.tp->urgent_mode = 1;
        r.tp->snd_up = r.tp->queued_end_seq;
        forget_sent(r);
        KT_EXPECT_EQ(tcp_disconnect(r.sk, 0), 0);
        // None of it may reach the next connection.
        KT_EXPECT_EQ(r.tp->urgent_state, 0);
        KT_EXPECT_EQ(r.tp->urgent_mode, 0);
        KT_EXPECT_EQ(r.sk->state, TCP_CLOSE);
        KT_EXPECT_EQ(resets_sent(r), c.reset ? 1 : 0);
        KT_EXPECT_EQ(r.sk->error, c.error);
        // The sock's owner is told once even when the error is 0.
        KT_EXPECT_EQ(r.errors_reported, 1);
        KT_EXPECT(skb_queue_empty(&r.sk->write_queue));
        KT_EXPECT(skb_queue_empty(&r.sk->rcv_queue));
        KT_EXPECT_EQ(r.sk->wmem_queued, 0);
        KT_EXPECT_EQ(r.sk->rmem_alloc, 0);
        // The next connection starts past the old one's largest window: the old end plus 60000
        // plus 2.
        KT_EXPECT_EQ(r.tp->queued_end_seq, queued + 60002);
        KT_EXPECT_EQ(r.tp->cwnd, 2u);
        KT_EXPECT_EQ(r.tp->packets_out, 0u);
        KT_EXPECT_EQ(r.tp->first_unsent, nullptr);
        KT_EXPECT_EQ(r.sk->peer_port, 0);
        KT_EXPECT_EQ(r.sk->saddr, 0u);
        KT_EXPECT_EQ(r.sk->dst_cached, nullptr);
        r.sk->dst_cached = &r.route;
        r.route.refcount = 1;
        r.sk->error = 0;
        rig_close(kt, r);
    }
}

KTEST(tcpcalls_close, disconnect_keeps_a_fixed_address_and_never_zero_sequence) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    r.quiet = true;
    r.sk->user_set = SOCK_BINDADDR_LOCK;
    r.sk->num = 0;
    r.tp->peer_max_window = 100;
    // In 32 bits, -102 + 100 + 2 is 0, which must be replaced by 1.
    r.tp->queued_end_seq = u32(-102);  // would wrap to exactly 0
    KT_EXPECT_EQ(tcp_disconnect(r.sk, 0), 0);
    KT_EXPECT_EQ(r.tp->queued_end_seq, 1u);
    // The bind lock keeps the address that a disconnect otherwise clears to 0.
    KT_EXPECT_EQ(r.sk->saddr, LOCAL_ADDR);
    KT_EXPECT_EQ(r.sk->bound_addr, LOCAL_ADDR);
    r.sk->dst_cached = &r.route;
    r.route.refcount = 1;
    rig_close(kt, r);
}

namespace {
int released;
void count_release(tcp_open_request*) { released++; }
// Just the release hook is filled in, so accepting a finished child may call no other.
const tcp_open_request_ops accept_ops = {2, sizeof(tcp_open_request), nullptr, nullptr, count_release, nullptr};
}  // namespace

KTEST(tcpcalls_close, accept_takes_the_first_child) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    r.quiet = true;
    int error = 0;
    KT_EXPECT_EQ(tcp_accept(r.sk, 0, &error), nullptr);
    KT_EXPECT_EQ(error, -EINVAL);  // not listening
    TCP_REQUIRE(tcp_begin_listening(r.sk) == 0);
    error = 0;
    KT_EXPECT_EQ(tcp_accept(r.sk, 2048, &error), nullptr);
    KT_EXPECT_EQ(error, -EAGAIN);
    r.sk->rcv_timeout = 0;  // a blocking accept with no time to wait
    KT_EXPECT_EQ(tcp_accept(r.sk, 0, &error), nullptr);
    KT_EXPECT_EQ(error, -EAGAIN);

    static sock kids[2];
    released = 0;
    for (int i = 0; i < 2; i++) {
        auto* req = static_cast<tcp_open_request*>(kmalloc(sizeof(tcp_open_request), gfp_kernel));
        TCP_REQUIRE(req != nullptr);
        // Also clears next, which ends the accept list.
        memset(req, 0, sizeof *req);
        req->ops = &accept_ops;
        kids[i].state = TCP_ESTABLISHED;
        req->child = &kids[i];
        // Appends at the tail, so kids[0] is the head and must be accepted first.
        if (r.tp->accept_tail)
            r.tp->accept_tail->next = req;
        else
            r.tp->accept_head = req;
        r.tp->accept_tail = req;
        // Kept in step with the list by hand, as accept lowers it by one for each child taken.
        r.sk->ack_backlog++;
    }
    KT_EXPECT_EQ(tcp_accept(r.sk, 2048, &error), &kids[0]);
    KT_EXPECT_EQ(r.sk->ack_backlog, 1);
    KT_EXPECT_EQ(tcp_accept(r.sk, 2048, &error), &kids[1]);
    KT_EXPECT_EQ(r.tp->accept_head, nullptr);
    // The tail must be cleared with the head, or the next append would write through a released
    // request.
    KT_EXPECT_EQ(r.tp->accept_tail, nullptr);
    KT_EXPECT_EQ(released, 2);
    tcp_end_listening(r.sk);
    r.sk->state = TCP_CLOSE;
    r.sk->dst_cached = &r.route;
    rig_close(kt, r);
}
