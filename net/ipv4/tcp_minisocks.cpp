// The generic half of the passive open: what a segment does to the open request it matches,
// the child sock a completed handshake makes, and the hand-off of later segments to a child.
#include <tavek/tcp_ipv4.h>
#include <tavek/tcp.h>
#include <tavek/tcp_timer.h>
#include <tavek/inet_sock.h>
#include <tavek/filter.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>

extern "C" {
constinit int sysctl_tcp_abort_on_overflow = 0;
}

namespace {

inline const tcp_header* tcp_hdr(const sk_buff* skb) {
    return reinterpret_cast<const tcp_header*>(skb->transport_hdr);
}

// Takes a request out of the SYN queue's counts (its link is the caller's).
void synq_forget(sock* sk, tcp_open_request* req, tcp_open_request** link) {
    listen_state* lopt = tcp_sk(sk)->listen_table;
    *link = req->next;
    if (--lopt->qlen == 0) tcp_delete_keepalive_timer(sk);
    if (req->retrans == 0) lopt->young_count--;
}

}  // namespace

extern "C" void tcp_accept_queue_append(sock* sk, tcp_open_request* req) {
    tcp_conn* tp = tcp_sk(sk);
    req->next = nullptr;
    if (tp->accept_tail)
        tp->accept_tail->next = req;
    else
        tp->accept_head = req;
    tp->accept_tail = req;
    sk->ack_backlog++;
}

