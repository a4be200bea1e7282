// The three timers of a TCP sock: retransmission and zero-window probing, the delayed ACK,
// and the general timer (keepalive, the orphan's FIN_WAIT2 wait, a listener's SYN-ACKs).
// Every armed timer holds one reference on its sock.
#include <tavek/tcp_timer.h>
#include <tavek/tcp.h>
#include <tavek/tcp_ipv4.h>
#include <tavek/tcp_doubles.h>
#include <tavek/inet_sock.h>
#include <tavek/dst.h>
#include <tavek/netdevice.h>
#include <tavek/slab.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

extern "C" {
constinit int sysctl_tcp_retries1 = 3;
constinit int sysctl_tcp_retries2 = 15;
constinit int sysctl_tcp_syn_retries = 5;
constinit int sysctl_tcp_synack_retries = 5;
constinit int sysctl_tcp_orphan_retries = 0;
constinit int sysctl_tcp_keepalive_probes = 9;
constinit int sysctl_tcp_keepalive_intvl = 7500;
}

namespace {

constexpr unsigned long OWNED_RETRY = 5;
constexpr unsigned long SYNQ_INTERVAL = 20;
constexpr int SYNQ_BUDGET = 68;

inline void arm(sock* sk, kernel_timer* t, unsigned long when) {
    if (!mod_timer(t, when)) sock_ref(sk);
}

inline void reclaim_if_due(sock* sk) {
    if (sk->forward_alloc >= TCP_MEM_QUANTUM) __tcp_mem_reclaim(sk);
}

void negative_advice(sock* sk) {
    dst_cache_entry* dst = sk->dst_cached;
    if (dst && dst->ops && dst->ops->negative_advice) sk->dst_cached = dst->ops->negative_advice(dst);
}

void forget_route(sock* sk) {
    dst_release(sk->dst_cached);
    sk->dst_cached = nullptr;
}

u32 keepalive_time(const tcp_conn* tp) {
    return tp->keepalive_time ? tp->keepalive_time : u32(sysctl_tcp_keepalive_time);
}
u32 keepalive_interval(const tcp_conn* tp) {
    return tp->keepalive_interval ? tp->keepalive_interval : u32(sysctl_tcp_keepalive_intvl);
}
int keepalive_probes(const tcp_conn* tp) {
    return tp->keepalive_probes ? tp->keepalive_probes : sysctl_tcp_keepalive_probes;
}

void count_first_timeout(const tcp_conn* tp) {
    switch (tp->cong_state) {
    case TCP_CA_Recovery:
        if (tcp_sack_on(tp))
            NET_INC_STATS(TCPSackRecoveryFail);
        else
            NET_INC_STATS(TCPRenoRecoveryFail);
        break;
    case TCP_CA_Disorder:
        if (tcp_sack_on(tp))
            NET_INC_STATS(TCPSackFailures);
        else
            NET_INC_STATS(TCPRenoFailures);
        break;
    case TCP_CA_Loss:
        NET_INC_STATS(TCPLossFailures);
        break;
    default:
        NET_INC_STATS(TCPTimeouts);
    }
}

void tcp_retransmit_fire(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    if (!tp->packets_out) return;
    if (skb_queue_empty(&sk->write_queue))
        printk("KERNEL: assertion (!skb_queue_empty(&sk->write_queue)) failed at tcp_timer(%d)\n", 327);

    if (!tp->snd_wnd && !sk->dead && sk->state != TCP_SYN_SENT && sk->state != TCP_SYN_RECV) {
        if (net_ratelimit()) {
            u32 a = sk->peer_addr;
            printk(KERN_DEBUG "TCP: Treason uncloaked! Peer %u.%u.%u.%u:%u/%u shrinks window %u:%u. Repaired.\n",
                   a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, sk->peer_port, sk->num, tp->snd_una,
                   tp->snd_nxt);
        }
        if (u32(jiffies) - tp->ack_rcv_time > TCP_RTO_MAX) {
            tcp_timeout_abort(sk);
            return;
        }
        tcp_start_loss_recovery(sk, 0);
        if (sk_buff* head = skb_queue_first(&sk->write_queue)) tcp_resend_segment(sk, head);
        forget_route(sk);
    } else {
        if (tcp_retry_limit_check(sk)) return;
        if (!tp->retransmits) count_first_timeout(tp);
        tcp_start_loss_recovery(sk, 0);
        sk_buff* head = skb_queue_first(&sk->write_queue);
        if (head && tcp_resend_segment(sk, head) > 0) {
            // Local congestion: try again soon, without backing off.
            if (!tp->retransmits) tp->retransmits = 1;
            reset_xmit_timer(sk, TCP_TIME_RETRANS, tp->rto < TCP_RESOURCE_PROBE_INTERVAL ? tp->rto
                                                                                         : TCP_RESOURCE_PROBE_INTERVAL);
            return;
        }
        tp->backoff++;
        tp->retransmits++;
    }
    tp->rto = tp->rto > TCP_RTO_MAX / 2 ? TCP_RTO_MAX : tp->rto << 1;
    reset_xmit_timer(sk, TCP_TIME_RETRANS, tp->rto);
    if (tp->retransmits > sysctl_tcp_retries1) forget_route(sk);
}

void tcp_probe_fire(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    if (tp->packets_out || !tp->first_unsent) {
        tp->probes_unanswered = 0;
        return;
    }
    int limit = sysctl_tcp_retries2;
    if (sk->dead) {
        bool alive = tcp_bounded_interval(tp->rto, tp->backoff, ~0u) < TCP_RTO_MAX;
        limit = tcp_orphan_retry_limit(sk, alive);
        if (tcp_orphan_pressure_check(sk, alive || limit >= tp->probes_unanswered)) return;
    }
    if (tp->probes_unanswered > limit)
        tcp_timeout_abort(sk);
    else
        tcp_zero_window_probe(sk);
}

void drain_prequeue(sock* sk, tcp_conn* tp) {
    sk_buff* skb;
    while ((skb = __skb_queue_take(&tp->reader.queue))) {
        NET_INC_STATS(TCPSchedulerFailed);
        sk->on_backlog_rcv(sk, skb);
    }
    tp->reader.queued_bytes = 0;
}

void fin_wait2_expired(sock* sk, tcp_conn* tp) {
    if (tp->fin_wait2_time >= 0) {
        u32 t = tp->fin_wait2_time ? u32(tp->fin_wait2_time) : u32(sysctl_tcp_fin_timeout);
        u32 rto35 = (tp->rto << 2) - (tp->rto >> 1);
        if (t < rto35) t = rto35;
        if (s32(t - TCP_TIMEWAIT_LEN) > 0) {
            tcp_enter_time_wait(sk, TCP_FIN_WAIT2, int(t - TCP_TIMEWAIT_LEN));
            return;
        }
    }
    tcp_send_reset(sk, gfp_atomic);
    tcp_connection_over(sk);
}

}  // namespace

