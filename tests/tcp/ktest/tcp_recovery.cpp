// Loss recovery in the harness: entering fast recovery with and without SACK, the undo of a
// reduction by D-SACK and by timestamps, reneging, reordering, the Reno hold at the recovery
// point, CWR on a congestion echo, and a peer whose SACK and ACK numbers make no sense.
#include "tcp_loss_fixture.h"
#include <tavek/tcp_recovery.h>
#include <tavek/string.h>
#include <tavek/timer.h>

using namespace tcp_loss;

KTEST(tcp_recovery, three_duplicate_acks_without_sack) {
    struct {
        int segments;
        u32 cwnd;
        u32 ssthresh;
    } cases[] = {{10, 10, 5}, {6, 4, 2}};
    for (auto& c : cases) {
        rig& r = shared_rig();
        flight f;
        TCP_REQUIRE(open_flight(r, f, c.segments, 1000, false, false, c.cwnd));
        tcp_conn* tp = r.tp;
        u32 reno = net_count(&net_mib::TCPRenoRecovery), fast = net_count(&net_mib::TCPFastRetrans);
        for (int i = 1; i <= 3; i++) {
            send_ack(r, f.seq(0));
            KT_EXPECT_EQ(tp->cong_state, i < 3 ? TCP_CA_Disorder : TCP_CA_Recovery);
            EXPECT_SCOREBOARD(r);
        }
        KT_EXPECT_EQ(tp->ssthresh, c.ssthresh);
        KT_EXPECT_EQ(tp->sacked_out, 3u);
        KT_EXPECT_EQ(tp->recovery_point, tp->snd_nxt);
        KT_EXPECT_EQ(net_count(&net_mib::TCPRenoRecovery) - reno, 1u);
        KT_EXPECT_EQ(net_count(&net_mib::TCPFastRetrans) - fast, 1u);
        // The head went again, and of what was in flight only the head.
        KT_EXPECT_EQ(sent_with_seq(r, f.seq(0)), 1);
        for (int i = 0; i < r.sent_count; i++)
            KT_EXPECT_EQ(r.sent[i].seq == f.seq(0) || !before(r.sent[i].seq, f.seq(int(c.cwnd))), true);
        KT_EXPECT_EQ(TCP_SKB_CB(skb_queue_first(&r.sk->write_queue))->sacked & TCPCB_RETRANS, TCPCB_RETRANS);
        rig_close(kt, r);
    }
}

KTEST(tcp_recovery, sack_recovery_and_dsack_undo_in_disorder) {
    rig& r = shared_rig();
    flight f;
    // Four in flight and a fifth waiting for the window.
    TCP_REQUIRE(open_flight(r, f, 5, 1000, true, false, 4));
    tcp_conn* tp = r.tp;
    u32 sack_rec = net_count(&net_mib::TCPSackRecovery), undo = net_count(&net_mib::TCPDSACKUndo);
    for (int last = 1; last <= 3; last++) {
        tcp_sack_block b = f.block(1, last);
        send_ack(r, f.seq(0), &b, 1);
        EXPECT_SCOREBOARD(r);
    }
    KT_EXPECT_EQ(tp->cong_state, TCP_CA_Recovery);
    KT_EXPECT_EQ(net_count(&net_mib::TCPSackRecovery) - sack_rec, 1u);
    KT_EXPECT_EQ(tp->ssthresh, 2u);
    KT_EXPECT_EQ(tp->saved_ssthresh, 20);
    KT_EXPECT_EQ(sent_with_seq(r, f.seq(0)), 1);
    KT_EXPECT_EQ(tp->undo_pending_retrans, 1);

    // The recovery point is reached; the retransmission is not yet known needless.
    send_ack(r, f.end(3));
    EXPECT_SCOREBOARD(r);
    KT_EXPECT_EQ(tp->cong_state, TCP_CA_Disorder);
    KT_EXPECT_EQ(tp->ssthresh, 2u);
    TCP_REQUIRE(tp->packets_out == 1);  // the fifth went out on the freed window

    // The late D-SACK for it proves the reduction needless.
    tcp_sack_block d = f.block(0, 0);
    send_ack(r, f.end(3), &d, 1);
    EXPECT_SCOREBOARD(r);
    KT_EXPECT_EQ(net_count(&net_mib::TCPDSACKUndo) - undo, 1u);
    KT_EXPECT_EQ(tp->ssthresh, 20u);
    KT_EXPECT_EQ(tp->cong_state, TCP_CA_Open);
    KT_EXPECT_EQ(tp->undo_start, 0u);
    rig_close(kt, r);
}

