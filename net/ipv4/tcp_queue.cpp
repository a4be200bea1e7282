// Receive queueing: data in order onto the receive queue or straight to a waiting reader,
// out of order onto the sorted queue with the SACK blocks it makes, D-SACK notes for data
// received twice, the urgent pointer, the peer's FIN and a valid reset.
#include <tavek/tcp.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/interrupt.h>

// The flag is cleared before the recount, so the number of blocks to send no longer includes the
// duplicate report.
static void withdraw_dsack(tcp_conn* tp) {
    tp->dsack_pending = 0;
    tcp_sacks_recount(tp);
}

// Records one duplicate range for the next ACK, replacing an earlier one. It does nothing unless
// SACK was agreed and D-SACK is enabled. The counter distinguishes data below rcv_nxt from data
// duplicated in the out-of-order queue.
void tcp_dsack_note(tcp_conn* tp, u32 seq, u32 end_seq) {
    if (!tcp_sack_on(tp) || !sysctl_tcp_dsack) return;
    if (before(seq, tp->rcv_nxt))
        NET_INC_STATS(TCPDSACKOldSent);
    else
        NET_INC_STATS(TCPDSACKOfoSent);
    tp->dsack_pending = 1;
    tp->dsack_range = {seq, end_seq};
    // The duplicate report takes one slot beside the ordinary blocks, up to the limit. With 3
    // blocks and a limit of 3, the count stays 3 rather than 4.
    u8 n = u8(tp->sack_count + 1), limit = tcp_max_sacks(tp);
    tp->sacks_to_send = n < limit ? n : limit;
}

// Ranges that merely meet count as touching: 100-200 touches 200-300 but not 201-300. The wrapping
// comparisons keep this right when sequence numbers pass zero.
static bool touches(const tcp_sack_block& b, u32 seq, u32 end_seq) {
    return !after(b.start_seq, end_seq) && !after(seq, b.end_seq);
}

// Grows a pending report to cover another duplicate. There is a single D-SACK range, so one that
// doesn't touch it is left unreported.
void tcp_dsack_widen(tcp_conn* tp, u32 seq, u32 end_seq) {
    if (!tp->dsack_pending) {
        tcp_dsack_note(tp, seq, end_seq);
        return;
    }
    tcp_sack_block& d = tp->dsack_range;
    if (touches(d, seq, end_seq)) {
        if (before(seq, d.start_seq)) d.start_seq = seq;
        if (after(end_seq, d.end_seq)) d.end_seq = end_seq;
    }
}

// Folds later blocks into the first after that one has grown. With 100-400 first, then 300-500 and
// 700-800, the first becomes 100-500 and 700-800 moves up to slot 1.
void tcp_sack_merge_blocks(tcp_conn* tp) {
    tcp_sack_block& first = tp->sack_ranges[0];
    // The index stays put after a removal, because the next block has just moved into the same
    // slot.
    for (int i = 1; i < tp->sack_count;) {
        tcp_sack_block& b = tp->sack_ranges[i];
        if (touches(first, b.start_seq, b.end_seq)) {
            if (before(b.start_seq, first.start_seq)) first.start_seq = b.start_seq;
            if (after(b.end_seq, first.end_seq)) first.end_seq = b.end_seq;
            for (int j = i; j + 1 < tp->sack_count; j++) tp->sack_ranges[j] = tp->sack_ranges[j + 1];
            tp->sack_count--;
            tcp_sacks_recount(tp);
        } else {
            i++;
        }
    }
}

