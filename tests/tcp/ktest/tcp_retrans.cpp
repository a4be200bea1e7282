// Retransmission of queued segments: a private copy while the device holds the last clone,
// merging small segments, the bare FIN, the refusals (a shrunken window, send memory, no
// route), and the marking after the path MTU fell.
#include "tcp_loss_fixture.h"
#include <tavek/tcp_recovery.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/checksum.h>

using namespace tcp_loss;

KTEST(tcp_retrans, a_copy_while_the_device_holds_the_clone) {
    for (int held = 0; held <= 1; held++) {
        rig& r = shared_rig();
        TCP_REQUIRE(open_sending(r));
        r.hold_sent = held;
        queue_data_segment(r, 500);
        tcp_write_xmit(r.sk, 1);
        TCP_REQUIRE(r.sent_count == 1);
        sk_buff* seg = skb_queue_first(&r.sk->write_queue);
        u32 seq = TCP_SKB_CB(seg)->seq;
        KT_EXPECT_EQ(tcp_resend_segment(r.sk, seg), 0);
        TCP_REQUIRE(r.sent_count == 2);
        KT_EXPECT_EQ(r.sent[1].shared_data, !held);
        KT_EXPECT_EQ(r.sent[1].seq, seq);
        KT_EXPECT_EQ(r.sent[1].data_len, 500u);
        KT_EXPECT_EQ(r.sent[1].checksum_ok, true);
        if (held) {
            // The first transmission's header in the device is untouched.
            auto* th = reinterpret_cast<tcp_header*>(r.held[0]->transport_hdr);
            KT_EXPECT_EQ(th->seq, seq);
            KT_EXPECT_EQ(checksum_fold(skb_checksum(r.held[0], 0, int(r.held[0]->length),
                                                    u16(~csum_tcpudp_magic(LOCAL_ADDR, PEER_ADDR, r.held[0]->length, 6, 0)))),
                         0);
        }
        KT_EXPECT_EQ(r.tp->retrans_out, 1u);
        KT_EXPECT_EQ(TCP_SKB_CB(seg)->sacked & TCPCB_RETRANS, TCPCB_RETRANS);
        KT_EXPECT_EQ(TCP_SKB_CB(seg)->ack_seq, r.tp->snd_nxt);
        KT_EXPECT_EQ(r.tp->first_retrans_time, TCP_SKB_CB(seg)->when);
        // Again: with the clone and the copy both held, past the send-memory allowance;
        // otherwise sent, and one count kept for the one mark.
        KT_EXPECT_EQ(tcp_resend_segment(r.sk, seg), held ? -EAGAIN : 0);
        KT_EXPECT_EQ(r.tp->retrans_out, 1u);
        rig_close(kt, r);
    }
}

KTEST(tcp_retrans, small_segments_merge) {
    struct {
        u32 first, second;
        int collapse;
        u32 sent_len;
    } cases[] = {
        {100, 100, 1, 200},
        {101, 100, 1, 201},  // odd first length: the second's sum is byte-swapped
        {100, 100, 0, 100},
        {800, 100, 1, 800},  // not below half the MSS
    };
    int saved = sysctl_tcp_retrans_collapse;
    for (auto& c : cases) {
        sysctl_tcp_retrans_collapse = c.collapse;
        rig& r = shared_rig();
        TCP_REQUIRE(open_sending(r));
        queue_data_segment(r, c.first, TCPF_ACK, 1460);
        queue_data_segment(r, c.second, TCPF_ACK | TCPF_PSH);
        tcp_write_xmit(r.sk, 1);
        TCP_REQUIRE(r.tp->packets_out == 2);
        forget_sent(r);
        sk_buff* seg = skb_queue_first(&r.sk->write_queue);
        KT_EXPECT_EQ(tcp_resend_segment(r.sk, seg), 0);
        TCP_REQUIRE(r.sent_count == 1);
        KT_EXPECT_EQ(r.sent[0].data_len, c.sent_len);
        KT_EXPECT_EQ(r.sent[0].checksum_ok, true);
        bool merged = c.sent_len == c.first + c.second;
        KT_EXPECT_EQ(r.tp->packets_out, merged ? 1u : 2u);
        KT_EXPECT_EQ(skb_queue_len(&r.sk->write_queue), merged ? 1u : 2u);
        if (merged) {
            KT_EXPECT_EQ(TCP_SKB_CB(seg)->end_seq, r.tp->snd_nxt);
            KT_EXPECT_EQ(TCP_SKB_CB(seg)->flags & TCPF_PSH, TCPF_PSH);
            // The kept sum is the sum of the joined data.
            KT_EXPECT_EQ(checksum_fold(seg->csum), checksum_fold(csum_partial(seg->data, int(seg->length), 0)));
        }
        EXPECT_SCOREBOARD(r);
        rig_close(kt, r);
    }
    sysctl_tcp_retrans_collapse = saved;
}

