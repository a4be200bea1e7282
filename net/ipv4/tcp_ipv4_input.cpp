// TCP's entry from IPv4: header and checksum checks, the lookup, hand-off to the sock (now, by
// the prequeue of a sleeping reader, or by the backlog of a busy owner), and the handler of
// ICMP errors that quote a TCP segment.
#include <tavek/tcp_ipv4.h>
#include <tavek/tcp.h>
#include <tavek/tcp_timer.h>
#include <tavek/inet_sock.h>
#include <tavek/icmp.h>
#include <tavek/ip.h>
#include <tavek/route.h>
#include <tavek/dst.h>
#include <tavek/filter.h>
#include <tavek/netdevice.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <asm/checksum.h>

namespace {

// Segments up to this many bytes, headers included, are summed at once by tcp_csum_setup; a longer
// one may go on with just the seed stored and be summed later.
constexpr unsigned SHORT_SEGMENT = 76;
constexpr unsigned long PREQUEUE_ACK_DELAY = 15;

inline tcp_header* tcp_hdr(const sk_buff* skb) { return reinterpret_cast<tcp_header*>(skb->transport_hdr); }

// Without a route the result is 0, and in the table lookups 0 matches only socks that are bound to
// no device.
s32 input_ifindex(const sk_buff* skb) {
    auto* rt = reinterpret_cast<const rt_cache_entry*>(skb->dst);
    return rt ? rt->route_ifindex : 0;
}

// Whether the whole segment sums right: verified already, or from its running sum.
bool checksum_ok(sk_buff* skb) {
    // Unless the segment is already verified, skb->csum must hold the pseudo-header seed from
    // tcp_csum_setup, because the sum over the data continues from it.
    return skb->csum_state == CHECKSUM_UNNECESSARY ||
           checksum_fold(skb_checksum(skb, 0, int(skb->length), skb->csum)) == 0;
}

// The length is tested too because a socket filter may have cut the segment to less than its
// header claims.
bool malformed(sk_buff* skb) { return skb->length < tcp_hdr(skb)->length() || !checksum_ok(skb); }

void fill_control_block(sk_buff* skb) {
    tcp_header* th = tcp_hdr(skb);
    tcp_cb* tcb = TCP_SKB_CB(skb);
    tcb->seq = th->seq;
    // SYN and FIN take one sequence number each. With seq 1000, FIN set, 120 bytes in the buffer
    // and a 20-byte header, end_seq is 1000 + 1 + 120 - 20 = 1101.
    tcb->end_seq = th->seq + ((th->flags & TCPF_SYN) ? 1 : 0) + ((th->flags & TCPF_FIN) ? 1 : 0) + skb->length -
                   th->length();
    tcb->ack_seq = th->ack_seq;
    tcb->when = 0;
    tcb->flags = skb_ip_header(skb)->tos;
    tcb->sacked = 0;
}

// A reader sleeps in receive: the segment waits for it, and is processed in its context.
bool prequeue(sock* sk, sk_buff* skb) {
    // True means the buffer has been taken, queued or already processed; false leaves it with the
    // caller, who must run it through tcp_v4_do_rcv.
    tcp_conn* tp = tcp_sk(sk);
    if (!tp->reader.task) return false;
    __skb_queue_append(&tp->reader.queue, skb);
    tp->reader.queued_bytes += int(skb->truesize_charge);
    // Past the receive limit the whole queue, this segment included, is processed here in arrival
    // order. TCPPrequeueDropped counts these segments although they go to the sock.
    if (tp->reader.queued_bytes > sk->rcv_limit) {
        while (sk_buff* queued = __skb_queue_take(&tp->reader.queue)) {
            sk->on_backlog_rcv(sk, queued);
            NET_INC_STATS(TCPPrequeueDropped);
        }
        tp->reader.queued_bytes = 0;
    } else if (skb_queue_len(&tp->reader.queue) == 1) {
        // Only the segment that finds the queue empty wakes the reader; later ones join a queue
        // whose reader has been woken. The timer bounds how long the ACK can wait for that reader.
        if (sk->sleep_queue) wake_up_interruptible(sk->sleep_queue);
        if (!tcp_ack_scheduled(tp)) reset_xmit_timer(sk, TCP_TIME_DACK, PREQUEUE_ACK_DELAY);
    }
    return true;
}

// The segment for a sock: straight in, to a sleeping reader, or behind the owner.
void hand_to_sock(sock* sk, sk_buff* skb) {
    // The buffer may now sit in a queue, so it keeps no device pointer; replies find their way
    // through skb->dst.
    skb->device = nullptr;
    // The buffer is given away on each of the three paths, so the caller may not touch it
    // afterwards. A sock in use by a process is not changed here; its segments wait in the
    // backlog.
    if (!sk->user_lock.users) {
        if (!prequeue(sk, skb)) tcp_v4_do_rcv(sk, skb);
    } else {
        sock_backlog_add(sk, skb);
    }
}

void count_bad_segment() { TCP_INC_STATS(InErrs); }

// An embryonic or connecting sock lost to a hard error.
void close_on_error(sock* sk, int err) {
    TCP_INC_STATS(AttemptFails);
    // The error is stored before the report so that whoever is notified can read it; the
    // connection is ended last.
    sk->error = err;
    sk->on_error_report(sk);
    tcp_connection_over(sk);
}

void drop_open_request(sock* sk, const ip_header* iph, const tcp_header* th) {
    tcp_conn* tp = tcp_sk(sk);
    tcp_open_request** link = nullptr;
    // The quoted segment is one we sent, so its destination is the peer. The search also returns
    // in link the pointer that leads to the request, which the unlinking below overwrites.
    tcp_open_request* req = tcp_synq_find(tp->listen_table, &link, th->dest, iph->dest, iph->source);
    if (!req) return;
    if (req->child) printk("KERNEL: assertion (req->sk == NULL) failed at tcp_ipv4(%d)\n", 1060);
    // A SYN-ACK carries the request's initial sequence number, so a quote with another number does
    // not belong to this request.
    if (th->seq != req->snt_isn) {
        NET_INC_STATS(OutOfWindowIcmps);
        return;
    }
    *link = req->next;
    listen_state* lopt = tp->listen_table;
    // The counters follow the unlinking: the listener's timer goes with its last request, and
    // young_count covers only requests whose SYN-ACK was not retransmitted.
    if (--lopt->qlen == 0) tcp_delete_keepalive_timer(sk);
    if (req->retrans == 0) lopt->young_count--;
    tcp_openreq_release(req);
}

void frag_needed(sock* sk, u32 mtu) {
    if (sk->state == TCP_LISTEN) return;
    dst_cache_entry* dst = sk->dst_cached;
    // An obsolete route survives only if its check operation still returns something; otherwise
    // the sock gives up its reference and the message has no further effect.
    if (dst && dst->obsolete && (!dst->ops || !dst->ops->check || !dst->ops->check(dst, 0))) {
        dst_release(dst);
        sk->dst_cached = dst = nullptr;
    }
    if (!dst) return;
    rt_update_pmtu(dst, mtu);
    // The value is read back after the update because the route decides what it accepts. If it
    // stays above the reported MTU and fragmenting is forbidden, sends will not fit, and the soft
    // error says so.
    u32 pmtu = dst_metric(dst, RTAX_MTU);
    u8 mode = inet_part(sk)->pmtu_mode;
    bool locked = dst_metric(dst, RTAX_LOCK) & (1u << RTAX_MTU);
    if (mtu < pmtu && (mode == IP_PMTUDISC_DO || (mode == IP_PMTUDISC_WANT && !locked))) sk->soft_error = EMSGSIZE;
    tcp_conn* tp = tcp_sk(sk);
    // Only a shrinking path needs work: with path_mtu_seen 1500 and a route now at 1400, the
    // segment size is recomputed first, then what was sent too large goes out again.
    if (mode != IP_PMTUDISC_DONT && tp->path_mtu_seen > pmtu) {
        tcp_sync_mss(sk, pmtu);
        tcp_simple_retransmit(sk);
    }
}

}  // namespace