extern "C" {

void tcp_init_xmit_timers(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    init_timer(&tp->retransmit_timer);
    tp->retransmit_timer.function = tcp_write_timer_fire;
    tp->retransmit_timer.data = reinterpret_cast<unsigned long>(sk);
    tp->pending = 0;
    init_timer(&tp->delayed_ack_timer);
    tp->delayed_ack_timer.function = tcp_delack_fire;
    tp->delayed_ack_timer.data = reinterpret_cast<unsigned long>(sk);
    tp->delack.state_bits = 0;
    init_timer(&sk->timer);
    sk->timer.function = tcp_keepalive_fire;
    sk->timer.data = reinterpret_cast<unsigned long>(sk);
}

void tcp_clear_xmit_timers(sock* sk) {
    TCP_DOUBLE(clear_xmit_timers, sk);
    tcp_conn* tp = tcp_sk(sk);
    tp->pending = 0;
    if (timer_pending(&tp->retransmit_timer) && del_timer(&tp->retransmit_timer)) sock_unref(sk);
    tp->delack.deferred = 0;
    tp->delack.state_bits = 0;
    if (timer_pending(&tp->delayed_ack_timer) && del_timer(&tp->delayed_ack_timer)) sock_unref(sk);
    if (timer_pending(&sk->timer) && del_timer(&sk->timer)) sock_unref(sk);
}

void tcp_reset_keepalive_timer(sock* sk, unsigned long ticks) {
    TCP_DOUBLE(reset_keepalive_timer, sk, ticks);
    arm(sk, &sk->timer, jiffies + ticks);
}

void tcp_delete_keepalive_timer(sock* sk) {
    TCP_DOUBLE(delete_keepalive_timer, sk);
    if (timer_pending(&sk->timer) && del_timer(&sk->timer)) sock_unref(sk);
}

void tcp_switch_keepalive(sock* sk, int on) {
    if (sk->state == TCP_CLOSE || sk->state == TCP_LISTEN) return;
    if (on && !sk->keepalive)
        tcp_reset_keepalive_timer(sk, keepalive_time(tcp_sk(sk)));
    else if (!on)
        tcp_delete_keepalive_timer(sk);
}

void tcp_timeout_abort(sock* sk) {
    sk->error = sk->soft_error ? sk->soft_error : ETIMEDOUT;
    sk->on_error_report(sk);
    tcp_connection_over(sk);
    NET_INC_STATS(TCPAbortOnTimeout);
}

int tcp_orphan_pressure_check(sock* sk, int do_reset) {
    tcp_conn* tp = tcp_sk(sk);
    int orphans = tcp_orphan_total;
    u32 idle = u32(jiffies) - tp->last_send_time;
    if (idle > 2 * TCP_RTO_MAX || !do_reset) orphans <<= 1;
    if (sk->soft_error) orphans <<= 1;
    if (orphans >= sysctl_tcp_max_orphans ||
        (sk->wmem_queued > 2048 && tcp_pages_allocated > sysctl_tcp_mem[2])) {
        if (net_ratelimit()) printk(KERN_INFO "Out of socket memory\n");
        if (s32(idle) <= s32(TCP_TIMEWAIT_LEN) || (!tp->snd_wnd && !tp->packets_out)) do_reset = 1;
        if (do_reset) tcp_send_reset(sk, gfp_atomic);
        tcp_connection_over(sk);
        NET_INC_STATS(TCPAbortOnMemory);
        return 1;
    }
    return 0;
}

int tcp_orphan_retry_limit(sock* sk, int alive) {
    int retries = sysctl_tcp_orphan_retries;
    if (sk->soft_error && !alive) retries = 0;
    // Zero means "the default", which for a live orphan is a handful of tries, not none.
    if (!retries && alive) retries = 8;
    return retries;
}

int tcp_retry_limit_check(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    int limit;
    if (sk->state == TCP_SYN_SENT || sk->state == TCP_SYN_RECV) {
        if (tp->retransmits) negative_advice(sk);
        limit = tp->syn_retries ? tp->syn_retries : sysctl_tcp_syn_retries;
    } else {
        if (tp->retransmits >= sysctl_tcp_retries1) negative_advice(sk);
        limit = sysctl_tcp_retries2;
        if (sk->dead) {
            bool alive = tp->rto < TCP_RTO_MAX;
            limit = tcp_orphan_retry_limit(sk, alive);
            if (tcp_orphan_pressure_check(sk, alive || tp->retransmits < limit)) return 1;
        }
    }
    if (tp->retransmits >= limit) {
        tcp_timeout_abort(sk);
        return 1;
    }
    return 0;
}

void tcp_write_timer_fire(unsigned long data) {
    auto* sk = reinterpret_cast<sock*>(data);
    tcp_conn* tp = tcp_sk(sk);
    if (sk->user_lock.users) {
        arm(sk, &tp->retransmit_timer, jiffies + OWNED_RETRY);
    } else {
        if (sk->state != TCP_CLOSE && tp->pending) {
            if (s32(tp->timer_expiry - u32(jiffies)) > 0) {
                arm(sk, &tp->retransmit_timer, tp->timer_expiry);
            } else {
                u8 event = tp->pending;
                tp->pending = 0;
                if (event == TCP_TIME_RETRANS)
                    tcp_retransmit_fire(sk);
                else if (event == TCP_TIME_PROBE0)
                    tcp_probe_fire(sk);
            }
        }
        reclaim_if_due(sk);
    }
    sock_unref(sk);
}

void tcp_delack_fire(unsigned long data) {
    auto* sk = reinterpret_cast<sock*>(data);
    tcp_conn* tp = tcp_sk(sk);
    if (sk->user_lock.users) {
        tp->delack.deferred = 1;
        NET_INC_STATS(DelayedACKLocked);
        arm(sk, &tp->delayed_ack_timer, jiffies + TCP_DELACK_MIN);
        sock_unref(sk);
        return;
    }
    reclaim_if_due(sk);
    if (sk->state != TCP_CLOSE && (tp->delack.state_bits & TCP_ACK_TIMER)) {
        if (s32(tp->delack.due_time - u32(jiffies)) > 0) {
            arm(sk, &tp->delayed_ack_timer, tp->delack.due_time);
        } else {
            tp->delack.state_bits &= u8(~TCP_ACK_TIMER);
            if (!skb_queue_empty(&tp->reader.queue)) drain_prequeue(sk, tp);
            if (tcp_ack_scheduled(tp)) {
                if (tp->delack.interactive) {
                    tp->delack.interactive = 0;
                    tp->delack.ack_timeout = TCP_ATO_MIN;
                } else {
                    u32 ato = tp->delack.ack_timeout << 1;
                    tp->delack.ack_timeout = ato < tp->rto ? ato : tp->rto;
                }
                tcp_ack_now(sk);
                NET_INC_STATS(DelayedACKs);
            }
        }
    }
    if (tcp_memory_pressure_on) reclaim_if_due(sk);
    sock_unref(sk);
}

void tcp_keepalive_fire(unsigned long data) {
    auto* sk = reinterpret_cast<sock*>(data);
    tcp_conn* tp = tcp_sk(sk);
    if (sk->user_lock.users) {
        tcp_reset_keepalive_timer(sk, OWNED_RETRY);
    } else if (sk->state == TCP_LISTEN) {
        tcp_synack_scan(sk);
    } else if (sk->state == TCP_FIN_WAIT2 && sk->dead) {
        fin_wait2_expired(sk, tp);
    } else if (sk->keepalive && sk->state != TCP_CLOSE) {
        u32 next = keepalive_time(tp);
        if (tp->packets_out || tp->first_unsent) {
            tcp_reset_keepalive_timer(sk, next);
        } else {
            u32 elapsed = u32(jiffies) - tp->ack_rcv_time;
            bool rearm = true;
            if (elapsed < next) {
                next -= elapsed;
            } else if (tp->probes_unanswered >= keepalive_probes(tp)) {
                tcp_send_reset(sk, gfp_atomic);
                tcp_timeout_abort(sk);
                rearm = false;
            } else if (tcp_write_wakeup(sk) <= 0) {
                tp->probes_unanswered++;
                next = keepalive_interval(tp);
            } else {
                next = TCP_RESOURCE_PROBE_INTERVAL;
            }
            if (rearm) {
                reclaim_if_due(sk);
                tcp_reset_keepalive_timer(sk, next);
            }
        }
    }
    sock_unref(sk);
}

void tcp_synack_scan(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    listen_state* lopt = tp->listen_table;
    if (!lopt || !lopt->qlen) return;
    int max_retries = tp->syn_retries ? tp->syn_retries : sysctl_tcp_synack_retries;
    int thresh = max_retries;
    if (lopt->queue_log && (lopt->qlen >> (lopt->queue_log - 1))) {
        // Half full: those who never answered a SYN-ACK get fewer tries.
        int young = lopt->young_count << 1;
        while (thresh > 2 && lopt->qlen >= young) {
            thresh--;
            young <<= 1;
        }
    }
    int acked_limit = tp->accept_defer_time ? tp->accept_defer_time : max_retries;
    unsigned long now = jiffies;
    int i = lopt->timer_cursor;
    for (int budget = SYNQ_BUDGET; budget > 0; budget--) {
        tcp_open_request** link = &lopt->request_hash[i];
        while (tcp_open_request* req = *link) {
            if (long(now - req->expires) < 0) {
                link = &req->next;
                continue;
            }
            bool retry = req->retrans < thresh || (req->acked && req->retrans < acked_limit);
            if (retry && req->ops->rtx_syn_ack(sk, req, nullptr) == 0) {
                if (req->retrans++ == 0) lopt->young_count--;
                u32 timeo = tcp_bounded_interval(TCP_TIMEOUT_INIT, req->retrans, TCP_RTO_MAX);
                req->expires = now + timeo;
                link = &req->next;
                continue;
            }
            *link = req->next;
            lopt->qlen--;
            if (req->retrans == 0) lopt->young_count--;
            tcp_openreq_release(req);
        }
        i = (i + 1) & (TCP_SYNQ_HSIZE - 1);
    }
    lopt->timer_cursor = i;
    if (lopt->qlen) tcp_reset_keepalive_timer(sk, SYNQ_INTERVAL);
}

}  // extern "C"
