// Segments TCP sends of its own: the SYN of an active open, SYN-ACKs, FIN, RST, ACKs now and
// later, and the probes of a closed window.
#include <tavek/tcp.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/route.h>

// Builds the segments TCP sends on its own account. SYN and FIN take up a sequence number, so they
// sit on the write queue until acknowledged; ACKs, resets and probes come from control_segment,
// are sent once and never queued. tcp_initial_window sizes the first receive window and its scale
// for tcp_connect and tcp_make_synack alike. tcp_ack_later and tcp_zero_window_probe are driven by
// timers and either send now or set the timer again.
void tcp_initial_window(int space, unsigned mss, u32* rcv_wnd, u32* window_clamp, int wscale_ok,
                        u8* rcv_wscale) {
    if (space < 0) space = 0;
    if (*window_clamp == 0) *window_clamp = 65535u << TCP_MAX_WSCALE;
    if (u32(space) > *window_clamp) space = int(*window_clamp);
    // Whole segments only: 87380 bytes at an mss of 1460 become 59 * 1460 = 86140. An mss of 0
    // skips this and the segment cap below.
    if (mss && u32(space) > mss) space = int((u32(space) / mss) * mss);
    *rcv_wnd = u32(space) < MAX_TCP_WINDOW ? u32(space) : MAX_TCP_WINDOW;

    *rcv_wscale = 0;
    if (wscale_ok) {
        while (space > 65535 && *rcv_wscale < TCP_MAX_WSCALE) {
            space >>= 1;
            (*rcv_wscale)++;
        }
        if (*rcv_wscale && tcp_app_win_shift() && u32(space) >= mss) {
            int reserve = space >> tcp_app_win_shift();
            int unit = int(mss >> *rcv_wscale);
            // A scale that is barely needed is lowered by one. 65700 bytes halve to 32850 at scale
            // 1; less 1460 >> 1 = 730, if the reserve is no larger, that is 32120, under 32768, so
            // the scale goes back to 0.
            if (space - (reserve > unit ? reserve : unit) < 32768) (*rcv_wscale)--;
        }
    }
    if (mss > (1u << *rcv_wscale)) {
        // Holds the first window to a few segments: an mss of 1460 allows 4 * 1460 = 5840 bytes.
        u32 k = mss > 4380 ? 2 : mss > 1460 ? 3 : 4;
        if (*rcv_wnd > k * mss) *rcv_wnd = k * mss;
    }
    u32 largest = 65535u << *rcv_wscale;
    if (*window_clamp > largest) *window_clamp = largest;
}

// The route's advertised MSS, or the default where the route names none.
static u32 route_adv_mss(const dst_cache_entry* dst) {
    u32 mss = dst ? dst_metric(dst, RTAX_ADVMSS) : 0;
    return mss ? mss : TCP_DEFAULT_MSS;
}

// Takes the smallest of the bounds and applies TCP_MIN_MSS last, so a rcv_wnd of 0 ends at that
// minimum. tcp_connect calls this before it chooses a window, so rcv_wnd still has its earlier
// value there.
void tcp_seed_rcv_mss(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    u32 guess = tp->advertised_mss;
    if (tp->cur_mss < guess) guess = tp->cur_mss;
    if (tp->rcv_wnd / 2 < guess) guess = tp->rcv_wnd / 2;
    if (guess > TCP_DEFAULT_MSS) guess = TCP_DEFAULT_MSS;
    if (guess < TCP_MIN_MSS) guess = TCP_MIN_MSS;
    tp->delack.peer_mss_guess = u16(guess);
}

