// Receive memory: buffer sizes at establishment, the growth of the offered window, clamping
// and pruning with compaction; and the receiver's ACK timing state.
#include <tavek/tcp.h>
#include <tavek/kernel.h>
#include <tavek/string.h>

// Keeps a connection's receive memory and the window it offers in step, and tracks when ACKs are
// due. tcp_setup_buffer_space sets window_ceiling from the buffer size. tcp_note_data_received
// then raises rcv_window_limit towards that ceiling as segments arrive, and updates the delack
// estimates on the way. tcp_prune_receive_memory works in the other direction: it lowers the
// limits, repacks both receive queues, and gives up out-of-order data only if that was not enough.
// Apart from the early part of setup, the code relies on rcv_window_limit staying at or below
// window_ceiling.
void tcp_grant_quick_acks(tcp_conn* tp) {
    u32 guess = tp->delack.peer_mss_guess ? tp->delack.peer_mss_guess : TCP_MIN_MSS;
    // One quick ACK for every two segments that fit in the window: a rcv_wnd of 32120 with a guess
    // of 1460 gives 11. A window too small for even one pair still gets 2.
    u32 q = tp->rcv_wnd / (2 * guess);
    if (!q) q = 2;
    // A grant only ever raises the remaining count, and the cap is applied before the value is
    // narrowed to u8.
    if (q > tp->delack.quick_left) tp->delack.quick_left = u8(q < TCP_MAX_QUICKACKS ? q : TCP_MAX_QUICKACKS);
}

void tcp_enter_quick_ack_mode(tcp_conn* tp) {
    tcp_grant_quick_acks(tp);
    tp->delack.interactive = 0;
    tp->delack.ack_timeout = TCP_ATO_MIN;
}

void tcp_fit_send_buffer(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    // m is the memory cost of one full segment, overhead included, not just its payload.
    int m = int(tp->mss_ceiling + TCP_SEG_OVERHEAD);
    if (sk->snd_limit < 3 * m) sk->snd_limit = 3 * m < sysctl_tcp_wmem[2] ? 3 * m : sysctl_tcp_wmem[2];
}

void tcp_fit_receive_buffer(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    int m = int(tp->advertised_mss + TCP_SEG_OVERHEAD);
    long long ceiling = sysctl_tcp_rmem[2];
    // Bounded by the ceiling the result is cut to anyway: a steep scale never ends the search.
    // Four times the size is taken wide, as near the top of an int it would wrap and the
    // search would never meet the ceiling.
    while (tcp_space_to_window(m) < tp->advertised_mss && 4ll * m < ceiling) m += 128;
    // Room for at least four segments at their memory cost: with m at 2000, a limit of 4096
    // becomes 8000. A limit already that large is left alone.
    if (sk->rcv_limit < 4ll * m) sk->rcv_limit = int(4ll * m < ceiling ? 4ll * m : ceiling);
}

void tcp_setup_buffer_space(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    // A size locked in user_set is respected; only unlocked buffers are fitted to the segment
    // size.
    if (!(sk->user_set & SOCK_RCVBUF_LOCK)) tcp_fit_receive_buffer(sk);
    if (!(sk->user_set & SOCK_SNDBUF_LOCK)) tcp_fit_send_buffer(sk);
    u32 maxwin = u32(tcp_receive_space_total(sk));
    u32 amss = tp->advertised_mss;
    if (tp->window_ceiling >= maxwin) {
        tp->window_ceiling = maxwin;
        if (tcp_app_win_shift() && maxwin > 4 * amss) {
            // Holds part of the space back from the window. With a shift of 2, maxwin 65536 and
            // amss 1460, the ceiling becomes 49152; it is not taken below four segments, here
            // 5840.
            u32 kept = maxwin - (maxwin >> tcp_app_win_shift());
            tp->window_ceiling = kept > 4 * amss ? kept : 4 * amss;
        }
    }
    if (tcp_app_win_shift() && tp->window_ceiling > 2 * amss && tp->window_ceiling + amss > maxwin) {
        // Leaves one segment of slack below the full space: maxwin 16384 and amss 1460 give 14924.
        // When maxwin is not above amss the room is 0 instead of a wrapped value, and the floor of
        // two segments applies.
        u32 room = maxwin > amss ? maxwin - amss : 0;
        tp->window_ceiling = room > 2 * amss ? room : 2 * amss;
    }
    if (tp->rcv_window_limit > tp->window_ceiling) tp->rcv_window_limit = tp->window_ceiling;
    tp->cwnd_stamp = u32(jiffies);
}

