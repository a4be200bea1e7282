// Whole-packet receiving for the datagram families: taking the next buffer off a sock's
// receive queue (waiting when it is empty), copying it out, verifying its checksum, and poll.
#include <tavek/net.h>
#include <tavek/sock.h>
#include <tavek/skbuff.h>
#include <tavek/poll.h>
#include <tavek/sched.h>
#include <tavek/mm.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <asm/uaccess.h>
#include <asm/checksum.h>
#include <asm/system.h>

namespace {

// Only logs: the walk that found the broken range carries on afterwards.
void assertion_failed(int line) {
    printk("KERNEL: assertion (start <= offset+len) failed at datagram(%d)\n", line);
}

// Calls piece(kernel bytes, count, position in the range) for the bytes of [offset,
// offset+length) of a buffer: linear part, page fragments, then the fragment chain, in order.
// Stops at the first non-zero result and returns it.
template <typename Piece>
int walk_range(const sk_buff* skb, int offset, int length, int position, Piece&& piece) {
    // From here on, start is where the current section begins within the packet, and end - offset
    // is how much of that section lies at or past the wanted offset. With 100 linear bytes and one
    // 200-byte fragment, offset 60 and length 100 give a piece of 40 bytes at position 0, then one
    // of 60 bytes at position 40 from the fragment's first byte.
    int start = int(skb_linear_len(skb));
    int copy = start - offset;
    if (copy > 0) {
        if (copy > length) copy = length;
        if (int r = piece(skb->data + offset, copy, position)) return r;
        length -= copy;
        if (!length) return 0;
        offset += copy;
        position += copy;
    }
    skb_shared_trailer* t = skb_trailer(skb);
    for (u32 k = 0; k < t->frag_count; ++k) {
        if (start > offset + length) assertion_failed(__LINE__);
        const skb_frag& frag = t->frags[k];
        int end = start + frag.size;
        copy = end - offset;
        if (copy > 0) {
            if (copy > length) copy = length;
            const u8* base = static_cast<const u8*>(page_address(frag.page_ref)) +
                             frag.page_offset + (offset - start);
            if (int r = piece(base, copy, position)) return r;
            length -= copy;
            if (!length) return 0;
            offset += copy;
            position += copy;
        }
        // Moves on even when the section was skipped, since offset counts from the packet's start.
        start = end;
    }
    for (const sk_buff* part = t->frag_chain; part; part = part->next) {
        if (start > offset + length) assertion_failed(__LINE__);
        int end = start + int(part->length);
        copy = end - offset;
        if (copy > 0) {
            if (copy > length) copy = length;
            // Each chained buffer may have fragments and a chain of its own, so it is walked
            // recursively with an offset relative to itself, while position keeps counting across
            // the whole range.
            if (int r = walk_range(part, offset - start, copy, position, piece)) return r;
            length -= copy;
            if (!length) return 0;
            offset += copy;
            position += copy;
        }
        start = end;
    }
    // Bytes still wanted here mean the range ran past the buffer's end; the pieces before that
    // point have already been handed over.
    return length ? -EFAULT : 0;
}

}  // namespace