extern "C" {

sock* tcp_check_req(sock* sk, sk_buff* skb, tcp_open_request* req, tcp_open_request** link) {
    const tcp_header* th = tcp_hdr(skb);
    const tcp_cb* tcb = TCP_SKB_CB(skb);
    u8 flags = th->flags;
    bool seen = false, paws = false;
    u32 tsval = 0;
    if (th->length() > 20) {
        seen = tcp_find_timestamp(th, &tsval);
        // The request keeps no time of its own: it is reckoned back from its retries.
        if (seen && req->ts_recent) {
            s32 age = req->retrans < 24 ? s32(3) << req->retrans : s32(3) << 24;
            paws = tcp_paws_reject(req->ts_recent, tcp_seconds_now() - age, tsval, flags & TCPF_RST);
        }
    }
    if (tcb->seq == req->rcv_isn && (flags & (TCPF_RST | TCPF_SYN | TCPF_ACK)) == TCPF_SYN && !paws) {
        req->ops->rtx_syn_ack(sk, req, nullptr);
        return nullptr;
    }
    if ((flags & TCPF_ACK) && tcb->ack_seq != req->snt_isn + 1) return sk;
    if (paws || !tcp_seq_in_window(tcb->seq, tcb->end_seq, req->rcv_isn + 1, req->rcv_isn + 1 + req->rcv_wnd)) {
        if (!(flags & TCPF_RST)) req->ops->send_ack(skb, req);
        if (paws) NET_INC_STATS(PAWSEstab);
        return nullptr;
    }
    if (seen && !after(tcb->seq, req->rcv_isn + 1)) req->ts_recent = tsval;
    u8 considered = flags;
    if (tcb->seq == req->rcv_isn) considered &= u8(~TCPF_SYN);
    if (!(considered & (TCPF_RST | TCPF_SYN))) {
        if (!(considered & TCPF_ACK)) return nullptr;
        tcp_conn* tp = tcp_sk(sk);
        if (tp->accept_defer_time && tcb->end_seq == req->rcv_isn + 1) {
            req->acked = 1;
            return nullptr;
        }
        sock* child = tp->af_ops->syn_recv_sock(sk, skb, req, nullptr);
        if (child) {
            synq_forget(sk, req, link);
            req->child = child;
            tcp_accept_queue_append(sk, req);
            return child;
        }
        if (!sysctl_tcp_abort_on_overflow) {
            req->acked = 1;
            return nullptr;
        }
    }
    NET_INC_STATS(EmbryonicRsts);
    if (!(flags & TCPF_RST)) req->ops->send_reset(skb);
    synq_forget(sk, req, link);
    tcp_openreq_release(req);
    return nullptr;
}

sock* tcp_create_openreq_child(sock* sk, tcp_open_request* req, sk_buff* skb) {
    sock* nsk = sk_alloc(2, gfp_atomic, 0);
    if (!nsk) return nullptr;
    auto* ntp = static_cast<tcp_conn*>(kmalloc(sizeof(tcp_conn), gfp_atomic));
    if (!ntp) {
        memset(nsk, 0, sizeof *nsk);
        sk_free(nsk);
        return nullptr;
    }
    tcp_conn* tp = tcp_sk(sk);
    memcpy(nsk, sk, sizeof *nsk);
    memcpy(ntp, tp, sizeof *ntp);
    nsk->transport_area.pointer = ntp;

    nsk->state = TCP_SYN_RECV;
    nsk->hash_next = nullptr;
    nsk->pprev = nullptr;
    nsk->port_next = nullptr;
    nsk->port_pprev = nullptr;
    nsk->prev = nullptr;
    nsk->peer_port = req->rmt_port;
    nsk->user_lock.lock = 0;
    nsk->user_lock.users = 0;
    init_waitqueue_head(&nsk->user_lock.waiters);
    skb_queue_init(&nsk->rcv_queue);
    skb_queue_init(&nsk->write_queue);
    skb_queue_init(&nsk->err_queue);
    nsk->backlog_head = nsk->backlog_tail = nullptr;
    nsk->rmem_alloc = nsk->wmem_alloc = nsk->opt_mem = 0;
    nsk->wmem_queued = 0;
    nsk->forward_alloc = 0;
    nsk->done = 0;
    nsk->user_set = u8(sk->user_set & ~SOCK_BINDPORT_LOCK);
    nsk->sig_owner = 0;
    nsk->on_write_space = tcp_write_space;
    if (sock_filter_prog* filter = nsk->filter) {
        __atomic_add_fetch(&filter->refs, 1, __ATOMIC_RELAXED);
        nsk->opt_mem += int(8 * filter->len + 8);
    }
    nsk->dst_cached = nullptr;
    nsk->error = 0;
    nsk->soft_error = 0;
    nsk->priority = 0;
    nsk->refs = 2;
    nsk->socket = nullptr;
    nsk->sleep_queue = nullptr;
    nsk->ack_backlog = 0;
    inet_part(nsk)->sock_ip_options = nullptr;
    // The listener's group memberships stay its own.
    inet_part(nsk)->mcast_groups = nullptr;

    ntp->prediction_word = 0;
    ntp->rcv_nxt = ntp->copied_seq = ntp->window_update_seq = req->rcv_isn + 1;
    ntp->snd_nxt = ntp->snd_una = ntp->small_end = ntp->queued_end_seq = ntp->pushed_end_seq = req->snt_isn + 1;
    ntp->snd_wl1 = req->rcv_isn;
    ntp->retransmits = 0;
    ntp->backoff = 0;
    ntp->srtt = 0;
    ntp->rtt_dev = TCP_TIMEOUT_INIT;
    ntp->rto = TCP_TIMEOUT_INIT;
    ntp->packets_out = ntp->out_sacked_or_lost = ntp->retrans_out = 0;
    ntp->sacked_out = ntp->forward_acked = ntp->lost_out = 0;
    ntp->ssthresh = 0x7fffffff;
    ntp->cwnd = 2;
    ntp->cwnd_cnt = 0;
    ntp->cong_state = TCP_CA_Open;
    memset(&ntp->delack, 0, sizeof ntp->delack);
    tcp_init_xmit_timers(nsk);
    skb_queue_init(&ntp->ofo_queue);
    skb_queue_init(&ntp->reader.queue);
    ntp->reader.task = nullptr;
    ntp->reader.queued_bytes = 0;
    ntp->first_unsent = nullptr;
    ntp->send_page = nullptr;
    ntp->seg_has_timestamp = 0;
    ntp->dsack_pending = 0;
    ntp->sack_count = 0;
    ntp->sacks_to_send = 0;
    ntp->probes_unanswered = 0;
    ntp->urgent_state = 0;
    ntp->urgent_mode = 0;
    ntp->listen_table = nullptr;
    ntp->accept_head = ntp->accept_tail = nullptr;

    ntp->timestamps_on = s8(req->tstamp_ok);
    ntp->sack_flags = req->sack_ok ? s8(TCP_SACK_ON | (sysctl_tcp_fack ? TCP_SACK_FACK : 0)) : 0;
    ntp->window_ceiling = req->window_clamp;
    ntp->rcv_window_limit = req->rcv_wnd;
    ntp->rcv_wnd = req->rcv_wnd;
    ntp->wscale_on = s8(req->wscale_ok);
    if (req->wscale_ok) {
        ntp->snd_wscale = req->snd_wscale;
        ntp->rcv_wscale = req->rcv_wscale;
    } else {
        ntp->snd_wscale = ntp->rcv_wscale = 0;
        if (ntp->window_ceiling > 65535) ntp->window_ceiling = 65535;
    }
    ntp->snd_wnd = u32(tcp_hdr(skb)->window) << ntp->snd_wscale;
    ntp->peer_max_window = ntp->snd_wnd;
    if (req->tstamp_ok) {
        ntp->ts_recent = req->ts_recent;
        ntp->ts_recent_time = tcp_seconds_now();
        ntp->hdr_bytes = 32;
    } else {
        ntp->ts_recent_time = 0;
        ntp->hdr_bytes = 20;
    }
    if (skb->length >= u32(ntp->hdr_bytes) + TCP_DEFAULT_MSS)
        ntp->delack.small_seg_size = u16(skb->length - u32(ntp->hdr_bytes));
    ntp->mss_ceiling = req->mss;
    ntp->ecn_state = req->ecn_ok ? TCP_ECN_OK : 0;

    tcp_sockets_allocated++;
    if (nsk->keepalive)
        tcp_reset_keepalive_timer(nsk, ntp->keepalive_time ? ntp->keepalive_time : u32(sysctl_tcp_keepalive_time));
    TCP_INC_STATS(PassiveOpens);
    return nsk;
}

int tcp_child_process(sock* parent, sock* child, sk_buff* skb) {
    int result = 0;
    int state = child->state;
    if (!child->user_lock.users) {
        auto* th = reinterpret_cast<tcp_header*>(skb->transport_hdr);
        result = tcp_rcv_state_process(child, skb, th, skb->length);
        if (state == TCP_SYN_RECV && child->state != state) parent->on_data_ready(parent, 0);
    } else {
        sock_backlog_add(child, skb);
    }
    sock_unref(child);
    return result;
}

}  // extern "C"