// Decides whether a segment with high memory overhead may still widen the window. Halving its
// charge and the space together means the worse the overhead, the smaller the window must still
// be. With a charge worth 4000, a length of 500 and a space of 64000, the pairs run 2000/32000,
// 1000/16000, 500/8000, so growth is granted only up to a limit of 8000. A result of 0 means no
// growth.
u32 tcp_window_grow_step(sock* sk, tcp_conn* tp, sk_buff* skb) {
    int truesize = tcp_space_to_window(int(skb->truesize_charge)) >> 1;
    int window = tcp_receive_space_total(sk) >> 1;
    while (int(tp->rcv_window_limit) <= window) {
        if (truesize <= int(skb->length)) return 2u * tp->delack.peer_mss_guess;
        truesize >>= 1;
        window >>= 1;
    }
    return 0;
}

void tcp_note_data_received(sock* sk, tcp_conn* tp, sk_buff* skb) {
    u32 now = u32(jiffies);
    tcp_mark_ack_due(tp);

    // skb->length here is the payload: the header has been pulled off or is not counted.
    u32 payload = TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq;
    auto* th = reinterpret_cast<tcp_header*>(skb->transport_hdr);
    // FIN and SYN each take one sequence number but carry no byte: seq 100 to end_seq 601 with FIN
    // is a payload of 500.
    if (th->flags & TCPF_FIN) payload--;
    if (th->flags & TCPF_SYN) payload--;
    u32 lss = tp->delack.small_seg_size;
    // Cleared on every segment and set again only below, so the comparison with lss matches two
    // equal small segments in a row, not two separated by another size.
    tp->delack.small_seg_size = 0;
    if (payload >= tp->delack.peer_mss_guess) {
        tp->delack.peer_mss_guess = u16(payload);
    } else {
        u32 len = payload + th->length();
        bool push_like = th->flags & (TCPF_FIN | TCPF_URG | TCPF_SYN | TCPF_PSH);
        bool done = false;
        if (len >= TCP_DEFAULT_MSS + 20 || (len >= TCP_MIN_MSS + 20 && !push_like)) {
            len -= u32(tp->hdr_bytes);
            tp->delack.small_seg_size = u16(len);
            // One short segment may be just the tail of a write, so the guess comes down only on
            // the second of the same length. With a guess of 1460, the first 1000-byte segment is
            // remembered and the next one sets the guess to 1000.
            if (len == lss) {
                tp->delack.peer_mss_guess = u16(len);
                done = true;
            }
        }
        if (!done) tp->delack.state_bits |= TCP_ACK_PUSHED;
    }

    // Zero means no estimate exists yet, as for the first data segment; there is no earlier
    // arrival time to measure a gap from.
    if (!tp->delack.ack_timeout) {
        tcp_grant_quick_acks(tp);
        tp->delack.ack_timeout = TCP_ATO_MIN;
    } else {
        // The signed difference stays right when jiffies wraps. Short gaps pull the timeout
        // towards TCP_ATO_MIN; a gap below the current timeout is averaged in, so 12 against 20
        // gives 22, capped at rto. A gap from the timeout up to rto changes nothing, and a longer
        // one renews the quick ACKs.
        s32 m = s32(now - tp->delack.last_data_time);
        if (m <= s32(TCP_ATO_MIN / 2)) {
            tp->delack.ack_timeout = (tp->delack.ack_timeout >> 1) + TCP_ATO_MIN / 2;
        } else if (m < s32(tp->delack.ack_timeout)) {
            tp->delack.ack_timeout = (tp->delack.ack_timeout >> 1) + u32(m);
            if (tp->delack.ack_timeout > tp->rto) tp->delack.ack_timeout = tp->rto;
        } else if (m > s32(tp->rto)) {
            tcp_grant_quick_acks(tp);
            tcp_mem_reclaim(sk);
        }
    }
    tp->delack.last_data_time = now;

    if (tp->ecn_state & TCP_ECN_OK) {
        // The low two bits are the ECN codepoint, where 3 is Congestion Experienced. A segment
        // with the upper bit clear switches to quick ACKs, and 2 needs no action.
        u8 ecn = TCP_SKB_CB(skb)->flags & 3;
        if (ecn == 3)
            tp->ecn_state |= TCP_ECN_DEMAND_CWR;
        else if (!(ecn & 2))
            tcp_enter_quick_ack_mode(tp);
    }

    // Tiny segments do not widen the window, nor does anything once the ceiling, the free space or
    // global memory pressure stands in the way.
    if (payload >= 128 && tp->rcv_window_limit < tp->window_ceiling &&
        s32(tp->rcv_window_limit) < tcp_receive_space_free(sk) && !tcp_memory_pressure_on) {
        // A segment whose charge, turned into window space, is covered by its own payload is cheap
        // to hold and earns two full segments at once.
        u32 incr = tcp_space_to_window(int(skb->truesize_charge)) <= int(payload)
                       ? 2u * tp->advertised_mss
                       : tcp_window_grow_step(sk, tp, skb);
        if (incr) {
            u32 grown = tp->rcv_window_limit + incr;
            tp->rcv_window_limit = grown < tp->window_ceiling ? grown : tp->window_ceiling;
            // Setting the low bit leaves at least one quick ACK after the window limit has been
            // raised.
            tp->delack.quick_left |= 1;
        }
    }
}