// Expects queued_end_seq to hold the initial sequence number already. The route may be null, and
// defaults then stand in for its metrics.
int tcp_connect(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    dst_cache_entry* dst = sk->dst_cached;

    tp->hdr_bytes = sysctl_tcp_timestamps ? 32 : 20;
    if (tp->user_mss_limit) tp->mss_ceiling = tp->user_mss_limit;
    tp->peer_max_window = 0;
    tcp_sync_mss(sk, dst && dst_metric(dst, RTAX_MTU) ? dst_metric(dst, RTAX_MTU) : 576);
    if (!tp->window_ceiling && dst) tp->window_ceiling = dst_metric(dst, RTAX_WINDOW);
    tp->advertised_mss = u16(route_adv_mss(dst));
    tcp_seed_rcv_mss(sk);

    unsigned mss = tp->advertised_mss - (tp->ts_recent_time ? tp->hdr_bytes - 20 : 0);
    tcp_initial_window(tcp_receive_space_total(sk), mss, &tp->rcv_wnd, &tp->window_ceiling,
                       sysctl_tcp_window_scaling, &tp->rcv_wscale);
    tp->rcv_window_limit = tp->rcv_wnd;

    sk->error = 0;
    sk->done = 0;
    tp->snd_wnd = 0;
    tp->snd_wl1 = 0;
    tp->snd_una = tp->small_end = tp->queued_end_seq;
    tp->rcv_nxt = tp->window_update_seq = tp->copied_seq = 0;
    tp->rto = TCP_TIMEOUT_INIT;
    tp->retransmits = 0;
    tcp_reset_scoreboard_counts(tp);

    sk_buff* buff = alloc_skb(MAX_TCP_HEADER + 15, sk->alloc_flags);
    if (!buff) return -ENOBUFS;
    skb_reserve_room(buff, MAX_TCP_HEADER);
    buff->csum = 0;
    tcp_cb* tcb = TCP_SKB_CB(buff);
    memset(tcb, 0, sizeof(*tcb));
    tcb->flags = TCPF_SYN;
    tp->ecn_state = 0;
    if (sysctl_tcp_ecn) {
        tcb->flags |= TCPF_ECE | TCPF_CWR;
        tp->ecn_state = TCP_ECN_OK;
    }
    // The SYN takes one number: from an initial 5000, seq is 5000 while end_seq, snd_nxt and
    // queued_end_seq become 5001.
    tcb->seq = tp->queued_end_seq++;
    tcb->end_seq = tp->snd_nxt = tp->pushed_end_seq = tp->queued_end_seq;
    tcb->when = tp->first_retrans_time = u32(jiffies);

    __skb_queue_append(&sk->write_queue, buff);
    tcp_charge_queued(sk, buff);
    tp->packets_out++;
    // The original stays queued for the retransmission timer, so the result of this send is not
    // passed to the caller.
    tcp_transmit_skb(sk, skb_clone(buff, gfp_kernel));
    TCP_INC_STATS(ActiveOpens);
    reset_xmit_timer(sk, TCP_TIME_RETRANS, tp->rto);
    return 0;
}