// Keeps the block holding the newest segment in slot 0, as SACK expects the most recent range
// first. A touching block is widened and moved to the front; otherwise a new one is put there.
void tcp_sack_add_block(sock* sk, u32 seq, u32 end_seq) {
    tcp_conn* tp = tcp_sk(sk);
    if (!tp->sack_count) {
        tp->sack_ranges[0] = {seq, end_seq};
    } else {
        for (int i = 0; i < tp->sack_count; i++) {
            tcp_sack_block& b = tp->sack_ranges[i];
            if (!touches(b, seq, end_seq)) continue;
            if (before(seq, b.start_seq)) b.start_seq = seq;
            if (after(end_seq, b.end_seq)) b.end_seq = end_seq;
            // Swapping step by step moves the widened block to the front and keeps the others in
            // their relative order.
            for (; i > 0; i--) {
                tcp_sack_block t = tp->sack_ranges[i];
                tp->sack_ranges[i] = tp->sack_ranges[i - 1];
                tp->sack_ranges[i - 1] = t;
            }
            // The widened block may now reach a neighbour it didn't touch before, as when 200-300
            // fills the gap between 100-200 and 300-400.
            if (tp->sack_count > 1) tcp_sack_merge_blocks(tp);
            return;
        }
        // At four blocks the count drops to 3, the shift overwrites the last slot, and the
        // increment below brings it back to 4. The block in the last slot is the one forgotten.
        if (tp->sack_count >= 4) tp->sack_count--;
        for (int i = tp->sack_count; i > 0; i--) tp->sack_ranges[i] = tp->sack_ranges[i - 1];
        tp->sack_ranges[0] = {seq, end_seq};
    }
    tp->sack_count++;
    tcp_sacks_recount(tp);
}

// Drops blocks that rcv_nxt has reached, keeping the rest in order. With nothing out of order no
// ordinary block can remain, and just a pending D-SACK is left to send.
void tcp_sack_trim_blocks(tcp_conn* tp) {
    if (skb_queue_empty(&tp->ofo_queue)) {
        tp->sack_count = 0;
        tp->sacks_to_send = tp->dsack_pending;
        return;
    }
    int kept = 0;
    for (int i = 0; i < tp->sack_count; i++) {
        tcp_sack_block& b = tp->sack_ranges[i];
        if (!after(b.start_seq, tp->rcv_nxt)) {
            // A block that starts at or below rcv_nxt should have been swallowed whole by the
            // drain; one still reaching past it means queue and blocks disagree.
            if (before(tp->rcv_nxt, b.end_seq))
                printk("KERNEL: assertion (!before(tp->rcv_nxt, sp->end_seq)) failed at tcp_input(%d)\n",
                       __LINE__);
            continue;
        }
        tp->sack_ranges[kept++] = b;
    }
    if (kept != tp->sack_count) {
        tp->sack_count = u8(kept);
        tcp_sacks_recount(tp);
    }
}

// Moves segments that have become contiguous to the receive queue, stopping at the first gap. The
// queue is sorted by sequence, so the first segment decides. Their memory was charged when they
// were queued out of order.
void tcp_ofo_drain(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    u32 high = tp->rcv_nxt;
    while (sk_buff* skb = skb_queue_first(&tp->ofo_queue)) {
        tcp_cb* tcb = TCP_SKB_CB(skb);
        if (after(tcb->seq, tp->rcv_nxt)) break;
        // Bytes below the starting rcv_nxt arrived twice. With rcv_nxt 300 and a queued 200-400,
        // the report covers 200-300 and rcv_nxt then moves to 400.
        if (before(tcb->seq, high)) {
            tcp_dsack_widen(tp, tcb->seq, high);
            if (before(tcb->end_seq, high)) high = tcb->end_seq;
        }
        __skb_unlink(skb, &tp->ofo_queue);
        if (!after(tcb->end_seq, tp->rcv_nxt)) {
            if (sk->debug) printk(KERN_DEBUG "ofo packet was already received \n");
            kfree_skb(skb);
            continue;
        }
        if (sk->debug)
            printk(KERN_DEBUG "ofo requeuing : rcv_next %X seq %X - %X\n", tp->rcv_nxt, tcb->seq, tcb->end_seq);
        __skb_queue_append(&sk->rcv_queue, skb);
        tp->rcv_nxt = tcb->end_seq;
        // tcp_fin empties the out-of-order queue, so the loop ends after a FIN.
        if (tcp_rcv_flags(skb) & TCPF_FIN) tcp_fin(skb, sk, reinterpret_cast<tcp_header*>(skb->transport_hdr));
    }
}

static bool tcp_memory_grant_for(sock* sk, sk_buff* skb) {
    return int(skb->truesize_charge) <= sk->forward_alloc ||
           tcp_memory_grant(sk, int(skb->truesize_charge), 1);
}

