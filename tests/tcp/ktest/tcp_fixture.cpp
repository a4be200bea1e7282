// The TCP harness: doubles of the IPv4 family's TCP services, the capturing address-family
// operations, and the peer's segment builder.
#include "tcp_fixture.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/interrupt.h>
#include <tavek/skbuff.h>
#include <asm/checksum.h>
#include "net/core/socket_internal.h"

namespace tcp_fixture {

// The family doubles and the address-family operations are handed at most a sock, so they reach
// the rig's fields through this pointer. rig_open sets it and rig_close clears it, which allows
// one open rig at a time.
rig* the_rig = nullptr;

rig& shared_rig() {
    static rig one;
    return one;
}

namespace {

void put16(u8* p, u16 v) {
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}
void put32(u8* p, u32 v) {
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

// Raw IPv4 framing of a segment, printed as hex lines between markers.
void print_segment(const char* way, const u8* tcp, u32 len, u32 src, u32 dst, u8 tos) {
    if (the_rig && the_rig->quiet) return;
    // The bytes not listed start as zero, the checksum field among them. It has to be zero while
    // ip_fast_csum runs, so the checksum goes in after the other fields.
    u8 ip[20] = {0x45, tos};
    put16(ip + 2, u16(20 + len));
    ip[8] = 64;
    ip[9] = 6;
    put32(ip + 12, src);
    put32(ip + 16, dst);
    put16(ip + 10, ip_fast_csum(ip, 5));
    printk("tcp-harness %s begin\n", way);
    char line[80];
    u32 total = 20 + len;
    // Prints 32 bytes a line, so 64 hex digits and the terminator fit in line[80]. A 20-byte TCP
    // header with 100 bytes of data makes 140 bytes with the IP header: four full lines and one of
    // 12 bytes.
    for (u32 at = 0; at < total; at += 32) {
        int n = 0;
        for (u32 i = at; i < total && i < at + 32; i++) {
            u8 b = i < 20 ? ip[i] : tcp[i - 20];
            n += snprintf(line + n, sizeof line - size_t(n), "%02x", b);
        }
        printk("%s\n", line);
    }
    printk("tcp-harness %s end\n", way);
}

u32 pseudo_sum(u32 src, u32 dst, u32 len) {
    // csum_tcpudp_magic returns the complement of the folded sum; complementing it again gives the
    // plain pseudo-header sum, to use as a seed. An intact segment summed from this seed folds to
    // 0. The u16 cast drops the high bits that integer promotion sets.
    return u16(~csum_tcpudp_magic(src, dst, len, 6, 0));
}

// Consumes the buffer whatever xmit_result says: it is either freed here or kept in held. A case
// that sets an error result therefore still finds the segment recorded in sent.
int rig_queue_xmit(sk_buff* skb) {
    rig& r = *the_rig;
    auto* th = reinterpret_cast<tcp_header*>(skb->transport_hdr);
    u32 len = skb->length;
    u8 tos = u8(inet_part(r.sk)->tos_value);
    // Once MAX_SENT segments are recorded, later ones are still printed and freed but leave no
    // record, and last_sent keeps returning the final one stored. forget_sent makes room again.
    if (r.sent_count < MAX_SENT) {
        sent_segment& s = r.sent[r.sent_count++];
        memset(&s, 0, sizeof s);
        s.seq = th->seq;
        s.ack = th->ack_seq;
        s.flags = th->flags;
        s.tos = tos;
        s.window = th->window;
        s.urg = th->urg_ptr;
        s.header_len = u8(th->length());
        memcpy(s.options, th + 1, th->length() - 20);
        s.data_len = len - th->length();
        s.checksum_ok = checksum_fold(skb_checksum(skb, 0, int(len), pseudo_sum(LOCAL_ADDR, PEER_ADDR, len))) == 0;
        s.shared_data = skb_data_shared(skb);
    }
    // print_segment reads len bytes from one flat pointer, so a buffer with part of its data
    // outside the linear area is not printed.
    if (skb_linear_len(skb) == len) print_segment("out", skb->data, len, LOCAL_ADDR, PEER_ADDR, tos);
    if (r.hold_sent && r.held_count < int(sizeof r.held / sizeof r.held[0]))
        r.held[r.held_count++] = skb;
    else
        kfree_skb(skb);
    return r.xmit_result;
}

void rig_send_check(sock*, tcp_header* th, int len, sk_buff* skb) {
    // The field lies inside the range summed next, so an old value left in it would spoil the
    // result.
    th->check = 0;
    th->check = csum_tcpudp_magic(LOCAL_ADDR, PEER_ADDR, u32(len), 6, skb_checksum(skb, 0, len, 0));
}

int rig_conn_request(sock*, sk_buff*) {
    the_rig->conn_requests++;
    return the_rig->conn_request_result;
}

int rig_rebuild_header(sock*) { return the_rig->rebuild_result; }

const tcp_af_ops rig_af_ops = {
    rig_queue_xmit, rig_send_check, rig_rebuild_header, rig_conn_request, nullptr, nullptr, 20, nullptr, nullptr,
    nullptr, 16,
};

// ---- doubles of the family's TCP services ----

void d_change_state(sock* sk, int state) {
    int old = sk->state;
    // Adding u32(-1) wraps round and so takes one off the gauge. Both tests compare old and new
    // state, so going from ESTABLISHED to ESTABLISHED counts nothing.
    if (old == TCP_ESTABLISHED && state != TCP_ESTABLISHED) snmp_add(tcp_statistics, &tcp_mib::CurrEstab, u32(-1));
    if (state == TCP_ESTABLISHED && old != TCP_ESTABLISHED) TCP_INC_STATS(CurrEstab);
    sk->state = u8(state);
}

void d_clear_xmit_timers(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    tp->pending = 0;
    tp->delack.state_bits = 0;
    tp->delack.deferred = 0;
    // An armed timer owns one sock reference. del_timer reports whether the timer was pending, so
    // the reference is dropped just when there was one.
    if (del_timer(&tp->retransmit_timer)) sock_unref(sk);
    if (del_timer(&tp->delayed_ack_timer)) sock_unref(sk);
    the_rig->keepalive_ticks = -1;
}

// Makes no TIME-WAIT entry: the state and timeout asked for are noted for the case to compare, and
// the connection is then ended.
void d_enter_time_wait(sock* sk, int state, int timeout) {
    the_rig->time_wait_state = state;
    the_rig->time_wait_timeout = timeout;
    tcp_store_route_metrics(sk);
    tcp_connection_over(sk);
}

void d_delete_keepalive(sock*) { the_rig->keepalive_ticks = -1; }
void d_reset_keepalive(sock*, unsigned long ticks) { the_rig->keepalive_ticks = long(ticks); }
void d_put_port(sock*) {}
int d_get_port(sock*, unsigned short) { return 0; }
void d_hash(sock*) {}
void d_openreq_release(tcp_open_request* req) {
    // The destructor is given the request itself, so it must run before the memory is freed.
    if (req->ops && req->ops->destructor) req->ops->destructor(req);
    kfree(req);
}

tcp_service_doubles rig_doubles = {
    d_change_state, d_enter_time_wait, d_clear_xmit_timers, d_delete_keepalive, d_reset_keepalive,
    d_put_port,     d_get_port,        d_hash,              d_openreq_release,
};

void rig_state_change(sock*) { the_rig->state_changes++; }
void rig_data_ready(sock*, int) { the_rig->data_ready++; }
void rig_error_report(sock*) { the_rig->errors_reported++; }

// The timers as the family runs them: a kind no longer pending does nothing.
void retransmit_timer_fn(unsigned long data) {
    auto* sk = reinterpret_cast<sock*>(data);
    tcp_conn* tp = tcp_sk(sk);
    // A live run's timers fire from interrupts: a caller inside the engine is not cut into.
    if (sk->user_lock.users) {
        // mod_timer returns 0 when the timer was not pending, and the new arming then needs its
        // own reference. It is taken before the fired timer's reference is dropped below, so the
        // count cannot touch zero in between.
        if (!mod_timer(&tp->retransmit_timer, jiffies + TCP_DELACK_MIN)) sock_ref(sk);
        sock_unref(sk);
        return;
    }
    u8 kind = tp->pending;
    // Cleared before the work, because the calls below may arm the timer again and set a new kind,
    // which a later clear would wipe out.
    tp->pending = 0;
    if (kind == TCP_TIME_PROBE0) {
        tcp_zero_window_probe(sk);
    } else if (kind == TCP_TIME_RETRANS) {
        tcp_start_loss_recovery(sk, 0);
        if (sk_buff* head = skb_queue_first(&sk->write_queue)) tcp_resend_segment(sk, head);
        // Backed off and re-armed, as the family's timer does while anything is in flight.
        if (tp->packets_out) {
            tp->retransmits++;
            // Raised before the interval is worked out: a first expiry with backoff 0 re-arms with
            // backoff 1. The count stops at 31, and the interval is bounded by TCP_RTO_MAX.
            if (tp->backoff < 31) tp->backoff++;
            reset_xmit_timer(sk, TCP_TIME_RETRANS, tcp_bounded_interval(tp->rto, tp->backoff, TCP_RTO_MAX));
        }
    }
    sock_unref(sk);
}

void delack_timer_fn(unsigned long data) {
    auto* sk = reinterpret_cast<sock*>(data);
    tcp_conn* tp = tcp_sk(sk);
    if (sk->user_lock.users) {
        // While the owner is busy no ACK is sent from here: the deferral is noted and the timer
        // tries again after TCP_DELACK_MIN, with the same exchange of references as in
        // retransmit_timer_fn.
        tp->delack.deferred = 1;
        if (!mod_timer(&tp->delayed_ack_timer, jiffies + TCP_DELACK_MIN)) sock_ref(sk);
    } else if (tp->delack.state_bits & TCP_ACK_TIMER) {
        tp->delack.state_bits &= u8(~TCP_ACK_TIMER);
        if (tcp_ack_scheduled(tp)) tcp_ack_now(sk);
    }
    sock_unref(sk);
}

}  // namespace

bool rig_open(rig& r) {
    // Wipes the whole rig, including pointers from an earlier use, so a rig that is still open
    // must go through rig_close first. Settings such as quiet or xmit_result have to be made after
    // this call.
    memset(&r, 0, sizeof r);
    sk_boot_init();
    skb_boot_init();
    r.sk = sk_alloc(2, gfp_kernel, 1);
    if (!r.sk) return false;
    r.tp = static_cast<tcp_conn*>(kmalloc(sizeof(tcp_conn), gfp_kernel));
    if (!r.tp) {
        sk_free(r.sk);
        return false;
    }
    memset(r.tp, 0, sizeof(tcp_conn));
    sock* sk = r.sk;
    tcp_conn* tp = r.tp;
    sock_init_data(nullptr, sk);
    sk->on_destruct = nullptr;
    sk->transport_area.pointer = tp;
    sk->proto = 6;
    sk->saddr = sk->bound_addr = LOCAL_ADDR;
    sk->peer_addr = PEER_ADDR;
    sk->src_port = LOCAL_PORT;
    sk->num = LOCAL_PORT;
    sk->unlinked = 0;  // as the family's tables leave a sock they hold
    sk->peer_port = PEER_PORT;
    sk->rcv_limit = sysctl_tcp_rmem[1];
    sk->snd_limit = sysctl_tcp_wmem[1];
    sk->uses_write_queue = 1;
    sk->on_state_change = rig_state_change;
    sk->on_data_ready = rig_data_ready;
    sk->on_error_report = rig_error_report;
    sk->on_write_space = tcp_write_space;

    skb_queue_init(&tp->ofo_queue);
    skb_queue_init(&tp->reader.queue);
    init_timer(&tp->retransmit_timer);
    tp->retransmit_timer.function = retransmit_timer_fn;
    tp->retransmit_timer.data = reinterpret_cast<unsigned long>(sk);
    init_timer(&tp->delayed_ack_timer);
    tp->delayed_ack_timer.function = delack_timer_fn;
    tp->delayed_ack_timer.data = reinterpret_cast<unsigned long>(sk);
    tp->rto = TCP_TIMEOUT_INIT;
    tp->rtt_dev = TCP_TIMEOUT_INIT;
    tp->cwnd = 2;
    tp->ssthresh = 0x7fffffff;
    tp->cwnd_clamp = 0xffff;
    tp->cur_mss = TCP_DEFAULT_MSS;
    tp->mss_ceiling = 0xffff;
    tp->advertised_mss = TCP_DEFAULT_MSS;
    tp->reordering = u8(sysctl_tcp_reordering);
    tp->af_ops = &rig_af_ops;
    tp->hdr_bytes = 20;
    // The SYN will take this number, which is why establish acknowledges OUR_ISN + 1.
    tp->queued_end_seq = OUR_ISN;

    // The route is part of the rig, not a separate allocation. Metrics are stored at their RTAX
    // number less one; the MSS of 1460 is the MTU of 1500 less 20 bytes of IP and 20 of TCP
    // header.
    r.route.refcount = 1;
    r.route.flags = 1;
    r.route.metrics[RTAX_MTU - 1] = 1500;
    r.route.metrics[RTAX_ADVMSS - 1] = 1460;
    sk->dst_cached = &r.route;
    r.keepalive_ticks = -1;
    // What the boot set-up of a machine this size would choose.
    if (!sysctl_tcp_mem[2]) {
        sysctl_tcp_mem[0] = 768;
        sysctl_tcp_mem[1] = 1024;
        sysctl_tcp_mem[2] = 1536;
    }
    // The baseline for the leak check in rig_close, so it is read before the sock has been charged
    // for a buffer.
    r.pages_at_start = tcp_pages_allocated;
    tcp_sockets_allocated++;
    the_rig = &r;
    tcp_doubles = &rig_doubles;
    return true;
}

void release_held(rig& r) {
    while (r.held_count) kfree_skb(r.held[--r.held_count]);
    r.hold_sent = false;
}

bool rig_close(ktest_context* kt, rig& r) {
    // Goes first, since held buffers may still be charged to the sock and would fail the checks
    // below.
    release_held(r);
    sock* sk = r.sk;
    tcp_conn* tp = r.tp;
    if (del_timer(&tp->retransmit_timer)) sock_unref(sk);
    if (del_timer(&tp->delayed_ack_timer)) sock_unref(sk);
    while (sk_buff* skb = __skb_queue_take(&sk->write_queue)) tcp_free_queued(sk, skb);
    __skb_queue_drain(&sk->rcv_queue);
    __skb_queue_drain(&tp->ofo_queue);
    bool ok = true;
    // With the queues empty, what remains in forward_alloc should be whole quanta; a remainder
    // means that some charge was not given back in full.
    if (sk->rmem_alloc || sk->wmem_queued || sk->wmem_alloc || sk->forward_alloc % TCP_MEM_QUANTUM) {
        // Two counters share one reported number: rmem_alloc 256 and wmem_queued 512 show as
        // 256000512.
        ktest_fail(kt, __FILE__, __LINE__, "memory charged after close (rmem, queued, forward)",
                   sk->rmem_alloc * 1000000LL + sk->wmem_queued, sk->forward_alloc);
        ok = false;
    }
    // Pages the sock still holds in reserve are not a leak, so they are handed back before the
    // total is compared with the start.
    tcp_pages_allocated -= sk->forward_alloc / TCP_MEM_QUANTUM;
    sk->forward_alloc = 0;
    if (tcp_pages_allocated != r.pages_at_start) {
        ktest_fail(kt, __FILE__, __LINE__, "tcp_pages_allocated back at its start", tcp_pages_allocated,
                   r.pages_at_start);
        // Puts the total right after a failure, so that one leaking case does not upset the ones
        // after it.
        tcp_pages_allocated = r.pages_at_start;
        ok = false;
    }
    if (sk->refs != 1) {
        ktest_fail(kt, __FILE__, __LINE__, "sock references left", sk->refs, 1);
        ok = false;
    }
    tcp_sockets_allocated--;
    tcp_memory_pressure_on = 0;
    tcp_doubles = nullptr;
    the_rig = nullptr;
    kfree(tp);
    sk->transport_area.pointer = nullptr;
    // Forced to one even after a failed reference check, so that sk_free starts from the same
    // count each time.
    sk->refs = 1;
    sk_free(sk);
    return ok;
}

sk_buff* build_segment(const peer_segment& p) {
    // Rounds the options up to whole words: 10 bytes become 12, so hlen is 32 and the data offset
    // 8. The two padding bytes stay zero, which is the end-of-options kind.
    int optlen = (p.options_len + 3) & ~3;
    u32 hlen = u32(20 + optlen);
    u32 len = hlen + u32(p.data_len);
    sk_buff* skb = alloc_skb(len + 32, gfp_kernel);
    if (!skb) return nullptr;
    skb_reserve_room(skb, 16);
    u8* raw = skb_grow_tail(skb, len);
    memset(raw, 0, hlen);
    auto* th = reinterpret_cast<tcp_header*>(raw);
    th->source = PEER_PORT;
    th->dest = LOCAL_PORT;
    th->seq = p.seq;
    th->ack_seq = p.ack;
    // doff_words changes just the offset the header claims; the bytes are still laid out by the
    // real option length, which lets a case send a header that lies.
    th->doff_res = u8((p.doff_words ? p.doff_words : int(hlen / 4)) << 4);
    th->flags = p.flags;
    th->window = p.window;
    th->urg_ptr = p.urg;
    if (p.options_len) memcpy(raw + 20, p.options, size_t(p.options_len));
    for (int i = 0; i < p.data_len; i++) raw[hlen + u32(i)] = p.data ? p.data[i] : u8(p.fill + i);
    th->check = csum_tcpudp_magic(PEER_ADDR, LOCAL_ADDR, len, 6, csum_partial(raw, int(len), 0));
    // Spoiled after the sum and before printing, so the hex dump shows the bad checksum too.
    if (p.bad_checksum) th->check ^= 0x1234;
    print_segment("in", raw, len, PEER_ADDR, LOCAL_ADDR, p.tos);

    skb->transport_hdr = raw;
    skb->csum_state = CHECKSUM_NONE;
    skb->csum = pseudo_sum(PEER_ADDR, LOCAL_ADDR, len);
    tcp_cb* tcb = TCP_SKB_CB(skb);
    memset(tcb, 0, sizeof *tcb);
    tcb->seq = p.seq;
    // SYN and FIN take one sequence number each: 100 bytes with FIN at 1000 end at 1101.
    tcb->end_seq = p.seq + u32(p.data_len) + ((p.flags & TCPF_SYN) ? 1 : 0) + ((p.flags & TCPF_FIN) ? 1 : 0);
    tcb->ack_seq = p.ack;
    // On a received segment this field carries the TOS byte; queue_data_segment puts TCP flags in
    // it for segments to be sent.
    tcb->flags = p.tos;
    return skb;
}

// Takes the buffer over. The receive functions keep or free it unless they return 1, when it is
// freed here, so the caller must not touch it afterwards. A null buffer gives -1.
int deliver(rig& r, sk_buff* skb) {
    if (!skb) return -1;
    auto* th = reinterpret_cast<tcp_header*>(skb->transport_hdr);
    local_bh_disable();
    int result = r.sk->state == TCP_ESTABLISHED ? tcp_rcv_established(r.sk, skb, th, skb->length)
                                                 : tcp_rcv_state_process(r.sk, skb, th, skb->length);
    if (result == 1) {
        r.resets_asked++;
        kfree_skb(skb);
    }
    local_bh_enable();
    return result;
}

int deliver(rig& r, const peer_segment& p) { return deliver(r, build_segment(p)); }

int peer_data(rig& r, u32 offset, int len, u8 flags, u16 urg) {
    u8 o[12];
    peer_segment p;
    p.flags = flags;
    p.seq = PEER_ISN + 1 + offset;
    p.ack = r.tp->snd_nxt;
    // The window is repeated in the scaled form the wire uses, and loses its low bits: 60000 with
    // a shift of 7 is sent as 468, which reads back as 59904.
    p.window = u16(r.tp->snd_wnd >> r.tp->snd_wscale);
    p.data_len = len;
    // Filling from the sequence number gives overlapping segments the same bytes wherever they
    // overlap, so reassembled data can be checked by position.
    p.fill = u8(p.seq);
    p.urg = urg;
    if (r.tp->timestamps_on) {
        p.options = o;
        // 3000 is later than the 1000 that establish puts in the SYN-ACK, so the segment does not
        // look old.
        p.options_len = timestamp_option(o, 3000, r.tp->ts_recent);
    }
    return deliver(r, p);
}

int timestamp_option(u8* out, u32 tsval, u32 tsecr) {
    put32(out, TCPOPT_TSTAMP_WORD);
    put32(out + 4, tsval);
    put32(out + 8, tsecr);
    return 12;
}

int sack_option(u8* out, const tcp_sack_block* blocks, int count) {
    // Two NOPs, kind 5 and the length: two blocks give 0x01010512, length 18, and 20 bytes in all.
    // After a 12-byte timestamp three blocks fill the 40 bytes of option space exactly.
    put32(out, 0x01010500 | u32(2 + 8 * count));
    for (int i = 0; i < count; i++) {
        put32(out + 4 + 8 * i, blocks[i].start_seq);
        put32(out + 8 + 8 * i, blocks[i].end_seq);
    }
    return 4 + 8 * count;
}

bool establish(rig& r, bool timestamps, bool sack, int wscale, u16 mss) {
    sock* sk = r.sk;
    tcp_conn* tp = r.tp;
    sk->state = TCP_SYN_SENT;
    if (tcp_connect(sk)) return false;
    u8 opts[40];
    int n = 0;
    opts[n++] = TCPOPT_MSS;
    opts[n++] = 4;
    put16(opts + n, mss);
    n += 2;
    if (sack) {
        opts[n++] = TCPOPT_NOP;
        opts[n++] = TCPOPT_NOP;
        opts[n++] = TCPOPT_SACK_PERM;
        opts[n++] = 2;
    }
    if (timestamps) n += timestamp_option(opts + n, 1000, u32(jiffies));
    if (wscale >= 0) {
        opts[n++] = TCPOPT_NOP;
        opts[n++] = TCPOPT_WINDOW;
        opts[n++] = 3;
        opts[n++] = u8(wscale);
    }
    peer_segment synack;
    synack.flags = TCPF_SYN | TCPF_ACK;
    synack.seq = PEER_ISN;
    synack.ack = OUR_ISN + 1;
    synack.window = 65535;
    synack.options = opts;
    synack.options_len = n;
    int res = deliver(r, synack);
    if (res == -1 && sk->state == TCP_ESTABLISHED) {
        // The SYN-ACK was consumed with an immediate ACK: the receive entry frees it.
        return true;
    }
    return sk->state == TCP_ESTABLISHED && tp;
}

bool open_sending(rig& r, bool timestamps) {
    if (!rig_open(r)) return false;
    // Set after rig_open, which clears it, and before the handshake, so that is not printed
    // either.
    r.quiet = true;
    if (!establish(r, timestamps, true, -1)) return false;
    r.tp->snd_wnd = 60000;
    r.tp->cwnd = 10;
    // Sending just now: the first data is no restart after idleness.
    r.tp->last_send_time = u32(jiffies);
    // Drops the handshake's segments, so that sent[0] is the first one the case itself causes.
    forget_sent(r);
    return true;
}

const sent_segment* last_sent(const rig& r) { return r.sent_count ? &r.sent[r.sent_count - 1] : nullptr; }
void forget_sent(rig& r) { r.sent_count = 0; }

sk_buff* queue_data_segment(rig& r, u32 len, u8 flags, u32 tail_room) {
    sock* sk = r.sk;
    tcp_conn* tp = r.tp;
    sk_buff* skb = alloc_skb(MAX_TCP_HEADER + len + tail_room, gfp_kernel);
    if (!skb) return nullptr;
    skb_reserve_room(skb, MAX_TCP_HEADER);
    u8* data = skb_grow_tail(skb, len);
    for (u32 i = 0; i < len; i++) data[i] = u8(i);
    skb->csum = csum_partial(data, int(len), 0);
    tcp_cb* tcb = TCP_SKB_CB(skb);
    memset(tcb, 0, sizeof *tcb);
    tcb->flags = flags;
    tcb->seq = tp->queued_end_seq;
    tcb->end_seq = tcb->seq + len + ((flags & TCPF_FIN) ? 1 : 0);
    tp->queued_end_seq = tcb->end_seq;
    // The sock's reserve must cover the buffer before tcp_charge_queued draws on it.
    if (sk->forward_alloc < int(skb->truesize_charge)) tcp_memory_grant(sk, int(skb->truesize_charge), 0);
    __skb_queue_append(&sk->write_queue, skb);
    tcp_charge_queued(sk, skb);
    // Set just when nothing was waiting; otherwise the earlier unsent segment must stay first.
    if (!tp->first_unsent) tp->first_unsent = skb;
    return skb;
}

void fire_retransmit_timer(rig& r) {
    // Does nothing unless the timer is armed. Taking it off the list leaves its sock reference in
    // place, and the timer function drops that, so there is no sock_unref here.
    if (del_timer(&r.tp->retransmit_timer)) retransmit_timer_fn(reinterpret_cast<unsigned long>(r.sk));
}

void fire_delack_timer(rig& r) {
    if (del_timer(&r.tp->delayed_ack_timer)) delack_timer_fn(reinterpret_cast<unsigned long>(r.sk));
}

// The counters run on from case to case, so compare a difference and not an absolute value.
u32 net_count(u32 net_mib::*counter) { return snmp_sum(net_statistics, counter); }
u32 tcp_count(u32 tcp_mib::*counter) { return snmp_sum(tcp_statistics, counter); }

}  // namespace tcp_fixture
