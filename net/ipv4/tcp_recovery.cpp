// Loss recovery: the congestion states a dubious ACK moves through, the Reno emulation of SACK
// for peers without it, the Loss state after a time-out or reneging, and the undo of a
// reduction that the peer's timestamps or D-SACKs prove needless.
#include <tavek/tcp_recovery.h>
#include <tavek/kernel.h>
#include <tavek/net.h>

// saved_ssthresh is narrow: a wider value keeps its ceiling rather than wrapping to a small one.
static u16 saved_value(u32 ssthresh) { return u16(ssthresh < 0xffff ? ssthresh : 0xffff); }

static void queue_cwr(tcp_conn* tp) {
    if (tp->ecn_state & TCP_ECN_OK) tp->ecn_state |= TCP_ECN_QUEUE_CWR;
}

// ---- the Reno emulation: duplicate ACKs counted as SACKed segments ----

static void reno_reorder_check(tcp_conn* tp, u32 addend) {
    // Duplicate ACKs imply at least one missing segment. With 10 outstanding and none marked lost,
    // at most 9 can count as SACKed; a higher count is taken as reordering. With nothing
    // outstanding, both holes and sacked_out come to 0.
    u32 holes = tp->lost_out > 1 ? tp->lost_out : 1;
    if (holes > tp->packets_out) holes = tp->packets_out;
    if (tp->sacked_out + holes > tp->packets_out) {
        tp->sacked_out = tp->packets_out - holes;
        tcp_raise_reordering(tp, tp->packets_out + addend, 0);
    }
}

static void reno_count_dupack(tcp_conn* tp) {
    tp->sacked_out++;
    reno_reorder_check(tp, 0);
    tcp_recount_left(tp);
}

static void reno_drop_dupacks(tcp_conn* tp, u32 acked) {
    // One of the acked segments is taken to be the hole itself and the others as ones already
    // counted by duplicates: 4 acked with sacked_out at 6 leaves 3.
    if (acked > 0) tp->sacked_out = tp->sacked_out > acked - 1 ? tp->sacked_out - (acked - 1) : 0;
    reno_reorder_check(tp, acked);
    tcp_recount_left(tp);
}

static void reno_reset(tcp_conn* tp) {
    tp->sacked_out = 0;
    tp->out_sacked_or_lost = tp->lost_out;
}

// ---- window reduction and its undo ----

static void shrink_cwnd_step(tcp_conn* tp) {
    // cwnd_cnt carries the odd call over, so cwnd drops by one on every second ACK, and this step
    // stops once cwnd is down to half of ssthresh. The in-flight limit below can still cut it
    // further.
    u32 d = tp->cwnd_cnt + 1u;
    tp->cwnd_cnt = u16(d % 2);
    d /= 2;
    if (d && tp->cwnd > tp->ssthresh / 2) tp->cwnd -= d;
    u32 limit = tcp_packets_in_flight(tp) + 1;
    if (tp->cwnd > limit) tp->cwnd = limit;
    tp->cwnd_stamp = u32(jiffies);
}

static void restore_cwnd(tcp_conn* tp, bool undo) {
    if (tp->saved_ssthresh) {
        // ssthresh was set by halving, so twice its value approximates the old window: 10 brings
        // cwnd back to at least 20. With no saved value, cwnd is only lifted to ssthresh.
        if (tp->cwnd < 2 * tp->ssthresh) tp->cwnd = 2 * tp->ssthresh;
        if (undo && tp->saved_ssthresh > tp->ssthresh) {
            tp->ssthresh = tp->saved_ssthresh;
            tp->ecn_state &= u8(~TCP_ECN_DEMAND_CWR);
        }
    } else if (tp->cwnd < tp->ssthresh) {
        tp->cwnd = tp->ssthresh;
    }
    tcp_cap_cwnd_burst(tp);
}

// True when the state is to be held a while longer.
static bool undo_full(tcp_conn* tp) {
    if (tcp_undo_allowed(tp)) {
        restore_cwnd(tp, true);
        if (tp->cong_state == TCP_CA_Loss)
            NET_INC_STATS(TCPLossUndo);
        else
            NET_INC_STATS(TCPFullUndo);
        // Cleared so that the same reduction cannot be undone twice.
        tp->undo_start = 0;
    }
    if (!tcp_sack_on(tp) && tp->snd_una == tp->recovery_point) {
        // A Reno sender cannot tell a new duplicate from this ACK's echo: wait for more.
        tcp_cap_cwnd_burst(tp);
        return true;
    }
    tp->cong_state = TCP_CA_Open;
    return false;
}