// Room for a segment in the receive memory; pruning first when there is none.
static bool make_room(sock* sk, sk_buff* skb) {
    // Pruning can free memory without freeing enough, so the grant is tried again before the
    // segment is accepted.
    if (sk->rmem_alloc > sk->rcv_limit || !tcp_memory_grant_for(sk, skb)) {
        if (tcp_prune_receive_memory(sk) < 0) return false;
        if (!tcp_memory_grant_for(sk, skb)) return false;
    }
    return true;
}

// Takes a segment that advances rcv_nxt and has had its TCP header removed. It owns the buffer:
// the segment is queued, or freed once fully copied or when there is no memory.
static void queue_in_order(sock* sk, tcp_conn* tp, sk_buff* skb, bool try_copy) {
    tcp_cb* tcb = TCP_SKB_CB(skb);
    bool eaten = false;
    // Direct copying needs the reader to be the current task, holding the sock, with everything
    // earlier already copied and no urgent data pending. Otherwise bytes could reach the reader
    // out of order.
    if (try_copy && tp->reader.task == current && tp->copied_seq == tp->rcv_nxt && tp->reader.wanted &&
        sk->user_lock.users && !tp->urgent_state) {
        int chunk = int(skb->length) < tp->reader.wanted ? int(skb->length) : tp->reader.wanted;
        set_current_state(TASK_RUNNING);
        // Copying to user memory may fault and sleep, so bottom halves are enabled around it.
        local_bh_enable();
        int err = skb_copy_datagram_iovec(skb, 0, tp->reader.vector, chunk);
        local_bh_disable();
        if (!err) {
            tp->reader.wanted -= chunk;
            tp->copied_seq += u32(chunk);
            // A segment with a FIN is queued even when all its bytes were copied, as is one the
            // reader had room for just in part; copied_seq marks where reading resumes.
            eaten = chunk == int(skb->length) && !(tcp_rcv_flags(skb) & TCPF_FIN);
        }
    } else {
        try_copy = false;
    }
    if (!eaten) {
        // After a copy attempt the memory check is skipped: dropping the segment then could leave
        // copied_seq ahead of rcv_nxt, with the reader holding bytes never acknowledged.
        if (!try_copy && !make_room(sk, skb)) {
            kfree_skb(skb);
            return;
        }
        tcp_charge_received(sk, skb);
        __skb_queue_append(&sk->rcv_queue, skb);
    }
    auto* th = reinterpret_cast<tcp_header*>(skb->transport_hdr);
    tp->rcv_nxt = tcb->end_seq;
    if (skb->length) tcp_note_data_received(sk, tp, skb);
    if (th->flags & TCPF_FIN) tcp_fin(skb, sk, th);
    if (!skb_queue_empty(&tp->ofo_queue)) {
        tcp_ofo_drain(sk);
        // Once the last gap is filled, interactive mode is turned off so that the ACK for it isn't
        // held back.
        if (skb_queue_empty(&tp->ofo_queue)) tp->delack.interactive = 0;
    }
    if (tp->sack_count) tcp_sack_trim_blocks(tp);
    tcp_prediction_check(sk, tp);
    // A fully copied segment is freed here, after its header and control block were last used, and
    // needs no wakeup because the reader is the running task.
    if (eaten)
        kfree_skb(skb);
    else if (!sk->dead)
        sk->on_data_ready(sk, 0);
}

// The data is discarded but an ACK is still scheduled, so the peer learns the current rcv_nxt and
// window.
static void out_of_window(tcp_conn* tp, sk_buff* skb) {
    tcp_enter_quick_ack_mode(tp);
    tcp_mark_ack_due(tp);
    kfree_skb(skb);
}

