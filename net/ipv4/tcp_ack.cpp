// Acknowledgments: the send window, dropping what the peer has, the round-trip estimate and
// the congestion window, and what a connection learns about its path.
#include <tavek/tcp.h>
#include <tavek/tcp_recovery.h>
#include <tavek/kernel.h>
#include <tavek/neighbour.h>
#include <tavek/route.h>

static void confirm_neighbour(sock* sk) {
    dst_cache_entry* dst = sk->dst_cached;
    if (dst && dst->neighbour) dst->neighbour->confirmed = u32(jiffies);
}

void tcp_cwnd_grow(tcp_conn* tp) {
    if (tp->cwnd <= tp->ssthresh) {
        if (tp->cwnd < tp->cwnd_clamp) tp->cwnd++;
    } else if (tp->cwnd_cnt >= tp->cwnd) {
        if (tp->cwnd < tp->cwnd_clamp) tp->cwnd++;
        tp->cwnd_cnt = 0;
    } else {
        tp->cwnd_cnt++;
    }
    tp->cwnd_stamp = u32(jiffies);
}

int tcp_window_from_ack(sock* sk, tcp_conn* tp, sk_buff* skb, u32 ack, u32 ack_seq) {
    auto* th = reinterpret_cast<tcp_header*>(skb->transport_hdr);
    u32 nwin = u32(th->window) << tp->snd_wscale;
    int flag = 0;
    if (after(ack, tp->snd_una) || after(ack_seq, tp->snd_wl1) ||
        (ack_seq == tp->snd_wl1 && nwin > tp->snd_wnd)) {
        flag = ACKF_WIN_UPDATE;
        tp->snd_wl1 = ack_seq;
        if (tp->snd_wnd != nwin) {
            tp->snd_wnd = nwin;
            tcp_prediction_check(sk, tp);
            if (nwin > tp->peer_max_window) {
                tp->peer_max_window = nwin;
                tcp_sync_mss(sk, tp->path_mtu_seen);
            }
        }
    }
    tp->snd_una = ack;
    return flag;
}

void tcp_rtt_update(tcp_conn* tp, long m) {
    if (m == 0) m = 1;
    if (tp->srtt == 0) {
        tp->srtt = u32(m << 3);
        tp->rtt_dev = u32(m << 1);
        tp->rtt_dev_peak = tp->rttvar = tp->rtt_dev > TCP_RTO_MIN ? tp->rtt_dev : TCP_RTO_MIN;
        tp->rtt_period_end = tp->snd_nxt;
        return;
    }
    m -= long(tp->srtt >> 3);
    tp->srtt += u32(m);
    if (m < 0) {
        m = -m - long(tp->rtt_dev >> 2);
        if (m > 0) m >>= 3;
    } else {
        m -= long(tp->rtt_dev >> 2);
    }
    tp->rtt_dev += u32(m);
    if (tp->rtt_dev > tp->rtt_dev_peak) {
        tp->rtt_dev_peak = tp->rtt_dev;
        if (tp->rtt_dev_peak > tp->rttvar) tp->rttvar = tp->rtt_dev_peak;
    }
    if (after(tp->snd_una, tp->rtt_period_end)) {
        if (tp->rtt_dev_peak < tp->rttvar) tp->rttvar -= (tp->rttvar - tp->rtt_dev_peak) >> 2;
        tp->rtt_period_end = tp->snd_nxt;
        tp->rtt_dev_peak = TCP_RTO_MIN;
    }
}

static void set_rto(tcp_conn* tp) {
    u32 rto = (tp->srtt >> 3) + tp->rttvar;
    tp->rto = rto > TCP_RTO_MAX ? TCP_RTO_MAX : rto;
}

void tcp_rtt_from_timestamp(tcp_conn* tp, int) {
    long sample = long(u32(jiffies) - tp->seg_tsecr);
    // An echo from the future or from long ago is no measurement.
    if (sample < 0 || sample > long(TCP_RTO_MAX) * 8) return;
    tcp_rtt_update(tp, sample);
    tp->backoff = 0;
    set_rto(tp);
}

void tcp_rtt_from_send_time(tcp_conn* tp, long sample, int flag) {
    if (flag & ACKF_RETRANS_ACKED) return;
    tcp_rtt_update(tp, sample);
    tp->backoff = 0;
    set_rto(tp);
}

