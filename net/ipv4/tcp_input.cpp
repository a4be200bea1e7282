// Segment arrival: the predicted paths of an established connection, the full checks of
// every other segment, and the state machine of opening and closing.
#include <tavek/tcp.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/sched.h>
#include <tavek/interrupt.h>
#include <tavek/neighbour.h>
#include <asm/checksum.h>


static u32 read_u32(const u8* p) {
    return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3];
}

static tcp_header* header_of(const sk_buff* skb) {
    return reinterpret_cast<tcp_header*>(skb->transport_hdr);
}

// A copy to user space may fault and sleep: bottom halves are let in meanwhile.
struct bh_window {
    bool held = irq_stat[0].bh_count != 0;
    bh_window() {
        if (held) local_bh_enable();
    }
    ~bh_window() {
        if (held) local_bh_disable();
    }
};

int tcp_ack_replay_ok(const tcp_conn* tp, const sk_buff* skb) {
    const tcp_cb* tcb = TCP_SKB_CB(skb);
    const tcp_header* th = header_of(skb);
    u32 nwin = u32(th->window) << tp->snd_wscale;
    bool updates = after(tcb->seq, tp->snd_wl1) || (tcb->seq == tp->snd_wl1 && nwin > tp->snd_wnd);
    return (th->flags & TCPF_ACK) && tcb->seq == tcb->end_seq && tcb->seq == tp->rcv_nxt &&
           tcb->ack_seq == tp->snd_una && !updates &&
           s32(tp->ts_recent - tp->seg_tsval) <= s32(tp->rto * 1024 / HZ);
}

static bool ts_recent_stale(const tcp_conn* tp) {
    return tcp_seconds_now() >= tp->ts_recent_time + TCP_PAWS_24DAYS;
}

static bool tcp_paws_reject(const tcp_conn* tp, const sk_buff* skb) {
    return s32(tp->ts_recent - tp->seg_tsval) > s32(TCP_PAWS_WINDOW) && !ts_recent_stale(tp) &&
           !tcp_ack_replay_ok(tp, skb);
}

static bool tcp_seq_acceptable(const tcp_conn* tp, u32 seq, u32 end_seq) {
    return !before(end_seq, tp->window_update_seq) && !after(seq, tp->rcv_nxt + tcp_window_left(tp));
}

static void tcp_store_ts(tcp_conn* tp) {
    tp->ts_recent = tp->seg_tsval;
    tp->ts_recent_time = tcp_seconds_now();
}

static void tcp_take_ts_recent(tcp_conn* tp, u32 seq) {
    if (tp->seg_has_timestamp && !after(seq, tp->window_update_seq) &&
        (!before(tp->seg_tsval, tp->ts_recent) || ts_recent_stale(tp)))
        tcp_store_ts(tp);
}

static void tcp_ack_now_or_later(sock* sk, tcp_conn* tp, bool ofo_check) {
    if ((tp->rcv_nxt - tp->window_update_seq > tp->delack.peer_mss_guess &&
         tcp_compute_window(sk) >= tp->rcv_wnd) ||
        tcp_in_quickack_mode(tp) || (ofo_check && !skb_queue_empty(&tp->ofo_queue)))
        tcp_ack_now(sk);
    else
        tcp_ack_later(sk);
}

void tcp_send_pending_check(sock* sk, sk_buff* head) {
    tcp_conn* tp = tcp_sk(sk);
    if (after(TCP_SKB_CB(head)->end_seq, tp->snd_una + tp->snd_wnd) ||
        tcp_packets_in_flight(tp) >= tp->cwnd || tcp_write_xmit(sk, tp->nagle_mode))
        tcp_arm_probe_timer(sk);
}

static void tcp_wake_writers_check(sock* sk, tcp_conn* tp) {
    if (!tp->write_queue_shrank) return;
    tp->write_queue_shrank = 0;
    if (sk->socket && (sk->socket->sflags & SOCK_NOSPACE)) tcp_grow_send_buffer(sk);
}

static void after_input(sock* sk, tcp_conn* tp) {
    if (tp->first_unsent) tcp_send_pending_check(sk, tp->first_unsent);
    tcp_wake_writers_check(sk, tp);
}