static u32 ofo_payload(tcp_conn* tp) {
    u32 total = 0;
    skb_queue_walk(&tp->ofo_queue, [&](sk_buff* skb) { total += skb->length; });
    return total;
}

void tcp_clamp_receive_window(sock* sk, tcp_conn* tp) {
    // In-order bytes that the application has not copied yet.
    u32 app = tp->rcv_nxt - tp->copied_seq;
    tp->delack.quick_left = 0;
    u32 ofo = ofo_payload(tp);
    // With holes in the data, the buffer limit is first raised to what is already allocated. At a
    // limit of 87380 with 100000 allocated it becomes 100000, the test below fails, and the window
    // is not cut.
    if (ofo && !(sk->user_set & SOCK_RCVBUF_LOCK) && !tcp_memory_pressure_on &&
        tcp_pages_allocated < sysctl_tcp_mem[0] && sk->rcv_limit < sysctl_tcp_rmem[2])
        sk->rcv_limit = sk->rmem_alloc < sysctl_tcp_rmem[2] ? sk->rmem_alloc : sysctl_tcp_rmem[2];
    if (sk->rmem_alloc > sk->rcv_limit) {
        app += ofo;
        if (sk->rmem_alloc >= 2 * sk->rcv_limit) app >>= 1;
        if (app > tp->delack.peer_mss_guess) app -= tp->delack.peer_mss_guess;
        if (app < 2u * tp->advertised_mss) app = 2u * tp->advertised_mss;
        // The ceiling is cut only when no out-of-order data is held; with such data only
        // rcv_window_limit drops. With app at 20000, a guess and amss of 1460 and less than twice
        // the limit in use, the ceiling becomes 18540 and the limit 2920.
        if (!ofo && app < tp->window_ceiling) tp->window_ceiling = app;
        u32 two = 2u * tp->advertised_mss;
        tp->rcv_window_limit = tp->window_ceiling < two ? tp->window_ceiling : two;
    }
}

