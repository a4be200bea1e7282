// Retransmission of queued segments: one segment (merging small followers into it), the walk
// over what the scoreboard calls lost and the holes below the highest SACK, and the marking
// after the path MTU fell.
#include <tavek/tcp_recovery.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include <tavek/net.h>
#include <tavek/netdevice.h>
#include <asm/checksum.h>

static bool last_on_queue(sock* sk, const sk_buff* skb) {
    return skb->next == skb_queue_end(&sk->write_queue);
}

void tcp_merge_for_retransmit(sock* sk, sk_buff* skb, unsigned mss) {
    tcp_conn* tp = tcp_sk(sk);
    sk_buff* next = skb->next;
    if (next == skb_queue_end(&sk->write_queue)) return;
    tcp_cb* scb = TCP_SKB_CB(skb);
    tcp_cb* ncb = TCP_SKB_CB(next);
    if (skb_data_shared(skb) || skb_data_shared(next)) return;
    if (ncb->sacked & TCPCB_SACKED_ACKED) return;
    if (after(ncb->end_seq, tp->snd_una + tp->snd_wnd)) return;
    u32 room = skb->paged_length ? 0 : u32(skb_back_room(skb));
    if (next->length > room || skb->length + next->length > mss) return;
    if (next->paged_length) return;

    __skb_unlink(next, &sk->write_queue);
    u32 at = skb->length;
    memcpy(skb_grow_tail(skb, next->length), next->data, next->length);
    if (next->csum_state == CHECKSUM_HW)
        skb->csum_state = CHECKSUM_HW;
    else
        skb->csum = csum_block_add(skb->csum, next->csum, int(at));
    scb->end_seq = ncb->end_seq;
    scb->flags |= ncb->flags;
    scb->sacked |= ncb->sacked & (TCPCB_EVER_RETRANS | TCPCB_URG);
    if (ncb->sacked & TCPCB_SACKED_RETRANS) tp->retrans_out--;
    if (ncb->sacked & TCPCB_LOST) {
        tp->lost_out--;
        tp->out_sacked_or_lost--;
    }
    if (!tcp_sack_on(tp) && tp->sacked_out) {
        tp->sacked_out--;
        tp->out_sacked_or_lost--;
    }
    if (tp->forward_acked) tp->forward_acked--;
    tp->write_queue_shrank = 1;
    tcp_free_queued(sk, next);
    tp->packets_out--;
}

int tcp_resend_segment(sock* sk, sk_buff* skb) {
    tcp_conn* tp = tcp_sk(sk);
    tcp_cb* scb = TCP_SKB_CB(skb);
    unsigned mss = tcp_effective_mss(sk);

    // Copies made for retransmission may not grow send memory past what is queued and a quarter.
    int allowance = sk->wmem_queued + (sk->wmem_queued >> 2);
    if (allowance > sk->snd_limit) allowance = sk->snd_limit;
    if (__atomic_load_n(&sk->wmem_alloc, __ATOMIC_RELAXED) > allowance) return -EAGAIN;

    // Beyond a window the peer shrank; the segment at snd_una still goes, as a probe.
    if (!before(scb->seq, tp->snd_una + tp->snd_wnd) && scb->seq != tp->snd_una) return -EAGAIN;

    if (skb->length > mss) {
        if (tcp_split_segment(sk, skb, mss)) return -ENOMEM;
        tp->packets_out++;
    }
    sk_buff* next = skb->next;
    if (!(scb->flags & TCPF_SYN) && skb->length < mss / 2 && next != tp->first_unsent &&
        !last_on_queue(sk, skb) && !skb->paged_length && !next->paged_length &&
        sysctl_tcp_retrans_collapse)
        tcp_merge_for_retransmit(sk, skb, mss);

    if (tp->af_ops->rebuild_header && tp->af_ops->rebuild_header(sk)) return -EHOSTUNREACH;

    // Only the FIN is still unacknowledged: resend it bare.
    if ((scb->flags & TCPF_FIN) && skb->length && tp->snd_una == scb->end_seq - 1 &&
        !skb_cut_alloc(skb, 0)) {
        scb->seq = scb->end_seq - 1;
        skb->csum_state = CHECKSUM_NONE;
        skb->csum = 0;
    }

    scb->when = u32(jiffies);
    // A device may still hold the last clone: headers must not be written into shared data.
    sk_buff* out = skb_data_shared(skb) ? skb_copy(skb, gfp_atomic) : skb_clone(skb, gfp_atomic);
    int err = tcp_transmit_skb(sk, out);
    if (err) return err;

    TCP_INC_STATS(RetransSegs);
    if (scb->sacked & TCPCB_SACKED_RETRANS) {
        // Counted once: the count must match the marks it is taken back by.
        if (net_ratelimit()) printk(KERN_DEBUG "retrans_out leaked.\n");
    } else {
        tp->retrans_out++;
    }
    scb->sacked |= TCPCB_RETRANS;
    if (!tp->first_retrans_time) tp->first_retrans_time = scb->when;
    tp->undo_pending_retrans++;
    scb->ack_seq = tp->snd_nxt;
    return 0;
}