int tcp_copy_to_reader(sock* sk, sk_buff* skb, int header_length) {
    tcp_conn* tp = tcp_sk(sk);
    int chunk = int(skb->length) - header_length;
    int err;
    {
        bh_window open;
        if (skb->csum_state == CHECKSUM_UNNECESSARY)
            err = skb_copy_datagram_iovec(skb, header_length, tp->reader.vector, chunk);
        else
            err = skb_copy_and_csum_datagram_iovec(skb, header_length, tp->reader.vector);
    }
    if (!err) {
        tp->reader.wanted -= chunk;
        tp->copied_seq += u32(chunk);
    }
    return err;
}

int tcp_verify_checksum_user(sock* sk, sk_buff* skb) {
    u32 sum;
    if (sk->user_lock.users) {
        bh_window open;
        sum = skb_checksum(skb, 0, int(skb->length), skb->csum);
    } else {
        sum = skb_checksum(skb, 0, int(skb->length), skb->csum);
    }
    return checksum_fold(sum) != 0;
}

static bool checksum_bad(sock* sk, sk_buff* skb) {
    return skb->csum_state != CHECKSUM_UNNECESSARY && tcp_verify_checksum_user(sk, skb);
}

static bool carries_data_past(const tcp_conn* tp, const tcp_cb* tcb, const tcp_header* th) {
    u32 end = tcb->end_seq - ((th->flags & TCPF_FIN) ? 1 : 0);
    return tcb->end_seq != tcb->seq && after(end, tp->rcv_nxt);
}

// The checks every segment of a synchronised connection passes: options, PAWS, sequence,
// reset, timestamp and SYN. -1 to go on, else the result to return (the segment is freed
// unless the result asks for a reset).
static int common_checks(sock* sk, tcp_conn* tp, sk_buff* skb, tcp_header* th, bool count_inerrs) {
    tcp_cb* tcb = TCP_SKB_CB(skb);
    bool rst = th->flags & TCPF_RST;
    if (tcp_parse_options_fast(skb, th, tp) && tp->seg_has_timestamp && tcp_paws_reject(tp, skb) && !rst) {
        NET_INC_STATS(PAWSEstab);
        tcp_send_duplicate_ack(sk, skb);
        kfree_skb(skb);
        return 0;
    }
    if (!tcp_seq_acceptable(tp, tcb->seq, tcb->end_seq)) {
        if (!rst) tcp_send_duplicate_ack(sk, skb);
        kfree_skb(skb);
        return 0;
    }
    if (rst) {
        tcp_peer_reset(sk);
        kfree_skb(skb);
        return 0;
    }
    tcp_take_ts_recent(tp, tcb->seq);
    if ((th->flags & TCPF_SYN) && !before(tcb->seq, tp->rcv_nxt)) {
        if (count_inerrs) TCP_INC_STATS(InErrs);
        NET_INC_STATS(TCPAbortOnSyn);
        tcp_peer_reset(sk);
        return 1;
    }
    return -1;
}