// One 4096-byte page holds the new buffer's head room, data and trailer.
static int compact_copy_size(int headroom) { return ((3849 - headroom) / 16) * 16; }

// Works on the buffers from first up to but not including stop. The first loop frees buffers that
// lie wholly before start and steps over those already well packed; the second copies the rest
// into new buffers of at most a page and frees each source once used up. A failed allocation just
// ends the work, leaving the remaining sources queued.
void tcp_compact_range(sock* sk, sk_buff_queue* list, sk_buff* first, sk_buff* stop, u32 start,
                       u32 end) {
    sk_buff* end_mark = skb_queue_end(list);
    sk_buff* skb = first ? first : end_mark;
    while (skb != stop && skb != end_mark) {
        tcp_cb* tcb = TCP_SKB_CB(skb);
        if (!after(tcb->end_seq, start)) {
            sk_buff* next = skb->next;
            __skb_unlink(skb, list);
            kfree_skb(skb);
            NET_INC_STATS(TCPRcvCollapsed);
            skb = next;
            continue;
        }
        // Buffers with SYN or FIN are stepped over here and end the copying below, since their
        // flags take sequence numbers that have no bytes to copy. Others stop the search if they
        // cost more than they hold, begin before start, or do not join the next buffer exactly.
        bool special = tcp_rcv_flags(skb) & (TCPF_SYN | TCPF_FIN);
        if (!special && (tcp_space_to_window(int(skb->truesize_charge)) > int(skb->length) ||
                         before(tcb->seq, start) ||
                         (skb->next != stop && skb->next != end_mark &&
                          tcb->end_seq != TCP_SKB_CB(skb->next)->seq)))
            break;
        start = tcb->end_seq;
        skb = skb->next;
    }
    if (skb == stop || skb == end_mark || (tcp_rcv_flags(skb) & (TCPF_SYN | TCPF_FIN))) return;

    while (before(start, end)) {
        int headroom = skb_front_room(skb);
        // A headroom of 160 gives (3849 - 160) / 16 = 230 units, or 3680 bytes.
        int copy = compact_copy_size(headroom);
        if (copy <= 0) return;  // no room left for data: nothing would ever be copied
        if (u32(copy) > end - start) copy = int(end - start);
        sk_buff* nskb = alloc_skb(unsigned(copy + headroom), gfp_atomic);
        if (!nskb) return;
        skb_reserve_room(nskb, unsigned(headroom));
        // Header pointers keep their offset from head, which holds because the whole head room is
        // copied below; a null pointer stays null.
        auto same_place = [&](u8* p) { return p ? nskb->head + (p - skb->head) : nullptr; };
        nskb->network_hdr = same_place(skb->network_hdr);
        nskb->transport_hdr = same_place(skb->transport_hdr);
        nskb->link_hdr = same_place(skb->link_hdr);
        memcpy(nskb->head, skb->head, size_t(headroom));
        memcpy(nskb->control, skb->control, sizeof(skb->control));
        // The copied control block still carries the source's range, so it is reset to an empty
        // range at start; end_seq then grows with each piece copied.
        TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->end_seq = start;
        // Placing it before its source keeps the list in sequence order at every step.
        __skb_insert_before(nskb, skb);
        tcp_charge_received(sk, nskb);

        while (copy > 0) {
            int offset = int(start - TCP_SKB_CB(skb)->seq);
            int size = int(TCP_SKB_CB(skb)->end_seq - start);
            // A negative offset would mean a hole in the range; callers must pass ranges whose
            // data is continuous.
            if (offset < 0) BUG();
            if (size > 0) {
                if (size > copy) size = copy;
                if (skb_copy_bits(skb, offset, skb_grow_tail(nskb, unsigned(size)), size)) BUG();
                TCP_SKB_CB(nskb)->end_seq += u32(size);
                copy -= size;
                start += u32(size);
            }
            if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
                sk_buff* next = skb->next;
                __skb_unlink(skb, list);
                kfree_skb(skb);
                NET_INC_STATS(TCPRcvCollapsed);
                skb = next;
                if (skb == stop || skb == end_mark || (tcp_rcv_flags(skb) & (TCPF_SYN | TCPF_FIN)))
                    return;
            }
        }
    }
}

