// TCP over IPv4 for one sock: its set-up and teardown, the active open, route revalidation
// with the dynamic source-address switch, checksums of outgoing segments, and the memory of
// a closing connection's last timestamp in the peer store.
#include <tavek/tcp_ipv4.h>
#include <tavek/tcp.h>
#include <tavek/tcp_timer.h>
#include <tavek/af_inet.h>
#include <tavek/inet_sock.h>
#include <tavek/route.h>
#include <tavek/inetpeer.h>
#include <tavek/random.h>
#include <tavek/netdevice.h>
#include <tavek/ip.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <asm/checksum.h>

extern "C" {
constinit int sysctl_tcp_tw_recycle = 0;
constinit int sysctl_ip_dynaddr = 0;
}

namespace {

constexpr u8 ROUTE_ONLINK = 1;
constexpr s32 PEER_STAMP_LIFE = 60;

inline rt_cache_entry* as_route(dst_cache_entry* dst) { return reinterpret_cast<rt_cache_entry*>(dst); }

u8 route_tos(sock* sk) {
    return u8((inet_part(sk)->tos_value & 0x1e) | (sk->local_route ? ROUTE_ONLINK : 0));
}

// The first hop: the source route's when the sock has one.
u32 first_hop(sock* sk, u32 daddr) {
    ip_options_record* opt = inet_part(sk)->sock_ip_options;
    return opt && opt->srr_pos ? opt->first_hop : daddr;
}

int route_output(rt_cache_entry** rt, u32 dest, u32 source, u8 tos, s32 oif) {
    route_key key = {};
    key.dest = dest;
    key.source = source;
    key.out_ifindex = oif;
    key.tos = tos;
    return ip_route_output_key(rt, &key);
}

// Looks up a route; a lookup with an address left open is made again with what it chose.
int route_connect(rt_cache_entry** rt, u32 dest, u32 source, u8 tos, s32 oif) {
    int err = route_output(rt, dest, source, tos, oif);
    if (err || (dest && source)) return err;
    u32 d = (*rt)->dest_addr, s = (*rt)->src_addr;
    dst_release(&(*rt)->dst);
    return route_output(rt, d, s, tos, oif);
}

void take_route(sock* sk, rt_cache_entry* rt) {
    dst_cache_entry* old = sk->dst_cached;
    sk->dst_cached = &rt->dst;
    sk->route_features = s32(rt->dst.device ? rt->dst.device->features : 0);
    if (old) dst_release(old);
}

void drop_route(sock* sk) {
    dst_release(sk->dst_cached);
    sk->dst_cached = nullptr;
}

// The sock's route when it is still good; an obsolete one that fails its check is dropped.
dst_cache_entry* valid_route(sock* sk) {
    dst_cache_entry* dst = sk->dst_cached;
    if (dst && dst->obsolete && (!dst->ops || !dst->ops->check || !dst->ops->check(dst, 0))) {
        drop_route(sk);
        return nullptr;
    }
    return dst;
}

// Keeps the newer of two last-seen timestamps in a peer record.
void remember_in_peer(inet_peer* peer, u32 ts_recent, s32 ts_recent_time) {
    if (s32(peer->tcp_stamp - ts_recent) <= 0 ||
        (s32(peer->tcp_stamp_time) + PEER_STAMP_LIFE < tcp_seconds_now() &&
         s32(peer->tcp_stamp_time) <= ts_recent_time)) {
        peer->tcp_stamp = ts_recent;
        peer->tcp_stamp_time = u32(ts_recent_time);
    }
}

void tcp_sock_destruct(sock* sk) {
    inet_sock_destruct(sk);
    kfree(sk->transport_area.pointer);
    sk->transport_area.pointer = nullptr;
}

}  // namespace