KTEST(tcp_retrans, a_bare_fin_after_its_data_was_acknowledged) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    queue_data_segment(r, 300, TCPF_ACK | TCPF_FIN);
    tcp_write_xmit(r.sk, 1);
    sk_buff* seg = skb_queue_first(&r.sk->write_queue);
    u32 end = TCP_SKB_CB(seg)->end_seq;
    send_ack(r, end - 1);
    forget_sent(r);
    KT_EXPECT_EQ(tcp_resend_segment(r.sk, seg), 0);
    TCP_REQUIRE(r.sent_count == 1);
    KT_EXPECT_EQ(r.sent[0].seq, end - 1);
    KT_EXPECT_EQ(r.sent[0].data_len, 0u);
    KT_EXPECT_EQ(r.sent[0].flags & TCPF_FIN, TCPF_FIN);
    KT_EXPECT_EQ(r.sent[0].checksum_ok, true);
    KT_EXPECT_EQ(TCP_SKB_CB(seg)->seq, end - 1);
    rig_close(kt, r);
}

KTEST(tcp_retrans, refusals) {
    enum { shrunk_window, shrunk_window_at_una, send_memory, no_route } const kinds[] = {
        shrunk_window, shrunk_window_at_una, send_memory, no_route};
    for (auto kind : kinds) {
        rig& r = shared_rig();
        flight f;
        TCP_REQUIRE(open_flight(r, f, 3, 1000, true));
        sk_buff* head = skb_queue_first(&r.sk->write_queue);
        sk_buff* second = head->next;
        int want = 0;
        sk_buff* which = head;
        switch (kind) {
        case shrunk_window:
            r.tp->snd_wnd = 1000;
            which = second;
            want = -EAGAIN;
            break;
        case shrunk_window_at_una:
            r.tp->snd_wnd = 0;  // the head still goes, as a probe
            break;
        case send_memory:
            r.sk->wmem_alloc = r.sk->wmem_queued + r.sk->wmem_queued / 4 + 1;
            want = -EAGAIN;
            break;
        case no_route:
            r.rebuild_result = -ENETUNREACH;
            want = -EHOSTUNREACH;
            break;
        }
        KT_EXPECT_EQ(tcp_resend_segment(r.sk, which), want);
        KT_EXPECT_EQ(r.sent_count, want ? 0 : 1);
        KT_EXPECT_EQ(r.tp->retrans_out, want ? 0u : 1u);
        if (kind == send_memory) r.sk->wmem_alloc = 0;
        EXPECT_SCOREBOARD(r);
        rig_close(kt, r);
    }
}

KTEST(tcp_retrans, path_mtu_drop_marks_only_the_oversized) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    tcp_conn* tp = r.tp;
    const u32 lens[] = {1400, 500, 1400, 1400};
    for (u32 len : lens) queue_data_segment(r, len);
    tcp_write_xmit(r.sk, 1);
    TCP_REQUIRE(tp->packets_out == 4);
    forget_sent(r);
    u32 cwnd = tp->cwnd;
    sk_buff* second = skb_queue_first(&r.sk->write_queue)->next;
    r.route.metrics[RTAX_MTU - 1] = 1000;
    tcp_simple_retransmit(r.sk);
    KT_EXPECT_EQ(tp->cong_state, TCP_CA_Loss);
    KT_EXPECT_EQ(tp->cwnd, cwnd);
    KT_EXPECT_EQ(tp->recovery_point, tp->snd_nxt);
    KT_EXPECT_EQ(TCP_SKB_CB(second)->sacked & TCPCB_LOST, 0);
    // What went again fits the new path, and the small segment did not go.
    TCP_REQUIRE(r.sent_count > 0);
    for (int i = 0; i < r.sent_count; i++) {
        KT_EXPECT_EQ(r.sent[i].data_len <= 960u, true);
        KT_EXPECT_EQ(r.sent[i].seq != TCP_SKB_CB(second)->seq, true);
    }
    EXPECT_SCOREBOARD(r);
    // Nothing newly oversized: a second call changes nothing.
    int sent = r.sent_count;
    tp->cong_state = TCP_CA_Open;
    tcp_simple_retransmit(r.sk);
    KT_EXPECT_EQ(tp->cong_state, TCP_CA_Open);
    KT_EXPECT_EQ(r.sent_count, sent);
    rig_close(kt, r);
}

KTEST(tcp_retrans, path_mtu_drop_after_duplicate_acks_without_sack) {
    // The duplicates counted for a peer without SACK stand for segments that left the
    // network; the ones now marked lost are not among them, or nothing is in flight at all.
    rig& r = shared_rig();
    flight f;
    TCP_REQUIRE(open_flight(r, f, 3, 1400, false, false, 10));
    tcp_conn* tp = r.tp;
    send_ack(r, f.seq(0));
    TCP_REQUIRE(tp->cong_state == TCP_CA_Disorder && tp->sacked_out == 1);
    r.route.metrics[RTAX_MTU - 1] = 1000;
    tcp_simple_retransmit(r.sk);
    KT_EXPECT_EQ(tp->cong_state, TCP_CA_Loss);
    KT_EXPECT_EQ(s32(tcp_packets_in_flight(tp)) >= 0, true);
    KT_EXPECT_EQ(sent_with_seq(r, f.seq(0)), 1);
    EXPECT_SCOREBOARD(r);
    rig_close(kt, r);
}