KTEST(tcp_recovery, loss_undone_by_an_echo_older_than_the_retransmission) {
    // An echo from before the first retransmission proves the first copy arrived; one from
    // after proves nothing.
    for (int late_echo = 0; late_echo <= 1; late_echo++) {
        rig& r = shared_rig();
        flight f;
        TCP_REQUIRE(open_flight(r, f, 3, 1000, true, true));
        tcp_conn* tp = r.tp;
        u32 undo = net_count(&net_mib::TCPLossUndo);
        fire_retransmit_timer(r);
        KT_EXPECT_EQ(tp->cong_state, TCP_CA_Loss);
        KT_EXPECT_EQ(tp->cwnd, 1u);
        KT_EXPECT_EQ(tp->lost_out, 3u);
        KT_EXPECT_EQ(sent_with_seq(r, f.seq(0)), 1);
        EXPECT_SCOREBOARD(r);
        // The retransmission's time lies after the first sending.
        tp->first_retrans_time = u32(jiffies);
        peer_ack a;
        a.ack = f.end(0);
        a.tsecr = late_echo ? u32(jiffies) : u32(jiffies) - 10;
        send_ack(r, a);
        EXPECT_SCOREBOARD(r);
        KT_EXPECT_EQ(net_count(&net_mib::TCPLossUndo) - undo, late_echo ? 0u : 1u);
        KT_EXPECT_EQ(tp->cong_state == TCP_CA_Loss, late_echo == 1);
        KT_EXPECT_EQ(tp->lost_out, late_echo ? 2u : 0u);
        if (!late_echo) KT_EXPECT_EQ(tp->ssthresh, 20u);
        rig_close(kt, r);
    }
}

KTEST(tcp_recovery, reneging_again_and_again) {
    rig& r = shared_rig();
    flight f;
    TCP_REQUIRE(open_flight(r, f, 8, 500, true, false, 8));
    tcp_conn* tp = r.tp;
    u32 reneged = net_count(&net_mib::TCPSACKReneging);
    tp->retransmits = 250;
    // Each round the peer SACKs the segment after the one it acknowledges, then drops it.
    for (int k = 0; k < 6; k++) {
        tcp_sack_block b = f.block(k + 1, k + 1);
        send_ack(r, f.seq(k), &b, 1);
        EXPECT_SCOREBOARD(r);
        forget_sent(r);
        send_ack(r, f.end(k));
        EXPECT_SCOREBOARD(r);
        KT_EXPECT_EQ(tp->cong_state, TCP_CA_Loss);
        KT_EXPECT_EQ(tp->sacked_out, 0u);
        // The head that was thrown away goes again at once.
        KT_EXPECT_EQ(sent_with_seq(r, f.seq(k + 1)) >= 1, true);
    }
    KT_EXPECT_EQ(net_count(&net_mib::TCPSACKReneging) - reneged, 6u);
    KT_EXPECT_EQ(tp->retransmits, 255);  // held, never wrapped
    rig_close(kt, r);
}