extern "C" {

constinit inet_protocol tcp_protocol = {tcp_receive, tcp_icmp_error, nullptr, 6, 0, nullptr, "TCP"};

// Returns -1 only for a short segment with a wrong sum. A 0 for a longer one may mean just that
// the seed is in place, so users must still go through malformed() or an equal check.
int tcp_csum_setup(sk_buff* skb) {
    const ip_header* iph = skb_ip_header(skb);
    u32 len = skb->length;
    if (skb->csum_state == CHECKSUM_HW) {
        // Set before the test so the good case can return at once. A mismatch does not condemn the
        // segment: the state goes back to CHECKSUM_NONE and the sum is redone in software.
        skb->csum_state = CHECKSUM_UNNECESSARY;
        if (csum_tcpudp_magic(iph->source, iph->dest, len, 6, skb->csum) == 0) return 0;
        if (net_ratelimit()) printk(KERN_DEBUG "hw tcp v4 csum failed\n");
        skb->csum_state = CHECKSUM_NONE;
    }
    // The seed that makes a right segment sum to zero with the pseudo header folded in.
    skb->csum = u16(~csum_tcpudp_magic(iph->source, iph->dest, len, 6, 0));
    if (len <= SHORT_SEGMENT) {
        if (checksum_fold(skb_checksum(skb, 0, int(len), skb->csum)) != 0) return -1;
        skb->csum_state = CHECKSUM_UNNECESSARY;
    }
    return 0;
}

// Owns the buffer until hand_to_sock takes it; the other ways out free it at discard. The result
// is 0 in every case.
int tcp_receive(sk_buff* skb) {
    if (skb->pkt_class != PACKET_HOST) goto discard;
    TCP_INC_STATS(InSegs);
    {
        if (!skb_make_readable(skb, sizeof(tcp_header))) goto discard;
        // Making bytes readable may move the data, so the header pointer is set again after each
        // of the two calls: first for the fixed 20 bytes, then for the options that doff
        // announces.
        skb->transport_hdr = skb->data;
        tcp_header* th = tcp_hdr(skb);
        if (th->doff() < 5) goto bad_segment;
        if (!skb_make_readable(skb, th->length())) goto discard;
        skb->transport_hdr = skb->data;
        th = tcp_hdr(skb);
        if (skb->csum_state != CHECKSUM_UNNECESSARY && tcp_csum_setup(skb) < 0) goto bad_segment;
        fill_control_block(skb);

        const ip_header* iph = skb_ip_header(skb);
        s32 dif = input_ifindex(skb);
        local_bh_disable();
        // The lookup returns a counted reference, to a sock or to a TIME-WAIT bucket in the guise
        // of one. The state tells which, and so which put function has to release it.
        sock* sk = __tcp_v4_lookup(iph->source, th->source, iph->dest, th->dest, dif);
        local_bh_enable();
        if (!sk) goto no_sock;

        if (sk->state == TCP_TIME_WAIT) {
            tcp_tw_bucket* tw = tcp_as_tw(sk);
            // The bucket must not act on a corrupted segment, so the full check comes before the
            // state processing.
            if (malformed(skb)) {
                tcp_tw_put(tw);
                goto bad_segment;
            }
            switch (tcp_timewait_state_process(tw, skb, th, skb->length)) {
            case TCP_TW_SYN: {
                // A SYN acceptable to the bucket may open a new connection between the same ends.
                // With a listener, the old bucket is retired before the segment goes on as if the
                // listener had been found first; without one, the bucket answers with an ACK.
                sock* listener = tcp_v4_lookup_listener(iph->dest, th->dest, dif);
                if (!listener) {
                    tcp_tw_reply_ack(tw, skb);
                    goto discard;
                }
                tcp_tw_deschedule(tw);
                tcp_timewait_kill(tw);
                tcp_tw_put(tw);
                sk = listener;
                break;
            }
            case TCP_TW_ACK:
                tcp_tw_reply_ack(tw, skb);
                goto discard;
            case TCP_TW_RST:
                goto no_sock;
            default:
                goto discard;
            }
        }
        hand_to_sock(sk, skb);
        sock_unref(sk);
        // The buffer now belongs to the sock, so this path must not reach the free at discard.
        return 0;
    }

no_sock:
    // A corrupted segment gets no reset, since its ports and numbers cannot be relied on.
    if (malformed(skb))
        count_bad_segment();
    else
        tcp_reply_reset(skb);
    goto discard;
bad_segment:
    count_bad_segment();
discard:
    kfree_skb(skb);
    return 0;
}

int tcp_v4_do_rcv(sock* sk, sk_buff* skb) {
    if (sock_filter_prog* filter = sk->filter) {
        // The filter answers how many bytes to keep: 0 drops the segment, and 60 for a 1500-byte
        // one cuts it to 60.
        unsigned keep = sk_run_filter(skb, filter->insns, filter->len);
        if (!keep) goto discard;
        if (keep < skb->length) skb_cut(skb, keep);
    }
    IP_INC_STATS(InDelivers);
    {
        tcp_header* th = tcp_hdr(skb);
        if (sk->state == TCP_ESTABLISHED) {
            // This branch comes before the malformed() test, so a long segment can arrive here
            // with its checksum still open. A nonzero result asks for a reset and leaves the
            // buffer to be freed here.
            if (tcp_rcv_established(sk, skb, th, skb->length)) goto reset;
            return 0;
        }
        if (malformed(skb)) {
            count_bad_segment();
            goto discard;
        }
        if (sk->state == TCP_LISTEN) {
            // Three answers: null drops the segment, another sock is the child that takes it, and
            // the listener itself means the segment goes through the general state processing
            // below.
            sock* nsk = tcp_listen_demux(sk, skb);
            if (!nsk) goto discard;
            if (nsk != sk) {
                if (tcp_child_process(sk, nsk, skb)) goto reset;
                return 0;
            }
        }
        if (tcp_rcv_state_process(sk, skb, th, skb->length)) goto reset;
        return 0;
    }
reset:
    tcp_reply_reset(skb);
discard:
    kfree_skb(skb);
    return 0;
}

void tcp_icmp_error(sk_buff* skb, u32 info) {
    auto* iph = reinterpret_cast<const ip_header*>(skb->data);
    // Beyond the quoted IP header only 8 bytes are sure to be there: the ports and the sequence
    // number. With a 20-byte header that is 28 bytes. No other field of th may be read in this
    // path.
    if (skb_linear_len(skb) < sizeof(ip_header) || iph->ihl() < 5 || skb_linear_len(skb) < iph->ihl() * 4 + 8) {
        ICMP_INC_STATS(InErrors);
        return;
    }
    auto* th = reinterpret_cast<const tcp_header*>(skb->data + iph->ihl() * 4);
    const u8* icmph = skb->transport_hdr;
    u8 type = icmph[0], code = icmph[1];

    local_bh_disable();
    // The quote is our own outgoing segment, so source and destination are swapped to look like an
    // incoming one.
    sock* sk = __tcp_v4_lookup(iph->dest, th->dest, iph->source, th->source, input_ifindex(skb));
    local_bh_enable();
    if (!sk) {
        ICMP_INC_STATS(InErrors);
        return;
    }
    if (sk->state == TCP_TIME_WAIT) {
        tcp_tw_put(tcp_as_tw(sk));
        return;
    }
    local_bh_disable();
    // While a process owns the sock, the error can at most be noted in soft_error; closing it,
    // changing its window or touching its requests is left undone.
    bool owned = sk->user_lock.users;
    int err = 0;
    tcp_conn* tp = tcp_sk(sk);
    if (owned) NET_INC_STATS(LockDroppedIcmps);
    if (sk->state == TCP_CLOSE) goto out;
    // The quoted number must lie in the range of unacknowledged data, which ties the message to
    // this connection. A listener has no such range; drop_open_request compares with the request
    // instead.
    if (sk->state != TCP_LISTEN && !between(th->seq, tp->snd_una, tp->snd_nxt)) {
        NET_INC_STATS(OutOfWindowIcmps);
        goto out;
    }
    switch (type) {
    case 4:  // source quench
        if (!owned) {
            tp->saved_ssthresh = 0;
            tcp_enter_cwr_state(tp);
        }
        goto out;
    case 12:  // parameter problem
        err = EPROTO;
        break;
    case 3:  // destination unreachable
        // The code indexes icmp_unreach_errors, so it is bounded first. Code 4 carries the MTU in
        // info and is no error for the user.
        if (code > 15) goto out;
        if (code == 4) {
            if (!owned) frag_needed(sk, info);
            goto out;
        }
        err = icmp_unreach_errors[code].errno_value;
        break;
    case 11:  // time exceeded
        err = EHOSTUNREACH;
        break;
    default:
        goto out;
    }

    switch (sk->state) {
    case TCP_SYN_SENT:
    case TCP_SYN_RECV:
        if (owned)
            sk->soft_error = err;
        else
            close_on_error(sk, err);
        break;
    case TCP_LISTEN:
        if (!owned) drop_open_request(sk, iph, th);
        break;
    default:
        // A synchronized connection survives these errors: they become hard only if the user asked
        // for reports, and otherwise stay in soft_error.
        if (owned) {
            sk->soft_error = err;
        } else if (inet_part(sk)->report_errors) {
            sk->error = err;
            sk->on_error_report(sk);
        } else {
            sk->soft_error = err;
        }
    }
out:
    local_bh_enable();
    sock_unref(sk);
}

}  // extern "C"
