// The send calls: user bytes copied into segment buffers and file pages attached to them, the
// waits for a connection and for room, and the rules for when queued data is pushed.
#include <tavek/tcp.h>
#include <tavek/tcp_calls.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/netdevice.h>
#include <tavek/uio.h>
#include <tavek/mm.h>
#include <asm/uaccess.h>
#include <asm/checksum.h>

namespace {

// Turns user bytes and file pages into segments at the tail of the sock's write queue and decides
// when they leave. tcp_sendmsg and tcp_send_pages run the same loop: extend the last segment while
// unsent data exists, or queue an empty one, fill it up to the mss, advance queued_end_seq with
// the segment's end_seq, and push full segments. When room or memory runs out, both push what is
// queued, sleep in tcp_wait_send_space and take the mss again. The user lock is held throughout
// except inside sleep_unlocked. Once bytes are queued, a later error ends the call with the byte
// count instead.
constexpr u32 PAGE_BYTES = 4096;
// A linear head that, with the header room and the shared trailer, fills one page.
constexpr unsigned SG_HEAD_SIZE = 3872;

bool tcp_has_send_space(const sock* sk) { return sk->wmem_queued < sk->snd_limit; }

unsigned segment_linear_size(const sock* sk, const tcp_conn* tp) {
    unsigned mss = tp->cur_mss;
    // With scatter-gather the head stops at 3872 bytes and the rest of the segment goes into page
    // fragments: an mss of 8960 gives 3872 linear and 5088 paged. An mss of 1460, or one above
    // 24352, stays wholly linear.
    if ((sk->route_features & NETIF_F_SG) && mss >= SG_HEAD_SIZE && mss <= SG_HEAD_SIZE + 5 * PAGE_BYTES)
        return SG_HEAD_SIZE;
    return mss;
}

bool push_is_overdue(const tcp_conn* tp) {
    // Overdue means that more than half the largest window the peer has offered was queued since
    // the last push mark. With a window of 64000 and a mark at 1000, that starts at 33001. The
    // comparison is made in sequence space, so it survives wrapping.
    return after(tp->queued_end_seq, tp->pushed_end_seq + tp->peer_max_window / 2);
}

void tcp_set_push_mark(tcp_conn* tp, sk_buff* skb) {
    TCP_SKB_CB(skb)->flags |= TCPF_PSH;
    // Moving the mark restarts the count that push_is_overdue makes.
    tp->pushed_end_seq = tp->queued_end_seq;
}

// Sums user bytes while copying them in; a fault leaves -EFAULT in *error.
u32 copy_user_summed(const void* user, void* to, int length, int* error) {
    *error = 0;
    if (!user_range_ok(user, unsigned(length))) {
        *error = -EFAULT;
        return 0;
    }
    int fault = 0;
    u32 sum = csum_partial_copy_generic(user, to, length, 0, &fault, nullptr);
    // After a fault the sum is meaningless, so callers test *error before they use it.
    if (fault) *error = -EFAULT;
    return sum;
}

sk_buff* tcp_new_segment_buffer(sock* sk, unsigned size, unsigned extra, u32 gfp) {
    sk_buff* skb = alloc_skb(size + MAX_TCP_HEADER, gfp);
    if (!skb) {
        tcp_note_memory_pressure();
        tcp_shrink_send_limit(sk);
        return nullptr;
    }
    // The extra charge stands for page bytes that tcp_send_pages attaches later without charging
    // them one by one. It must be added before the memory test below, which looks at the whole
    // charge.
    skb->truesize_charge += extra;
    if (sk->forward_alloc >= int(skb->truesize_charge) ||
        tcp_memory_grant(sk, int(skb->truesize_charge), 0)) {
        skb_reserve_room(skb, MAX_TCP_HEADER);
        return skb;
    }
    // A refused grant gives the buffer back and returns null just as a failed allocation does, so
    // the caller waits for memory in both cases.
    kfree_skb(skb);
    return nullptr;
}

void tcp_queue_new_segment(sock* sk, tcp_conn* tp, sk_buff* skb) {
    skb->csum = 0;
    tcp_cb* tcb = TCP_SKB_CB(skb);
    // The segment starts empty at the end of the queued data. The caller raises end_seq and
    // queued_end_seq by the same amount as bytes go in.
    tcb->seq = tcb->end_seq = tp->queued_end_seq;
    tcb->flags = TCPF_ACK;
    tcb->sacked = 0;
    __skb_queue_append(&sk->write_queue, skb);
    tcp_charge_queued(sk, skb);
    // Older unsent segments must go first, so the new one becomes the head only when nothing else
    // is unsent.
    if (!tp->first_unsent) tp->first_unsent = skb;
}

page* tcp_new_send_page(sock* sk) {
    if (sk->forward_alloc >= int(PAGE_BYTES) || tcp_memory_grant(sk, int(PAGE_BYTES), 0)) {
        if (page* p = alloc_page(sk->alloc_flags)) return p;
    }
    tcp_note_memory_pressure();
    tcp_shrink_send_limit(sk);
    return nullptr;
}

void tcp_drop_queued_segment(sock* sk, tcp_conn* tp, sk_buff* skb) {
    // Undoes tcp_queue_new_segment for a segment that received no bytes. It is the queue's tail,
    // so if it was also the first unsent one, nothing unsent remains.
    if (tp->first_unsent == skb) tp->first_unsent = nullptr;
    __skb_unlink(skb, &sk->write_queue);
    tp->write_queue_shrank = 1;
    tcp_free_queued(sk, skb);
}

void tcp_push_after_write(sock* sk, tcp_conn* tp, u32 flags, unsigned mss, int nonagle) {
    // With nothing unsent, the tail has already been sent or the queue is empty, so there is no
    // segment to mark.
    if (!tp->first_unsent) return;
    sk_buff* skb = skb_queue_last(&sk->write_queue);
    if (!(flags & MSG_MORE) || push_is_overdue(tp)) tcp_set_push_mark(tp, skb);
    if (flags & MSG_OOB) {
        tp->urgent_mode = 1;
        // The urgent pointer lands just past the last byte queued, so this must run after the copy
        // has advanced queued_end_seq and before the flush.
        tp->snd_up = tp->queued_end_seq;
        TCP_SKB_CB(skb)->sacked |= TCPCB_URG;
    }
    // MSG_MORE flushes in mode 2, the same value that TCP_CORK stores, whatever mode the caller
    // passed.
    tcp_flush_unsent(sk, tp, mss, (flags & MSG_MORE) ? 2 : nonagle);
}

// A full segment goes at once; a push that is overdue takes the whole queue with it.
void tcp_push_full_segment(sock* sk, tcp_conn* tp, sk_buff* skb, unsigned mss) {
    if (push_is_overdue(tp)) {
        tcp_set_push_mark(tp, skb);
        tcp_flush_unsent(sk, tp, mss, 1);
    } else if (skb == tp->first_unsent) {
        // The segment is both tail and first unsent, so it can go alone. With older unsent
        // segments ahead of it nothing is sent here; they wait for an overdue push or for the push
        // that ends the call.
        tcp_send_head_now(sk, mss);
    }
}

void set_socket_flag(sock* sk, u32 bit, bool on) {
    if (!sk->socket) return;
    if (on)
        sk->socket->sflags |= bit;
    else
        sk->socket->sflags &= ~bit;
}

// Sleeps on the sock's queue with the user lock released; the remaining time.
long sleep_unlocked(sock* sk, long timeout, bool really) {
    // A sock without a socket has nobody to wake it: as if the time ran out.
    if (!sk->sleep_queue) return 0;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(sk->sleep_queue, &wait);
    // The task is on the queue and marked interruptible before the lock is released. A wakeup that
    // arrives between the unlock and schedule_timeout then makes it runnable again instead of
    // being lost.
    set_current_state(TASK_INTERRUPTIBLE);
    sock_unlock_user(sk);
    if (really) timeout = schedule_timeout(timeout);
    sock_lock_user(sk);
    set_current_state(TASK_RUNNING);
    remove_wait_queue(sk->sleep_queue, &wait);
    return timeout;
}

bool connection_usable(const sock* sk) {
    // In CLOSE_WAIT the peer has finished sending, but this side may still send.
    return (1 << sk->state) & ((1 << TCP_ESTABLISHED) | (1 << TCP_CLOSE_WAIT));
}

// Where the copy of a full or fresh segment resumes: the copy's state across its steps.
struct send_pass {
    sock* sk;
    tcp_conn* tp;
    sk_buff* skb;
    unsigned mss;
    // Counts bytes over the whole call, across vectors and segments. Once it is nonzero, an error
    // no longer reaches the caller.
    int copied;
};

// Copies into the buffer's linear tail room; the bytes taken, or a negative error.
int copy_into_linear(sk_buff* skb, const u8* from, int copy) {
    int room = skb_back_room(skb);
    if (copy > room) copy = room;
    int err;
    u32 sum = copy_user_summed(from, skb->tail, copy, &err);
    if (err) return err;
    // The old length is the offset of the new bytes, and a block at an odd offset has to be added
    // byte-swapped. This must therefore come before the tail grows.
    skb->csum = csum_block_add(skb->csum, sum, int(skb->length));
    skb_grow_tail(skb, unsigned(copy));
    return copy;
}

// Tells tcp_sendmsg where to go next: on with the loop, to a new segment, to the memory wait, or
// out with -EFAULT.
enum page_step { PAGE_COPIED, PAGE_NEW_SEGMENT, PAGE_NO_MEMORY, PAGE_FAULT };

// Copies into the kept page or a fresh one as a page fragment.
page_step copy_into_page(send_pass& s, const u8* from, int* copy) {
    sock* sk = s.sk;
    tcp_conn* tp = s.tp;
    sk_buff* skb = s.skb;
    skb_shared_trailer* t = skb_trailer(skb);
    u32 i = t->frag_count;
    page* p = tp->send_page;
    u32 off = tp->send_page_off;
    // Bytes that continue the last fragment enlarge it instead of using a slot: with a fragment at
    // offset 0 of size 1000 and send_page_off at 1000, 200 more bytes make its size 1200. No new
    // page reference is needed then.
    bool merge = p && i && t->frags[i - 1].page_ref == p &&
                 u32(t->frags[i - 1].page_offset) + t->frags[i - 1].size == off && off < PAGE_BYTES;
    if (!merge) {
        // The segment has no free slot, or it has no fragments yet and the route cannot send any.
        // It is marked for push and the caller starts another; nothing has been copied or counted
        // yet.
        if (i == MAX_SKB_FRAGS || (!i && !(sk->route_features & NETIF_F_SG))) {
            tcp_set_push_mark(tp, skb);
            return PAGE_NEW_SEGMENT;
        }
        if (p) {
            // A new fragment starts on a 32-byte boundary: 1000 becomes 1024, while 4070 becomes
            // 4096, which is the page's end, so the page is given up. Fragments that point into it
            // hold their own references.
            off = (off + 31) & ~31u;
            if (off >= PAGE_BYTES) {
                __free_page(p);
                tp->send_page = p = nullptr;
            }
        }
        if (!p) {
            p = tcp_new_send_page(sk);
            if (!p) return PAGE_NO_MEMORY;
            off = 0;
        }
    }
    // The copy stops at the page's end. The caller sees the reduced count and brings the rest on
    // its next turn.
    if (*copy > int(PAGE_BYTES - off)) *copy = int(PAGE_BYTES - off);
    int err;
    u32 sum = copy_user_summed(from, static_cast<u8*>(page_address(p)) + off, *copy, &err);
    if (err) {
        // A fresh page is kept rather than lost.
        if (!tp->send_page) {
            tp->send_page = p;
            tp->send_page_off = 0;
        }
        return PAGE_FAULT;
    }
    // A segment that tcp_send_pages marked CHECKSUM_HW carries no software sum to extend. The old
    // length is the block's offset here, so the sum is added before the length grows.
    if (skb->csum_state == CHECKSUM_NONE) skb->csum = csum_block_add(skb->csum, sum, int(skb->length));
    u32 n = u32(*copy);
    skb->length += n;
    skb->paged_length += n;
    skb->truesize_charge += n;
    sk->wmem_queued += int(n);
    sk->forward_alloc -= int(n);
    if (merge) {
        t->frags[i - 1].size = u16(t->frags[i - 1].size + n);
    } else {
        t->frags[i] = {p, u16(off), u16(n)};
        t->frag_count = i + 1;
        // The kept page's own reference belongs to send_page, so the fragment takes another. A
        // fresh page passes its first reference to the fragment and gets a second only if room is
        // left and it is kept.
        if (tp->send_page) {
            get_page(p);
        } else if (off + n < PAGE_BYTES) {
            get_page(p);
            tp->send_page = p;
        }
    }
    // If this reaches 4096 on a kept page, the next call cannot merge, rounds to the page's end
    // and releases the page.
    tp->send_page_off = off + n;
    return PAGE_COPIED;
}

}  // namespace

