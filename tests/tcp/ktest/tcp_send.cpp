// TCP output and ACK timing: Nagle, cork and urgent mode, FIN against the windows, splitting,
// the offered window, the device's congestion answer, delayed-ACK bounds, window probes and
// the restart after idleness.
#include "tcp_fixture.h"
#include <tavek/string.h>
#include <tavek/netdevice.h>
#include <tavek/timer.h>

using namespace tcp_fixture;

namespace {

// snd_nxt is one past the last sequence number sent, so an ACK carrying it leaves nothing
// outstanding.
u32 in_flight_ack(rig& r) { return r.tp->snd_nxt; }

// The peer acknowledges everything sent so far, with the given window.
void peer_acks_all(rig& r, u16 window) {
    peer_segment p;
    // Taking the number from rcv_nxt at the time of the call keeps the segment in order, however
    // much was delivered before.
    p.seq = r.tp->rcv_nxt;
    p.ack = in_flight_ack(r);
    p.window = window;
    deliver(r, p);
}

}  // namespace

// Each row gets a freshly opened connection, since the small segment in flight, the mode and the
// queue would otherwise leak into the next row.
KTEST(tcp_send, nagle_cork_and_urgent) {
    struct {
        int nonagle;
        bool small_in_flight;
        u32 len;
        bool fin;
        bool urgent;
        bool sent;
    } cases[] = {
        {0, true, 100, false, false, false},  // waits for the small one in flight
        {0, true, 1460, false, false, true},  // full-sized goes
        {0, true, 100, true, false, true},    // a FIN goes
        {1, true, 100, false, false, true},   // Nagle off
        {0, true, 100, false, true, true},    // urgent mode
        {0, false, 100, false, false, true},  // nothing small in flight
        {2, false, 100, false, false, false}, // corked: only full segments
        {2, false, 1460, false, false, true},
    };
    for (auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(open_sending(r));
        if (c.small_in_flight) {
            queue_data_segment(r, 50);
            // Nagle is off for this first write, so the 50 bytes leave at once. small_end then
            // equals snd_nxt, which is how the engine remembers that a small segment is still
            // unacknowledged.
            KT_EXPECT_EQ(tcp_write_xmit(r.sk, 1), 0);
            KT_EXPECT_EQ(r.tp->small_end, r.tp->snd_nxt);
        }
        // Set only after the small segment has gone, so it bears on nothing but the segment under
        // test.
        r.tp->urgent_mode = c.urgent;
        forget_sent(r);
        queue_data_segment(r, c.len, u8(TCPF_ACK | (c.fin ? TCPF_FIN : 0)));
        tcp_write_xmit(r.sk, c.nonagle);
        KT_EXPECT_EQ(r.sent_count, c.sent ? 1 : 0);
        KT_EXPECT_EQ(r.tp->first_unsent == nullptr, c.sent);
        rig_close(kt, r);
    }
}

KTEST(tcp_send, fin_ignores_cwnd_but_not_the_peer_window) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    queue_data_segment(r, 100);
    tcp_write_xmit(r.sk, 1);
    // One packet is already in flight, so a congestion window of 1 has no room left.
    r.tp->cwnd = 1;  // full
    queue_data_segment(r, 100);
    KT_EXPECT_EQ(tcp_write_xmit(r.sk, 1), 0);
    KT_EXPECT_EQ(r.sent_count, 1);  // data waits for the window
    tcp_queue_fin(r.sk);            // rides on that segment, which may now go
    // The count goes from 1 to 2 and not to 3: the FIN was added to the waiting segment instead of
    // getting one of its own.
    KT_EXPECT_EQ(r.sent_count, 2);
    KT_EXPECT(last_sent(r)->flags & TCPF_FIN);
    KT_EXPECT_EQ(r.tp->snd_nxt, r.tp->queued_end_seq);
    rig_close(kt, r);

    // Second half: nothing is queued for the FIN to ride on and the peer's window is shut. The FIN
    // takes a sequence number, so it has to wait, and the probe timer must be pending or the close
    // would stall.
    TCP_REQUIRE(open_sending(r));
    r.tp->snd_wnd = 0;
    tcp_queue_fin(r.sk);
    KT_EXPECT_EQ(r.sent_count, 0);
    KT_EXPECT_EQ(r.tp->pending, TCP_TIME_PROBE0);
    rig_close(kt, r);
}

