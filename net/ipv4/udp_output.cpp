// UDP send: the destination and its route, the header and checksum built as the IP layer
// asks for each fragment's bytes; and connect, disconnect and the two queue ioctls.
#include <tavek/udp.h>
#include <tavek/ip.h>
#include <tavek/byteorder.h>
#include <tavek/route.h>
#include <tavek/dst.h>
#include <tavek/neighbour.h>
#include <tavek/net.h>
#include <tavek/slab.h>
#include <tavek/timer.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <asm/system.h>

namespace {

// Sends datagrams and manages a sock's peer and cached route. udp_sendmsg settles the destination,
// options and route, fills a send_desc and passes it with a copier to ip_datagram_build, which has
// the copier produce the bytes. udp_connect stores a peer and a route in the sock; later sends
// that name no address and ask for nothing special reuse that route through cached_route, and
// udp_disconnect clears both. A route reference is either held for the length of a call and
// released, or owned by sk->dst_cached.
enum : u32 { msg_oob = 1, msg_dontroute = 4, msg_confirm = 0x800 };

// What the fragment copiers need: the header being built, the pseudo-header addresses, the
// user's data and the sum of what has been copied so far.
struct send_desc {
    udp_header uh;
    u32 saddr;
    u32 daddr;
    const iovec* iov;
    u32 wcheck;
};

bool is_multicast(u32 addr) { return (addr & 0xf0000000) == 0xe0000000; }

// Offsets count from the UDP header, so the user's data lies 8 bytes earlier: offset 1480 reads
// the iovec from 1472. Pieces at a nonzero offset just add to wcheck, while the piece at offset 0
// closes the sum and writes the header. That piece has to be requested last, or the checksum would
// miss data copied afterwards.
int udp_copy_frag_csum(const void* source, u8* to, unsigned offset, unsigned length) {
    auto* d = static_cast<send_desc*>(const_cast<void*>(source));
    if (offset) {
        return csum_partial_copy_fromiovecend(to, d->iov, int(offset - sizeof(udp_header)),
                                              length, &d->wcheck);
    }
    if (csum_partial_copy_fromiovecend(to + sizeof(udp_header), d->iov, 0,
                                       length - sizeof(udp_header), &d->wcheck))
        return -EFAULT;
    d->wcheck = csum_partial(&d->uh, sizeof(udp_header), d->wcheck);
    u16 check = csum_tcpudp_magic(d->saddr, d->daddr, be16_to_cpu(d->uh.length), IPPROTO_UDP,
                                  d->wcheck);
    // 0 on the wire means "no checksum".
    d->uh.check = check ? check : 0xffff;
    memcpy(to, &d->uh, sizeof(udp_header));
    return 0;
}

// No sum is carried between calls, so the pieces may come in any order. The header keeps the zero
// check that udp_sendmsg put there.
int udp_copy_frag_plain(const void* source, u8* to, unsigned offset, unsigned length) {
    auto* d = static_cast<const send_desc*>(source);
    if (offset)
        return memcpy_fromiovecend(to, d->iov, int(offset - sizeof(udp_header)), int(length));
    if (memcpy_fromiovecend(to + sizeof(udp_header), d->iov, 0, int(length - sizeof(udp_header))))
        return -EFAULT;
    memcpy(to, &d->uh, sizeof(udp_header));
    return 0;
}

// The sock's cached route, unless it has gone stale.
rt_cache_entry* cached_route(sock* sk) {
    auto* rt = reinterpret_cast<rt_cache_entry*>(sk->dst_cached);
    // An obsolete route is given up when its ops have no check or the check rejects it; the caller
    // then sees null and does a fresh lookup.
    if (rt && rt->dst.obsolete && (!rt->dst.ops->check || !rt->dst.ops->check(&rt->dst, 0))) {
        sk->dst_cached = nullptr;
        dst_release(&rt->dst);
        return nullptr;
    }
    // The caller gets a reference of its own, so the route outlives a change of the sock's cache
    // during the send.
    return rt ? reinterpret_cast<rt_cache_entry*>(dst_hold(&rt->dst)) : nullptr;
}

void drop_route(sock* sk) {
    dst_cache_entry* dst = sk->dst_cached;
    sk->dst_cached = nullptr;
    dst_release(dst);
}

int route_output(rt_cache_entry** rt, u32 dest, u32 source, int oif, u8 tos) {
    route_key key{};
    key.dest = dest;
    key.source = source;
    key.out_ifindex = oif;
    key.tos = tos;
    return ip_route_output_key(rt, &key);
}

}  // namespace