KTEST(tcp_recovery, sack_blocks_of_an_ack_from_long_ago_are_ignored) {
    for (int far = 0; far <= 1; far++) {
        rig& r = shared_rig();
        flight f;
        TCP_REQUIRE(open_flight(r, f, 4, 1000, true));
        tcp_conn* tp = r.tp;
        send_ack(r, f.end(0));
        u32 old = far ? tp->snd_una - tp->peer_max_window - 1 : tp->snd_una - 10;
        tcp_sack_block b = f.block(2, 2);
        send_ack(r, old, &b, 1);
        KT_EXPECT_EQ(tp->sacked_out, far ? 0u : 1u);
        KT_EXPECT_EQ(tp->snd_una, f.end(0));
        EXPECT_SCOREBOARD(r);
        rig_close(kt, r);
    }
}

KTEST(tcp_recovery, a_late_ack_with_sack_blocks_leaves_no_stale_count) {
    // ACKs overtaking each other: the older one's SACK still marks the queue in Open, and the
    // newer ACKs that take those marks away must take their count with them.
    rig& r = shared_rig();
    flight f;
    TCP_REQUIRE(open_flight(r, f, 6, 1000, true, false, 6));
    tcp_conn* tp = r.tp;
    send_ack(r, f.end(1));
    tcp_sack_block b = f.block(3, 3);
    send_ack(r, f.end(0), &b, 1);
    KT_EXPECT_EQ(tp->sacked_out, 1u);
    EXPECT_SCOREBOARD(r);
    send_ack(r, f.end(3));
    KT_EXPECT_EQ(tp->sacked_out, 0u);
    KT_EXPECT_EQ(tp->out_sacked_or_lost, 0u);
    KT_EXPECT_EQ(tcp_packets_in_flight(tp), 2u);
    EXPECT_SCOREBOARD(r);
    send_ack(r, f.end(5));
    KT_EXPECT_EQ(tcp_packets_in_flight(tp), 0u);
    EXPECT_SCOREBOARD(r);
    // Nothing in flight: new data goes at once.
    forget_sent(r);
    queue_data_segment(r, 1000);
    tcp_write_xmit(r.sk, 1);
    KT_EXPECT_EQ(r.sent_count, 1);
    KT_EXPECT_EQ(tp->packets_out, 1u);
    rig_close(kt, r);
}

KTEST(tcp_recovery, reordering_is_learnt_capped_and_turns_fack_off) {
    rig& r = shared_rig();
    flight f;
    TCP_REQUIRE(open_flight(r, f, 6, 1000, true, false, 6));
    tcp_conn* tp = r.tp;
    KT_EXPECT_EQ(tcp_fack_on(tp), true);
    u32 fack_reorder = net_count(&net_mib::TCPFACKReorder);
    tcp_sack_block b = f.block(2, 5);
    send_ack(r, f.seq(0), &b, 1);
    KT_EXPECT_EQ(tp->cong_state, TCP_CA_Recovery);
    EXPECT_SCOREBOARD(r);
    // Segment 1 was held up, not lost: its first copy arrives.
    KT_EXPECT_EQ(TCP_SKB_CB(skb_queue_first(&r.sk->write_queue)->next)->sacked & TCPCB_RETRANS, 0);
    tcp_sack_block late[2] = {f.block(1, 1), f.block(2, 5)};
    send_ack(r, f.seq(0), late, 2);
    EXPECT_SCOREBOARD(r);
    KT_EXPECT_EQ(tp->reordering, 5);
    KT_EXPECT_EQ(tcp_fack_on(tp), false);
    KT_EXPECT_EQ(net_count(&net_mib::TCPFACKReorder) - fack_reorder, 1u);
    rig_close(kt, r);

    struct {
        s8 sack_flags;
        int from_timestamps;
        u32 metric;
        u8 reordering;
        u32 net_mib::*counter;
    } cases[] = {
        {TCP_SACK_ON | TCP_SACK_FACK, 0, 500, 127, &net_mib::TCPFACKReorder},
        {TCP_SACK_ON, 0, 9, 9, &net_mib::TCPSACKReorder},
        {0, 0, 128, 127, &net_mib::TCPRenoReorder},
        {TCP_SACK_ON | TCP_SACK_FACK, 1, 4, 4, &net_mib::TCPTSReorder},
        {TCP_SACK_ON | TCP_SACK_FACK, 0, 3, 3, nullptr},  // no raise: FACK stays
    };
    for (auto& c : cases) {
        tcp_conn conn;
        memset(&conn, 0, sizeof conn);
        conn.reordering = 3;
        conn.sack_flags = c.sack_flags;
        u32 before_count = c.counter ? net_count(c.counter) : 0;
        tcp_raise_reordering(&conn, c.metric, c.from_timestamps);
        KT_EXPECT_EQ(conn.reordering, c.reordering);
        KT_EXPECT_EQ(tcp_fack_on(&conn), !c.counter && (c.sack_flags & TCP_SACK_FACK));
        if (c.counter) KT_EXPECT_EQ(net_count(c.counter) - before_count, 1u);
    }
}