static void undo_by_dsack(tcp_conn* tp) {
    // Needs an undo marker still set and no retransmission left unaccounted for.
    if (tp->undo_start && !tp->undo_pending_retrans) {
        restore_cwnd(tp, true);
        tp->undo_start = 0;
        NET_INC_STATS(TCPDSACKUndo);
    }
}

// True when the partial ACK leaves the head to be retransmitted again.
static bool undo_partial_ack(tcp_conn* tp, u32 acked) {
    bool failed = !tcp_sack_on(tp) || tp->forward_acked > tp->reordering;
    if (tcp_undo_allowed(tp)) {
        if (!tp->retrans_out) tp->first_retrans_time = 0;
        tcp_raise_reordering(tp, tcp_fack_measure(tp) + acked, 1);
        // Only cwnd comes back; ssthresh stays reduced because recovery has not reached its end
        // point yet.
        restore_cwnd(tp, false);
        NET_INC_STATS(TCPPartialUndo);
        failed = false;
    }
    return failed;
}

static bool undo_loss_state(sock* sk, tcp_conn* tp) {
    if (!tcp_undo_allowed(tp)) return false;
    // The tags must be cleared together with lost_out, or the queue and the counts would disagree.
    tcp_for_retrans_queue(sk, [](sk_buff* skb) {
        TCP_SKB_CB(skb)->sacked &= u8(~TCPCB_LOST);
        return true;
    });
    tp->lost_out = 0;
    tp->out_sacked_or_lost = tp->sacked_out;
    restore_cwnd(tp, true);
    NET_INC_STATS(TCPLossUndo);
    tp->retransmits = 0;
    tp->undo_start = 0;
    // Without SACK the state stays Loss, and tcp_recovery_on_ack returns early on seeing that.
    if (tcp_sack_on(tp)) tp->cong_state = TCP_CA_Open;
    return true;
}

// ---- entering and leaving the states ----

bool tcp_can_send_new(sock* sk, tcp_conn* tp) {
    sk_buff* skb = tp->first_unsent;
    if (!skb) return false;
    bool last = skb->next == skb_queue_end(&sk->write_queue);
    return tcp_may_send_now(tp, skb, tcp_effective_mss(sk), last ? 1 : tp->nagle_mode);
}

static bool should_recover(sock* sk, tcp_conn* tp) {
    if (tp->lost_out) return true;
    if (tcp_fack_measure(tp) > tp->reordering) return true;
    if (tcp_head_timed_out(sk, tp)) return true;
    // With few segments outstanding the reordering threshold may never be passed, so half of them
    // is enough when nothing new can be sent. With 8 out, a reordering of 10 and a tunable of 3,
    // recovery starts at 4 SACKed.
    u32 half = tp->packets_out / 2, least = u32(sysctl_tcp_reordering);
    return tp->packets_out <= tp->reordering && tp->sacked_out >= (half > least ? half : least) &&
           !tcp_can_send_new(sk, tp);
}

static void settle_open_state(tcp_conn* tp, int flag) {
    // lost_out is left out because it is 0 here: should_recover would have returned true
    // otherwise.
    tp->out_sacked_or_lost = tp->sacked_out;
    if (!tp->retrans_out) tp->first_retrans_time = 0;
    if (flag & ACKF_ECE) tcp_enter_cwr_state(tp);
    if (tp->cong_state != TCP_CA_CWR) {
        u8 state = tp->out_sacked_or_lost || tp->retrans_out || tp->undo_start ? TCP_CA_Disorder
                                                                                : TCP_CA_Open;
        if (tp->cong_state != state) {
            tp->cong_state = state;
            // Moved only on a change of state, so repeated ACKs within Disorder do not push its
            // end point further away.
            tp->recovery_point = tp->snd_nxt;
        }
        tcp_cap_cwnd_burst(tp);
    } else {
        shrink_cwnd_step(tp);
    }
}