extern "C" {

int udp_sendmsg(sock* sk, msghdr* m, int length) {
    if (length < 0 || length > 0xffff) return -EMSGSIZE;
    if (m->msg_flags & msg_oob) return -EOPNOTSUPP;
    inet_sock_part* inet = inet_part(sk);
    u32 daddr;
    u16 dport;
    bool connected = false;
    if (m->msg_name) {
        auto* to = static_cast<const sockaddr_in*>(m->msg_name);
        if (m->msg_namelen < int(sizeof(sockaddr_in))) return -EINVAL;
        if (to->sin_family != 2 && to->sin_family != 0) return -EINVAL;
        daddr = to->sin_addr.s_addr;
        dport = to->sin_port;
        if (!dport) return -EINVAL;
    } else {
        if (sk->state != TCP_ESTABLISHED) return -ENOTCONN;
        daddr = sk->peer_addr;
        dport = sk->peer_port;
        // This flag is the permission to use and refill the cached route. Control messages, source
        // routing, on-link sending and multicast can each lead to a different route, so they clear
        // it below.
        connected = true;
    }

    send_params params = {sk->saddr, sk->bound_ifindex, nullptr};
    // Options from a control message belong to this call and are freed before it returns; the
    // sock's own options come through sock_opts and are not passed to kfree.
    bool own_options = false;
    if (m->msg_controllen) {
        int err = ip_cmsg_parse(m, &params);
        own_options = params.opt != nullptr;
        if (err) {
            if (own_options) kfree(params.opt);
            return err;
        }
        connected = false;
    }
    ip_options_copy sock_opts;
    if (!params.opt) params.opt = ip_options_snapshot(&sock_opts, inet->sock_ip_options);

    send_desc desc{};
    desc.saddr = params.addr;
    desc.daddr = daddr;
    params.addr = daddr;
    u32 faddr = daddr;
    int err = 0;
    rt_cache_entry* rt = nullptr;
    u8 tos = u8(inet->tos_value & 0x1e);
    if (params.opt && params.opt->srr_pos) {
        err = -EINVAL;
        if (!daddr) goto out;
        // The route leads to the first hop, while params.addr and the pseudo-header keep the final
        // destination.
        faddr = params.opt->first_hop;
        connected = false;
    }
    if (sk->local_route || (m->msg_flags & msg_dontroute) ||
        (params.opt && params.opt->strict_route)) {
        tos |= RTO_ONLINK;
        connected = false;
    }
    if (is_multicast(daddr)) {
        if (!params.ifindex) params.ifindex = inet->mcast_ifindex;
        if (!desc.saddr) desc.saddr = inet->mcast_source;
        connected = false;
    }
    if (connected) rt = cached_route(sk);
    if (!rt) {
        err = route_output(&rt, faddr, desc.saddr, params.ifindex, tos);
        if (err) goto out;
        err = -EACCES;
        if ((rt->route_flags & RCF_BROADCAST) && !sk->broadcast) goto out;
        if (connected) {
            drop_route(sk);
            sk->dst_cached = dst_hold(&rt->dst);
        }
    }
    if ((m->msg_flags & msg_confirm) && rt->dst.neighbour)
        rt->dst.neighbour->confirmed = u32(jiffies);
    err = 0;
    // An empty probe stops here, with the route resolved and, if asked for, the neighbour
    // confirmed. Nothing is sent and the call returns 0.
    if ((m->msg_flags & MSG_PROBE_FLAG) && !length) goto out;

    desc.saddr = rt->src_addr;
    // A zero destination is replaced by the one the route chose, in params and pseudo-header
    // alike, so that the checksum agrees with the packet.
    if (!params.addr) params.addr = desc.daddr = rt->dest_addr;
    desc.uh.source = sk->src_port;
    desc.uh.dest = dport;
    desc.uh.length = cpu_to_be16(u16(length + sizeof(udp_header)));
    desc.uh.check = 0;
    desc.iov = m->msg_iov;
    desc.wcheck = 0;
    err = ip_datagram_build(sk, sk->no_csum == 1 ? udp_copy_frag_plain : udp_copy_frag_csum, &desc,
                            unsigned(length) + sizeof(udp_header), &params, rt, m->msg_flags);
out:
    if (rt) dst_release(&rt->dst);
    if (own_options) kfree(params.opt);
    if (!err) {
        UDP_INC_STATS(OutDatagrams);
        return length;
    }
    return err;
}

int udp_connect(sock* sk, sockaddr* address, int length) {
    if (length < int(sizeof(sockaddr_in))) return -EINVAL;
    auto* to = reinterpret_cast<const sockaddr_in*>(address);
    if (to->sin_family != 2) return -EAFNOSUPPORT;
    drop_route(sk);
    inet_sock_part* inet = inet_part(sk);
    int oif = sk->bound_ifindex;
    u32 saddr = sk->saddr;
    if (is_multicast(to->sin_addr.s_addr)) {
        if (!oif) oif = inet->mcast_ifindex;
        if (!saddr) saddr = inet->mcast_source;
    }
    u8 tos = u8((inet->tos_value & 0x1e) | sk->local_route);
    rt_cache_entry* rt = nullptr;
    int err = route_output(&rt, to->sin_addr.s_addr, saddr, oif, tos);
    if (err) return err;
    // When either address was left open, the first lookup serves to fill it in. The second is made
    // with both known, so the route cached below belongs to the full pair.
    if (!to->sin_addr.s_addr || !saddr) {
        u32 dest = rt->dest_addr, source = rt->src_addr;
        dst_release(&rt->dst);
        rt = nullptr;
        err = route_output(&rt, dest, source, oif, tos);
        if (err) return err;
    }
    if ((rt->route_flags & RCF_BROADCAST) && !sk->broadcast) {
        dst_release(&rt->dst);
        return -EACCES;
    }
    if (!sk->saddr) sk->saddr = rt->src_addr;
    if (!sk->bound_addr) sk->bound_addr = rt->src_addr;
    sk->peer_addr = rt->dest_addr;
    sk->peer_port = to->sin_port;
    sk->state = TCP_ESTABLISHED;
    inet->next_ident = u16(jiffies);
    // The reference from route_output passes to the sock here, which is why this path does not
    // release it.
    sk->dst_cached = &rt->dst;
    return 0;
}

int udp_disconnect(sock* sk, int) {
    sk->state = TCP_CLOSE;
    sk->peer_addr = 0;
    sk->peer_port = 0;
    sk->bound_ifindex = 0;
    if (!(sk->user_set & SOCK_BINDADDR_LOCK)) sk->bound_addr = sk->saddr = 0;
    // A sock without ports (a raw one) stays in its table: it would hear nothing more.
    if (!(sk->user_set & SOCK_BINDPORT_LOCK) && sk->prot_ops->get_port) {
        sk->prot_ops->unhash(sk);
        sk->src_port = 0;
    }
    drop_route(sk);
    return 0;
}

int udp_ioctl(sock* sk, int cmd, unsigned long arg) {
    int amount;
    switch (unsigned(cmd)) {
    case UDP_IOCTL_OUTQ:
        amount = __atomic_load_n(&sk->wmem_alloc, __ATOMIC_RELAXED);
        break;
    case UDP_IOCTL_INQ: {
        // Reports the payload of the next datagram, not of the whole queue: a first buffer of 108
        // bytes gives 100. Interrupts stay masked while it is examined, so it cannot be dequeued
        // and freed meanwhile, and the guard ends before user memory is written.
        irq_save_guard masked;
        const sk_buff* skb = skb_queue_first(&sk->rcv_queue);
        amount = skb ? int(skb->length) - int(sizeof(udp_header)) : 0;
        // A filter may have cut the datagram into its header.
        if (amount < 0) amount = 0;
        break;
    }
    default:
        return -ENOIOCTLCMD;
    }
    return user_write_block(reinterpret_cast<void*>(arg), &amount, sizeof amount) ? -EFAULT : 0;
}

}
