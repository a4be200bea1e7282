// The sender's scoreboard: what the peer's SACK blocks tell about the retransmission queue,
// the reordering they reveal, and which segments at the head count as lost.
#include <tavek/tcp_recovery.h>
#include <tavek/kernel.h>
#include <tavek/net.h>

static u32 get_u32(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }

void tcp_check_left_counts(const tcp_conn* tp) {
    if (s32(tp->sacked_out) < 0)
        printk("KERNEL: assertion ((int)tp->sacked_out >= 0) failed at tcp_input(%d)\n", __LINE__);
    if (s32(tp->lost_out) < 0)
        printk("KERNEL: assertion ((int)tp->lost_out >= 0) failed at tcp_input(%d)\n", __LINE__);
    if (s32(tp->retrans_out) < 0)
        printk("KERNEL: assertion ((int)tp->retrans_out >= 0) failed at tcp_input(%d)\n", __LINE__);
}

static void check_counts(const tcp_conn* tp) {
    tcp_check_left_counts(tp);
    if (s32(tcp_packets_in_flight(tp)) < 0)
        printk("KERNEL: assertion ((int)tcp_packets_in_flight(tp) >= 0) failed at tcp_input(%d)\n",
               __LINE__);
}

void tcp_raise_reordering(tcp_conn* tp, u32 metric, int from_timestamps) {
    if (metric <= tp->reordering) return;
    tp->reordering = u8(metric < TCP_MAX_REORDERING ? metric : TCP_MAX_REORDERING);
    if (from_timestamps)
        NET_INC_STATS(TCPTSReorder);
    else if (!tcp_sack_on(tp))
        NET_INC_STATS(TCPRenoReorder);
    else if (tcp_fack_on(tp))
        NET_INC_STATS(TCPFACKReorder);
    else
        NET_INC_STATS(TCPSACKReorder);
    tp->sack_flags &= ~TCP_SACK_FACK;
}

static u32 seq_max(bool have, u32 a, u32 b) { return !have || after(b, a) ? b : a; }