void tcp_compact_ofo_queue(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    sk_buff* head = skb_queue_first(&tp->ofo_queue);
    if (!head) return;
    u32 start = TCP_SKB_CB(head)->seq, end = TCP_SKB_CB(head)->end_seq;
    sk_buff* end_mark = skb_queue_end(&tp->ofo_queue);
    for (sk_buff* skb = head->next;; skb = skb->next) {
        // Splits the queue into runs that touch or overlap. For 100-200, 200-300 and 400-500, the
        // first two form one run and the third closes it, because 400 lies after 300. The end mark
        // closes the last run.
        if (skb == end_mark || after(TCP_SKB_CB(skb)->seq, end) || before(TCP_SKB_CB(skb)->end_seq, start)) {
            sk_buff* run_end = skb;
            // A run's last member may be replaced while it is compacted; remember what follows.
            tcp_compact_range(sk, &tp->ofo_queue, head, run_end, start, end);
            if (run_end == end_mark) return;
            // run_end was outside the range just compacted, so it is still linked and can start
            // the next run.
            head = run_end;
            start = TCP_SKB_CB(run_end)->seq;
            end = TCP_SKB_CB(run_end)->end_seq;
        } else {
            if (before(TCP_SKB_CB(skb)->seq, start)) start = TCP_SKB_CB(skb)->seq;
            if (after(TCP_SKB_CB(skb)->end_seq, end)) end = TCP_SKB_CB(skb)->end_seq;
        }
    }
}

// Frees memory in order of rising cost: window limits, then compaction, which loses no unread
// data, then the out-of-order queue. Returns 0 as soon as usage is within rcv_limit and -1 if it
// still exceeds it after all of that.
int tcp_prune_receive_memory(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    if (sk->debug) printk(KERN_DEBUG "prune_queue: c=%x\n", tp->copied_seq);
    NET_INC_STATS(PruneCalled);
    if (sk->rmem_alloc >= sk->rcv_limit)
        tcp_clamp_receive_window(sk, tp);
    else if (tcp_memory_pressure_on && tp->rcv_window_limit > 4u * tp->advertised_mss)
        tp->rcv_window_limit = 4u * tp->advertised_mss;

    tcp_compact_ofo_queue(sk);
    tcp_compact_range(sk, &sk->rcv_queue, skb_queue_first(&sk->rcv_queue), skb_queue_end(&sk->rcv_queue),
                      tp->copied_seq, tp->rcv_nxt);
    tcp_mem_reclaim(sk);
    if (sk->rmem_alloc <= sk->rcv_limit) return 0;

    if (!skb_queue_empty(&tp->ofo_queue)) {
        snmp_add(net_statistics, &net_mib::OfoPruned, skb_queue_len(&tp->ofo_queue));
        __skb_queue_drain(&tp->ofo_queue);
        // The SACK state described data that has just been dropped; kept, it would go on reporting
        // segments that are no longer held.
        if (tcp_sack_on(tp)) tp->sack_count = tp->dsack_pending = tp->sacks_to_send = 0;
        tcp_mem_reclaim(sk);
    }
    if (sk->rmem_alloc <= sk->rcv_limit) return 0;
    NET_INC_STATS(RcvPruned);
    tp->prediction_word = 0;
    return -1;
}