int tcp_rcv_established(sock* sk, sk_buff* skb, tcp_header* th, unsigned len) {
    tcp_conn* tp = tcp_sk(sk);
    tcp_cb* tcb = TCP_SKB_CB(skb);
    tp->seg_has_timestamp = 0;

    if ((th->word3() & 0xf0f7ffff) == tp->prediction_word && tcb->seq == tp->rcv_nxt) {
        unsigned hlen = unsigned(tp->hdr_bytes);
        if (hlen == 32) {
            const u8* p = reinterpret_cast<const u8*>(th + 1);
            if (read_u32(p) != TCPOPT_TSTAMP_WORD) goto slow_path;
            tp->seg_has_timestamp = 1;
            tp->seg_tsval = read_u32(p + 4);
            tp->seg_tsecr = read_u32(p + 8);
            if (before(tp->seg_tsval, tp->ts_recent)) goto slow_path;
        }
        if (len <= hlen) {
            if (len == hlen) {
                if (hlen == 32 && tp->rcv_nxt == tp->window_update_seq) tcp_store_ts(tp);
                tcp_process_ack(sk, skb, 0);
                kfree_skb(skb);
                after_input(sk, tp);
                return 0;
            }
            TCP_INC_STATS(InErrs);
            kfree_skb(skb);
            return 0;
        }
        bool eaten = false;
        if (tp->reader.task == current && tp->copied_seq == tp->rcv_nxt &&
            int(len - hlen) <= tp->reader.wanted && sk->user_lock.users) {
            set_current_state(TASK_RUNNING);
            if (!tcp_copy_to_reader(sk, skb, int(hlen))) {
                if (hlen == 32 && tp->rcv_nxt == tp->window_update_seq) tcp_store_ts(tp);
                skb_shrink_front(skb, hlen);
                tp->rcv_nxt = tcb->end_seq;
                NET_INC_STATS(TCPHPHitsToUser);
                eaten = true;
            }
        }
        if (!eaten) {
            if (checksum_bad(sk, skb)) goto csum_error;
            if (hlen == 32 && tp->rcv_nxt == tp->window_update_seq) tcp_store_ts(tp);
            if (int(skb->truesize_charge) > sk->forward_alloc) goto step5;
            NET_INC_STATS(TCPHPHits);
            skb_shrink_front(skb, hlen);
            __skb_queue_append(&sk->rcv_queue, skb);
            tcp_charge_received(sk, skb);
            tp->rcv_nxt = tcb->end_seq;
        }
        tcp_note_data_received(sk, tp, skb);
        if (tcb->ack_seq != tp->snd_una) {
            tcp_process_ack(sk, skb, ACKF_DATA);
            after_input(sk, tp);
            if (!tcp_ack_scheduled(tp)) goto no_ack;
        }
        if (eaten) {
            if (tcp_in_quickack_mode(tp))
                tcp_ack_now(sk);
            else
                tcp_ack_later(sk);
        } else {
            tcp_ack_now_or_later(sk, tp, false);
        }
    no_ack:
        if (eaten)
            kfree_skb(skb);
        else
            sk->on_data_ready(sk, 0);
        return 0;
    }

slow_path:
    if (th->doff() < 5 || len < th->length() || checksum_bad(sk, skb)) goto csum_error;
    {
        int r = common_checks(sk, tp, skb, th, true);
        if (r >= 0) return r;
    }
step5:
    if (th->flags & TCPF_ACK) tcp_process_ack(sk, skb, ACKF_SLOWPATH);
    tcp_urgent_step(sk, skb, th);
    tcp_queue_data(sk, skb);
    after_input(sk, tp);
    if (tcp_ack_scheduled(tp)) tcp_ack_now_or_later(sk, tp, true);
    return 0;

csum_error:
    TCP_INC_STATS(InErrs);
    kfree_skb(skb);
    return 0;
}

static void undo_parsed_options(tcp_conn* tp, u16 saved_clamp) {
    tp->seg_has_timestamp = 0;
    tp->timestamps_on = 0;
    tp->wscale_on = 0;
    tp->snd_wscale = 0;
    tp->sack_flags = 0;
    tp->mss_ceiling = saved_clamp;
}