// Puts the connection into Loss with a window of one segment and rebuilds the counts from the
// queue. With how at 0, SACKed segments keep their tags and an undo marker is set; any other value
// distrusts the tags and marks the whole retransmit queue lost.
void tcp_start_loss_recovery(sock* sk, int how) {
    tcp_conn* tp = tcp_sk(sk);
    // The threshold is reduced once per episode. A repeated time-out in Loss, with retransmits
    // already counted and snd_una short of the recovery point, keeps the earlier value.
    if (tp->cong_state <= TCP_CA_Disorder || tp->snd_una == tp->recovery_point ||
        (tp->cong_state == TCP_CA_Loss && !tp->retransmits)) {
        tp->saved_ssthresh = saved_value(tcp_ssthresh_now(tp));
        tp->ssthresh = tcp_halved_ssthresh(tp);
    }
    tp->cwnd = 1;
    tp->cwnd_cnt = 0;
    tp->cwnd_stamp = u32(jiffies);
    // Must come before the marker is set and the queue is walked, since it zeroes undo_start and
    // the counts rebuilt below.
    tcp_reset_scoreboard_counts(tp);
    if (how == 0) tp->undo_start = tp->snd_una;
    u32 n = 0;
    tcp_for_retrans_queue(sk, [&](sk_buff* skb) {
        tcp_cb* scb = TCP_SKB_CB(skb);
        n++;
        // A segment that had been retransmitted before withdraws the undo marker for the whole
        // episode.
        if (scb->sacked & TCPCB_RETRANS) tp->undo_start = 0;
        scb->sacked &= u8(~(TCPCB_SACKED_RETRANS | TCPCB_LOST));
        if (how == 0 && (scb->sacked & TCPCB_SACKED_ACKED)) {
            tp->sacked_out++;
            // n is the position in the queue, so this ends as the place of the last SACKed
            // segment. With segments 2 and 4 of 5 SACKed, sacked_out is 2, forward_acked 4 and
            // lost_out 3.
            tp->forward_acked = n;
        } else {
            scb->sacked &= u8(~TCPCB_SACKED_ACKED);
            scb->sacked |= TCPCB_LOST;
            tp->lost_out++;
        }
        return true;
    });
    tcp_recount_left(tp);
    if (tp->reordering > u32(sysctl_tcp_reordering)) tp->reordering = u8(sysctl_tcp_reordering);
    tp->cong_state = TCP_CA_Loss;
    tp->recovery_point = tp->snd_nxt;
    queue_cwr(tp);
}

// The peer acknowledged cumulatively only up to data it had SACKed: it threw that data away.
static bool sack_reneged(sock* sk, tcp_conn* tp) {
    sk_buff* head = skb_queue_first(&sk->write_queue);
    // The head is by definition not acknowledged cumulatively, so a SACK tag on it is the sign of
    // reneging. An empty queue, or one with nothing sent, cannot show it.
    if (!head || head == tp->first_unsent || !(TCP_SKB_CB(head)->sacked & TCPCB_SACKED_ACKED))
        return false;
    NET_INC_STATS(TCPSACKReneging);
    tcp_start_loss_recovery(sk, 1);
    // Held at its top: a peer that reneges again and again must not wrap the count to 0.
    if (tp->retransmits < 0xff) tp->retransmits++;
    tcp_resend_segment(sk, skb_queue_first(&sk->write_queue));
    reset_xmit_timer(sk, TCP_TIME_RETRANS, tp->rto);
    return true;
}

static void enter_recovery(tcp_conn* tp, int flag) {
    if (tcp_sack_on(tp))
        NET_INC_STATS(TCPSackRecovery);
    else
        NET_INC_STATS(TCPRenoRecovery);
    tp->recovery_point = tp->snd_nxt;
    tp->saved_ssthresh = 0;
    tp->undo_start = tp->snd_una;
    tp->undo_pending_retrans = s32(tp->retrans_out);
    // From CWR or above, ssthresh is already reduced, so it is not halved again and no value is
    // saved for an undo.
    if (tp->cong_state < TCP_CA_CWR) {
        if (!(flag & ACKF_ECE)) tp->saved_ssthresh = saved_value(tcp_ssthresh_now(tp));
        tp->ssthresh = tcp_halved_ssthresh(tp);
        queue_cwr(tp);
    }
    tp->cwnd_cnt = 0;
    tp->cong_state = TCP_CA_Recovery;
}

