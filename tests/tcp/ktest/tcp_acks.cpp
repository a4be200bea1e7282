// TCP acknowledgments: the window-update rule, the RTT estimator and Karn's rule, window
// growth, route metrics, the application-limited reduction and send-buffer growth.
#include "tcp_fixture.h"
#include <tavek/string.h>
#include <tavek/net.h>
#include <tavek/timer.h>

using namespace tcp_fixture;

namespace {

int ack_to(rig& r, u32 ack, u16 window = 60000, u32 seq_offset = 0) {
    peer_segment p;
    p.seq = r.tp->rcv_nxt + seq_offset;
    p.ack = ack;
    p.window = window;
    return deliver(r, p);
}

}  // namespace

KTEST(tcp_acks, window_update_rule) {
    struct {
        bool new_data_acked;
        int seq_vs_wl1;  // -1 before, 0 equal, 1 after
        u32 window;
        u32 expect;
    } cases[] = {
        {false, 0, 70000, 70000},  // same seq, larger window: taken
        {false, 0, 50000, 60000},  // same seq, smaller window: not
        {false, 1, 50000, 50000},  // later seq: taken
        {true, 0, 50000, 50000},   // new data acknowledged: taken
    };
    for (auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(open_sending(r));
        tcp_conn* tp = r.tp;
        queue_data_segment(r, 100);
        tcp_write_xmit(r.sk, 1);
        tp->snd_wnd = 60000;
        tp->snd_wl1 = tp->rcv_nxt;
        tp->prediction_word = 0;
        u32 ack = c.new_data_acked ? tp->snd_nxt : tp->snd_una;
        peer_segment p;
        p.seq = tp->rcv_nxt;
        if (c.seq_vs_wl1 > 0) {
            // A later segment of the peer: it brings one byte.
            p.data_len = 1;
            tp->snd_wl1 = tp->rcv_nxt - 1;
        }
        p.ack = ack;
        p.window = u16(c.window >> 1);
        tp->snd_wscale = 1;
        deliver(r, p);
        KT_EXPECT_EQ(tp->snd_wnd, c.expect);
        rig_close(kt, r);
    }
}

KTEST(tcp_acks, rtt_estimator) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    tcp_conn* tp = r.tp;
    // A first sample of 0 ticks counts as 1.
    tcp_rtt_from_send_time(tp, 0, 0);
    KT_EXPECT_EQ(tp->srtt, 8u);
    KT_EXPECT_EQ(tp->rtt_dev, 2u);
    KT_EXPECT_EQ(tp->rttvar, 20u);
    KT_EXPECT_EQ(tp->rto, 21u);
    // Karn: a retransmitted segment gives no sample.
    tcp_rtt_from_send_time(tp, 500, ACKF_RETRANS_ACKED);
    KT_EXPECT_EQ(tp->srtt, 8u);
    // Later samples move srtt by an eighth.
    tcp_rtt_from_send_time(tp, 9, 0);
    KT_EXPECT_EQ(tp->srtt, 16u);
    // An echo from the future is no sample.
    tp->seg_tsecr = u32(jiffies) + 1000;
    tcp_rtt_from_timestamp(tp, 0);
    KT_EXPECT_EQ(tp->srtt, 16u);
    rig_close(kt, r);

    // End to end: an ACK of a segment sent once and of one retransmitted.
    for (int retransmitted = 0; retransmitted <= 1; retransmitted++) {
        rig& s = shared_rig();
        TCP_REQUIRE(open_sending(s));
        s.tp->srtt = 0;
        sk_buff* seg = queue_data_segment(s, 100);
        tcp_write_xmit(s.sk, 1);
        if (retransmitted) TCP_SKB_CB(seg)->sacked |= TCPCB_EVER_RETRANS;
        ack_to(s, s.tp->snd_nxt);
        KT_EXPECT_EQ(s.tp->srtt != 0, !retransmitted);
        KT_EXPECT_EQ(s.tp->pending, 0);  // nothing left in flight
        rig_close(kt, s);
    }
}

KTEST(tcp_acks, ack_outside_what_was_sent_is_ignored) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    queue_data_segment(r, 100);
    tcp_write_xmit(r.sk, 1);
    u32 una = r.tp->snd_una;
    ack_to(r, r.tp->snd_nxt + 5000);
    KT_EXPECT_EQ(r.tp->snd_una, una);
    KT_EXPECT_EQ(r.tp->packets_out, 1u);
    ack_to(r, una - 100000);
    KT_EXPECT_EQ(r.tp->snd_una, una);
    KT_EXPECT_EQ(r.tp->packets_out, 1u);
    rig_close(kt, r);
}

