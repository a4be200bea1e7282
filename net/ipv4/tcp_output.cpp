// Segment transmission: building the header and options, choosing the offered window and the
// MSS, and sending what the windows and Nagle allow from the write queue.
#include <tavek/tcp.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include <tavek/netdevice.h>
#include <asm/checksum.h>

static u8* put_u32(u8* p, u32 v) {
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
    return p + 4;
}

unsigned tcp_syn_header_size(bool ts, bool sack, bool wscale) {
    return 24 + (ts ? 12 : 0) + (wscale ? 4 : 0) + (sack && !ts ? 4 : 0);
}

void tcp_syn_build_options(u8* p, unsigned mss, bool ts, bool sack, bool wscale, u8 rcv_wscale,
                           u32 tsval, u32 tsecr) {
    p = put_u32(p, (u32(TCPOPT_MSS) << 24) | (4 << 16) | (mss & 0xffff));
    if (ts) {
        p = put_u32(p, sack ? 0x0402080a : TCPOPT_TSTAMP_WORD);
        p = put_u32(p, tsval);
        p = put_u32(p, tsecr);
    } else if (sack) {
        p = put_u32(p, 0x01010402);
    }
    if (wscale) put_u32(p, 0x01030300 | rcv_wscale);
}

// The timestamp and SACK options of every other segment; a D-SACK goes out once.
static void build_options(tcp_conn* tp, u8* p, u32 tsval) {
    if (tp->timestamps_on) {
        p = put_u32(p, TCPOPT_TSTAMP_WORD);
        p = put_u32(p, tsval);
        p = put_u32(p, tp->ts_recent);
    }
    if (tp->sacks_to_send) {
        const tcp_sack_block* sp = tp->dsack_pending ? &tp->dsack_range : tp->sack_ranges;
        p = put_u32(p, 0x01010500 | u32(2 + 8 * tp->sacks_to_send));
        for (int i = 0; i < tp->sacks_to_send; i++) {
            p = put_u32(p, sp[i].start_seq);
            p = put_u32(p, sp[i].end_seq);
        }
        if (tp->dsack_pending) {
            tp->dsack_pending = 0;
            tp->sacks_to_send--;
        }
    }
}

int tcp_transmit_skb(sock* sk, sk_buff* skb) {
    if (!skb) return -ENOBUFS;
    tcp_conn* tp = tcp_sk(sk);
    tcp_cb* tcb = TCP_SKB_CB(skb);
    bool syn = tcb->flags & TCPF_SYN;
    unsigned size;
    if (syn)
        size = tcp_syn_header_size(sysctl_tcp_timestamps, sysctl_tcp_sack, sysctl_tcp_window_scaling);
    else
        size = unsigned(tp->hdr_bytes) + (tp->sacks_to_send ? 4 + 8 * tp->sacks_to_send : 0);

    auto* th = reinterpret_cast<tcp_header*>(skb_grow_front(skb, size));
    skb->transport_hdr = reinterpret_cast<u8*>(th);
    skb_charge_send(skb, sk);

    u8 flags = tcb->flags;
    th->source = sk->src_port;
    th->dest = sk->peer_port;
    th->seq = tcb->seq;
    th->ack_seq = tp->rcv_nxt;
    th->doff_res = u8((size / 4) << 4);
    th->window = syn ? u16(tp->rcv_wnd > 65535 ? 65535 : tp->rcv_wnd) : tcp_window_to_offer(sk);
    th->check = 0;
    th->urg_ptr = 0;
    if (tp->urgent_mode && between(tp->snd_up, tcb->seq + 1, tcb->seq + 0xffff)) {
        th->urg_ptr = u16(tp->snd_up - tcb->seq);
        flags |= TCPF_URG;
    }

    u8* opts = reinterpret_cast<u8*>(th + 1);
    if (syn) {
        tcp_syn_build_options(opts, tcp_mss_to_advertise(sk), sysctl_tcp_timestamps, sysctl_tcp_sack,
                              sysctl_tcp_window_scaling, tp->rcv_wscale, tcb->when, tp->ts_recent);
    } else {
        build_options(tp, opts, tcb->when);
        if (tp->ecn_state & TCP_ECN_OK) {
            s32& tos = inet_part(sk)->tos_value;
            if (skb->length != size && !before(tcb->seq, tp->snd_nxt)) {
                tos |= 2;
                if (tp->ecn_state & TCP_ECN_QUEUE_CWR) {
                    tp->ecn_state &= u8(~TCP_ECN_QUEUE_CWR);
                    flags |= TCPF_CWR;
                }
            } else {
                tos &= ~3;
            }
            if (tp->ecn_state & TCP_ECN_DEMAND_CWR) flags |= TCPF_ECE;
        }
    }
    th->flags = flags;
    tp->af_ops->send_check(sk, th, int(skb->length), skb);

    u32 now = u32(jiffies);
    if (flags & TCPF_ACK) {
        if (tp->delack.quick_left && --tp->delack.quick_left == 0) tp->delack.ack_timeout = TCP_ATO_MIN;
        clear_xmit_timer(sk, TCP_TIME_DACK);
    }
    if (skb->length != size) {
        if (!tp->packets_out && s32(now - tp->last_send_time) > s32(tp->rto))
            tcp_restart_cwnd_after_idle(tp);
        tp->last_send_time = now;
        if (s32(now - tp->delack.last_data_time) < s32(tp->delack.ack_timeout))
            tp->delack.interactive = 1;
    }
    TCP_INC_STATS(OutSegs);

    int err = tp->af_ops->queue_xmit(skb);
    if (err <= 0) return err;
    tcp_enter_cwr_state(tp);
    return err == NET_XMIT_CN ? 0 : err;
}