// Stores a segment beyond rcv_nxt in sorted position, removing queued segments it covers, and
// updates the SACK blocks. Overlaps are reported as D-SACK.
static void queue_out_of_order(sock* sk, tcp_conn* tp, sk_buff* skb) {
    tcp_cb* tcb = TCP_SKB_CB(skb);
    // Copied out because the segment may be freed before add_block uses the range.
    u32 seq = tcb->seq, end_seq = tcb->end_seq;
    tcp_enter_quick_ack_mode(tp);
    if (tp->ecn_state & TCP_ECN_OK) {
        // Both ECN bits set mean congestion was experienced, so the sender must be told until it
        // answers with CWR.
        if ((tcb->flags & 3) == 3)
            tp->ecn_state |= TCP_ECN_DEMAND_CWR;
        else if (!(tcb->flags & 2))
            tcp_enter_quick_ack_mode(tp);
    }
    if (!make_room(sk, skb)) {
        kfree_skb(skb);
        return;
    }
    tp->prediction_word = 0;
    tcp_mark_ack_due(tp);
    if (sk->debug)
        printk(KERN_DEBUG "out of order segment: rcv_next %X seq %X - %X\n", tp->rcv_nxt, seq, end_seq);
    tcp_charge_received(sk, skb);

    sk_buff_queue* q = &tp->ofo_queue;
    sk_buff* last = skb_queue_last(q);
    if (!last) {
        if (tcp_sack_on(tp)) {
            tp->sack_count = 1;
            tp->dsack_pending = 0;
            tp->sacks_to_send = 1;
            tp->sack_ranges[0] = {seq, end_seq};
        }
        __skb_queue_append(q, skb);
        return;
    }
    // The common case during a loss, each segment following the last one queued. If the first
    // block ends here it is extended in place; otherwise the general update runs.
    if (seq == TCP_SKB_CB(last)->end_seq) {
        __skb_queue_append(q, skb);
        if (!tp->sack_count || tp->sack_ranges[0].end_seq != seq) goto add_block;
        tp->sack_ranges[0].end_seq = end_seq;
        return;
    }
    {
        sk_buff* end_mark = skb_queue_end(q);
        sk_buff* prev = last;
        while (prev != end_mark && after(TCP_SKB_CB(prev)->seq, seq)) prev = prev->prev;
        // The walk stopped at the last segment starting at or before seq. With 100-300 queued, a
        // new 150-250 adds nothing: it is freed and reported as a duplicate, though its block
        // still moves to the front.
        if (prev != end_mark && before(seq, TCP_SKB_CB(prev)->end_seq)) {
            if (!after(end_seq, TCP_SKB_CB(prev)->end_seq)) {
                kfree_skb(skb);
                tcp_dsack_note(tp, seq, end_seq);
                goto add_block;
            }
            // With 100-300 queued, a new 200-400 goes after it and 200-300 is reported. A new
            // 100-400 starts at the same point, so it goes in front and the loop below removes the
            // old one.
            if (after(seq, TCP_SKB_CB(prev)->seq))
                tcp_dsack_note(tp, seq, TCP_SKB_CB(prev)->end_seq);
            else
                prev = prev->prev;
        }
        __skb_insert(skb, prev, prev->next, q);
        // Followers covered whole are removed and reported. One reaching past end_seq stays, with
        // just the overlap reported, and ends the walk.
        while (skb->next != end_mark) {
            sk_buff* next = skb->next;
            if (!after(end_seq, TCP_SKB_CB(next)->seq)) break;
            if (before(end_seq, TCP_SKB_CB(next)->end_seq)) {
                tcp_dsack_widen(tp, TCP_SKB_CB(next)->seq, end_seq);
                break;
            }
            __skb_unlink(next, q);
            tcp_dsack_widen(tp, TCP_SKB_CB(next)->seq, TCP_SKB_CB(next)->end_seq);
            kfree_skb(next);
        }
    }
add_block:
    if (tcp_sack_on(tp)) tcp_sack_add_block(sk, seq, end_seq);
}