int tcp_drop_acked_segments(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    u32 now = u32(jiffies);
    int acked = 0;
    long sample = -1;
    while (sk_buff* skb = skb_queue_first(&sk->write_queue)) {
        tcp_cb* tcb = TCP_SKB_CB(skb);
        if (skb == tp->first_unsent || after(tcb->end_seq, tp->snd_una)) break;
        if (!(tcb->flags & TCPF_SYN)) {
            acked |= ACKF_DATA_ACKED;
        } else {
            acked |= ACKF_SYN_ACKED;
            tp->first_retrans_time = 0;
        }
        u8 sacked = tcb->sacked;
        if (sacked & TCPCB_RETRANS) {
            if (sacked & TCPCB_SACKED_RETRANS) tp->retrans_out--;
            acked |= ACKF_RETRANS_ACKED;
            sample = -1;
        } else if (sample < 0) {
            sample = long(now - tcb->when);
        }
        if (sacked & TCPCB_SACKED_ACKED) tp->sacked_out--;
        if (sacked & TCPCB_LOST) tp->lost_out--;
        if ((sacked & TCPCB_URG) && tp->urgent_mode && !before(tcb->end_seq, tp->snd_up))
            tp->urgent_mode = 0;
        if (tp->forward_acked) tp->forward_acked--;
        tp->packets_out--;
        __skb_unlink(skb, &sk->write_queue);
        tp->write_queue_shrank = 1;
        tcp_free_queued(sk, skb);
    }
    if (acked & ACKF_ACKED) {
        if (tp->seg_has_timestamp && tp->seg_tsecr)
            tcp_rtt_from_timestamp(tp, acked);
        else if (sample >= 0)
            tcp_rtt_from_send_time(tp, sample, acked);
        if (!tp->packets_out)
            clear_xmit_timer(sk, TCP_TIME_RETRANS);
        else
            reset_xmit_timer(sk, TCP_TIME_RETRANS, tp->rto);
    }
    tcp_check_left_counts(tp);
    if (!tp->packets_out && tcp_sack_on(tp)) {
        if (tp->lost_out) {
            printk(KERN_DEBUG "Leak l=%u %d\n", tp->lost_out, tp->cong_state);
            tp->lost_out = 0;
        }
        if (tp->sacked_out) {
            printk(KERN_DEBUG "Leak s=%u %d\n", tp->sacked_out, tp->cong_state);
            tp->sacked_out = 0;
        }
        if (tp->retrans_out) {
            printk(KERN_DEBUG "Leak r=%u %d\n", tp->retrans_out, tp->cong_state);
            tp->retrans_out = 0;
        }
    }
    // The marks just taken away leave with their count: an ACK that is not dubious runs no
    // recovery step to recount them, and a stale count holds the window shut.
    if (acked) tp->out_sacked_or_lost = tp->sacked_out + tp->lost_out;
    return acked;
}

void tcp_probe_ack(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    if (!after(TCP_SKB_CB(tp->first_unsent)->end_seq, tp->snd_una + tp->snd_wnd)) {
        tp->backoff = 0;
        clear_xmit_timer(sk, TCP_TIME_PROBE0);
    } else {
        reset_xmit_timer(sk, TCP_TIME_PROBE0, tcp_bounded_interval(tp->rto, tp->backoff, TCP_RTO_MAX));
    }
}

static bool may_raise_cwnd(const tcp_conn* tp, int flag) {
    return (!(flag & ACKF_ECE) || tp->cwnd < tp->ssthresh) && tp->cong_state != TCP_CA_CWR &&
           tp->cong_state != TCP_CA_Recovery;
}