KTEST(tcp_send, splitting_keeps_every_byte_and_checksum) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    sk_buff* big = queue_data_segment(r, 4000, TCPF_ACK | TCPF_PSH);
    TCP_REQUIRE(big != nullptr);
    KT_EXPECT_EQ(tcp_write_xmit(r.sk, 1), 0);
    // With an MSS of 1460 the 4000 bytes become 1460, 1460 and 1080.
    KT_EXPECT_EQ(r.sent_count, 3);
    u32 total = 0;
    for (int i = 0; i < r.sent_count; i++) {
        KT_EXPECT(r.sent[i].checksum_ok);
        KT_EXPECT(r.sent[i].data_len <= r.tp->cur_mss);
        // PSH only on the last part.
        KT_EXPECT_EQ((r.sent[i].flags & TCPF_PSH) != 0, i == r.sent_count - 1);
        total += r.sent[i].data_len;
    }
    KT_EXPECT_EQ(total, 4000u);
    KT_EXPECT_EQ(r.tp->packets_out, 3u);
    // The parts replace the big buffer on the write queue, one buffer each, so that each can be
    // acknowledged or sent again by itself.
    KT_EXPECT_EQ(skb_queue_len(&r.sk->write_queue), 3u);
    rig_close(kt, r);
}

KTEST(tcp_send, offered_window_never_shrinks) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    r.quiet = true;
    TCP_REQUIRE(establish(r, false, false, -1));
    tcp_conn* tp = r.tp;
    u32 before_left = tcp_window_left(tp);
    TCP_REQUIRE(before_left > 0);
    // Memory gone: the computed window is 0, yet the offer stands.
    r.sk->rcv_limit = 100;
    u16 field = tcp_window_to_offer(r.sk);
    // The header field is in scaled units, so it is shifted back to bytes before it is compared
    // with what was promised earlier.
    KT_EXPECT(u32(field) << tp->rcv_wscale >= before_left);
    // The offer runs out as data arrives, and a closed window turns prediction off.
    tp->rcv_nxt += before_left;
    // 90 of the 100 bytes allowed are in use and the old promise is used up, so nothing stands
    // against offering 0.
    r.sk->rmem_alloc = 90;
    // Prediction is switched on first. Otherwise a zero word below would not show that offering
    // the closed window cleared it.
    tcp_prediction_on(tp);
    KT_EXPECT_EQ(tcp_window_to_offer(r.sk), 0);
    KT_EXPECT_EQ(tp->prediction_word, 0u);
    // The 90 was written by hand with no buffer behind it, so it is taken back before the close.
    r.sk->rmem_alloc = 0;
    rig_close(kt, r);
}

KTEST(tcp_send, device_congestion_enters_cwr) {
    struct {
        int device;
        int result;
    } cases[] = {{NET_XMIT_CN, 0}, {NET_XMIT_DROP, NET_XMIT_DROP}};
    for (auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(open_sending(r));
        r.xmit_result = c.device;
        queue_data_segment(r, 100);
        sk_buff* skb = r.tp->first_unsent;
        // Called directly to see its own result: NET_XMIT_CN is turned into success, while
        // NET_XMIT_DROP is passed on. Both still reduce the window. The clone is handed over and
        // the original stays queued.
        KT_EXPECT_EQ(tcp_transmit_skb(r.sk, skb_clone(skb, gfp_kernel)), c.result);
        KT_EXPECT_EQ(r.tp->cong_state, TCP_CA_CWR);
        KT_EXPECT_EQ(r.tp->ssthresh, 5u);
        r.xmit_result = 0;
        rig_close(kt, r);
    }
}

// The rows show the choice of delay in ticks: 20 for an interactive or pushed exchange, otherwise
// 50. A measured srtt, stored times eight, lowers it: 80 gives 10, while 16 would give 2 and is
// raised to the floor of 4. ack_timeout caps the result, as in the last row.
KTEST(tcp_send, delayed_ack_bounds) {
    struct {
        u8 interactive, pushed;
        u32 srtt;
        u32 ack_timeout;
        u32 delay;
    } cases[] = {
        {1, 0, 0, 100, 20}, {0, 1, 0, 100, 20}, {0, 0, 0, 100, 50}, {0, 0, 8 * 10, 100, 10},
        {0, 0, 8 * 2, 100, 4}, {0, 0, 0, 4, 4},
    };
    for (auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(open_sending(r));
        tcp_conn* tp = r.tp;
        tp->delack.interactive = c.interactive;
        tp->delack.state_bits = c.pushed ? TCP_ACK_PUSHED : 0;
        tp->srtt = c.srtt;
        tp->delack.ack_timeout = c.ack_timeout;
        u32 now = u32(jiffies);
        tcp_ack_later(r.sk);
        // The clock may tick between reading jiffies and the call, so one tick more is accepted.
        KT_EXPECT_EQ(s32(tp->delack.due_time - now) >= s32(c.delay) && s32(tp->delack.due_time - now) <= s32(c.delay) + 1, true);
        KT_EXPECT(tp->delack.state_bits & TCP_ACK_TIMER);
        KT_EXPECT_EQ(r.sent_count, 0);
        // A delayed ACK deferred by the user lock goes out with the next call.
        tp->delack.deferred = 1;
        tcp_ack_later(r.sk);
        KT_EXPECT_EQ(r.sent_count, 1);
        KT_EXPECT_EQ(tp->delack.state_bits, 0);
        rig_close(kt, r);
    }
}

