// Ending connections and handing out accepted ones: close with its FIN or reset, lingering and
// orphans, shutdown of the send side, the abort back to a reusable CLOSE, the final release
// of a dead sock, and accept.
#include <tavek/tcp.h>
#include <tavek/tcp_calls.h>
#include <tavek/tcp_ipv4.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/sched.h>
#include <tavek/netdevice.h>
#include <tavek/inet_sock.h>
#include <tavek/af_inet.h>
#include <tavek/dst.h>
#include <tavek/string.h>

namespace {

// Ends connections in two stages. While the sock is locked by its user, tcp_close or
// tcp_disconnect chooses between a FIN and a reset, with close_table giving the next state on the
// FIN path. After the unlock, tcp_close detaches the sock and passes it to a TIME-WAIT bucket,
// destroys it, or leaves it as an orphan. tcp_orphan_total links the stages: the close path raises
// it and tcp_destroy_sock lowers it. Separately, tcp_accept takes children off a listener's queue,
// sleeping in tcp_wait_accept while it is empty.
constexpr u8 TCP_ACTION_FIN = 0x80;

// Indexed by the current state: the next state, and whether a FIN must go.
constexpr u8 close_table[12] = {
    TCP_CLOSE,                          // none
    TCP_FIN_WAIT1 | TCP_ACTION_FIN,     // ESTABLISHED
    TCP_CLOSE,                          // SYN_SENT
    TCP_FIN_WAIT1 | TCP_ACTION_FIN,     // SYN_RECV
    TCP_FIN_WAIT1,                      // FIN_WAIT1
    TCP_FIN_WAIT2,                      // FIN_WAIT2
    TCP_CLOSE,                          // TIME_WAIT
    TCP_CLOSE,                          // CLOSE
    TCP_LAST_ACK | TCP_ACTION_FIN,      // CLOSE_WAIT
    TCP_LAST_ACK,                       // LAST_ACK
    TCP_CLOSE,                          // LISTEN
    TCP_CLOSING,                        // CLOSING
};

void assertion(bool holds, const char* what, int line) {
    if (!holds) printk("KERNEL: assertion (%s) failed at tcp(%d)\n", what, line);
}

bool state_in(const sock* sk, unsigned mask) { return (1u << sk->state) & mask; }

// Where a close lingers: data or a FIN of ours still waits for its acknowledgment.
bool closing_in_flight(const sock* sk) {
    return state_in(sk, (1u << TCP_FIN_WAIT1) | (1u << TCP_CLOSING) | (1u << TCP_LAST_ACK));
}

// Enters and returns with the sock locked. The lock is let go around the sleep so that the peer's
// acknowledgment can be processed and move the state on.
void linger_for_fin(sock* sk, long timeout) {
    if (!sk->sleep_queue) return;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(sk->sleep_queue, &wait);
    for (;;) {
        // Set before the test, so a wake-up between the test and schedule_timeout makes the task
        // runnable again instead of being lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (!closing_in_flight(sk) || current->signal_pending || !timeout) break;
        sock_unlock_user(sk);
        timeout = schedule_timeout(timeout);
        sock_lock_user(sk);
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(sk->sleep_queue, &wait);
}

u32 unread_bytes_dropped(sock* sk) {
    u32 unread = 0;
    while (sk_buff* skb = __skb_queue_take(&sk->rcv_queue)) {
        const tcp_cb* tcb = TCP_SKB_CB(skb);
        // A FIN takes a sequence number but is no data: seq 1000 and end_seq 1101 with FIN count
        // 100 bytes. A bare FIN counts 0 and so does not make tcp_close send a reset.
        unread += tcb->end_seq - tcb->seq - ((tcp_rcv_flags(skb) & TCPF_FIN) ? 1 : 0);
        kfree_skb(skb);
    }
    return unread;
}

// The last part of close for a sock left in FIN_WAIT2: reset, hand over or guard with a timer.
// True when the sock was handed to a TIME-WAIT bucket and is no longer ours.
bool close_fin_wait2(sock* sk, tcp_conn* tp) {
    // A negative time means no wait at all. The sock is left in CLOSE, and the false result lets
    // tcp_close count and destroy it.
    if (tp->fin_wait2_time < 0) {
        tcp_change_state(sk, TCP_CLOSE);
        tcp_send_reset(sk, gfp_atomic);
        NET_INC_STATS(TCPAbortOnLinger);
        return false;
    }
    long timeout = tp->fin_wait2_time ? tp->fin_wait2_time : sysctl_tcp_fin_timeout;
    // The wait is never shorter than 3.5 retransmission timeouts: an rto of 300 ticks gives 1200 -
    // 150 = 1050.
    long floor = 4 * long(tp->rto) - long(tp->rto) / 2;
    if (timeout < floor) timeout = floor;
    if (timeout <= long(TCP_TIMEWAIT_LEN)) {
        // Counted here because tcp_close skips its own increment for a sock that was handed over.
        tcp_orphan_total++;
        tcp_enter_time_wait(sk, TCP_FIN_WAIT2, int(timeout));
        return true;
    }
    // As the arrival of the FIN-WAIT-2 ACK does: the timer hands over for the last stretch.
    tcp_reset_keepalive_timer(sk, static_cast<unsigned long>(timeout - long(TCP_TIMEWAIT_LEN)));
    return false;
}

bool orphans_over_limit(const sock* sk) {
    // Compared before the closing sock itself is counted. The memory limit applies only to a sock
    // with more than 2048 bytes queued.
    return tcp_orphan_total > sysctl_tcp_max_orphans ||
           (sk->wmem_queued > 2048 && tcp_pages_allocated > sysctl_tcp_mem[2]);
}

void drop_route(sock* sk) {
    if (dst_cache_entry* dst = sk->dst_cached) {
        sk->dst_cached = nullptr;
        dst_release(dst);
    }
}

}  // namespace

extern "C" {

// Changes the state at once and returns nonzero when the caller must queue a FIN. ESTABLISHED
// becomes FIN_WAIT1 and returns 0x80; a second call stays in FIN_WAIT1 and returns 0, so no second
// FIN is queued. A state beyond the table uses entry 0.
int tcp_close_step(sock* sk) {
    u8 next = close_table[sk->state < sizeof close_table ? sk->state : 0];
    tcp_change_state(sk, next & 0x0f);
    return next & TCP_ACTION_FIN;
}

void tcp_shutdown(sock* sk, int how) {
    if (!(how & SEND_SHUTDOWN)) return;
    // A shutdown in the states left out changes nothing. SYN_SENT is in the mask but goes straight
    // to CLOSE without a FIN.
    constexpr unsigned open = (1u << TCP_ESTABLISHED) | (1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV) |
                              (1u << TCP_CLOSE_WAIT);
    if (state_in(sk, open) && tcp_close_step(sk)) tcp_queue_fin(sk);
}

void tcp_close(sock* sk, long timeout) {
    tcp_conn* tp = tcp_sk(sk);
    sock_lock_user(sk);
    sk->shutdown_mask = SHUTDOWN_MASK;
    if (sk->state == TCP_LISTEN) {
        tcp_change_state(sk, TCP_CLOSE);
        tcp_end_listening(sk);
    } else {
        u32 unread = unread_bytes_dropped(sk);
        tcp_mem_reclaim(sk);
        if (unread) {
            // Data the user never saw: the peer must learn it was lost.
            NET_INC_STATS(TCPAbortOnClose);
            tcp_change_state(sk, TCP_CLOSE);
            tcp_send_reset(sk, gfp_kernel);
        } else if (sk->linger_on && !sk->linger_ticks) {
            // Lingering with zero ticks asks for an abort: tcp_disconnect throws away whatever is
            // still queued instead of sending a FIN after it.
            tcp_disconnect(sk, 0);
            NET_INC_STATS(TCPAbortOnData);
        } else if (tcp_close_step(sk)) {
            tcp_queue_fin(sk);
        }
        if (timeout) linger_for_fin(sk, timeout);
    }
    sock_unlock_user(sk);

    local_bh_disable();
    assertion(sk->user_lock.users == 0, "sk->lock.users==0", __LINE__);
    // tcp_destroy_sock drops a reference, so this one keeps sk valid until the sock_unref at the
    // end.
    sock_ref(sk);
    sock_detach(sk);
    bool handed_over = false;
    if (sk->state == TCP_FIN_WAIT2) handed_over = close_fin_wait2(sk, tp);
    if (!handed_over) {
        if (sk->state != TCP_CLOSE) {
            tcp_mem_reclaim(sk);
            if (orphans_over_limit(sk)) {
                if (net_ratelimit()) printk(KERN_INFO "TCP: too many of orphaned sockets\n");
                tcp_change_state(sk, TCP_CLOSE);
                tcp_send_reset(sk, gfp_atomic);
                NET_INC_STATS(TCPAbortOnMemory);
            }
        }
        tcp_orphan_total++;
        // In any other state the sock lives on as a counted orphan.
        if (sk->state == TCP_CLOSE) tcp_destroy_sock(sk);
    }
    local_bh_enable();
    sock_unref(sk);
}

int tcp_disconnect(sock* sk, int) {
    tcp_conn* tp = tcp_sk(sk);
    int old = sk->state;
    if (old != TCP_CLOSE) tcp_change_state(sk, TCP_CLOSE);
    constexpr unsigned must_reset = (1u << TCP_ESTABLISHED) | (1u << TCP_CLOSE_WAIT) |
                                    (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2) | (1u << TCP_SYN_RECV);
    // Here our FIN is already queued, so a reset is due only if part of the queue was never sent,
    // that is, if snd_nxt differs from queued_end_seq.
    constexpr unsigned reset_if_unsent = (1u << TCP_CLOSING) | (1u << TCP_LAST_ACK);
    if (old == TCP_LISTEN) {
        tcp_end_listening(sk);
    } else if (((1u << old) & must_reset) ||
               (((1u << old) & reset_if_unsent) && tp->snd_nxt != tp->queued_end_seq)) {
        // Must come before the peer's port and the route are cleared below, since the reset still
        // goes to the old peer.
        tcp_send_reset(sk, in_interrupt() ? gfp_atomic : gfp_kernel);
        sk->error = ECONNRESET;
    } else if (old == TCP_SYN_SENT) {
        sk->error = ECONNRESET;
    }

    tcp_clear_xmit_timers(sk);
    __skb_queue_drain(&sk->rcv_queue);
    while (sk_buff* skb = __skb_queue_take(&sk->write_queue)) {
        tp->write_queue_shrank = 1;
        tcp_free_queued(sk, skb);
    }
    tcp_mem_reclaim(sk);
    __skb_queue_drain(&tp->ofo_queue);

    sk->peer_port = 0;
    if (!(sk->user_set & SOCK_BINDADDR_LOCK)) sk->bound_addr = sk->saddr = 0;
    sk->shutdown_mask = 0;
    sk->done = 0;
    tp->srtt = 0;
    // The next connection's numbers start well clear of anything the old peer may still send.
    tp->queued_end_seq += tp->peer_max_window + 2;
    // A sequence of 5000 and a largest window of 65535 give 70537; a sum that wraps to 0 becomes
    // 1. tcp_connect zeroes peer_max_window, so the step has to be taken before it.
    if (!tp->queued_end_seq) tp->queued_end_seq = 1;
    tp->backoff = 0;
    tp->cwnd = 2;
    tp->probes_unanswered = 0;
    tp->packets_out = 0;
    tp->ssthresh = 0x7fffffff;
    tp->cwnd_cnt = 0;
    tp->cong_state = TCP_CA_Open;
    tcp_reset_scoreboard_counts(tp);
    memset(&tp->delack, 0, sizeof tp->delack);
    tp->first_unsent = nullptr;
    // An urgent byte or pointer of the old connection means nothing on the next one.
    tp->urgent_state = 0;
    tp->urgent_mode = 0;
    tp->seg_has_timestamp = 0;
    tp->dsack_pending = 0;
    tp->sacks_to_send = 0;
    tp->sack_count = 0;
    drop_route(sk);
    assertion(!sk->num || sk->prev, "!sk->num || sk->prev", __LINE__);
    sk->on_error_report(sk);
    return 0;
}

// Expects a dead sock in CLOSE, out of the lookup hash and counted in tcp_orphan_total. The
// assertions only print, and the release goes on regardless. One reference is dropped, so the
// caller needs its own to use sk afterwards.
void tcp_destroy_sock(sock* sk) {
    assertion(sk->state == TCP_CLOSE, "sk->state==TCP_CLOSE", __LINE__);
    assertion(sk->dead, "sk->dead", __LINE__);
    assertion(sk->pprev == nullptr, "sk->pprev==NULL", __LINE__);
    assertion(!sk->num || sk->prev, "!sk->num || sk->prev!=NULL", __LINE__);
    if (sk->unlinked) {
        printk(KERN_DEBUG "TCP: double destroy sk=%p\n", static_cast<void*>(sk));
        // Balances the sock_unref at the end, so a repeated call does not lower the reference
        // count again.
        sock_ref(sk);
    }
    sk->unlinked = 1;
    if (sk->prot_ops && sk->prot_ops->destroy) sk->prot_ops->destroy(sk);
    __skb_queue_drain(&sk->rcv_queue);
    __skb_queue_drain(&sk->err_queue);
    assertion(skb_queue_empty(&sk->write_queue), "skb_queue_empty(&sk->write_queue)", __LINE__);
    __tcp_mem_reclaim(sk);
    assertion(sk->wmem_queued == 0, "sk->wmem_queued == 0", __LINE__);
    assertion(sk->forward_alloc == 0, "sk->forward_alloc == 0", __LINE__);
    tcp_orphan_total--;
    sock_unref(sk);
}

int tcp_wait_accept(sock* sk, long timeout) {
    tcp_conn* tp = tcp_sk(sk);
    if (!sk->sleep_queue) return -EAGAIN;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    // One waiter is woken for each new connection.
    add_wait_queue_exclusive(sk->sleep_queue, &wait);
    int err;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        sock_unlock_user(sk);
        if (!tp->accept_head) timeout = schedule_timeout(timeout);
        sock_lock_user(sk);
        // The order of the tests matters: a queued connection wins even if a signal or the timeout
        // came at the same moment, and a sock that stopped listening gives -EINVAL before either
        // of those is looked at.
        err = 0;
        if (tp->accept_head) break;
        err = -EINVAL;
        if (sk->state != TCP_LISTEN) break;
        err = tcp_signal_errno(timeout);
        if (current->signal_pending) break;
        err = -EAGAIN;
        if (!timeout) break;
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(sk->sleep_queue, &wait);
    return err;
}

sock* tcp_accept(sock* sk, int flags, int* error) {
    tcp_conn* tp = tcp_sk(sk);
    sock* child = nullptr;
    int err = -EINVAL;
    sock_lock_user(sk);
    if (sk->state != TCP_LISTEN) goto out;
    if (!tp->accept_head) {
        long timeout = (flags & 2048) ? 0 : sk->rcv_timeout;
        err = -EAGAIN;
        if (!timeout) goto out;
        err = tcp_wait_accept(sk, timeout);
        if (err) goto out;
    }
    {
        tcp_open_request* req = tp->accept_head;
        tp->accept_head = req->next;
        if (!tp->accept_head) tp->accept_tail = nullptr;
        // Read before tcp_openreq_release gives up the request that points to it.
        child = req->child;
        sk->ack_backlog--;
        tcp_openreq_release(req);
        assertion(child->state != TCP_SYN_RECV, "newsk->state != TCP_SYN_RECV", __LINE__);
    }
    sock_unlock_user(sk);
    return child;
out:
    sock_unlock_user(sk);
    *error = err;
    return nullptr;
}

}