// Sorts a segment by its place against rcv_nxt and the window. With rcv_nxt 1000 and 500 left,
// 1000-1100 is in order, 900-1000 is old, 1500-1600 is beyond the window, 900-1100 is partly new
// and 1200-1300 is out of order. The buffer is consumed on each path.
void tcp_queue_data(sock* sk, sk_buff* skb) {
    tcp_conn* tp = tcp_sk(sk);
    tcp_cb* tcb = TCP_SKB_CB(skb);
    auto* th = reinterpret_cast<tcp_header*>(skb->transport_hdr);
    if (tcb->seq == tcb->end_seq) {
        kfree_skb(skb);
        return;
    }
    skb_shrink_front(skb, th->length());
    if (th->flags & TCPF_CWR) tp->ecn_state &= u8(~TCP_ECN_DEMAND_CWR);
    // A D-SACK describes one arrival, so the previous report is withdrawn before this segment can
    // make its own.
    if (tp->dsack_pending) withdraw_dsack(tp);

    if (tcb->seq == tp->rcv_nxt) {
        if (!tcp_window_left(tp)) {
            out_of_window(tp, skb);
            return;
        }
        queue_in_order(sk, tp, skb, true);
        return;
    }
    if (!after(tcb->end_seq, tp->rcv_nxt)) {
        NET_INC_STATS(DelayedACKLost);
        tcp_dsack_note(tp, tcb->seq, tcb->end_seq);
        out_of_window(tp, skb);
        return;
    }
    if (!before(tcb->seq, tp->rcv_nxt + tcp_window_left(tp))) {
        out_of_window(tp, skb);
        return;
    }
    if (before(tcb->seq, tp->rcv_nxt)) {
        tcp_enter_quick_ack_mode(tp);
        if (sk->debug)
            printk(KERN_DEBUG "partial packet: rcv_next %X seq %X - %X\n", tp->rcv_nxt, tcb->seq, tcb->end_seq);
        // The duplicate head is noted before the window test, so it is reported even if the new
        // tail must be dropped.
        tcp_dsack_note(tp, tcb->seq, tp->rcv_nxt);
        if (!tcp_window_left(tp)) {
            out_of_window(tp, skb);
            return;
        }
        // No direct copy here: the buffer begins with bytes the reader may already have.
        queue_in_order(sk, tp, skb, false);
        return;
    }
    queue_out_of_order(sk, tp, skb);
}

void tcp_send_duplicate_ack(sock* sk, sk_buff* skb) {
    tcp_conn* tp = tcp_sk(sk);
    tcp_cb* tcb = TCP_SKB_CB(skb);
    if (tcb->end_seq != tcb->seq && before(tcb->seq, tp->rcv_nxt)) {
        NET_INC_STATS(DelayedACKLost);
        tcp_enter_quick_ack_mode(tp);
        if (tcp_sack_on(tp) && sysctl_tcp_dsack) {
            // The report is cut at rcv_nxt, so it names just bytes already received. With rcv_nxt
            // 1000, a segment 900-1100 is reported as 900-1000.
            u32 end = after(tcb->end_seq, tp->rcv_nxt) ? tp->rcv_nxt : tcb->end_seq;
            tcp_dsack_note(tp, tcb->seq, end);
        }
    }
    tcp_ack_now(sk);
}

// Closes the receiving side and moves the state on. It reads neither the segment nor the header
// passed in.
void tcp_fin(sk_buff*, sock* sk, tcp_header*) {
    tcp_conn* tp = tcp_sk(sk);
    tcp_mark_ack_due(tp);
    sk->shutdown_mask |= RCV_SHUTDOWN;
    sk->done = 1;
    switch (sk->state) {
    case TCP_SYN_RECV:
    case TCP_ESTABLISHED:
        tcp_change_state(sk, TCP_CLOSE_WAIT);
        tp->delack.interactive = 1;
        break;
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        break;
    case TCP_FIN_WAIT1:
        // The ACK is sent before the state changes, and in FIN_WAIT2 before the sock goes into
        // TIME_WAIT.
        tcp_ack_now(sk);
        tcp_change_state(sk, TCP_CLOSING);
        break;
    case TCP_FIN_WAIT2:
        tcp_ack_now(sk);
        tcp_enter_time_wait(sk, TCP_TIME_WAIT, 0);
        break;
    default:
        printk(KERN_ERR "tcp_fin: Impossible, sk->state=%d\n", sk->state);
    }
    // Nothing valid can follow a FIN, so out-of-order data is discarded along with the blocks
    // describing it.
    __skb_queue_drain(&tp->ofo_queue);
    if (tcp_sack_on(tp)) tp->sack_count = tp->dsack_pending = tp->sacks_to_send = 0;
    tcp_mem_reclaim(sk);
    if (!sk->dead) {
        sk->on_state_change(sk);
        // A half close is signalled as input, so that the reader sees end of file; hangup is kept
        // for both directions being shut.
        bool hangup = sk->shutdown_mask == SHUTDOWN_MASK || sk->state == TCP_CLOSE;
        sock_notify_async(sk, SOCK_WAKE_WAITD, hangup ? 6 : 1);
    }
}