u32 tcp_compute_window(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    int mss = tp->delack.peer_mss_guess;
    int free_space = tcp_receive_space_free(sk);
    int full = tcp_receive_space_total(sk);
    if (int(tp->window_ceiling) < full) full = int(tp->window_ceiling);
    if (mss > full) mss = full;

    if (free_space < full / 2) {
        tp->delack.quick_left = 0;
        if (tcp_memory_pressure_on && tp->rcv_window_limit > 4u * tp->advertised_mss)
            tp->rcv_window_limit = 4u * tp->advertised_mss;
        if (free_space < mss) return 0;
    }
    if (free_space > int(tp->rcv_window_limit)) free_space = int(tp->rcv_window_limit);
    if (mss <= 0) return u32(free_space > 0 ? free_space : 0);
    u32 window = tp->rcv_wnd;
    if (s32(window) <= free_space - mss || s32(window) > free_space) window = u32(free_space / mss) * u32(mss);
    return window;
}

u16 tcp_window_to_offer(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    u32 cur = tcp_window_left(tp);
    u32 win = tcp_compute_window(sk);
    if (win < cur) {
        // Rounded up so that the scaled field never offers less than was promised.
        u32 unit = (1u << tp->rcv_wscale) - 1;
        win = (cur + unit) & ~unit;
    }
    u32 largest = 65535u << tp->rcv_wscale;
    if (win > largest) win = largest;
    tp->rcv_wnd = win;
    tp->window_update_seq = tp->rcv_nxt;
    u16 field = u16(win >> tp->rcv_wscale);
    if (!field) tp->prediction_word = 0;
    return field;
}

unsigned tcp_sync_mss(sock* sk, u32 pmtu) {
    tcp_conn* tp = tcp_sk(sk);
    int mss = int(pmtu) - tp->af_ops->net_header_len - int(sizeof(tcp_header));
    if (mss > tp->mss_ceiling) mss = tp->mss_ceiling;
    mss -= tp->ip_opt_len;
    if (mss < 48) mss = 48;
    mss -= tp->hdr_bytes - int(sizeof(tcp_header));
    if (tp->peer_max_window && u32(mss) > tp->peer_max_window / 2) {
        int half = int(tp->peer_max_window / 2), least = 68 - tp->hdr_bytes;
        mss = half > least ? half : least;
    }
    tp->path_mtu_seen = pmtu;
    tp->cur_mss = u16(mss);
    return unsigned(mss);
}

unsigned tcp_effective_mss(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    unsigned mss = tp->cur_mss;
    if (dst_cache_entry* dst = sk->dst_cached) {
        u32 mtu = dst_metric(dst, RTAX_MTU);
        if (mtu && mtu != tp->path_mtu_seen) mss = tcp_sync_mss(sk, mtu);
    }
    if (tp->sacks_to_send) mss -= 4 + 8 * tp->sacks_to_send;
    return mss;
}

unsigned tcp_mss_to_advertise(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    if (dst_cache_entry* dst = sk->dst_cached) {
        u32 metric = dst_metric(dst, RTAX_ADVMSS);
        if (metric && metric < tp->advertised_mss) tp->advertised_mss = u16(metric);
    }
    return tp->advertised_mss;
}

static bool small_unacked(const tcp_conn* tp) {
    return after(tp->small_end, tp->snd_una) && !after(tp->small_end, tp->snd_nxt);
}