KTEST(tcp_recovery, reno_recovery_with_the_flight_timed_out) {
    // The duplicates counted and the segments marked lost for having timed out are never more
    // than what was sent: the head still goes again at once.
    rig& r = shared_rig();
    flight f;
    TCP_REQUIRE(open_flight(r, f, 4, 1000, false, false, 4));
    tcp_conn* tp = r.tp;
    for (int i = 0; i < 2; i++) send_ack(r, f.seq(0));
    sk_buff* end = skb_queue_end(&r.sk->write_queue);
    for (sk_buff* skb = end->next; skb != end; skb = skb->next) TCP_SKB_CB(skb)->when -= tp->rto + 1;
    send_ack(r, f.seq(0));
    KT_EXPECT_EQ(tp->cong_state, TCP_CA_Recovery);
    KT_EXPECT_EQ(tp->lost_out, 4u);
    KT_EXPECT_EQ(s32(tcp_packets_in_flight(tp)) >= 0, true);
    KT_EXPECT_EQ(sent_with_seq(r, f.seq(0)), 1);
    EXPECT_SCOREBOARD(r);
    rig_close(kt, r);
}

KTEST(tcp_recovery, reno_holds_recovery_at_the_recovery_point) {
    rig& r = shared_rig();
    flight f;
    TCP_REQUIRE(open_flight(r, f, 4, 1000, false, false, 4));
    tcp_conn* tp = r.tp;
    for (int i = 0; i < 3; i++) send_ack(r, f.seq(0));
    KT_EXPECT_EQ(tp->cong_state, TCP_CA_Recovery);
    u32 point = tp->recovery_point;
    KT_EXPECT_EQ(point, f.end(3));
    send_ack(r, point);
    KT_EXPECT_EQ(tp->snd_una, point);
    KT_EXPECT_EQ(tp->cong_state, TCP_CA_Recovery);
    EXPECT_SCOREBOARD(r);
    // Something above the point ends it, with the reduced window.
    queue_data_segment(r, 1000);
    tcp_write_xmit(r.sk, 1);
    TCP_REQUIRE(tp->packets_out == 1);
    send_ack(r, f.end(4));
    KT_EXPECT_EQ(tp->cong_state != TCP_CA_Recovery, true);
    KT_EXPECT_EQ(tp->cwnd <= tp->ssthresh, true);
    EXPECT_SCOREBOARD(r);
    rig_close(kt, r);
}