int tcp_rcv_syn_sent(sock* sk, sk_buff* skb, tcp_header* th, unsigned) {
    tcp_conn* tp = tcp_sk(sk);
    tcp_cb* tcb = TCP_SKB_CB(skb);
    u16 saved_clamp = tp->mss_ceiling;
    tcp_parse_options(skb, tp, 0);

    if (th->flags & TCPF_ACK) {
        u32 now = u32(jiffies);
        if (tcb->ack_seq != tp->snd_nxt) {
            undo_parsed_options(tp, saved_clamp);
            return 1;
        }
        if (tp->seg_has_timestamp && tp->seg_tsecr &&
            !between(tp->seg_tsecr, tp->first_retrans_time, now)) {
            NET_INC_STATS(PAWSActive);
            undo_parsed_options(tp, saved_clamp);
            return 1;
        }
        if (th->flags & TCPF_RST) {
            tcp_peer_reset(sk);
            kfree_skb(skb);
            return 0;
        }
        if (!(th->flags & TCPF_SYN)) {
            undo_parsed_options(tp, saved_clamp);
            kfree_skb(skb);
            return 0;
        }
        if (!((th->flags & TCPF_ECE) && !(th->flags & TCPF_CWR))) tp->ecn_state &= u8(~TCP_ECN_OK);

        tp->snd_wl1 = tcb->seq;
        tcp_process_ack(sk, skb, ACKF_SLOWPATH);
        tp->rcv_nxt = tp->window_update_seq = tcb->seq + 1;
        tp->snd_wnd = th->window;
        tp->snd_wl1 = tcb->seq;
        if (!tp->wscale_on) {
            tp->snd_wscale = tp->rcv_wscale = 0;
            if (tp->window_ceiling > 65535) tp->window_ceiling = 65535;
        }
        if (tp->seg_has_timestamp) {
            tp->timestamps_on = 1;
            tp->hdr_bytes = 32;
            tp->advertised_mss -= 12;
            tcp_store_ts(tp);
        } else {
            tp->hdr_bytes = 20;
        }
        if (tcp_sack_on(tp) && sysctl_tcp_fack) tp->sack_flags |= TCP_SACK_FACK;

        tcp_sync_mss(sk, tp->path_mtu_seen);
        tcp_seed_rcv_mss(sk);
        tcp_load_route_metrics(sk);
        tcp_setup_buffer_space(sk);
        if (sk->keepalive)
            tcp_reset_keepalive_timer(sk, tp->keepalive_time ? tp->keepalive_time : u32(sysctl_tcp_keepalive_time));
        if (!tp->snd_wscale)
            tcp_prediction_on(tp);
        else
            tp->prediction_word = 0;

        tp->copied_seq = tp->rcv_nxt;
        tcp_change_state(sk, TCP_ESTABLISHED);
        if (!sk->dead) {
            sk->on_state_change(sk);
            sock_notify_async(sk, SOCK_WAKE_IO, 2);
        }
        if (tp->writer_waiting || tp->accept_defer_time || tp->delack.interactive) {
            tcp_mark_ack_due(tp);
            tp->delack.last_data_time = now;
            tp->delack.ack_timeout = TCP_ATO_MIN;
            tcp_grant_quick_acks(tp);
            tcp_enter_quick_ack_mode(tp);
            reset_xmit_timer(sk, TCP_TIME_DACK, TCP_DELACK_MAX);
            kfree_skb(skb);
            return 0;
        }
        tcp_ack_now(sk);
        return -1;
    }

    bool drop = th->flags & TCPF_RST;
    if (!drop && tp->ts_recent_time && tp->seg_has_timestamp && before(tp->seg_tsval, tp->ts_recent) &&
        !ts_recent_stale(tp))
        drop = true;
    if (!drop && (th->flags & TCPF_SYN)) {
        tcp_change_state(sk, TCP_SYN_RECV);
        if (tp->seg_has_timestamp) {
            tp->timestamps_on = 1;
            tcp_store_ts(tp);
            tp->hdr_bytes = 32;
        } else {
            tp->hdr_bytes = 20;
        }
        tp->rcv_nxt = tp->window_update_seq = tcb->seq + 1;
        tp->snd_wnd = tp->peer_max_window = th->window;
        tp->snd_wl1 = tcb->seq;
        // Scaling holds only when both SYNs offered it; ours alone must not shrink our offers.
        if (!tp->wscale_on) {
            tp->snd_wscale = tp->rcv_wscale = 0;
            if (tp->window_ceiling > 65535) tp->window_ceiling = 65535;
        }
        if (!((th->flags & TCPF_ECE) && (th->flags & TCPF_CWR))) tp->ecn_state &= u8(~TCP_ECN_OK);
        tcp_sync_mss(sk, tp->path_mtu_seen);
        tcp_seed_rcv_mss(sk);
        tcp_send_synack(sk);
        kfree_skb(skb);
        return 0;
    }
    undo_parsed_options(tp, saved_clamp);
    kfree_skb(skb);
    return 0;
}