int tcp_may_send_now(const tcp_conn* tp, const sk_buff* skb, unsigned mss, int nonagle) {
    const tcp_cb* tcb = TCP_SKB_CB(skb);
    bool fin = tcb->flags & TCPF_FIN;
    bool held = skb->length < mss && !fin &&
                (nonagle == 2 || (nonagle == 0 && tp->packets_out && small_unacked(tp)));
    if (nonagle != 1 && !tp->urgent_mode && held) return 0;
    if (tcp_packets_in_flight(tp) >= tp->cwnd && !fin) return 0;
    return !after(tcb->end_seq, tp->snd_una + tp->snd_wnd);
}

static bool last_on_queue(sock* sk, const sk_buff* skb) {
    return skb->next == skb_queue_end(&sk->write_queue);
}

// A segment has left for the first time: the send head and the flight move on.
static void tcp_advance_sent(sock* sk, sk_buff* skb, unsigned mss) {
    tcp_conn* tp = tcp_sk(sk);
    tp->first_unsent = last_on_queue(sk, skb) ? nullptr : skb->next;
    tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
    if (skb->length < mss) tp->small_end = TCP_SKB_CB(skb)->end_seq;
    if (tp->packets_out++ == 0) reset_xmit_timer(sk, TCP_TIME_RETRANS, tp->rto);
}

int tcp_write_xmit(sock* sk, int nonagle) {
    if (sk->state == TCP_CLOSE) return 0;
    tcp_conn* tp = tcp_sk(sk);
    unsigned mss = tcp_effective_mss(sk);
    bool sent = false;
    while (sk_buff* skb = tp->first_unsent) {
        if (!tcp_may_send_now(tp, skb, mss, last_on_queue(sk, skb) ? nonagle : 1)) break;
        if (skb->length > mss && tcp_split_segment(sk, skb, mss)) break;
        TCP_SKB_CB(skb)->when = u32(jiffies);
        if (tcp_transmit_skb(sk, skb_clone(skb, gfp_atomic))) break;
        tcp_advance_sent(sk, skb, mss);
        sent = true;
    }
    if (sent) {
        tcp_cwnd_check(sk);
        return 0;
    }
    return !tp->packets_out && tp->first_unsent ? 1 : 0;
}

void tcp_queue_and_send(sock* sk, sk_buff* skb, int force, unsigned mss) {
    tcp_conn* tp = tcp_sk(sk);
    tp->queued_end_seq = TCP_SKB_CB(skb)->end_seq;
    __skb_queue_append(&sk->write_queue, skb);
    tcp_charge_queued(sk, skb);
    if (!force && !tp->first_unsent && tcp_may_send_now(tp, skb, mss, tp->nagle_mode)) {
        TCP_SKB_CB(skb)->when = u32(jiffies);
        if (!tcp_transmit_skb(sk, skb_clone(skb, sk->alloc_flags))) {
            tcp_advance_sent(sk, skb, mss);
            tp->first_unsent = nullptr;
            return;
        }
    }
    if (!tp->first_unsent) tp->first_unsent = skb;
}

void tcp_send_head_now(sock* sk, unsigned mss) {
    tcp_conn* tp = tcp_sk(sk);
    sk_buff* skb = tp->first_unsent;
    if (!skb || !tcp_may_send_now(tp, skb, mss, 1)) return;
    TCP_SKB_CB(skb)->when = u32(jiffies);
    if (!tcp_transmit_skb(sk, skb_clone(skb, sk->alloc_flags))) {
        tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
        tp->first_unsent = nullptr;
        if (tp->packets_out++ == 0) reset_xmit_timer(sk, TCP_TIME_RETRANS, tp->rto);
    }
}

void tcp_flush_unsent(sock* sk, tcp_conn* tp, unsigned mss, int nonagle) {
    if (sk_buff* skb = tp->first_unsent) {
        if (!last_on_queue(sk, skb)) nonagle = 1;
        if (!tcp_may_send_now(tp, skb, mss, nonagle) || tcp_write_xmit(sk, nonagle) == 1)
            tcp_arm_probe_timer(sk);
    }
    tcp_cwnd_check(sk);
}

void tcp_arm_probe_timer(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    if (!tp->packets_out && !tp->pending) reset_xmit_timer(sk, TCP_TIME_PROBE0, tp->rto);
}

void tcp_cwnd_check(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    u32 now = u32(jiffies);
    if (tp->packets_out >= tp->cwnd) {
        tp->cwnd_used = 0;
        tp->cwnd_stamp = now;
        return;
    }
    if (tp->packets_out > tp->cwnd_used) tp->cwnd_used = tp->packets_out;
    if (s32(now - tp->cwnd_stamp) >= s32(tp->rto)) tcp_cwnd_application_limited(sk);
}