KTEST(tcp_recovery, congestion_echo_enters_cwr_without_undo) {
    rig& r = shared_rig();
    flight f;
    TCP_REQUIRE(open_flight(r, f, 4, 1000, true, false, 4));
    tcp_conn* tp = r.tp;
    tp->ecn_state = TCP_ECN_OK;
    peer_ack a;
    a.ack = f.end(0);
    a.flags = TCPF_ACK | TCPF_ECE;
    send_ack(r, a);
    KT_EXPECT_EQ(tp->cong_state, TCP_CA_CWR);
    KT_EXPECT_EQ(tp->saved_ssthresh, 0);
    KT_EXPECT_EQ(tp->ssthresh, 2u);
    KT_EXPECT_EQ(tp->recovery_point, f.end(3));
    KT_EXPECT_EQ(tp->ecn_state & TCP_ECN_QUEUE_CWR, TCP_ECN_QUEUE_CWR);
    EXPECT_SCOREBOARD(r);
    // New data carries CWR to the peer.
    forget_sent(r);
    queue_data_segment(r, 1000);
    tcp_write_xmit(r.sk, 1);
    TCP_REQUIRE(r.sent_count == 1);
    KT_EXPECT_EQ(r.sent[0].flags & TCPF_CWR, TCPF_CWR);
    // Reaching the point exactly is not enough; one ACK beyond it ends CWR.
    send_ack(r, f.end(3));
    KT_EXPECT_EQ(tp->cong_state, TCP_CA_CWR);
    send_ack(r, f.end(4));
    KT_EXPECT_EQ(tp->cong_state, TCP_CA_Open);
    KT_EXPECT_EQ(tp->cwnd <= 2u, true);
    EXPECT_SCOREBOARD(r);
    rig_close(kt, r);
}

KTEST(tcp_recovery, time_out_then_slow_start_retransmission) {
    rig& r = shared_rig();
    flight f;
    TCP_REQUIRE(open_flight(r, f, 6, 1000, false));
    tcp_conn* tp = r.tp;
    u32 slow = net_count(&net_mib::TCPSlowStartRetrans);
    fire_retransmit_timer(r);
    KT_EXPECT_EQ(tp->cong_state, TCP_CA_Loss);
    KT_EXPECT_EQ(tp->recovery_point, f.end(5));
    EXPECT_SCOREBOARD(r);
    // Duplicates while the time-out's retransmission is out change nothing.
    for (int i = 0; i < 4; i++) send_ack(r, f.seq(0));
    EXPECT_SCOREBOARD(r);
    KT_EXPECT_EQ(tp->cong_state, TCP_CA_Loss);
    // Each ACK of new data lets the growing window resend what is marked lost.
    int acked = 0;
    while (tp->cong_state == TCP_CA_Loss && acked < 6) {
        send_ack(r, f.end(acked++));
        EXPECT_SCOREBOARD(r);
    }
    KT_EXPECT_EQ(net_count(&net_mib::TCPSlowStartRetrans) - slow >= 2u, true);
    for (int i = 0; i < 6; i++) KT_EXPECT_EQ(sent_with_seq(r, f.seq(i)) <= 1 + (i == 0), true);
    // All acknowledged: a Reno sender holds the state until data beyond the point is.
    KT_EXPECT_EQ(tp->packets_out, 0u);
    KT_EXPECT_EQ(tp->cong_state, TCP_CA_Loss);
    queue_data_segment(r, 1000);
    tcp_write_xmit(r.sk, 1);
    TCP_REQUIRE(tp->packets_out == 1);
    send_ack(r, f.end(6));
    KT_EXPECT_EQ(tp->cong_state != TCP_CA_Loss, true);
    KT_EXPECT_EQ(tp->retransmits, 0);
    EXPECT_SCOREBOARD(r);
    rig_close(kt, r);
}