KTEST(tcp_send, quick_acks_after_an_idle_peer) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    r.quiet = true;
    TCP_REQUIRE(establish(r, false, false, -1));
    tcp_conn* tp = r.tp;
    peer_segment d;
    d.seq = tp->rcv_nxt;
    d.ack = tp->snd_nxt;
    d.data_len = 200;
    deliver(r, d);
    // Used up, then the peer idles longer than rto.
    tp->delack.quick_left = 0;
    // Ten ticks beyond rto. The unsigned subtraction may wrap shortly after boot, which does no
    // harm to differences taken in the same width.
    tp->delack.last_data_time = u32(jiffies) - tp->rto - 10;
    forget_sent(r);
    // The first 200 bytes moved rcv_nxt, so the second segment needs a new number to arrive in
    // order.
    d.seq = tp->rcv_nxt;
    deliver(r, d);
    KT_EXPECT_EQ(r.sent_count, 1);
    KT_EXPECT(last_sent(r) && last_sent(r)->ack == tp->rcv_nxt);
    rig_close(kt, r);
}

KTEST(tcp_send, zero_window_probes_back_off_and_stay_bounded) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    tcp_conn* tp = r.tp;
    tp->snd_wnd = 0;
    queue_data_segment(r, 500);
    tcp_flush_unsent(r.sk, tp, tcp_effective_mss(r.sk), 1);
    KT_EXPECT_EQ(r.sent_count, 0);
    KT_EXPECT_EQ(tp->pending, TCP_TIME_PROBE0);
    u32 last_interval = 0;
    bool monotone = true, bounded = true, probes_right = true;
    for (int round = 0; round < 60; round++) {
        forget_sent(r);
        fire_retransmit_timer(r);
        const sent_segment* probe = last_sent(r);
        // The probe is empty and numbered one below snd_una, a number the peer has already
        // acknowledged, so it must answer with an ACK that shows its current window.
        if (!probe || probe->seq != tp->snd_una - 1 || probe->data_len) probes_right = false;
        u32 interval = tp->timer_expiry - u32(jiffies);
        if (interval < last_interval) monotone = false;
        if (interval == 0 || interval > TCP_RTO_MAX) bounded = false;
        last_interval = interval;
        // An rto of 20 ticks would give 40, 80 and 160 here. Later rounds are checked only for
        // order and bounds, since the cap sets in at some point.
        if (round < 3) KT_EXPECT_EQ(interval, tp->rto << (round + 1));
        // The peer answers every probe and keeps its window shut.
        peer_acks_all(r, 0);
    }
    KT_EXPECT(probes_right);
    KT_EXPECT(monotone);
    KT_EXPECT(bounded);
    KT_EXPECT_EQ(last_interval, TCP_RTO_MAX);
    // Shifting a 32-bit value by 32 or more is undefined in C++, so the count has to stop growing
    // well before the 60 rounds are over.
    KT_EXPECT(tp->backoff < 32);
    // The window opens: probing ends and the data goes.
    forget_sent(r);
    peer_acks_all(r, 4000);
    KT_EXPECT_EQ(tp->backoff, 0);
    KT_EXPECT_EQ(r.sent_count, 1);
    KT_EXPECT_EQ(r.sent[0].data_len, 500u);
    rig_close(kt, r);
}

KTEST(tcp_send, idle_restart_starts_from_the_initial_window) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    tcp_conn* tp = r.tp;
    tp->srtt = 8 * 5;
    tp->ssthresh = 20;
    tp->cwnd = 40;
    tp->last_send_time = u32(jiffies) - 5 * tp->rto;
    queue_data_segment(r, 100);
    tcp_write_xmit(r.sk, 1);
    KT_EXPECT_EQ(r.sent_count, 1);
    KT_EXPECT(tp->cwnd <= tcp_initial_cwnd(tp));
    // Three quarters of the old window of 40 is 30, which is above the old threshold of 20 and
    // replaces it. The restarted connection can thus grow back quickly.
    KT_EXPECT_EQ(tp->ssthresh, 30u);
    rig_close(kt, r);
}