void tcp_restart_cwnd_after_idle(tcp_conn* tp) {
    u32 now = u32(jiffies);
    u32 restart = tcp_initial_cwnd(tp);
    if (restart > tp->cwnd) restart = tp->cwnd;
    tp->ssthresh = tcp_ssthresh_now(tp);
    s32 idle = s32(now - tp->last_send_time);
    while ((idle -= s32(tp->rto)) > 0 && tp->cwnd > restart) tp->cwnd >>= 1;
    if (tp->cwnd < restart) tp->cwnd = restart;
    tp->cwnd_stamp = now;
    tp->cwnd_used = 0;
}

static u32 csum_sub(u32 sum, u32 addend) { return csum_add(sum, ~addend); }

int tcp_split_segment(sock* sk, sk_buff* skb, u32 len) {
    tcp_conn* tp = tcp_sk(sk);
    if (len >= skb->length) return 0;
    if (skb_data_shared(skb) && skb->paged_length && pskb_expand_head(skb, 0, 0, gfp_atomic))
        return -ENOMEM;
    u32 rest = skb->length - len;
    u32 linear_rest = skb_linear_len(skb) > len ? skb_linear_len(skb) - len : 0;
    sk_buff* buff = alloc_skb(linear_rest + MAX_TCP_HEADER, gfp_atomic);
    if (!buff) {
        tcp_note_memory_pressure();
        tcp_shrink_send_limit(sk);
        return -ENOMEM;
    }
    skb_reserve_room(buff, MAX_TCP_HEADER);
    if (sk->forward_alloc < int(buff->truesize_charge) &&
        !tcp_memory_grant(sk, int(buff->truesize_charge), 0)) {
        kfree_skb(buff);
        return -ENOMEM;
    }
    tcp_charge_queued(sk, buff);

    tcp_cb* old = TCP_SKB_CB(skb);
    tcp_cb* nw = TCP_SKB_CB(buff);
    memcpy(nw, old, sizeof(tcp_cb));
    nw->seq = old->seq + len;
    nw->end_seq = old->end_seq;
    old->end_seq = nw->seq;
    old->flags &= u8(~(TCPF_FIN | TCPF_PSH));
    nw->sacked = old->sacked & (TCPCB_LOST | TCPCB_EVER_RETRANS | TCPCB_URG);
    if (nw->sacked & TCPCB_LOST) {
        tp->lost_out++;
        tp->out_sacked_or_lost++;
    }
    old->sacked &= u8(~TCPCB_URG);

    if (!skb->paged_length && skb->csum_state != CHECKSUM_HW) {
        buff->csum = csum_partial_copy_generic(skb->data + len, skb_grow_tail(buff, rest), int(rest), 0,
                                               nullptr, nullptr);
        skb_cut(skb, len);
        u32 piece = buff->csum;
        if (len & 1) piece = ((piece & 0x00ff00ff) << 8) | ((piece >> 8) & 0x00ff00ff);
        skb->csum = csum_sub(skb->csum, piece);
    } else {
        skb->csum_state = CHECKSUM_HW;
        tcp_split_paged(skb, buff, len);
    }
    buff->csum_state = skb->csum_state;
    __skb_insert_after(buff, skb);
    return 0;
}

void tcp_split_paged(sk_buff* skb, sk_buff* second, u32 len) {
    skb_shared_trailer* from = skb_trailer(skb);
    skb_shared_trailer* to = skb_trailer(second);
    const u32 linear = skb_linear_len(skb);
    u32 pos = linear;
    if (len < pos) {
        memcpy(skb_grow_tail(second, pos - len), skb->data + len, pos - len);
        for (u32 i = 0; i < from->frag_count; i++) to->frags[i] = from->frags[i];
        to->frag_count = from->frag_count;
        from->frag_count = 0;
        second->paged_length = skb->paged_length;
        second->length += skb->paged_length;
        skb->paged_length = 0;
        skb->length = len;
        skb->tail = skb->data + len;
        return;
    }
    u32 k = 0, n = from->frag_count;
    from->frag_count = 0;
    for (u32 i = 0; i < n; i++) {
        skb_frag& f = from->frags[i];
        u32 size = f.size;
        if (pos + size > len) {
            to->frags[k] = f;
            if (pos < len) {
                // The fragment straddles the cut: both halves share its page.
                get_page(f.page_ref);
                to->frags[k].page_offset = u16(f.page_offset + (len - pos));
                to->frags[k].size = u16(size - (len - pos));
                f.size = u16(len - pos);
                from->frag_count++;
            }
            k++;
        } else {
            from->frag_count++;
        }
        pos += size;
    }
    to->frag_count = k;
    second->paged_length = skb->length - len;
    second->length = second->paged_length;
    skb->length = len;
    skb->paged_length = len - linear;
}