extern "C" {

const tcp_af_ops ipv4_specific = {
    .queue_xmit = ip_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = tcp_v4_rebuild_header,
    .conn_request = tcp_v4_conn_request,
    .syn_recv_sock = tcp_v4_syn_recv_sock,
    .remember_stamp = tcp_v4_remember_stamp,
    .net_header_len = 20,
    .setsockopt = ip_set_option,
    .getsockopt = ip_get_option,
    .addr2sockaddr = tcp_peer_sockaddr,
    .sockaddr_len = sizeof(sockaddr_in),
};

int tcp_v4_connect(sock* sk, sockaddr* address, int length) {
    tcp_conn* tp = tcp_sk(sk);
    auto* usin = reinterpret_cast<sockaddr_in*>(address);
    if (length < int(sizeof(sockaddr_in))) return -EINVAL;
    if (usin->sin_family != 2) return -EAFNOSUPPORT;

    u32 daddr = usin->sin_addr.s_addr, nexthop = daddr;
    ip_options_record* opt = inet_part(sk)->sock_ip_options;
    if (opt && opt->srr_pos) {
        if (!daddr) return -EINVAL;
        nexthop = opt->first_hop;
    }
    rt_cache_entry* rt = nullptr;
    int err = route_connect(&rt, nexthop, sk->saddr, route_tos(sk), sk->bound_ifindex);
    if (err) return err;
    if (rt->route_flags & (RCF_MULTICAST | RCF_BROADCAST)) {
        dst_release(&rt->dst);
        return -ENETUNREACH;
    }
    take_route(sk, rt);
    if (!opt || !opt->srr_pos) daddr = rt->dest_addr;
    if (!sk->saddr) sk->saddr = rt->src_addr;
    sk->bound_addr = sk->saddr;

    // A remembered timestamp belongs to the old peer only.
    if (tp->ts_recent_time && sk->peer_addr != daddr) {
        tp->ts_recent = 0;
        tp->ts_recent_time = 0;
        tp->queued_end_seq = 0;
    }
    if (sysctl_tcp_tw_recycle && !tp->ts_recent_time && rt->dest_addr == daddr) {
        if (!rt->peer) rt_bind_peer(rt, 1);
        if (inet_peer* peer = rt->peer) {
            if (s32(peer->tcp_stamp_time) + PEER_STAMP_LIFE >= tcp_seconds_now()) {
                tp->ts_recent_time = s32(peer->tcp_stamp_time);
                tp->ts_recent = peer->tcp_stamp;
            }
        }
    }

    sk->peer_port = usin->sin_port;
    sk->peer_addr = daddr;
    tp->ip_opt_len = opt ? opt->optlen : 0;
    tp->mss_ceiling = TCP_DEFAULT_MSS;
    tcp_change_state(sk, TCP_SYN_SENT);
    err = tcp_connect_hash(sk);
    if (!err) {
        if (!tp->queued_end_seq)
            tp->queued_end_seq = secure_tcp_sequence_number(sk->saddr, sk->peer_addr, sk->src_port, sk->peer_port);
        inet_part(sk)->next_ident = u16(tp->queued_end_seq ^ u32(jiffies));
        err = tcp_connect(sk);
        if (!err) return 0;
    }
    tcp_change_state(sk, TCP_CLOSE);
    drop_route(sk);
    sk->route_features = 0;
    sk->peer_port = 0;
    return err;
}

void tcp_v4_send_check(sock* sk, tcp_header* th, int length, sk_buff* skb) {
    th->check = 0;
    if (skb->csum_state == CHECKSUM_HW) {
        th->check = u16(~csum_tcpudp_magic(sk->saddr, sk->peer_addr, u32(length), 6, 0));
        skb->csum = __builtin_offsetof(tcp_header, check);
    } else {
        u32 sum = csum_partial(th, int(th->length()), skb->csum);
        th->check = csum_tcpudp_magic(sk->saddr, sk->peer_addr, u32(length), 6, sum);
    }
}

int tcp_v4_rebuild_header(sock* sk) {
    if (valid_route(sk)) return 0;
    rt_cache_entry* rt = nullptr;
    int err = route_output(&rt, first_hop(sk, sk->peer_addr), sk->saddr, route_tos(sk), sk->bound_ifindex);
    if (!err) {
        take_route(sk, rt);
        return 0;
    }
    sk->route_features = 0;
    if (sysctl_ip_dynaddr && sk->state == TCP_SYN_SENT && !(sk->user_set & SOCK_BINDADDR_LOCK) &&
        tcp_switch_saddr(sk) == 0)
        return 0;
    sk->soft_error = -err;
    return err;
}

int tcp_switch_saddr(sock* sk) {
    rt_cache_entry* rt = nullptr;
    u32 old = sk->saddr;
    int err = route_connect(&rt, first_hop(sk, sk->peer_addr), 0, route_tos(sk), sk->bound_ifindex);
    if (err) return err;
    take_route(sk, rt);
    u32 now_src = rt->src_addr;
    if (now_src == old) return 0;
    if (sysctl_ip_dynaddr > 1)
        printk(KERN_INFO "tcp_v4_rebuild_header(): shifting sk->saddr from %d.%d.%d.%d to %d.%d.%d.%d\n",
               int(old >> 24), int((old >> 16) & 255), int((old >> 8) & 255), int(old & 255), int(now_src >> 24),
               int((now_src >> 16) & 255), int((now_src >> 8) & 255), int(now_src & 255));
    sk->saddr = sk->bound_addr = now_src;
    tcp_sock_rehash(sk);
    return 0;
}

void tcp_sock_rehash(sock* sk) {
    tcp_unhash(sk);
    tcp_sock_hash(sk);
}

void tcp_peer_sockaddr(sock* sk, void* address) {
    auto* sin = static_cast<sockaddr_in*>(address);
    sin->sin_family = 2;
    sin->sin_port = sk->peer_port;
    sin->sin_addr.s_addr = sk->peer_addr;
}

int tcp_v4_remember_stamp(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    rt_cache_entry* rt = as_route(sk->dst_cached);
    inet_peer* peer = nullptr;
    bool release = false;
    if (rt && rt->dest_addr == sk->peer_addr) {
        if (!rt->peer) rt_bind_peer(rt, 1);
        peer = rt->peer;
    } else {
        peer = inet_peer_find(sk->peer_addr, 1);
        release = true;
    }
    if (!peer) return 0;
    remember_in_peer(peer, tp->ts_recent, tp->ts_recent_time);
    if (release) inet_peer_release(peer);
    return 1;
}

int tcp_tw_save_stamp(tcp_tw_bucket* tw) {
    inet_peer* peer = inet_peer_find(tw->peer_addr, 1);
    if (!peer) return 0;
    remember_in_peer(peer, tw->ts_recent, tw->ts_recent_time);
    inet_peer_release(peer);
    return 1;
}

int tcp_sock_setup(sock* sk) {
    auto* tp = static_cast<tcp_conn*>(kmalloc(sizeof(tcp_conn), gfp_kernel));
    if (!tp) return -ENOBUFS;
    memset(tp, 0, sizeof *tp);
    sk->transport_area.pointer = tp;
    sk->on_destruct = tcp_sock_destruct;
    skb_queue_init(&tp->ofo_queue);
    tcp_init_xmit_timers(sk);
    skb_queue_init(&tp->reader.queue);
    tp->reader.task = nullptr;
    tp->reader.queued_bytes = 0;
    tp->rto = TCP_TIMEOUT_INIT;
    tp->rtt_dev = TCP_TIMEOUT_INIT;
    tp->cwnd = 2;
    tp->ssthresh = 0x7fffffff;
    tp->cwnd_clamp = 0xffff;
    tp->cur_mss = TCP_DEFAULT_MSS;
    tp->reordering = u8(sysctl_tcp_reordering);
    sk->state = TCP_CLOSE;
    sk->on_write_space = tcp_write_space;
    sk->uses_write_queue = 1;
    tp->af_ops = &ipv4_specific;
    sk->snd_limit = sysctl_tcp_wmem[1];
    sk->rcv_limit = sysctl_tcp_rmem[1];
    tcp_sockets_allocated++;
    return 0;
}

int tcp_sock_teardown(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    tcp_clear_xmit_timers(sk);
    while (sk_buff* skb = __skb_queue_take(&sk->write_queue)) {
        tp->write_queue_shrank = 1;
        tcp_free_queued(sk, skb);
    }
    tcp_mem_reclaim(sk);
    __skb_queue_drain(&tp->ofo_queue);
    __skb_queue_drain(&tp->reader.queue);
    if (sk->prev) tcp_put_port(sk);
    if (tp->send_page) {
        __free_page(tp->send_page);
        tp->send_page = nullptr;
    }
    tcp_sockets_allocated--;
    return 0;
}

}  // extern "C"