KTEST(tcp_acks, window_grows_in_slow_start_and_avoidance) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    tcp_conn* tp = r.tp;
    tp->cwnd = 3;
    tp->ssthresh = 0x7fffffff;
    for (int i = 0; i < 3; i++) queue_data_segment(r, 1000);
    tcp_write_xmit(r.sk, 1);
    KT_EXPECT_EQ(tp->packets_out, 3u);
    // Each ACK of new data with the window full adds a segment.
    u32 first_end = TCP_SKB_CB(skb_queue_first(&r.sk->write_queue))->end_seq;
    ack_to(r, first_end);
    KT_EXPECT_EQ(tp->cwnd, 4u);
    rig_close(kt, r);

    // Above ssthresh one segment per cwnd + 1 growths.
    tcp_conn c;
    memset(&c, 0, sizeof c);
    c.cwnd = 5;
    c.ssthresh = 4;
    c.cwnd_clamp = 0xffff;
    for (int i = 0; i < 5; i++) tcp_cwnd_grow(&c);
    KT_EXPECT_EQ(c.cwnd, 5u);
    tcp_cwnd_grow(&c);
    KT_EXPECT_EQ(c.cwnd, 6u);
    c.cwnd_clamp = 6;
    for (int i = 0; i < 20; i++) tcp_cwnd_grow(&c);
    KT_EXPECT_EQ(c.cwnd, 6u);
}

KTEST(tcp_acks, route_metrics_are_stored_and_loaded) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    tcp_conn* tp = r.tp;
    tp->srtt = 8 * 40;
    tp->rtt_dev = 30;
    tp->cwnd = 12;
    tp->ssthresh = 8;
    tp->backoff = 0;
    tcp_store_route_metrics(r.sk);
    dst_cache_entry saved = r.route;
    KT_EXPECT_EQ(saved.metrics[RTAX_RTT - 1], 320u);
    KT_EXPECT_EQ(saved.metrics[RTAX_RTTVAR - 1], 160u);  // |d|/2 with d = 320
    KT_EXPECT_EQ(saved.metrics[RTAX_CWND - 1], 6u);      // (0 + 12) / 2
    rig_close(kt, r);

    // A new connection on the route starts from what was learnt.
    TCP_REQUIRE(rig_open(r));
    r.quiet = true;
    memcpy(r.route.metrics, saved.metrics, sizeof saved.metrics);
    r.route.metrics[RTAX_RTT - 1] = 8 * 400;  // above the initial RTO
    r.route.metrics[RTAX_SSTHRESH - 1] = 9;
    TCP_REQUIRE(establish(r, true, true, -1));
    KT_EXPECT_EQ(r.tp->srtt, 3200u);
    KT_EXPECT_EQ(r.tp->ssthresh, 9u);
    KT_EXPECT_EQ(r.tp->rto, 400u + r.tp->rttvar);
    rig_close(kt, r);

    // Without a host route nothing is kept.
    TCP_REQUIRE(open_sending(r));
    r.route.flags = 0;
    r.tp->srtt = 80;
    tcp_store_route_metrics(r.sk);
    KT_EXPECT_EQ(r.route.metrics[RTAX_RTT - 1], 0u);
    rig_close(kt, r);
}

KTEST(tcp_acks, application_limited_window_and_send_buffer_growth) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    static socket sock_of_test;
    memset(&sock_of_test, 0, sizeof sock_of_test);
    r.sk->socket = &sock_of_test;
    tcp_conn* tp = r.tp;
    tp->cwnd = 10;
    tp->cwnd_used = 4;
    tp->ssthresh = 3;
    tcp_cwnd_application_limited(r.sk);
    KT_EXPECT_EQ(tp->cwnd, 7u);
    KT_EXPECT_EQ(tp->ssthresh, 7u);  // 10/2 + 10/4
    KT_EXPECT_EQ(tp->cwnd_used, 0u);
    // A writer short of room gets a larger send buffer.
    tp->cwnd = 20;
    tp->packets_out = 0;
    tp->mss_ceiling = 1460;
    r.sk->snd_limit = 4096;
    tcp_grow_send_buffer(r.sk);
    KT_EXPECT_EQ(r.sk->snd_limit, int((1460 + 332) * 2 * 20) < sysctl_tcp_wmem[2] ? (1460 + 332) * 2 * 20 : sysctl_tcp_wmem[2]);
    // Not when the user fixed it.
    r.sk->snd_limit = 4096;
    r.sk->user_set |= SOCK_SNDBUF_LOCK;
    tcp_grow_send_buffer(r.sk);
    KT_EXPECT_EQ(r.sk->snd_limit, 4096);
    r.sk->socket = nullptr;
    rig_close(kt, r);
}