// Returns the SYN-ACK unsent and unqueued, or null without memory. What the segment needs is kept
// in req, so it can be built again for a repeat.
sk_buff* tcp_make_synack(sock* sk, dst_cache_entry* dst, tcp_open_request* req) {
    tcp_conn* tp = tcp_sk(sk);
    sk_buff* skb = sock_wmalloc(sk, MAX_TCP_HEADER + 15, 1, gfp_atomic);
    if (!skb) return nullptr;
    skb_reserve_room(skb, MAX_TCP_HEADER);
    skb->csum = 0;
    skb->dst = dst_hold(dst);

    u32 adv_mss = route_adv_mss(dst);
    unsigned size = tcp_syn_header_size(req->tstamp_ok, req->sack_ok, req->wscale_ok);
    auto* th = reinterpret_cast<tcp_header*>(skb_grow_front(skb, size));
    skb->transport_hdr = reinterpret_cast<u8*>(th);
    memset(th, 0, sizeof(*th));
    th->flags = TCPF_SYN | TCPF_ACK | (req->ecn_ok ? TCPF_ECE : 0);
    th->source = sk->src_port;
    th->dest = req->rmt_port;
    TCP_SKB_CB(skb)->seq = req->snt_isn;
    TCP_SKB_CB(skb)->end_seq = req->snt_isn + 1;
    th->seq = req->snt_isn;
    th->ack_seq = req->rcv_isn + 1;
    th->doff_res = u8((size / 4) << 4);
    // A rcv_wnd of 0 marks a request whose window is not chosen yet. Storing the result in req
    // makes a repeated SYN-ACK offer the same window and scale.
    if (req->rcv_wnd == 0) {
        req->window_clamp = tp->window_ceiling ? tp->window_ceiling : (dst ? dst_metric(dst, RTAX_WINDOW) : 0);
        u8 scale = 0;
        tcp_initial_window(tcp_receive_space_total(sk), adv_mss - (req->tstamp_ok ? 12 : 0),
                           &req->rcv_wnd, &req->window_clamp, req->wscale_ok, &scale);
        req->rcv_wscale = scale;
    }
    th->window = u16(req->rcv_wnd > 65535 ? 65535 : req->rcv_wnd);
    u32 now = u32(jiffies);
    TCP_SKB_CB(skb)->when = now;
    tcp_syn_build_options(reinterpret_cast<u8*>(th + 1), adv_mss, req->tstamp_ok, req->sack_ok,
                          req->wscale_ok, req->rcv_wscale, now, req->ts_recent);
    TCP_INC_STATS(OutSegs);
    return skb;
}

// Serves a simultaneous open: the SYN at the head of the write queue gains an ACK flag and goes
// out again under its old sequence number. A later call finds the flag set and only resends.
int tcp_send_synack(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    sk_buff* skb = skb_queue_first(&sk->write_queue);
    if (!skb || !(TCP_SKB_CB(skb)->flags & TCPF_SYN)) {
        printk(KERN_DEBUG "tcp_send_synack: wrong queue state\n");
        return -EFAULT;
    }
    if (!(TCP_SKB_CB(skb)->flags & TCPF_ACK)) {
        if (skb_data_shared(skb)) {
            // An earlier clone may still use the data, so a private copy takes the SYN's place at
            // the head. first_unsent and the memory charge must move with it.
            sk_buff* copy = skb_copy(skb, gfp_atomic);
            if (!copy) return -ENOMEM;
            __skb_unlink(skb, &sk->write_queue);
            __skb_queue_prepend(&sk->write_queue, copy);
            if (tp->first_unsent == skb) tp->first_unsent = copy;
            tcp_free_queued(sk, skb);
            tcp_charge_queued(sk, copy);
            skb = copy;
        }
        TCP_SKB_CB(skb)->flags |= TCPF_ACK;
        // In a SYN-ACK, ECE without CWR accepts ECN; both together belong to the opening SYN.
        TCP_SKB_CB(skb)->flags &= u8(~TCPF_CWR);
        if (!(tp->ecn_state & TCP_ECN_OK)) TCP_SKB_CB(skb)->flags &= u8(~TCPF_ECE);
    }
    TCP_SKB_CB(skb)->when = u32(jiffies);
    return tcp_transmit_skb(sk, skb_clone(skb, gfp_atomic));
}

void tcp_queue_fin(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    unsigned mss = tcp_effective_mss(sk);
    if (tp->first_unsent) {
        // While anything is unsent the last segment is unsent too, so the FIN can ride on it: an
        // end_seq of 6000 becomes 6001, and queued_end_seq moves along.
        sk_buff* last = skb_queue_last(&sk->write_queue);
        TCP_SKB_CB(last)->flags |= TCPF_FIN;
        TCP_SKB_CB(last)->end_seq++;
        tp->queued_end_seq++;
    } else {
        // The FIN cannot be given up, so allocation is repeated until it succeeds. The caller must
        // be able to sleep.
        sk_buff* skb;
        while (!(skb = alloc_skb(MAX_TCP_HEADER, gfp_kernel))) yield();
        skb_reserve_room(skb, MAX_TCP_HEADER);
        skb->csum = 0;
        tcp_cb* tcb = TCP_SKB_CB(skb);
        memset(tcb, 0, sizeof(*tcb));
        tcb->flags = TCPF_ACK | TCPF_FIN;
        tcb->seq = tp->queued_end_seq;
        tcb->end_seq = tcb->seq + 1;
        tcp_queue_and_send(sk, skb, 1, mss);
    }
    tcp_flush_unsent(sk, tp, mss, 1);
}