int tcp_process_ack(sock* sk, sk_buff* skb, int flag) {
    tcp_conn* tp = tcp_sk(sk);
    tcp_cb* tcb = TCP_SKB_CB(skb);
    u32 prior_snd_una = tp->snd_una;
    u32 ack = tcb->ack_seq, ack_seq = tcb->seq;

    if (after(ack, tp->snd_nxt)) goto uninteresting;
    if (before(ack, prior_snd_una)) {
        if (tcb->sacked) tcp_sack_tag_queue(sk, skb, prior_snd_una);
        goto uninteresting;
    }
    if (!(flag & ACKF_SLOWPATH) && after(ack, prior_snd_una)) {
        tp->snd_wl1 = ack_seq;
        tp->snd_una = ack;
        flag |= ACKF_WIN_UPDATE;
        NET_INC_STATS(TCPHPAcks);
    } else {
        if (ack_seq != tcb->end_seq)
            flag |= ACKF_DATA;
        else
            NET_INC_STATS(TCPPureAcks);
        flag |= tcp_window_from_ack(sk, tp, skb, ack, ack_seq);
        if (tcb->sacked) flag |= tcp_sack_tag_queue(sk, skb, prior_snd_una);
        auto* th = reinterpret_cast<tcp_header*>(skb->transport_hdr);
        if ((th->flags & TCPF_ECE) && !(th->flags & TCPF_SYN) && (tp->ecn_state & TCP_ECN_OK))
            flag |= ACKF_ECE;
    }
    sk->soft_error = 0;
    tp->ack_rcv_time = u32(jiffies);
    if (!tp->packets_out) {
        tp->probes_unanswered = 0;
        if (tp->first_unsent) tcp_probe_ack(sk);
        return 1;
    }
    {
        u32 prior_in_flight = tcp_packets_in_flight(tp);
        u32 prior_packets = tp->packets_out;
        flag |= tcp_drop_acked_segments(sk);
        bool dubious = !(flag & ACKF_NOT_DUP) || (flag & ACKF_CA_ALERT) || tp->cong_state != TCP_CA_Open;
        if (dubious) {
            if ((flag & ACKF_DATA_ACKED) && prior_in_flight >= tp->cwnd && may_raise_cwnd(tp, flag))
                tcp_cwnd_grow(tp);
            tcp_recovery_on_ack(sk, prior_snd_una, prior_packets, flag);
        } else if ((flag & ACKF_DATA_ACKED) && prior_in_flight >= tp->cwnd) {
            tcp_cwnd_grow(tp);
        }
        if ((flag & ACKF_FORWARD_PROGRESS) || !(flag & ACKF_NOT_DUP)) confirm_neighbour(sk);
    }
    return 1;

uninteresting:
    if (sk->debug) printk(KERN_DEBUG "Ack %u out of %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
    return 0;
}

u32 tcp_initial_cwnd(const tcp_conn* tp) {
    u32 cwnd = tp->cur_mss > 1460 ? 2 : tp->cur_mss > 1095 ? 3 : 4;
    if (!tp->srtt || (tp->ssthresh >= 0xffff && tp->srtt > 16))
        cwnd = 2;
    else if (cwnd > tp->ssthresh)
        cwnd = tp->ssthresh;
    return cwnd < tp->cwnd_clamp ? cwnd : tp->cwnd_clamp;
}

static bool metric_locked(const dst_cache_entry* dst, int metric) {
    return dst_metric(dst, RTAX_LOCK) & (1u << metric);
}

void tcp_load_route_metrics(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    dst_cache_entry* dst = sk->dst_cached;
    if (dst) {
        confirm_neighbour(sk);
        if (metric_locked(dst, RTAX_CWND)) tp->cwnd_clamp = u16(dst_metric(dst, RTAX_CWND));
        if (u32 ss = dst_metric(dst, RTAX_SSTHRESH)) {
            tp->ssthresh = ss;
            if (tp->ssthresh > tp->cwnd_clamp) tp->ssthresh = tp->cwnd_clamp;
        }
        u32 reo = dst_metric(dst, RTAX_REORDERING);
        if (reo && reo != tp->reordering) {
            tp->reordering = u8(reo > TCP_MAX_REORDERING ? TCP_MAX_REORDERING : reo);
            tp->sack_flags &= ~TCP_SACK_FACK;
        }
        u32 rtt = dst_metric(dst, RTAX_RTT);
        if (rtt && !(!tp->srtt && rtt < (TCP_TIMEOUT_INIT << 3))) {
            if (rtt > tp->srtt) tp->srtt = rtt;
            u32 var = dst_metric(dst, RTAX_RTTVAR);
            if (var > tp->rtt_dev) {
                tp->rtt_dev = var;
                tp->rtt_dev_peak = tp->rttvar = var > TCP_RTO_MIN ? var : TCP_RTO_MIN;
            }
            set_rto(tp);
            if (tp->rto >= TCP_TIMEOUT_INIT || tp->seg_has_timestamp) {
                tp->cwnd = tcp_initial_cwnd(tp);
                tp->cwnd_stamp = u32(jiffies);
                return;
            }
        }
    }
    if (!tp->seg_has_timestamp && tp->srtt) {
        tp->srtt = 0;
        tp->rtt_dev = tp->rtt_dev_peak = tp->rttvar = TCP_TIMEOUT_INIT;
        tp->rto = TCP_TIMEOUT_INIT;
    }
}

void tcp_store_route_metrics(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    dst_cache_entry* dst = sk->dst_cached;
    if (!dst) return;
    confirm_neighbour(sk);
    if (!(dst->flags & 1)) return;
    u32* m = dst->metrics;
    auto& rtt_m = m[RTAX_RTT - 1];
    auto& var_m = m[RTAX_RTTVAR - 1];
    auto& ss_m = m[RTAX_SSTHRESH - 1];
    auto& cwnd_m = m[RTAX_CWND - 1];
    auto& reo_m = m[RTAX_REORDERING - 1];
    if (tp->backoff || !tp->srtt) {
        if (!metric_locked(dst, RTAX_RTT)) rtt_m = 0;
        return;
    }
    s32 d = s32(rtt_m) - s32(tp->srtt);
    if (!metric_locked(dst, RTAX_RTT)) {
        if (d <= 0)
            rtt_m = tp->srtt;
        else
            rtt_m -= u32(d >> 3);
    }
    if (!metric_locked(dst, RTAX_RTTVAR)) {
        u32 mdev = u32(d < 0 ? -d : d) >> 1;
        if (mdev < tp->rtt_dev) mdev = tp->rtt_dev;
        if (mdev >= var_m)
            var_m = mdev;
        else
            var_m -= (var_m - mdev) >> 2;
    }
    bool ss_free = !metric_locked(dst, RTAX_SSTHRESH), cwnd_free = !metric_locked(dst, RTAX_CWND);
    if (tp->ssthresh >= 0xffff) {
        if (ss_m && ss_free && (tp->cwnd >> 1) > ss_m) ss_m = tp->cwnd >> 1;
        if (cwnd_free && tp->cwnd > cwnd_m) cwnd_m = tp->cwnd;
    } else if (tp->cwnd > tp->ssthresh && tp->cong_state == TCP_CA_Open) {
        if (ss_free) ss_m = (tp->cwnd >> 1) > tp->ssthresh ? tp->cwnd >> 1 : tp->ssthresh;
        if (cwnd_free) cwnd_m = (cwnd_m + tp->cwnd) >> 1;
    } else {
        if (cwnd_free) cwnd_m = (cwnd_m + tp->ssthresh) >> 1;
        if (ss_m && ss_free && tp->ssthresh > ss_m) ss_m = tp->ssthresh;
    }
    if (!metric_locked(dst, RTAX_REORDERING) && reo_m < tp->reordering &&
        tp->reordering != sysctl_tcp_reordering)
        reo_m = tp->reordering;
}

void tcp_cwnd_application_limited(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    if (tp->cong_state == TCP_CA_Open && sk->socket && !(sk->socket->sflags & SOCK_NOSPACE)) {
        u32 used = tp->cwnd_used > 2 ? tp->cwnd_used : 2;
        if (used < tp->cwnd) {
            tp->ssthresh = tcp_ssthresh_now(tp);
            tp->cwnd = (tp->cwnd + used) >> 1;
        }
        tp->cwnd_used = 0;
    }
    tp->cwnd_stamp = u32(jiffies);
}

void tcp_grow_send_buffer(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    if (tp->packets_out < tp->cwnd && !(sk->user_set & SOCK_SNDBUF_LOCK) && !tcp_memory_pressure_on &&
        tcp_pages_allocated < sysctl_tcp_mem[0]) {
        u32 segs = tp->cwnd > u32(tp->reordering) + 1 ? tp->cwnd : u32(tp->reordering) + 1;
        int need = int((tp->mss_ceiling + TCP_SEG_OVERHEAD) * 2 * segs);
        if (sk->snd_limit < need) sk->snd_limit = need < sysctl_tcp_wmem[2] ? need : sysctl_tcp_wmem[2];
        tp->cwnd_stamp = u32(jiffies);
    }
    sk->on_write_space(sk);
}