int tcp_sack_tag_queue(sock* sk, sk_buff* ack_skb, u32 prior_snd_una) {
    tcp_conn* tp = tcp_sk(sk);
    const tcp_cb* acb = TCP_SKB_CB(ack_skb);
    // The parser left the option's offset; anything else in the field reads nothing.
    unsigned header = reinterpret_cast<const tcp_header*>(ack_skb->transport_hdr)->length();
    if (acb->sacked < sizeof(tcp_header) || acb->sacked + 10u > header) return 0;
    const u8* opt = ack_skb->transport_hdr + acb->sacked;
    if (opt[0] != TCPOPT_SACK || opt[1] < 10 || acb->sacked + opt[1] > header) return 0;
    int blocks = (opt[1] - 2) / 8;
    u32 ack = acb->ack_seq;
    // An ACK from long ago: its blocks describe a queue that is gone.
    if (before(ack, prior_snd_una - tp->peer_max_window)) return 0;

    if (!tp->sacked_out) tp->forward_acked = 0;
    u32 prior_fackets = tp->forward_acked;
    u32 reorder = tp->packets_out;
    u32 lost_retrans = 0;
    bool have_lost_retrans = false;
    int result = 0;

    for (int i = 0; i < blocks; i++) {
        u32 start = get_u32(opt + 2 + 8 * i), end = get_u32(opt + 6 + 8 * i);
        // A block that is empty, inverted or names data never sent says nothing true.
        if (!before(start, end) || after(end, tp->snd_nxt)) continue;
        bool dup = false;
        if (i == 0) {
            if (before(start, ack)) {
                dup = true;
                NET_INC_STATS(TCPDSACKRecv);
            } else if (blocks > 1) {
                u32 start1 = get_u32(opt + 10), end1 = get_u32(opt + 14);
                if (!after(end, end1) && !before(start, start1)) {
                    dup = true;
                    NET_INC_STATS(TCPDSACKOfoRecv);
                }
            }
            if (dup) {
                tp->sack_flags |= TCP_SACK_DSACK_SEEN;
                if (!after(end, prior_snd_una) && tp->undo_start && after(end, tp->undo_start))
                    tp->undo_pending_retrans--;
            }
        }
        if (after(end, tp->recovery_point)) result |= ACKF_DATA_LOST;

        u32 fack_count = 0;
        tcp_for_retrans_queue(sk, [&](sk_buff* skb) {
            tcp_cb* scb = TCP_SKB_CB(skb);
            if (!before(scb->seq, end)) return false;
            fack_count++;
            bool in_block = !after(start, scb->seq) && !before(end, scb->end_seq);
            u8 sacked = scb->sacked;
            if (dup && in_block && (sacked & TCPCB_RETRANS) && tp->undo_start &&
                after(scb->end_seq, tp->undo_start))
                tp->undo_pending_retrans--;
            if (!after(scb->end_seq, tp->snd_una)) {
                if (sacked & TCPCB_RETRANS) {
                    if (dup && in_block && (sacked & TCPCB_SACKED_ACKED) && fack_count < reorder)
                        reorder = fack_count;
                } else if (fack_count < prior_fackets && !(sacked & TCPCB_SACKED_ACKED) &&
                           fack_count < reorder) {
                    reorder = fack_count;
                }
                return true;
            }
            if ((sacked & TCPCB_SACKED_RETRANS) && before(scb->ack_seq, end)) {
                lost_retrans = seq_max(have_lost_retrans, lost_retrans, end);
                have_lost_retrans = true;
            }
            if (!in_block) return true;
            if (!(sacked & TCPCB_SACKED_ACKED)) {
                if (sacked & TCPCB_SACKED_RETRANS) {
                    if (sacked & TCPCB_LOST) {
                        sacked &= u8(~(TCPCB_LOST | TCPCB_SACKED_RETRANS));
                        tp->lost_out--;
                        tp->retrans_out--;
                    }
                } else {
                    if (!(sacked & TCPCB_RETRANS) && fack_count < prior_fackets && fack_count < reorder)
                        reorder = fack_count;
                    if (sacked & TCPCB_LOST) {
                        sacked &= u8(~TCPCB_LOST);
                        tp->lost_out--;
                    }
                }
                sacked |= TCPCB_SACKED_ACKED;
                result |= ACKF_DATA_SACKED;
                tp->sacked_out++;
                if (fack_count > tp->forward_acked) tp->forward_acked = fack_count;
            } else if (dup && (sacked & TCPCB_RETRANS) && fack_count < reorder) {
                reorder = fack_count;
            }
            if (dup && (sacked & TCPCB_SACKED_RETRANS)) {
                sacked &= u8(~TCPCB_SACKED_RETRANS);
                tp->retrans_out--;
            }
            scb->sacked = sacked;
            return true;
        });
    }

    // A retransmission sent before data the peer now has is lost as well.
    if (have_lost_retrans && tp->cong_state == TCP_CA_Recovery) {
        tcp_for_retrans_queue(sk, [&](sk_buff* skb) {
            tcp_cb* scb = TCP_SKB_CB(skb);
            if (after(scb->seq, lost_retrans)) return false;
            if (!after(scb->end_seq, tp->snd_una)) return true;
            if ((scb->sacked & TCPCB_SACKED_RETRANS) && before(scb->ack_seq, lost_retrans) &&
                (tcp_fack_on(tp) ||
                 !before(lost_retrans, scb->ack_seq + u32(tp->reordering) * tp->cur_mss))) {
                scb->sacked &= u8(~TCPCB_SACKED_RETRANS);
                tp->retrans_out--;
                if (!(scb->sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED))) {
                    scb->sacked |= TCPCB_LOST;
                    tp->lost_out++;
                    result |= ACKF_DATA_SACKED;
                    NET_INC_STATS(TCPLostRetransmit);
                }
            }
            return true;
        });
    }

    tp->out_sacked_or_lost = tp->sacked_out + tp->lost_out;
    if (reorder < tp->forward_acked && tp->cong_state != TCP_CA_Loss)
        tcp_raise_reordering(tp, tp->forward_acked + 1 - reorder, 0);
    check_counts(tp);
    return result;
}

void tcp_tag_head_lost(sock* sk, tcp_conn* tp, u32 count, u32 limit) {
    if (count > tp->packets_out)
        printk("KERNEL: assertion (cnt <= tp->packets_out) failed at tcp_input(%d)\n", __LINE__);
    tcp_for_retrans_queue(sk, [&](sk_buff* skb) {
        tcp_cb* scb = TCP_SKB_CB(skb);
        if (!count || after(scb->end_seq, limit)) return false;
        count--;
        if (!(scb->sacked & TCPCB_TAGBITS)) {
            scb->sacked |= TCPCB_LOST;
            tp->lost_out++;
        }
        return true;
    });
    tcp_recount_left(tp);
}

void tcp_refresh_lost_marks(sock* sk, tcp_conn* tp) {
    if (tcp_fack_on(tp)) {
        u32 n = tp->forward_acked > tp->reordering ? tp->forward_acked - tp->reordering : 0;
        tcp_tag_head_lost(sk, tp, n > 1 ? n : 1, tp->recovery_point);
    } else {
        tcp_tag_head_lost(sk, tp, 1, tp->recovery_point);
    }
    if (tcp_head_timed_out(sk, tp)) {
        tcp_for_retrans_queue(sk, [&](sk_buff* skb) {
            tcp_cb* scb = TCP_SKB_CB(skb);
            if (tcp_segment_timed_out(tp, skb) && !(scb->sacked & TCPCB_TAGBITS)) {
                scb->sacked |= TCPCB_LOST;
                tp->lost_out++;
            }
            return true;
        });
        tcp_recount_left(tp);
    }
}