// A segment that carries no data: an ACK, a reset or a probe.
static sk_buff* control_segment(u8 flags, u32 seq, u8 sacked, u32 alloc) {
    sk_buff* skb = tcp_alloc_control(alloc);
    if (!skb) return nullptr;
    tcp_cb* tcb = TCP_SKB_CB(skb);
    memset(tcb, 0, sizeof(*tcb));
    tcb->flags = flags;
    tcb->sacked = sacked;
    // Equal seq and end_seq mean the segment takes no sequence space, so no acknowledgment is
    // awaited for it.
    tcb->seq = tcb->end_seq = seq;
    tcb->when = u32(jiffies);
    return skb;
}

void tcp_send_reset(sock* sk, u32 flags) {
    tcp_conn* tp = tcp_sk(sk);
    sk_buff* skb = control_segment(TCPF_ACK | TCPF_RST, tcp_acceptable_seq(tp), 0, flags);
    if (!skb || tcp_transmit_skb(sk, skb)) NET_INC_STATS(TCPAbortFailed);
}

void tcp_ack_now(sock* sk) {
    if (sk->state == TCP_CLOSE) return;
    tcp_conn* tp = tcp_sk(sk);
    sk_buff* skb = control_segment(TCPF_ACK, tcp_acceptable_seq(tp), 0, gfp_atomic);
    if (!skb) {
        // Without memory the ACK is only put off: it is marked due and the delayed-ACK timer is
        // set.
        tcp_mark_ack_due(tp);
        tp->delack.ack_timeout = TCP_ATO_MIN;
        reset_xmit_timer(sk, TCP_TIME_DACK, TCP_DELACK_MAX);
        return;
    }
    tcp_transmit_skb(sk, skb);
}

void tcp_ack_later(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    u32 delay = tp->delack.ack_timeout;
    if (delay > TCP_DELACK_MIN) {
        u32 bound = (tp->delack.interactive || (tp->delack.state_bits & TCP_ACK_PUSHED))
                        ? TCP_DELACK_MAX
                        : TCP_DELACK_MAX_BULK;
        if (tp->srtt) {
            // srtt holds eight times the smoothed round trip, so 160 means 20 ticks. The delay is
            // kept within one round trip, though that bound does not fall below TCP_DELACK_MIN.
            u32 rtt = tp->srtt >> 3;
            if (rtt < TCP_DELACK_MIN) rtt = TCP_DELACK_MIN;
            if (rtt < bound) bound = rtt;
        }
        if (delay > bound) delay = bound;
    }
    u32 now = u32(jiffies);
    u32 timeout = now + delay;
    if (tp->delack.state_bits & TCP_ACK_TIMER) {
        // With a timer running and at most a quarter of the delay left, the ACK goes now: at tick
        // 1000 with a delay of 20, a due time up to 1005 does so. Otherwise the earlier of the two
        // due times is kept.
        if (tp->delack.deferred || !after(tp->delack.due_time, now + (delay >> 2))) {
            tcp_ack_now(sk);
            return;
        }
        if (!before(timeout, tp->delack.due_time)) timeout = tp->delack.due_time;
    }
    tp->delack.state_bits |= TCP_ACK_SCHED | TCP_ACK_TIMER;
    tp->delack.due_time = timeout;
    // mod_timer returns 0 when the timer was idle; the newly pending timer then needs its own
    // reference to the sock.
    if (!mod_timer(&tp->delayed_ack_timer, timeout)) sock_ref(sk);
}

