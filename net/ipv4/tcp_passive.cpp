// The passive open over IPv4: what a listener does with a SYN (queue limits, PAWS and peer
// checks, the open request and its SYN-ACK), which request a later segment belongs to, and
// the child sock of a completed handshake.
#include <tavek/tcp_ipv4.h>
#include <tavek/tcp.h>
#include <tavek/tcp_timer.h>
#include <tavek/inet_sock.h>
#include <tavek/inetpeer.h>
#include <tavek/random.h>
#include <tavek/route.h>
#include <tavek/ip.h>
#include <tavek/netdevice.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <asm/checksum.h>

extern "C" {
constinit int sysctl_tcp_syncookies = 0;
}

namespace {

constexpr unsigned long SYNQ_FIRST_TIMEOUT = TCP_TIMEOUT_INIT;
constexpr unsigned long FLOOD_WARN_INTERVAL = 6000;
// One stamp serves every listener, so a warning about one port also holds back warnings about
// others until FLOOD_WARN_INTERVAL jiffies have passed.
constinit unsigned long flood_warned = 0;

inline const tcp_header* tcp_hdr(const sk_buff* skb) {
    return reinterpret_cast<const tcp_header*>(skb->transport_hdr);
}

}  // namespace

extern "C" void tcp_openreq_free_opts(tcp_open_request* req) {
    // kfree accepts null and the pointer is cleared afterwards, so a second call does nothing. A
    // request whose options have moved to a child arrives here with null and leaves the child's
    // record alone.
    kfree(req->saved_opts);
    req->saved_opts = nullptr;
}

extern "C" const tcp_open_request_ops tcp_openreq_ops_ipv4 = {
    .family = 2,
    .object_size = int(sizeof(tcp_open_request)),
    .rtx_syn_ack = tcp_openreq_send_synack,
    .send_ack = tcp_openreq_reply_ack,
    .destructor = tcp_openreq_free_opts,
    .send_reset = tcp_reply_reset,
};

// The SYN's IP options turned round for the replies, or none.
extern "C" ip_options_record* tcp_save_reply_options(sk_buff* skb) {
    // Null comes back when the SYN had no options, when the allocation fails, and when
    // ip_options_reply reports an error. The request then simply goes on without options. The
    // record is allocated with optlen extra bytes for the option data, and the caller owns it.
    const ip_options_record* opt = &skb_ip_cb(skb)->opt;
    if (!opt->optlen) return nullptr;
    auto* copy = static_cast<ip_options_record*>(kmalloc(sizeof(ip_options_record) + opt->optlen, gfp_atomic));
    if (copy && ip_options_reply(copy, skb)) {
        kfree(copy);
        copy = nullptr;
    }
    return copy;
}

extern "C" u8 tcp_listener_route_tos(sock* sk) {
    // The mask 0x1e clears bit 0, which then carries the local_route flag. A tos_value of 0x10
    // gives 0x10, or 0x11 with local_route set.
    return u8((inet_part(sk)->tos_value & 0x1e) | (sk->local_route ? 1 : 0));
}

namespace {

// The comparison is strict, so with max_backlog 5 a count of 5 still has room and 6 is full.
bool accept_queue_full(const sock* sk) { return sk->ack_backlog > sk->max_backlog; }

}  // namespace

