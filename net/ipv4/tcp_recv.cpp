// The receive calls: in-order data copied to the reader, the urgent byte, peeking and waiting,
// the reader that offers its own buffer to the input side, and reads for in-kernel users.
#include <tavek/tcp.h>
#include <tavek/tcp_calls.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/sched.h>
#include <tavek/netdevice.h>
#include <tavek/inet_sock.h>

namespace {

bool carries_fin(const sk_buff* skb) { return tcp_rcv_flags(skb) & TCPF_FIN; }
bool carries_syn(const sk_buff* skb) { return tcp_rcv_flags(skb) & TCPF_SYN; }

void tcp_eat_skb(sock* sk, sk_buff* skb) {
    __skb_unlink(skb, &sk->rcv_queue);
    kfree_skb(skb);
}

// The buffer that holds the byte at `seq`, or the FIN that follows all data; null when the
// queue has neither. `peeking` allows buffers already read past to be skipped quietly.
sk_buff* tcp_buffer_at(sock* sk, u32 seq, u32* offset, bool peeking) {
    for (sk_buff* skb = skb_queue_first(&sk->rcv_queue); skb; skb = skb->next) {
        if (skb == skb_queue_end(&sk->rcv_queue)) break;
        const tcp_cb* tcb = TCP_SKB_CB(skb);
        if (before(seq, tcb->seq)) {
            printk(KERN_INFO "recvmsg bug: copied %X seq %X\n", seq, tcb->seq);
            return nullptr;
        }
        u32 off = seq - tcb->seq;
        if (carries_syn(skb)) off--;
        if (off < skb->length || carries_fin(skb)) {
            *offset = off;
            return skb;
        }
        if (!peeking) printk("KERNEL: assertion (flags&MSG_PEEK) failed at tcp(%d)\n", __LINE__);
    }
    return nullptr;
}

void count_net(u32 net_mib::*counter, int n) {
    if (n > 0) snmp_add(net_statistics, counter, u32(n));
}

}  // namespace