static bool is_queue_head(sock* sk, const sk_buff* skb) { return skb == skb_queue_first(&sk->write_queue); }

void tcp_resend_queue(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    u32 lost = tp->lost_out;
    if (lost) {
        bool failed = false;
        tcp_for_retrans_queue(sk, [&](sk_buff* skb) {
            if (tcp_packets_in_flight(tp) >= tp->cwnd) return false;
            u8 sacked = TCP_SKB_CB(skb)->sacked;
            if (!(sacked & TCPCB_LOST)) return true;
            if (!(sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS))) {
                if (tcp_resend_segment(sk, skb)) {
                    failed = true;
                    return false;
                }
                if (tp->cong_state == TCP_CA_Loss)
                    NET_INC_STATS(TCPSlowStartRetrans);
                else
                    NET_INC_STATS(TCPFastRetrans);
                if (is_queue_head(sk, skb)) reset_xmit_timer(sk, TCP_TIME_RETRANS, tp->rto);
            }
            return --lost != 0;
        });
        if (failed) return;
    }

    // Forward retransmission: the holes below the highest SACKed segment, when nothing new
    // could go out instead.
    if (tp->cong_state != TCP_CA_Recovery || !tcp_sack_on(tp) || tcp_can_send_new(sk, tp)) return;
    u32 count = 0;
    tcp_for_retrans_queue(sk, [&](sk_buff* skb) {
        if (++count > tp->forward_acked) return false;
        if (tcp_packets_in_flight(tp) >= tp->cwnd) return false;
        if (TCP_SKB_CB(skb)->sacked & TCPCB_TAGBITS) return true;
        if (tcp_resend_segment(sk, skb)) return false;
        if (is_queue_head(sk, skb)) reset_xmit_timer(sk, TCP_TIME_RETRANS, tp->rto);
        NET_INC_STATS(TCPForwardRetrans);
        return true;
    });
}

void tcp_simple_retransmit(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    unsigned mss = tcp_effective_mss(sk);
    bool marked = false;
    tcp_for_retrans_queue(sk, [&](sk_buff* skb) {
        tcp_cb* scb = TCP_SKB_CB(skb);
        if (skb->length <= mss || (scb->sacked & TCPCB_SACKED_ACKED)) return true;
        if (scb->sacked & TCPCB_SACKED_RETRANS) {
            scb->sacked &= u8(~TCPCB_SACKED_RETRANS);
            tp->retrans_out--;
        }
        if (!(scb->sacked & TCPCB_LOST)) {
            scb->sacked |= TCPCB_LOST;
            tp->lost_out++;
            marked = true;
        }
        return true;
    });
    if (!marked) return;
    // Without SACK the duplicates counted so far stand for segments that left the network,
    // which the ones now lost are not; and the Loss state keeps no such count as ACKs take
    // segments away. Kept, it would leave less than nothing in flight.
    if (!tcp_sack_on(tp)) tp->sacked_out = 0;
    tcp_recount_left(tp);
    if (tp->cong_state != TCP_CA_Loss) {
        // The same data needs more, smaller segments now: the window stays as it is.
        tp->recovery_point = tp->snd_nxt;
        tp->ssthresh = tcp_ssthresh_now(tp);
        tp->saved_ssthresh = 0;
        tp->undo_start = 0;
        tp->cong_state = TCP_CA_Loss;
    }
    tcp_resend_queue(sk);
}