extern "C" {

// Sleeps at most once. Zero means look at the queue again, not that a packet is there; any other
// result ends the receive with *error set.
int wait_for_packet(sock* sk, int* error, long* timeout) {
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    // The state changes and the entry is queued before the conditions are tested, so a wakeup
    // arriving between the tests and schedule_timeout makes the task runnable again instead of
    // being lost.
    set_current_state(TASK_INTERRUPTIBLE);
    add_wait_queue_exclusive(sk->sleep_queue, &wait);
    int result = 0;
    if (int e = sock_take_error(sk)) {
        *error = e;
        result = e;
    } else if (!skb_queue_empty(&sk->rcv_queue)) {
        result = 0;
    } else if (sk->shutdown_mask & RCV_SHUTDOWN) {
        *error = 0;
        // Non-zero with *error at 0: the receiver gets no buffer but no error either, which is how
        // end of data is told apart.
        result = 1;
    } else if ((sk->sock_type == SOCK_STREAM || sk->sock_type == SOCK_SEQPACKET) &&
               sk->state != TCP_ESTABLISHED && sk->state != TCP_LISTEN) {
        *error = -ENOTCONN;
        result = -ENOTCONN;
    } else if (current->signal_pending) {
        // Only an unlimited wait may be restarted; restarting a limited one would begin its
        // timeout afresh.
        result = *timeout == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR;
        *error = result;
    } else {
        *timeout = schedule_timeout(*timeout);
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(sk->sleep_queue, &wait);
    return result;
}

sk_buff* skb_recv_datagram(sock* sk, unsigned flags, int noblock, int* error) {
    if (int e = sock_take_error(sk)) {
        *error = e;
        return nullptr;
    }
    // A zero timeout still gets one look at the queue before -EAGAIN.
    long timeout = noblock ? 0 : sk->rcv_timeout;
    for (;;) {
        sk_buff* skb;
        {
            irq_save_guard masked;
            if (flags & MSG_PEEK) {
                skb = skb_queue_first(&sk->rcv_queue);
                // The reference is taken while interrupts are still masked, as the buffer stays on
                // the queue and another receiver could otherwise take and free it first. Peeked or
                // taken, the caller ends up with one reference to drop.
                if (skb) skb_hold(skb);
            } else {
                skb = __skb_queue_take(&sk->rcv_queue);
            }
        }
        if (skb) return skb;
        if (timeout <= 0) {
            *error = -EAGAIN;
            return nullptr;
        }
        int r = wait_for_packet(sk, error, &timeout);
        if (r) return nullptr;
    }
}

void skb_free_datagram(sock*, sk_buff* skb) { kfree_skb(skb); }

int skb_copy_datagram_iovec(const sk_buff* skb, int offset, iovec* to, int length) {
    // The position is ignored because memcpy_toiovec advances the vector itself and the pieces
    // come in order.
    return walk_range(skb, offset, length, 0, [&](const u8* bytes, int count, int) {
        return memcpy_toiovec(to, bytes, count);
    });
}

int skb_copy_datagram(const sk_buff* skb, int offset, char* to, int size) {
    iovec entry = {to, size_t(size)};
    return skb_copy_datagram_iovec(skb, offset, &entry, size);
}

int skb_copy_and_csum_datagram_iovec(const sk_buff* skb, int header_length, iovec* to) {
    int chunk = int(skb->length) - header_length;
    // Nothing to copy: the vector may hold no entry at all, so only the sum is checked.
    if (chunk <= 0)
        return checksum_fold(skb_checksum(skb, 0, int(skb->length), skb->csum)) ? -EINVAL : 0;
    while (!to->iov_len) ++to;
    // Copying and summing in one pass needs a single entry that holds the whole payload. Otherwise
    // the packet is verified first and copied in a second pass.
    if (int(to->iov_len) < chunk) {
        if (checksum_fold(skb_checksum(skb, 0, int(skb->length), skb->csum))) return -EINVAL;
        return skb_copy_datagram_iovec(skb, header_length, to, chunk);
    }
    // The sum starts with the header, which is checked but not copied. The payload is then added
    // as if it began at an even offset, so header_length must be even.
    u32 sum = skb_checksum(skb, 0, header_length, skb->csum);
    u8* dest = static_cast<u8*>(to->iov_base);
    int r = walk_range(skb, header_length, chunk, 0, [&](const u8* bytes, int count, int pos) {
        if (!user_range_ok(dest + pos, unsigned(count))) return -EFAULT;
        int fault = 0;
        u32 piece = csum_partial_copy_generic(bytes, dest + pos, count, 0, nullptr, &fault);
        if (fault) return -EFAULT;
        // A piece at an odd position, say 41, has its bytes in the opposite halves of the 16-bit
        // words; csum_block_add uses pos to correct for that.
        sum = csum_block_add(sum, piece, pos);
        return 0;
    });
    if (r) return r;
    // The payload is already in user memory by now, so on -EINVAL the caller must disregard it;
    // the vector has not been advanced.
    if (checksum_fold(sum)) return -EINVAL;
    to->iov_len -= unsigned(chunk);
    to->iov_base = dest + chunk;
    return 0;
}

unsigned int datagram_poll(file* f, socket* s, poll_wait_table* table) {
    sock* sk = s->sk;
    // Registered before any state is read, so a change after the tests still wakes the poller.
    poll_wait(f, sk->sleep_queue, table);
    unsigned mask = 0;
    if (sk->error || !skb_queue_empty(&sk->err_queue)) mask |= POLLERR;
    if (sk->shutdown_mask == SHUTDOWN_MASK) mask |= POLLHUP;
    // A receive shutdown counts as readable, since a blocking receive would then return instead of
    // sleeping.
    if (!skb_queue_empty(&sk->rcv_queue) || (sk->shutdown_mask & RCV_SHUTDOWN))
        mask |= POLLIN | POLLRDNORM;
    if (sk->sock_type == SOCK_STREAM || sk->sock_type == SOCK_SEQPACKET) {
        if (sk->state == TCP_CLOSE) mask |= POLLHUP;
        // A connection still being set up is not reported writable, whatever space it has.
        if (sk->state == TCP_SYN_SENT) return mask;
    }
    if (sock_has_space(sk))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        __atomic_fetch_or(&s->sflags, SOCK_ASYNC_NOSPACE, __ATOMIC_RELAXED);
    return mask;
}

}  // extern "C"