// Called with snd_una and packets_out as they were before this ACK was processed. It first repairs
// the counts, then ends a state whose recovery point has been reached, then acts on the state that
// is left. Only Recovery, whether already running or just entered, reaches the common end that
// shrinks the window and resends.
void tcp_recovery_on_ack(sock* sk, u32 prior_una, u32 prior_packets, int flag) {
    tcp_conn* tp = tcp_sk(sk);
    bool sack = tcp_sack_on(tp);

    if (!tp->packets_out) tp->sacked_out = 0;
    if (!tp->sacked_out) tp->forward_acked = 0;
    // No undo of a reduction the peer's congestion echo asked for.
    if (flag & ACKF_ECE) tp->saved_ssthresh = 0;
    if (tp->sacked_out && sack_reneged(sk, tp)) return;

    // With forward_acked at 7 and reordering at 3, the first 4 segments are tagged lost.
    if ((flag & ACKF_DATA_LOST) && before(tp->snd_una, tp->recovery_point) &&
        tp->cong_state != TCP_CA_Open && tp->forward_acked > tp->reordering) {
        tcp_tag_head_lost(sk, tp, tp->forward_acked - tp->reordering, tp->recovery_point);
        NET_INC_STATS(TCPLoss);
    }
    tcp_recount_left(tp);

    if (tp->cong_state == TCP_CA_Open) {
        if (tp->retrans_out)
            printk("KERNEL: assertion (tp->retrans_out == 0) failed at tcp_input(%d)\n", __LINE__);
        tp->first_retrans_time = 0;
    } else if (!before(tp->snd_una, tp->recovery_point)) {
        switch (tp->cong_state) {
        case TCP_CA_Loss:
            tp->retransmits = 0;
            if (undo_full(tp)) return;
            break;
        case TCP_CA_CWR:
            // An ACK exactly at the recovery point is not enough to leave CWR; snd_una must pass
            // it.
            if (tp->snd_una != tp->recovery_point) {
                tcp_finish_cwr(tp);
                tp->cong_state = TCP_CA_Open;
            }
            break;
        case TCP_CA_Disorder:
            undo_by_dsack(tp);
            if (!tp->undo_start || !sack || tp->snd_una != tp->recovery_point) {
                tp->undo_start = 0;
                tp->cong_state = TCP_CA_Open;
            }
            break;
        case TCP_CA_Recovery:
            // Everything up to the recovery point is acknowledged, so the emulated SACK count is
            // void and must go before undo_full works with the counts.
            if (!sack) reno_reset(tp);
            if (undo_full(tp)) return;
            tcp_finish_cwr(tp);
            break;
        }
    }

    bool duplicate = tp->snd_una == prior_una && !(flag & ACKF_NOT_DUP);
    bool moved = tp->snd_una != prior_una;
    switch (tp->cong_state) {
    case TCP_CA_Recovery:
        if (!moved) {
            if (!sack && duplicate) reno_count_dupack(tp);
        } else {
            // Segments this ACK removed: 10 before and 7 now gives 3.
            u32 acked = prior_packets - tp->packets_out;
            if (!sack) reno_drop_dupacks(tp, acked);
            // From here duplicate no longer describes the ACK; it says whether the head should be
            // marked lost again, as tested after the switch.
            duplicate = undo_partial_ack(tp, acked);
        }
        break;
    case TCP_CA_Loss:
        if (flag & ACKF_DATA_ACKED) tp->retransmits = 0;
        // While the loss stands, resending goes on from Loss and the rest is skipped. After a
        // successful undo with SACK, the state is Open and the ACK is handled as in the default
        // case.
        if (!undo_loss_state(sk, tp)) {
            tcp_cap_cwnd_burst(tp);
            tcp_resend_queue(sk);
            return;
        }
        if (tp->cong_state != TCP_CA_Open) return;
        [[fallthrough]];
    default:
        if (!sack) {
            // An advancing ACK voids the duplicates counted so far; a duplicate adds one.
            if (moved) reno_reset(tp);
            if (duplicate) reno_count_dupack(tp);
        }
        if (tp->cong_state == TCP_CA_Disorder) undo_by_dsack(tp);
        if (!should_recover(sk, tp)) {
            settle_open_state(tp, flag);
            return;
        }
        enter_recovery(tp, flag);
        break;
    }

    if (duplicate || tcp_head_timed_out(sk, tp)) tcp_refresh_lost_marks(sk, tp);
    // The window is adjusted before resending, so the queue is sent under the reduced cwnd.
    shrink_cwnd_step(tp);
    tcp_resend_queue(sk);
}