extern "C" {

int tcp_wait_connected(sock* sk, u32, long* timeout) {
    tcp_conn* tp = tcp_sk(sk);
    while (!connection_usable(sk)) {
        // The order decides the result: a pending error comes first, then a state that is no
        // longer connecting, then an expired or zero timeout, then a signal. The state is looked
        // at again after each sleep.
        if (sk->error) return sock_take_error(sk);
        if (sk->state != TCP_SYN_SENT && sk->state != TCP_SYN_RECV) return -EPIPE;
        if (!*timeout) return -EAGAIN;
        if (current->signal_pending) return tcp_signal_errno(*timeout);
        tp->writer_waiting++;
        *timeout = sleep_unlocked(sk, *timeout, true);
        tp->writer_waiting--;
    }
    return 0;
}

int tcp_wait_send_space(sock* sk, long* timeout) {
    tcp_conn* tp = tcp_sk(sk);
    long pause = 0;
    // Having room at entry means that the caller failed for lack of memory, not because of the
    // send limit. No freed segment need follow, so it pauses for 2 to 21 ticks and then tries
    // again.
    if (tcp_has_send_space(sk)) pause = long(net_random() % 20) + 2;
    for (;;) {
        // Stays set when the wait ends in an error or -EAGAIN; it is cleared again before a sleep
        // or a successful return.
        set_socket_flag(sk, SOCK_ASYNC_NOSPACE, true);
        // A pending error also gives -EPIPE here; tcp_send_error later replaces it with the real
        // one.
        if (sk->error || (sk->shutdown_mask & SEND_SHUTDOWN)) return -EPIPE;
        if (!*timeout) return -EAGAIN;
        if (current->signal_pending) return tcp_signal_errno(*timeout);
        set_socket_flag(sk, SOCK_ASYNC_NOSPACE, false);
        if (tcp_has_send_space(sk) && !pause) return 0;
        set_socket_flag(sk, SOCK_NOSPACE, true);
        tp->writer_waiting++;
        long slept_for = pause ? pause : *timeout;
        long left = sleep_unlocked(sk, slept_for, !tcp_has_send_space(sk) || pause);
        tp->writer_waiting--;
        if (pause) {
            // The time slept comes off the caller's timeout: 100 ticks, with a pause of 10 that
            // ends with 4 left, become 94. A pause longer than the timeout leaves 0, and the next
            // round returns -EAGAIN. An unlimited timeout is not reduced.
            if (*timeout != MAX_SCHEDULE_TIMEOUT) {
                *timeout -= pause - left;
                if (*timeout < 0) *timeout = 0;
            }
            pause = 0;
        } else {
            *timeout = left;
        }
    }
}

int tcp_send_error(sock* sk, u32 flags, int error) {
    // A pending error takes the place of -EPIPE, and unless it is -EPIPE itself no SIGPIPE is
    // sent.
    if (error == -EPIPE && sk->error) error = sock_take_error(sk);
    if (error == -EPIPE && !(flags & MSG_NOSIGNAL)) send_sig(SIGPIPE, current, 0);
    return error;
}

int tcp_sendmsg(sock* sk, msghdr* m, int) {
    tcp_conn* tp = tcp_sk(sk);
    u32 flags = m->msg_flags;
    sock_lock_user(sk);
    long timeout = (flags & MSG_DONTWAIT) ? 0 : sk->snd_timeout;
    send_pass s = {sk, tp, nullptr, 0, 0};
    int err = 0;
    if (!connection_usable(sk)) {
        err = tcp_wait_connected(sk, flags, &timeout);
        if (err) goto out_error;
    }
    set_socket_flag(sk, SOCK_ASYNC_NOSPACE, false);
    s.mss = tcp_effective_mss(sk);
    err = -EPIPE;
    if (sk->error || (sk->shutdown_mask & SEND_SHUTDOWN)) goto failed;

    for (u32 v = 0; v < m->msg_iovlen; v++) {
        const u8* from = static_cast<const u8*>(m->msg_iov[v].iov_base);
        size_t left = m->msg_iov[v].iov_len;
        bool last_vector = v + 1 == m->msg_iovlen;
        while (left > 0) {
            int copy = 0;
            s.skb = tp->first_unsent ? skb_queue_last(&sk->write_queue) : nullptr;
            // The mss may have shrunk since the segment was filled: an mss of 1400 against a
            // length of 1460 gives -60, and a new segment is started.
            if (s.skb) copy = int(s.mss) - int(s.skb->length);
            if (!s.skb || copy <= 0) {
            new_segment:
                if (!tcp_has_send_space(sk)) {
                    set_socket_flag(sk, SOCK_NOSPACE, true);
                    goto wait_for_memory;
                }
                s.skb = tcp_new_segment_buffer(sk, segment_linear_size(sk, tp), 0, sk->alloc_flags);
                if (!s.skb) goto wait_for_memory;
                tcp_queue_new_segment(sk, tp, s.skb);
                copy = int(s.mss);
            }
            if (size_t(copy) > left) copy = int(left);
            // Bytes go after the head only while no page follows it.
            if (skb_back_room(s.skb) > 0 && !s.skb->paged_length) {
                copy = copy_into_linear(s.skb, from, copy);
                if (copy < 0) {
                    err = copy;
                    goto fault;
                }
            } else {
                switch (copy_into_page(s, from, &copy)) {
                case PAGE_COPIED: break;
                case PAGE_NEW_SEGMENT: goto new_segment;
                case PAGE_NO_MEMORY: goto wait_for_memory;
                case PAGE_FAULT: err = -EFAULT; goto fault;
                }
            }
            // An earlier call may have put a push mark on this tail, but more data now follows it.
            // Marks set later in this same call are kept.
            if (!s.copied) TCP_SKB_CB(s.skb)->flags &= u8(~TCPF_PSH);
            tp->queued_end_seq += u32(copy);
            TCP_SKB_CB(s.skb)->end_seq += u32(copy);
            from += copy;
            s.copied += copy;
            left -= size_t(copy);
            if (!left && last_vector) goto done;
            // The total is an int: stop before it could wrap.
            if (s.copied > 0x7fffffff - 65536) goto done;
            // Urgent data is not pushed from inside the loop, because the urgent pointer is set by
            // the push that ends the call.
            if (s.skb->length != s.mss || (flags & MSG_OOB)) continue;
            tcp_push_full_segment(sk, tp, s.skb, s.mss);
            continue;

        wait_for_memory:
            // Room comes back as queued data is sent and acknowledged, so nothing may be held back
            // by MSG_MORE or Nagle while the writer sleeps.
            if (s.copied) tcp_push_after_write(sk, tp, flags & ~MSG_MORE, s.mss, 1);
            err = tcp_wait_send_space(sk, &timeout);
            if (err) goto failed;
            s.mss = tcp_effective_mss(sk);
        }
    }
done:
    if (s.copied) tcp_push_after_write(sk, tp, flags, s.mss, tp->nagle_mode);
    sock_unlock_user(sk);
    return s.copied;

fault:
    // A segment queued just for the failed copy is still empty and must go; one that already holds
    // bytes stays.
    if (!s.skb->length) tcp_drop_queued_segment(sk, tp, s.skb);
failed:
    if (s.copied) goto done;
out_error:
    err = tcp_send_error(sk, flags, err);
    sock_unlock_user(sk);
    return err;
}

ssize_t tcp_send_pages(sock* sk, page** pages, int poffset, size_t psize, int flags) {
    tcp_conn* tp = tcp_sk(sk);
    long timeout = (flags & MSG_DONTWAIT) ? 0 : sk->snd_timeout;
    int err = 0;
    int copied = 0;
    unsigned mss;
    if (!connection_usable(sk)) {
        err = tcp_wait_connected(sk, 0, &timeout);
        if (err) goto out_error;
    }
    set_socket_flag(sk, SOCK_ASYNC_NOSPACE, false);
    mss = tcp_effective_mss(sk);
    err = -EPIPE;
    if (sk->error || (sk->shutdown_mask & SEND_SHUTDOWN)) goto failed;

    while (psize > 0) {
        // poffset counts from the start of pages[0]: 5000 selects pages[1] at offset 904, where at
        // most 3192 bytes remain. The caller must hold the user lock.
        page* p = pages[u32(poffset) / PAGE_BYTES];
        u32 offset = u32(poffset) % PAGE_BYTES;
        size_t size = psize < PAGE_BYTES - offset ? psize : PAGE_BYTES - offset;
        sk_buff* skb = tp->first_unsent ? skb_queue_last(&sk->write_queue) : nullptr;
        int copy = skb ? int(mss) - int(skb->length) : 0;
        if (!skb || copy <= 0) {
        new_segment:
            if (!tcp_has_send_space(sk)) {
                set_socket_flag(sk, SOCK_NOSPACE, true);
                goto wait_for_memory;
            }
            skb = tcp_new_segment_buffer(sk, 0, tp->cur_mss, sk->alloc_flags);
            if (!skb) goto wait_for_memory;
            tcp_queue_new_segment(sk, tp, skb);
            copy = int(mss);
        }
        if (size_t(copy) > size) copy = int(size);
        {
            skb_shared_trailer* t = skb_trailer(skb);
            u32 i = t->frag_count;
            if (i && t->frags[i - 1].page_ref == p && u32(t->frags[i - 1].page_offset) + t->frags[i - 1].size == offset) {
                t->frags[i - 1].size = u16(t->frags[i - 1].size + copy);
            } else if (i < MAX_SKB_FRAGS) {
                // The page belongs to the caller, so the fragment needs a reference of its own.
                // Growing the last fragment above relies on the one it already holds.
                get_page(p);
                t->frags[i] = {p, u16(offset), u16(copy)};
                t->frag_count = i + 1;
            } else {
                tcp_set_push_mark(tp, skb);
                goto new_segment;
            }
        }
        skb->length += u32(copy);
        skb->paged_length += u32(copy);
        // The bytes are never read here, so no sum exists for them; tcp_sendpage lets a route
        // through only if it has a checksum feature.
        skb->csum_state = CHECKSUM_HW;
        tp->queued_end_seq += u32(copy);
        TCP_SKB_CB(skb)->end_seq += u32(copy);
        if (!copied) TCP_SKB_CB(skb)->flags &= u8(~TCPF_PSH);
        copied += copy;
        poffset += copy;
        psize -= size_t(copy);
        if (!psize) goto done;
        if (skb->length != mss || (flags & MSG_OOB)) continue;
        tcp_push_full_segment(sk, tp, skb, mss);
        continue;

    wait_for_memory:
        if (copied) tcp_push_after_write(sk, tp, u32(flags) & ~MSG_MORE, mss, 1);
        err = tcp_wait_send_space(sk, &timeout);
        if (err) goto failed;
        mss = tcp_effective_mss(sk);
    }
done:
    if (copied) tcp_push_after_write(sk, tp, u32(flags), mss, tp->nagle_mode);
    return copied;
failed:
    if (copied) goto done;
out_error:
    return tcp_send_error(sk, u32(flags), err);
}

ssize_t tcp_sendpage(socket* s, page* p, int offset, size_t size, int flags) {
    sock* sk = s->sk;
    constexpr s32 any_checksum = NETIF_F_IP_CSUM | NETIF_F_NO_CSUM | NETIF_F_HW_CSUM;
    if (!(sk->route_features & NETIF_F_SG) || !(sk->route_features & any_checksum))
        return sock_no_sendpage(s, p, offset, size, flags);
    sock_lock_user(sk);
    // The single page is passed as an array of one, so offset + size must not run past the end of
    // that page.
    ssize_t result = tcp_send_pages(sk, &p, offset, size, flags);
    sock_unlock_user(sk);
    return result;
}

}