extern "C" {

// Files the request under a bucket folded from the peer's address and port; the mask needs
// TCP_SYNQ_HSIZE to be a power of two. The listener owns the request from here on. Both counters
// rise together, and tcp_v4_conn_request reads them for its limits.
void tcp_synq_insert(sock* sk, tcp_open_request* req) {
    listen_state* lopt = tcp_sk(sk)->listen_table;
    u32 h = req->rmt_addr ^ req->rmt_port;
    h ^= h >> 16;
    h ^= h >> 8;
    h &= TCP_SYNQ_HSIZE - 1;
    req->expires = jiffies + SYNQ_FIRST_TIMEOUT;
    req->retrans = 0;
    req->child = nullptr;
    req->next = lopt->request_hash[h];
    lopt->request_hash[h] = req;
    // The timer is started just on the step from empty to one request; later inserts find it
    // already running.
    if (lopt->qlen++ == 0) tcp_reset_keepalive_timer(sk, SYNQ_FIRST_TIMEOUT);
    lopt->young_count++;
}

// Returns a route whose reference the caller must release or pass on, or null after counting
// OutNoRoutes. With a source route in the saved options, the lookup goes to the first hop instead
// of the peer itself.
dst_cache_entry* tcp_openreq_route(sock* sk, tcp_open_request* req) {
    ip_options_record* opt = req->saved_opts;
    route_key key = {};
    key.dest = opt && opt->srr_pos ? opt->first_hop : req->rmt_addr;
    key.source = req->loc_addr;
    key.out_ifindex = sk->bound_ifindex;
    key.tos = tcp_listener_route_tos(sk);
    rt_cache_entry* rt = nullptr;
    if (ip_route_output_key(&rt, &key)) {
        IP_INC_STATS(OutNoRoutes);
        return nullptr;
    }
    // A strict source route requires the next hop to be directly reachable, so a route through a
    // gateway is refused and its reference dropped.
    if (opt && opt->strict_route && rt->dest_addr != rt->gateway) {
        dst_release(&rt->dst);
        IP_INC_STATS(OutNoRoutes);
        return nullptr;
    }
    return &rt->dst;
}

// Takes over the caller's reference on dst and releases it whether or not the send works; a null
// dst makes it look up its own route. Returns 0 on success, and nonzero when there is no route, no
// buffer or the send fails.
int tcp_openreq_send_synack(sock* sk, tcp_open_request* req, dst_cache_entry* dst) {
    if (!dst && !(dst = tcp_openreq_route(sk, req))) return -1;
    int err = -1;
    if (sk_buff* skb = tcp_make_synack(sk, dst, req)) {
        auto* th = reinterpret_cast<tcp_header*>(skb->transport_hdr);
        // The checksum field is itself part of the summed bytes, so it must be zero while the sum
        // is taken.
        th->check = 0;
        th->check = csum_tcpudp_magic(req->loc_addr, req->rmt_addr, skb->length, 6,
                                      csum_partial(th, int(skb->length), 0));
        err = ip_send_with_new_header(skb, sk, req->loc_addr, req->rmt_addr, req->saved_opts);
        // NET_XMIT_CN reports congestion rather than a certain loss of this packet, so it counts
        // as sent.
        if (err == NET_XMIT_CN) err = 0;
    }
    dst_release(dst);
    return err;
}

// Handles a SYN in stages: queue limits, a request filled from the header and options, the choice
// of the initial sequence number, then the SYN-ACK. The request is queued last, after a successful
// send. Dropped SYNs also return 0, so the result doesn't tell the caller whether a request was
// made.
int tcp_v4_conn_request(sock* sk, sk_buff* skb) {
    tcp_conn* tp = tcp_sk(sk);
    listen_state* lopt = tp->listen_table;
    auto* rt = reinterpret_cast<rt_cache_entry*>(skb->dst);
    const ip_header* iph = skb_ip_header(skb);
    const tcp_header* th = tcp_hdr(skb);
    u32 isn = TCP_SKB_CB(skb)->when;
    bool want_cookie = false;
    dst_cache_entry* dst = nullptr;
    tcp_open_request* req = nullptr;

    if (!lopt || (rt && (rt->route_flags & (RCF_BROADCAST | RCF_MULTICAST)))) goto drop;
    // The shift is nonzero once qlen reaches 2 to the power queue_log: with queue_log 8, at 256
    // requests. A SYN that already carries a sequence number in its control block passes this
    // limit.
    if ((lopt->qlen >> lopt->queue_log) && !isn) {
        if (!sysctl_tcp_syncookies) goto drop;
        want_cookie = true;
    }
    // With the accept queue full, new SYNs are still taken while at most one young request is
    // waiting.
    if (accept_queue_full(sk) && lopt->young_count > 1) goto drop;
    req = static_cast<tcp_open_request*>(kmem_cache_alloc(tcp_openreq_cachep, gfp_atomic));
    if (!req) goto drop;
    // Zeroing comes before the first later jump to drop, so releasing a half-filled request finds
    // saved_opts null.
    memset(req, 0, sizeof *req);
    req->ops = &tcp_openreq_ops_ipv4;

    {
        // The SYN's options, read into a scratch record.
        auto* scratch = static_cast<tcp_conn*>(kmalloc(sizeof(tcp_conn), gfp_atomic));
        if (!scratch) goto drop;
        memset(scratch, 0, sizeof *scratch);
        scratch->mss_ceiling = TCP_DEFAULT_MSS;
        scratch->user_mss_limit = tp->user_mss_limit;
        tcp_parse_options(skb, scratch, 0);
        // A cookie request is released after the SYN-ACK, leaving nowhere to remember these
        // options, so they must not be offered in the reply.
        if (want_cookie) {
            scratch->timestamps_on = scratch->seg_has_timestamp = 0;
            scratch->sack_flags = 0;
            scratch->wscale_on = 0;
            scratch->snd_wscale = 0;
        }
        // A timestamp value of zero is treated as no timestamp at all.
        if (scratch->seg_has_timestamp && !scratch->seg_tsval) scratch->seg_has_timestamp = 0;
        req->rcv_wnd = 0;
        req->rcv_isn = TCP_SKB_CB(skb)->seq;
        req->mss = scratch->mss_ceiling;
        req->ts_recent = scratch->seg_has_timestamp ? scratch->seg_tsval : 0;
        req->tstamp_ok = u8(scratch->seg_has_timestamp ? 1 : 0);
        req->sack_ok = u8(tcp_sack_on(scratch) ? 1 : 0);
        req->wscale_ok = u8(scratch->wscale_on ? 1 : 0);
        req->snd_wscale = scratch->snd_wscale;
        kfree(scratch);
    }
    req->rmt_port = th->source;
    req->loc_addr = iph->dest;
    req->rmt_addr = iph->source;
    req->saved_opts = tcp_save_reply_options(skb);
    if (!want_cookie && sysctl_tcp_ecn && (th->flags & TCPF_ECE) && (th->flags & TCPF_CWR)) req->ecn_ok = 1;

    if (want_cookie) {
        // The signed difference of jiffies keeps the interval test right when the counter wraps.
        if (long(jiffies - flood_warned) > long(FLOOD_WARN_INTERVAL)) {
            flood_warned = jiffies;
            printk(KERN_INFO "possible SYN flooding on port %d. Sending cookies.\n", th->dest);
        }
        isn = syn_cookie_issue(sk, skb, &req->mss);
    } else if (!isn) {
        inet_peer* peer = nullptr;
        if (req->tstamp_ok && sysctl_tcp_tw_recycle && (dst = tcp_openreq_route(sk, req))) {
            auto* r = reinterpret_cast<rt_cache_entry*>(dst);
            if (!r->peer) rt_bind_peer(r, 1);
            peer = r->peer;
            // The SYN is dropped if the address was heard from less than 60 seconds ago and its
            // remembered timestamp is more than 1 ahead. With 1000 remembered, a SYN carrying 998
            // is dropped and one carrying 999 passes.
            if (peer && peer->addr == iph->source && tcp_seconds_now() < s32(peer->tcp_stamp_time) + 60 &&
                s32(peer->tcp_stamp - req->ts_recent) > 1) {
                NET_INC_STATS(PAWSPassive);
                goto drop;
            }
        } else if (!sysctl_tcp_syncookies &&
                   sysctl_tcp_max_syn_backlog - lopt->qlen < (sysctl_tcp_max_syn_backlog >> 2) &&
                   (!peer || !peer->tcp_stamp_time) && (!dst || !dst_metric(dst, RTAX_RTT))) {
            // Most of the queue is taken: keep the rest for peers we have heard from.
            if (net_ratelimit()) {
                u32 a = iph->source;
                printk(KERN_DEBUG "TCP: drop open request from %u.%u.%u.%u/%u\n", a >> 24, (a >> 16) & 255,
                       (a >> 8) & 255, a & 255, th->source);
            }
            goto drop;
        }
        isn = secure_tcp_sequence_number(iph->dest, iph->source, th->dest, th->source);
    }
    req->snt_isn = isn;
    if (tcp_openreq_send_synack(sk, req, dst)) {
        // The send has already released the route, so the pointer is cleared to keep the drop path
        // from releasing it twice.
        dst = nullptr;
        goto drop;
    }
    // A cookie connection keeps no request: the sequence number just sent has to carry what the
    // final ACK needs.
    if (want_cookie)
        tcp_openreq_release(req);
    else
        tcp_synq_insert(sk, req);
    return 0;

drop:
    if (dst) dst_release(dst);
    if (req) tcp_openreq_release(req);
    TCP_INC_STATS(AttemptFails);
    return 0;
}

// Returns the sock that should process the segment: the result of tcp_check_req for a pending
// request, an established sock, the cookie check's result, or the listener itself. Null after a
// TIME_WAIT match means there is nothing to process.
sock* tcp_listen_demux(sock* sk, sk_buff* skb) {
    const tcp_header* th = tcp_hdr(skb);
    const ip_header* iph = skb_ip_header(skb);
    tcp_open_request** link = nullptr;
    if (tcp_open_request* req = tcp_synq_find(tcp_sk(sk)->listen_table, &link, th->source, iph->source, iph->dest))
        return tcp_check_req(sk, skb, req, link);
    auto* rt = reinterpret_cast<rt_cache_entry*>(skb->dst);
    sock* nsk = __tcp_v4_lookup_established(iph->source, th->source, iph->dest, th->dest, rt ? rt->route_ifindex : 0);
    if (nsk) {
        if (nsk->state != TCP_TIME_WAIT) return nsk;
        tcp_tw_put(tcp_as_tw(nsk));
        return nullptr;
    }
    // A bare ACK with no request may answer a cookie. ACK with PSH qualifies; SYN with ACK, or RST
    // with ACK, does not.
    if ((th->flags & (TCPF_ACK | TCPF_RST | TCPF_SYN)) == TCPF_ACK) return syn_cookie_accept(sk, skb);
    return sk;
}

// Builds the child for a completed handshake. The reference on dst passes to the child on success
// and is released on failure, so a caller must not release it in either case.
sock* tcp_v4_syn_recv_sock(sock* sk, sk_buff* skb, tcp_open_request* req, dst_cache_entry* dst) {
    sock* child = nullptr;
    if (accept_queue_full(sk)) {
        NET_INC_STATS(ListenOverflows);
        goto exit;
    }
    if (!dst && !(dst = tcp_openreq_route(sk, req))) goto exit;
    child = tcp_create_openreq_child(sk, req, skb);
    if (!child) goto exit;
    {
        tcp_conn* ctp = tcp_sk(child);
        child->dst_cached = dst;
        child->route_features = s32(dst->device ? dst->device->features : 0);
        child->peer_addr = req->rmt_addr;
        child->saddr = child->bound_addr = req->loc_addr;
        inet_sock_part* inet = inet_part(child);
        inet->sock_ip_options = req->saved_opts;
        // Ownership of the options moves to the child; without this, the request's destructor
        // would free memory the child still uses.
        req->saved_opts = nullptr;
        auto* rt = reinterpret_cast<rt_cache_entry*>(skb->dst);
        inet->mcast_ifindex = rt ? rt->route_ifindex : 0;
        inet->mcast_ttl = skb_ip_header(skb)->ttl;
        // The option length is stored before tcp_sync_mss runs, so it is already on the child when
        // the MSS is worked out.
        ctp->ip_opt_len = inet->sock_ip_options ? inet->sock_ip_options->optlen : 0;
        inet->next_ident = u16(ctp->queued_end_seq ^ u32(jiffies));
        tcp_sync_mss(child, dst_metric(dst, RTAX_MTU));
        ctp->advertised_mss = u16(dst_metric(dst, RTAX_ADVMSS));
        tcp_seed_rcv_mss(child);
        // Addresses and ports are complete before the child enters the established hash, where
        // lookups can find it. Bottom halves stay off on this CPU during the insertion.
        local_bh_disable();
        child->num = sk->num;
        child->src_port = sk->src_port;
        tcp_hash_established(child);
        local_bh_enable();
        tcp_inherit_port(sk, child);
    }
    return child;
// A full accept queue counts under both ListenOverflows and ListenDrops; the other failures count
// under ListenDrops alone.
exit:
    NET_INC_STATS(ListenDrops);
    if (dst) dst_release(dst);
    return nullptr;
}

}  // extern "C"