int tcp_send_probe_segment(sock* sk, int urgent) {
    tcp_conn* tp = tcp_sk(sk);
    // The plain probe uses snd_una - 1, a number the peer has already acknowledged. It lies
    // outside the peer's window, which makes the peer answer with an ACK that carries its current
    // window.
    sk_buff* skb = control_segment(TCPF_ACK, urgent ? tp->snd_una : tp->snd_una - 1,
                                   urgent ? TCPCB_URG : 0, gfp_atomic);
    if (!skb) return -1;
    return tcp_transmit_skb(sk, skb);
}

int tcp_write_wakeup(sock* sk) {
    if (sk->state == TCP_CLOSE) return -1;
    tcp_conn* tp = tcp_sk(sk);
    sk_buff* skb = tp->first_unsent;
    u32 edge = tp->snd_una + tp->snd_wnd;
    if (skb && before(TCP_SKB_CB(skb)->seq, edge)) {
        tcp_cb* tcb = TCP_SKB_CB(skb);
        unsigned mss = tcp_effective_mss(sk);
        u32 room = edge - tcb->seq;
        if (after(tcb->end_seq, tp->pushed_end_seq)) tp->pushed_end_seq = tcb->end_seq;
        if (room < tcb->end_seq - tcb->seq || skb->length > mss) {
            // With the window's edge at 5000 and a segment starting at 4800 there is room for 200
            // bytes, so an mss of 1460 gives a cut of 200.
            u32 cut = room < mss ? room : mss;
            tcb->flags |= TCPF_PSH;
            if (tcp_split_segment(sk, skb, cut)) return -1;
        }
        tcb->flags |= TCPF_PSH;
        tcb->when = u32(jiffies);
        int err = tcp_transmit_skb(sk, skb_clone(skb, gfp_atomic));
        if (!err) {
            // Moved only after a successful send; otherwise the segment still counts as unsent and
            // is tried again.
            tp->first_unsent = skb->next == skb_queue_end(&sk->write_queue) ? nullptr : skb->next;
            tp->snd_nxt = tcb->end_seq;
            if (skb->length < mss) tp->small_end = tcb->end_seq;
            if (tp->packets_out++ == 0) reset_xmit_timer(sk, TCP_TIME_RETRANS, tp->rto);
        }
        return err;
    }
    if (tp->urgent_mode && between(tp->snd_up, tp->snd_una + 1, tp->snd_una + 0xffff))
        tcp_send_probe_segment(sk, 1);
    return tcp_send_probe_segment(sk, 0);
}

void tcp_zero_window_probe(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    int err = tcp_write_wakeup(sk);
    // Data in flight is covered by the retransmission timer, and without unsent data there is
    // nothing to probe for, so probing ends in both cases.
    if (tp->packets_out || !tp->first_unsent) {
        tp->probes_unanswered = 0;
        tp->backoff = 0;
        return;
    }
    if (err <= 0) {
        // Past the ceiling a larger exponent changes nothing, so it stops growing there.
        if (tcp_bounded_interval(tp->rto, tp->backoff, TCP_RTO_MAX) < TCP_RTO_MAX) tp->backoff++;
        tp->probes_unanswered++;
        reset_xmit_timer(sk, TCP_TIME_PROBE0, tcp_bounded_interval(tp->rto, tp->backoff, TCP_RTO_MAX));
    } else {
        // A positive err is trouble on the local side and not the peer's silence, so the backoff
        // stays as it is and the count only rises from 0 to 1.
        if (!tp->probes_unanswered) tp->probes_unanswered = 1;
        reset_xmit_timer(sk, TCP_TIME_PROBE0,
                         tcp_bounded_interval(tp->rto, tp->backoff, TCP_RESOURCE_PROBE_INTERVAL));
    }
}