extern "C" {

void tcp_read_done(sock* sk, int copied) {
    tcp_conn* tp = tcp_sk(sk);
    bool ack_now = false;
    if (tcp_ack_scheduled(tp)) {
        ack_now = tp->delack.deferred || tp->rcv_nxt - tp->window_update_seq > tp->delack.peer_mss_guess ||
                  (copied > 0 && (tp->delack.state_bits & TCP_ACK_PUSHED) && !tp->delack.interactive &&
                   !sk->rmem_alloc);
    }
    if (!ack_now && copied > 0 && !(sk->shutdown_mask & RCV_SHUTDOWN)) {
        u32 window = tcp_window_left(tp);
        // Offer the freed room at once only when the window had shrunk and would now double.
        if (u64(window) * 2 <= tp->window_ceiling) {
            u32 fresh = tcp_compute_window(sk);
            if (fresh && u64(fresh) >= u64(window) * 2) ack_now = true;
        }
    }
    if (ack_now) tcp_ack_now(sk);
}

long tcp_wait_for_data(sock* sk, long timeout) {
    if (!sk->sleep_queue) return 0;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(sk->sleep_queue, &wait);
    set_current_state(TASK_INTERRUPTIBLE);
    if (sk->socket) sk->socket->sflags |= SOCK_ASYNC_WAITDATA;
    u32 seen = tcp_sk(sk)->rcv_nxt;
    sock_unlock_user(sk);
    // Stay awake only for data that came while the backlog ran: what the queue held before
    // gave the reader nothing (a peek at a skipped urgent byte), and waking on it would spin.
    if (skb_queue_empty(&sk->rcv_queue) || tcp_sk(sk)->rcv_nxt == seen) timeout = schedule_timeout(timeout);
    sock_lock_user(sk);
    if (sk->socket) sk->socket->sflags &= ~SOCK_ASYNC_WAITDATA;
    set_current_state(TASK_RUNNING);
    remove_wait_queue(sk->sleep_queue, &wait);
    return timeout;
}

void tcp_run_prequeue(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    count_net(&net_mib::TCPPrequeued, int(skb_queue_len(&tp->reader.queue)));
    local_bh_disable();
    while (sk_buff* skb = __skb_queue_take(&tp->reader.queue)) sk->on_backlog_rcv(sk, skb);
    local_bh_enable();
    tp->reader.queued_bytes = 0;
}

int tcp_read_urgent_byte(sock* sk, long, msghdr* m, int length, int flags, int*) {
    tcp_conn* tp = tcp_sk(sk);
    if (sk->oob_inline || !tp->urgent_state || (tp->urgent_state & TCP_URG_READ)) return -EINVAL;
    if (sk->state == TCP_CLOSE && !sk->done) return -ENOTCONN;
    if (tp->urgent_state & TCP_URG_VALID) {
        u8 byte = u8(tp->urgent_state);
        m->msg_flags |= MSG_OOB;
        // The byte counts as read only once it reached the caller: a fault leaves it for a retry.
        int result = 1;
        if (length <= 0) {
            // A negative length (a size past 2^31) must not come back as an error number.
            m->msg_flags |= MSG_TRUNC;
            result = 0;
        } else if (!(flags & MSG_TRUNC) && memcpy_toiovec(m->msg_iov, &byte, 1)) {
            return -EFAULT;
        }
        if (!(flags & MSG_PEEK)) tp->urgent_state = TCP_URG_READ;
        return result;
    }
    if (sk->state == TCP_CLOSE || (sk->shutdown_mask & RCV_SHUTDOWN)) return 0;
    // The urgent byte is announced but not here yet; it never waits.
    return -EAGAIN;
}

int tcp_recvmsg(sock* sk, msghdr* m, int length, int nonblock, int flags, int* address_length) {
    tcp_conn* tp = tcp_sk(sk);
    int copied = 0;
    task_struct* registered = nullptr;
    sock_lock_user(sk);
    if (sk->state == TCP_LISTEN) {
        sock_unlock_user(sk);
        return -ENOTCONN;
    }
    long timeout = nonblock ? 0 : sk->rcv_timeout;
    if (flags & MSG_OOB) {
        int err = tcp_read_urgent_byte(sk, timeout, m, length, flags, address_length);
        sock_unlock_user(sk);
        return err;
    }
    u32 peek_seq = tp->copied_seq;
    u32* seq = (flags & MSG_PEEK) ? &peek_seq : &tp->copied_seq;
    int target = (flags & MSG_WAITALL) ? length : (sk->rcv_lowat < length ? sk->rcv_lowat : length);
    if (target <= 0) target = 1;

    while (length > 0) {
        if (copied && tp->urgent_state && tp->urgent_seq == *seq) break;
        if (current->signal_pending) {
            if (!copied) copied = timeout ? tcp_signal_errno(timeout) : -EAGAIN;
            break;
        }
        u32 offset = 0;
        sk_buff* skb = tcp_buffer_at(sk, *seq, &offset, flags & MSG_PEEK);
        if (skb && offset < skb->length) {
            u32 used = skb->length - offset;
            if (u32(length) < used) used = u32(length);
            bool skip_copy = false;
            if (tp->urgent_state) {
                u32 urgent_offset = tp->urgent_seq - *seq;
                if (urgent_offset < used) {
                    if (!urgent_offset) {
                        if (!sk->oob_inline) {
                            ++*seq;
                            offset++;
                            used--;
                            skip_copy = !used;
                        }
                    } else {
                        used = urgent_offset;
                    }
                }
            }
            if (!skip_copy) {
                if (!(flags & MSG_TRUNC) &&
                    skb_copy_datagram_iovec(skb, int(offset), m->msg_iov, int(used))) {
                    if (!copied) copied = -EFAULT;
                    break;
                }
                *seq += used;
                copied += int(used);
                length -= int(used);
            }
            if (tp->urgent_state && after(tp->copied_seq, tp->urgent_seq)) {
                tp->urgent_state = 0;
                tcp_prediction_check(sk, tp);
            }
            if (used + offset < skb->length) continue;
            if (!carries_fin(skb)) {
                if (!(flags & MSG_PEEK)) tcp_eat_skb(sk, skb);
                continue;
            }
        }
        if (skb) {
            // FIN: one sequence number, no data; the stream ends here.
            ++*seq;
            if (!(flags & MSG_PEEK)) tcp_eat_skb(sk, skb);
            break;
        }

        // Nothing to read at the position.
        if (copied >= target && !sk->backlog_tail) break;
        if (copied) {
            if (sk->error || sk->state == TCP_CLOSE || (sk->shutdown_mask & RCV_SHUTDOWN) || !timeout ||
                (flags & MSG_PEEK))
                break;
        } else {
            if (sk->done) break;
            if (sk->error) {
                copied = sock_take_error(sk);
                break;
            }
            if (sk->shutdown_mask & RCV_SHUTDOWN) break;
            if (sk->state == TCP_CLOSE) {
                copied = -ENOTCONN;
                break;
            }
            if (!timeout) {
                copied = -EAGAIN;
                break;
            }
        }
        tcp_read_done(sk, copied);

        bool prequeue_first = false;
        if (tp->reader.task == registered) {
            if (!registered && !(flags & (MSG_TRUNC | MSG_PEEK))) {
                registered = current;
                tp->reader.task = registered;
                tp->reader.vector = m->msg_iov;
            }
            tp->reader.wanted = length;
            if (tp->copied_seq != tp->rcv_nxt && !(flags & (MSG_PEEK | MSG_TRUNC)))
                printk("KERNEL: assertion (tp->copied_seq == tp->rcv_nxt || (flags&(MSG_PEEK|MSG_TRUNC))) "
                       "failed at tcp(%d)\n", __LINE__);
            prequeue_first = !skb_queue_empty(&tp->reader.queue);
        }
        if (!prequeue_first) {
            if (copied >= target) {
                // Let the backlog run without sleeping.
                sock_unlock_user(sk);
                sock_lock_user(sk);
            } else {
                timeout = tcp_wait_for_data(sk, timeout);
            }
        }
        if (registered) {
            int chunk = length - tp->reader.wanted;
            if (!prequeue_first && chunk) {
                count_net(&net_mib::TCPDirectCopyFromBacklog, chunk);
                length -= chunk;
                copied += chunk;
            }
            if (prequeue_first || (tp->rcv_nxt == tp->copied_seq && !skb_queue_empty(&tp->reader.queue))) {
                tcp_run_prequeue(sk);
                chunk = length - tp->reader.wanted;
                if (chunk) {
                    count_net(&net_mib::TCPDirectCopyFromPrequeue, chunk);
                    length -= chunk;
                    copied += chunk;
                }
            }
        }
        if ((flags & MSG_PEEK) && peek_seq != tp->copied_seq) {
            if (net_ratelimit())
                printk(KERN_DEBUG "TCP(%s:%d): Application bug, race in MSG_PEEK.\n", current->command_name,
                       current->pid);
            peek_seq = tp->copied_seq;
        }
    }

    if (registered) {
        if (!skb_queue_empty(&tp->reader.queue)) {
            tp->reader.wanted = copied > 0 ? length : 0;
            tcp_run_prequeue(sk);
            int chunk = length - tp->reader.wanted;
            if (copied > 0 && chunk) {
                count_net(&net_mib::TCPDirectCopyFromPrequeue, chunk);
                length -= chunk;
                copied += chunk;
            }
        }
        tp->reader.task = nullptr;
        tp->reader.wanted = 0;
    }
    tcp_read_done(sk, copied);
    sock_unlock_user(sk);
    return copied;
}

int tcp_read_sock(sock* sk, tcp_read_descriptor* desc, tcp_reader reader) {
    tcp_conn* tp = tcp_sk(sk);
    if (sk->state == TCP_LISTEN) return -ENOTCONN;
    u32 seq = tp->copied_seq;
    int copied = 0;
    u32 offset = 0;
    while (sk_buff* skb = tcp_buffer_at(sk, seq, &offset, true)) {
        if (offset < skb->length) {
            size_t len = skb->length - offset;
            if (tp->urgent_state) {
                u32 urgent_offset = tp->urgent_seq - seq;
                if (urgent_offset < len) len = urgent_offset;
                if (!len) break;
            }
            int used = reader(desc, skb, offset, len);
            if (used > 0 && size_t(used) <= len) {
                seq += u32(used);
                copied += used;
                offset += u32(used);
            }
            if (offset != skb->length) break;
        }
        if (carries_fin(skb)) {
            tcp_eat_skb(sk, skb);
            ++seq;
            break;
        }
        tcp_eat_skb(sk, skb);
        if (!desc->count) break;
    }
    tp->copied_seq = seq;
    if (copied) tcp_read_done(sk, copied);
    return copied;
}

}