int tcp_rcv_state_process(sock* sk, sk_buff* skb, tcp_header* th, unsigned len) {
    tcp_conn* tp = tcp_sk(sk);
    tcp_cb* tcb = TCP_SKB_CB(skb);
    tp->seg_has_timestamp = 0;
    // The options are read up to the data offset: it must lie inside the segment.
    if (th->doff() < 5 || len < th->length()) {
        TCP_INC_STATS(InErrs);
        kfree_skb(skb);
        return 0;
    }

    switch (sk->state) {
    case TCP_CLOSE:
        kfree_skb(skb);
        return 0;
    case TCP_LISTEN:
        if (th->flags & TCPF_ACK) return 1;
        if (!(th->flags & TCPF_RST) && (th->flags & TCPF_SYN)) {
            if (tp->af_ops->conn_request(sk, skb) < 0) return 1;
        }
        kfree_skb(skb);
        return 0;
    case TCP_SYN_SENT: {
        int r = tcp_rcv_syn_sent(sk, skb, th, len);
        if (r >= 0) return r;
        tcp_urgent_step(sk, skb, th);
        kfree_skb(skb);
        after_input(sk, tp);
        return 0;
    }
    }

    {
        int r = common_checks(sk, tp, skb, th, false);
        if (r >= 0) return r;
    }
    if (!(th->flags & TCPF_ACK)) {
        kfree_skb(skb);
        return 0;
    }
    int acceptable = tcp_process_ack(sk, skb, ACKF_SLOWPATH);
    switch (sk->state) {
    case TCP_SYN_RECV:
        if (!acceptable) return 1;
        tp->copied_seq = tp->rcv_nxt;
        tcp_change_state(sk, TCP_ESTABLISHED);
        sk->on_state_change(sk);
        if (sk->socket) sock_notify_async(sk, SOCK_WAKE_IO, 2);
        tp->snd_una = tcb->ack_seq;
        tp->snd_wnd = u32(th->window) << tp->snd_wscale;
        tp->snd_wl1 = tcb->seq;
        if (tp->seg_has_timestamp && tp->seg_tsecr && !tp->srtt) tcp_rtt_from_timestamp(tp, 0);
        if (tp->timestamps_on) tp->advertised_mss -= 12;
        tcp_load_route_metrics(sk);
        tcp_seed_rcv_mss(sk);
        tcp_setup_buffer_space(sk);
        tcp_prediction_on(tp);
        break;
    case TCP_FIN_WAIT1:
        if (tp->snd_una == tp->queued_end_seq) {
            tcp_change_state(sk, TCP_FIN_WAIT2);
            sk->shutdown_mask |= SEND_SHUTDOWN;
            if (dst_cache_entry* dst = sk->dst_cached)
                if (dst->neighbour) dst->neighbour->confirmed = u32(jiffies);
            if (!sk->dead) {
                sk->on_state_change(sk);
                break;
            }
            if (tp->fin_wait2_time < 0 || carries_data_past(tp, tcb, th)) {
                tcp_connection_over(sk);
                NET_INC_STATS(TCPAbortOnData);
                return 1;
            }
            s32 tmo = tp->fin_wait2_time ? tp->fin_wait2_time : sysctl_tcp_fin_timeout;
            s32 least = s32(tp->rto * 4 - tp->rto / 2);
            if (tmo < least) tmo = least;
            if (tmo > s32(TCP_TIMEWAIT_LEN)) {
                tcp_reset_keepalive_timer(sk, u32(tmo) - TCP_TIMEWAIT_LEN);
            } else if ((th->flags & TCPF_FIN) || sk->user_lock.users) {
                tcp_reset_keepalive_timer(sk, u32(tmo));
            } else {
                tcp_enter_time_wait(sk, TCP_FIN_WAIT2, tmo);
                kfree_skb(skb);
                return 0;
            }
        }
        break;
    case TCP_CLOSING:
        if (tp->snd_una == tp->queued_end_seq) {
            tcp_enter_time_wait(sk, TCP_TIME_WAIT, 0);
            kfree_skb(skb);
            return 0;
        }
        break;
    case TCP_LAST_ACK:
        if (tp->snd_una == tp->queued_end_seq) {
            tcp_store_route_metrics(sk);
            tcp_connection_over(sk);
            kfree_skb(skb);
            return 0;
        }
        break;
    }

    tcp_urgent_step(sk, skb, th);
    bool queued = false;
    switch (sk->state) {
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        if (!before(tcb->seq, tp->rcv_nxt)) break;
        [[fallthrough]];
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
        if ((sk->shutdown_mask & RCV_SHUTDOWN) && carries_data_past(tp, tcb, th)) {
            NET_INC_STATS(TCPAbortOnData);
            tcp_peer_reset(sk);
            return 1;
        }
        [[fallthrough]];
    case TCP_ESTABLISHED:
        tcp_queue_data(sk, skb);
        queued = true;
        break;
    }
    if (sk->state != TCP_CLOSE) {
        after_input(sk, tp);
        if (tcp_ack_scheduled(tp)) tcp_ack_now_or_later(sk, tp, true);
    }
    if (!queued) kfree_skb(skb);
    return 0;
}
