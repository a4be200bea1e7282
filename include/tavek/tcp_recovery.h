// The sender's scoreboard and loss recovery: the small operations on the congestion state that
// the SACK tagging, the recovery state machine and retransmission share.
#pragma once
#include <tavek/tcp.h>
#include <tavek/timer.h>

extern "C" {
// Prints the scoreboard's assertion line for a count that went below zero.
void tcp_check_left_counts(const tcp_conn* tp);
void tcp_raise_reordering(tcp_conn* tp, u32 metric, int from_timestamps);
void tcp_tag_head_lost(sock* sk, tcp_conn* tp, u32 count, u32 limit);
void tcp_refresh_lost_marks(sock* sk, tcp_conn* tp);
// Could the first unsent segment go out now?
bool tcp_can_send_new(sock* sk, tcp_conn* tp);
void tcp_merge_for_retransmit(sock* sk, sk_buff* skb, unsigned mss);
}

inline bool tcp_fack_on(const tcp_conn* tp) { return tp->sack_flags & TCP_SACK_FACK; }

inline u32 tcp_halved_ssthresh(const tcp_conn* tp) { return tp->cwnd / 2 > 2 ? tp->cwnd / 2 : 2; }

inline void tcp_cap_cwnd_burst(tcp_conn* tp) {
    u32 limit = tcp_packets_in_flight(tp) + TCP_BURST_ALLOWANCE;
    if (tp->cwnd > limit) tp->cwnd = limit;
    tp->cwnd_stamp = u32(jiffies);
}

inline void tcp_finish_cwr(tcp_conn* tp) {
    if (tp->cwnd > tp->ssthresh) tp->cwnd = tp->ssthresh;
    tp->cwnd_stamp = u32(jiffies);
}

inline u32 tcp_fack_measure(const tcp_conn* tp) {
    return tcp_sack_on(tp) ? tp->forward_acked : tp->sacked_out + 1;
}

inline bool tcp_segment_timed_out(const tcp_conn* tp, const sk_buff* skb) {
    return s32(u32(jiffies) - TCP_SKB_CB(skb)->when) > s32(tp->rto);
}

inline bool tcp_head_timed_out(const sock* sk, const tcp_conn* tp) {
    return tp->packets_out && tcp_segment_timed_out(tp, skb_queue_first(&sk->write_queue));
}

inline bool tcp_first_copy_arrived(const tcp_conn* tp) {
    return !tp->first_retrans_time ||
           (tp->seg_has_timestamp && tp->seg_tsecr && before(tp->seg_tsecr, tp->first_retrans_time));
}

inline bool tcp_undo_allowed(const tcp_conn* tp) {
    return tp->undo_start && (!tp->undo_pending_retrans || tcp_first_copy_arrived(tp));
}

// The retransmission queue: from the head of the write queue up to the first unsent segment.
// The next segment is read after the visit, which may split the segment or merge its follower
// into it; f returns false to stop.
template <typename F> inline void tcp_for_retrans_queue(sock* sk, F&& f) {
    tcp_conn* tp = tcp_sk(sk);
    sk_buff* end = skb_queue_end(&sk->write_queue);
    for (sk_buff* skb = end->next; skb != end && skb != tp->first_unsent; skb = skb->next)
        if (!f(skb)) return;
}