// Turns a reset into the error the user will see, chosen by state, and then ends the connection.
// The error is set before the callback so that woken tasks can read it. A closed sock is left
// untouched.
void tcp_peer_reset(sock* sk) {
    switch (sk->state) {
    case TCP_SYN_SENT:
        sk->error = ECONNREFUSED;
        break;
    case TCP_CLOSE_WAIT:
        sk->error = EPIPE;
        break;
    case TCP_CLOSE:
        return;
    default:
        sk->error = ECONNRESET;
    }
    if (!sk->dead) sk->on_error_report(sk);
    tcp_connection_over(sk);
}

void tcp_note_urgent_pointer(sock* sk, tcp_header* th) {
    tcp_conn* tp = tcp_sk(sk);
    u32 ptr = th->urg_ptr;
    // The two readings of the pointer differ by one. With seq 1000 and urg_ptr 5, the urgent byte
    // is 1004, or 1005 with sysctl_tcp_stdurg set.
    if (ptr && !sysctl_tcp_stdurg) ptr--;
    ptr += th->seq;
    if (after(tp->copied_seq, ptr)) return;
    if (before(ptr, tp->rcv_nxt)) return;
    // A retransmitted or older pointer must not signal the owner again or undo an urgent byte
    // already stored.
    if (tp->urgent_state && !after(ptr, tp->urgent_seq)) return;

    if (sk->sig_owner > 0)
        kill_proc(sk->sig_owner, SIGURG, 1);
    else if (sk->sig_owner < 0)
        kill_pg(-sk->sig_owner, SIGURG, 1);
    sock_notify_async(sk, SOCK_WAKE_URG, 5);

    // The reader stands at the previous urgent byte, which isn't inline. Once urgent_seq moves on,
    // that byte would be read as ordinary data, so it is stepped over first, and a segment it used
    // up is freed.
    if (tp->urgent_seq == tp->copied_seq && tp->urgent_state && !sk->oob_inline &&
        tp->copied_seq != tp->rcv_nxt) {
        tp->copied_seq++;
        sk_buff* first = skb_queue_first(&sk->rcv_queue);
        if (first && !before(tp->copied_seq, TCP_SKB_CB(first)->end_seq)) {
            __skb_unlink(first, &sk->rcv_queue);
            kfree_skb(first);
        }
    }
    tp->urgent_state = TCP_URG_NOTYET;
    tp->urgent_seq = ptr;
    tp->prediction_word = 0;
}

void tcp_urgent_step(sock* sk, sk_buff* skb, tcp_header* th) {
    tcp_conn* tp = tcp_sk(sk);
    if (th->flags & TCPF_URG) tcp_note_urgent_pointer(sk, th);
    if (tp->urgent_state != TCP_URG_NOTYET) return;
    // The buffer starts at the header here; a byte before the payload is no urgent byte.
    s32 offset = s32(tp->urgent_seq - th->seq) + s32(th->length()) - ((th->flags & TCPF_SYN) ? 1 : 0);
    // With seq 1000, a 20-byte header and urgent_seq 1004, the offset is 24. An offset past the
    // buffer means the byte is in a later segment, so the state stays TCP_URG_NOTYET.
    if (offset < s32(th->length()) || u32(offset) >= skb->length) return;
    u8 byte;
    if (skb_copy_bits(skb, offset, &byte, 1)) BUG();
    // The flag and the byte share one field, so storing the byte also ends the waiting state.
    tp->urgent_state = u16(TCP_URG_VALID | byte);
    if (!sk->dead) sk->on_data_ready(sk, 0);
}