KTEST(tcp_recovery, nonsense_sack_blocks_and_dsacks) {
    rig& r = shared_rig();
    flight f;
    TCP_REQUIRE(open_flight(r, f, 6, 1000, true, false, 6));
    tcp_conn* tp = r.tp;
    send_ack(r, f.end(0));
    const u32 una = tp->snd_una, nxt = tp->snd_nxt;
    const tcp_sack_block bad[][2] = {
        {{nxt, nxt + 5000}, {0, 0}},                   // beyond what was sent
        {{f.end(3), f.seq(2)}, {0, 0}},                // start after end
        {{f.seq(2), f.seq(2)}, {0, 0}},                // empty
        {{una - 3000, una - 2000}, {0, 0}},            // D-SACK of nothing retransmitted
        {{una - 1000, una}, {f.seq(3), nxt + 100000}},  // D-SACK, then one far out
        {{0x80000000u + una, 0x80001000u + una}, {0, 0}},
    };
    for (auto& blocks : bad) {
        int n = blocks[1].start_seq || blocks[1].end_seq ? 2 : 1;
        send_ack(r, una, blocks, n);
        EXPECT_SCOREBOARD(r);
        KT_EXPECT_EQ(tp->sacked_out, 0u);
        KT_EXPECT_EQ(tp->snd_una, una);
    }
    // A control block whose option offset is not the parser's reads nothing.
    {
        u8 o[12];
        tcp_sack_block b = f.block(3, 4);
        peer_segment p;
        p.seq = tp->rcv_nxt;
        p.ack = una;
        p.options = o;
        p.options_len = sack_option(o, &b, 1);
        sk_buff* skb = build_segment(p);
        TCP_REQUIRE(skb);
        const u8 offsets[] = {3, 21, 26, 200};
        for (u8 offset : offsets) {
            TCP_SKB_CB(skb)->sacked = offset;
            KT_EXPECT_EQ(tcp_sack_tag_queue(r.sk, skb, una), 0);
            KT_EXPECT_EQ(tp->sacked_out, 0u);
        }
        kfree_skb(skb);
    }
    // A genuine block still counts after all that.
    tcp_sack_block good = f.block(3, 4);
    send_ack(r, una, &good, 1);
    KT_EXPECT_EQ(tp->sacked_out, 2u);
    EXPECT_SCOREBOARD(r);
    rig_close(kt, r);
}

KTEST(tcp_recovery, forward_retransmission_and_a_lost_retransmission) {
    rig& r = shared_rig();
    flight f;
    // Everything queued is in flight: no new segment could go instead of a hole.
    TCP_REQUIRE(open_flight(r, f, 8, 1000, true, false, 8));
    tcp_conn* tp = r.tp;
    tp->sack_flags &= ~TCP_SACK_FACK;
    u32 forward = net_count(&net_mib::TCPForwardRetrans), lost = net_count(&net_mib::TCPLostRetransmit);
    // Segments 4 and 5 arrived: the head is lost, segments 1 to 3 only behind it.
    tcp_sack_block b = f.block(4, 5);
    send_ack(r, f.seq(0), &b, 1);
    KT_EXPECT_EQ(tp->cong_state, TCP_CA_Recovery);
    KT_EXPECT_EQ(sent_with_seq(r, f.seq(0)), 1);
    EXPECT_SCOREBOARD(r);
    // More left the network: the room goes to the first hole below the highest SACK.
    b = f.block(4, 7);
    send_ack(r, f.seq(0), &b, 1);
    KT_EXPECT_EQ(net_count(&net_mib::TCPForwardRetrans) - forward, 1u);
    KT_EXPECT_EQ(sent_with_seq(r, f.seq(1)), 1);
    sk_buff* second = skb_queue_first(&r.sk->write_queue)->next;
    KT_EXPECT_EQ(TCP_SKB_CB(second)->sacked & (TCPCB_SACKED_RETRANS | TCPCB_LOST), TCPCB_SACKED_RETRANS);
    EXPECT_SCOREBOARD(r);
    // New data sent after that retransmission arrives well ahead of it: it was lost too.
    for (int i = 0; i < 5; i++) queue_data_segment(r, 1000);
    tp->cwnd = tcp_packets_in_flight(tp) + 5;
    tcp_write_xmit(r.sk, 1);
    TCP_REQUIRE(tp->snd_nxt == f.end(12));
    b = f.block(4, 12);
    send_ack(r, f.seq(0), &b, 1);
    KT_EXPECT_EQ(net_count(&net_mib::TCPLostRetransmit) - lost, 1u);
    KT_EXPECT_EQ(TCP_SKB_CB(second)->sacked & TCPCB_LOST, TCPCB_LOST);
    EXPECT_SCOREBOARD(r);
    rig_close(kt, r);
}
