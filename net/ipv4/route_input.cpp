// Input route resolution on a cache miss: martians, local delivery, broadcasts, multicast
// groups this host joined, forwarding and unreachable destinations.
#include <tavek/route.h>
#include <tavek/fib.h>
#include <tavek/inetdevice.h>
#include <tavek/igmp.h>
#include <tavek/icmp.h>
#include <tavek/ip.h>
#include <tavek/etherdevice.h>
#include <tavek/netdevice.h>
#include <tavek/skbuff.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include "route_addr.h"

namespace {

constexpr u16 proto_ip = 0x0800;  // network order on this machine

// The single reference set here is the one the packet ends up with through publish. The caller
// still has to fill in the device, key and handlers.
rt_cache_entry* new_route() {
    auto* rt = reinterpret_cast<rt_cache_entry*>(dst_alloc(&ipv4_dst_ops));
    if (!rt) return nullptr;
    rt->dst.refcount = 1;
    rt->dst.flags = DST_HOST;
    return rt;
}

// The route keeps its own hold on the device, apart from any hold the caller has.
void set_device(rt_cache_entry* rt, netdevice* dev) {
    rt->dst.device = dev;
    dev_hold(dev);
}

// Inserts a finished route as the packet's destination.
int publish(u32 bucket, rt_cache_entry* rt, sk_buff* skb) {
    rt_cache_entry* got = nullptr;
    int err = rt_cache_insert(bucket, rt, &got);
    // Takes the entry the insert reported, not rt, so callers must not touch rt after publishing.
    // On failure skb->dst is left as it was.
    if (!err) skb->dst = &got->dst;
    return err;
}

}  // namespace

extern "C" {

// Returns 0 with skb->dst set, or a negative error. Once in_dev is held, every exit goes through
// done, which drops both device configurations and the lookup result.
int ip_route_input_slow(sk_buff* skb, u32 daddr, u32 saddr, u8 tos, netdevice* dev) {
    in_device* in_dev = in_dev_get(dev);
    if (!in_dev) return -EINVAL;
    route_key key = {daddr, saddr, dev->if_index, 0, tos, RT_SCOPE_UNIVERSE, {0, 0}};
    u32 bucket = rt_hash_code(daddr, saddr, dev->if_index, tos);
    fib_result res = {};
    in_device* out_dev = nullptr;
    u32 flags = 0, spec_dst = 0, itag = 0;
    int err = -EINVAL, valid;
    u32 type;
    rt_cache_entry* rt;

    if (addr_multicast(saddr) || addr_badclass(saddr) || addr_loopback(saddr)) goto martian_source;
    if (daddr == INADDR_LIMITED_BROADCAST || (saddr == 0 && daddr == 0)) goto brd_input;
    if (addr_zeronet(saddr)) goto martian_source;
    if (addr_badclass(daddr) || addr_zeronet(daddr) || addr_loopback(daddr))
        goto martian_destination;

    if (fib_route_lookup(&key, &res)) {
        // A failed lookup leaves no result to give back, so the pointer is cleared before done
        // looks at it. A host that does not forward returns -EINVAL and caches nothing; a
        // forwarding one caches an unreachable route.
        res.fi = nullptr;
        if (!in_dev->cnf.forwarding) goto done;
        goto no_route;
    }
    ++rt_cache_stats.in_slow_tot;

    if (res.type == RTN_BROADCAST) goto brd_input;
    if (res.type == RTN_LOCAL) {
        // A negative answer rejects the source and a positive one marks it as directly attached.
        // The spec_dst filled in here is then replaced, since for local delivery it is the address
        // the packet was sent to.
        valid = fib_check_source(saddr, daddr, tos, loopback_dev.if_index, dev, &spec_dst, &itag);
        if (valid < 0) goto martian_source;
        if (valid) flags |= RCF_DIRECTSRC;
        spec_dst = daddr;
        type = RTN_LOCAL;
        goto local_input;
    }
    // err is still -EINVAL at this point, so a packet for another host is refused without a cache
    // entry.
    if (!in_dev->cnf.forwarding) goto done;
    if (res.type != RTN_UNICAST) goto martian_destination;

    out_dev = res.fi && res.fi->nh.dev ? in_dev_get(res.fi->nh.dev) : nullptr;
    if (!out_dev) {
        if (net_ratelimit()) printk("<2>Bug in ip_route_input_slow(). Please, report\n");
        goto done;
    }
    valid = fib_check_source(saddr, daddr, tos, res.fi->nh.oif, dev, &spec_dst, &itag);
    if (valid < 0) goto martian_source;
    if (valid) flags |= RCF_DIRECTSRC;
    if (out_dev == in_dev && valid &&
        (IN_DEV_ANY_CONF(out_dev, shared_media) || inet_addr_on_link(out_dev, saddr, res.fi->nh.gw)))
        flags |= RCF_DOREDIRECT;
    // Not IP: an ARP request asking whether to answer by proxy, never back out where it came.
    if (skb->protocol != proto_ip && out_dev == in_dev && !(flags & RCF_DNAT)) goto done;

    rt = new_route();
    if (!rt) goto nobufs;
    rt->key = key;
    rt->dest_addr = rt->gateway = daddr;
    rt->src_addr = saddr;
    rt->route_ifindex = dev->if_index;
    set_device(rt, res.fi->nh.dev);
    rt->spec_dst = spec_dst;
    rt->dst.input = ip_forward;
    rt->dst.output = ip_output_unicast;
    // Needs the device, dest_addr and gateway set above: it reads the device MTU, may replace the
    // gateway and sets route_type.
    rt_apply_nexthop(rt, &res);
    rt->route_flags = flags;
    err = publish(bucket, rt, skb);
    goto done;

brd_input:
    if (skb->protocol != proto_ip) goto done;
    // A zero source cannot be checked against the routing table, so only a reply address of link
    // scope is picked for it.
    if (addr_zeronet(saddr)) {
        spec_dst = inet_select_addr(dev, 0, RT_SCOPE_LINK);
    } else {
        valid = fib_check_source(saddr, 0, tos, 0, dev, &spec_dst, &itag);
        if (valid < 0) goto martian_source;
        if (valid) flags |= RCF_DIRECTSRC;
    }
    flags |= RCF_BROADCAST;
    type = RTN_BROADCAST;
    ++rt_cache_stats.in_brd;

// Shared by local, broadcast and unreachable routes; type, flags and spec_dst must be set before
// jumping here.
local_input:
    rt = new_route();
    if (!rt) goto nobufs;
    // These routes are for receiving only, so anything sent through one is logged and dropped.
    rt->dst.output = ip_rt_bug;
    rt->key = key;
    rt->dest_addr = rt->gateway = daddr;
    rt->src_addr = saddr;
    rt->route_ifindex = dev->if_index;
    set_device(rt, &loopback_dev);
    rt->spec_dst = spec_dst;
    rt->dst.input = ip_deliver_local;
    rt->route_flags = flags | RCF_LOCAL;
    // An unreachable route stays in the cache with the error handler as its input, so later
    // packets for the same key are answered by rt_error_input without another table lookup.
    if (type == RTN_UNREACHABLE) {
        rt->dst.input = rt_error_input;
        rt->dst.error = ENETUNREACH;
        rt->route_flags &= ~RCF_LOCAL;
    }
    rt->route_type = type;
    err = publish(bucket, rt, skb);
    goto done;

no_route:
    ++rt_cache_stats.in_no_route;
    spec_dst = inet_select_addr(dev, 0, RT_SCOPE_UNIVERSE);
    type = RTN_UNREACHABLE;
    goto local_input;

martian_destination:
    ++rt_cache_stats.in_martian_dst;
    err = -EINVAL;
    goto done;
martian_source:
    ++rt_cache_stats.in_martian_src;
    err = -EINVAL;
    goto done;
nobufs:
    err = -ENOBUFS;
done:
    in_dev_put(in_dev);
    if (out_dev) in_dev_put(out_dev);
    if (res.fi) fib_res_put(&res);
    return err;
}

// Resolves a multicast packet. When ours is zero the route is still cached, but without local
// delivery: dst.input stays as dst_alloc left it.
int rt_input_multicast(sk_buff* skb, u32 daddr, u32 saddr, u8 tos, netdevice* dev, int ours) {
    in_device* in_dev = in_dev_get(dev);
    if (!in_dev) return -EINVAL;
    u32 spec_dst = 0, itag = 0;
    int err = -EINVAL;
    rt_cache_entry* rt;
    if (addr_multicast(saddr) || addr_badclass(saddr) || addr_loopback(saddr) ||
        skb->protocol != proto_ip)
        goto done;
    if (addr_zeronet(saddr)) {
        // A sender without an address yet is accepted only for link-local groups.
        if (!addr_local_multicast(daddr)) goto done;
        spec_dst = inet_select_addr(dev, 0, RT_SCOPE_LINK);
    } else if (fib_check_source(saddr, 0, tos, 0, dev, &spec_dst, &itag) < 0) {
        goto done;
    }
    rt = new_route();
    if (!rt) {
        err = -ENOBUFS;
        goto done;
    }
    rt->dst.output = ip_rt_bug;
    rt->key = {daddr, saddr, dev->if_index, 0, tos, RT_SCOPE_UNIVERSE, {0, 0}};
    rt->dest_addr = rt->gateway = daddr;
    rt->src_addr = saddr;
    rt->route_ifindex = dev->if_index;
    set_device(rt, &loopback_dev);
    rt->spec_dst = spec_dst;
    rt->route_type = RTN_MULTICAST;
    rt->route_flags = RCF_MULTICAST;
    if (ours) {
        rt->dst.input = ip_deliver_local;
        rt->route_flags |= RCF_LOCAL;
    }
    ++rt_cache_stats.in_slow_mc;
    // The route refers to the device and not to its configuration, so this can be dropped before
    // publishing.
    in_dev_put(in_dev);
    return publish(rt_hash_code(daddr, saddr, dev->if_index, tos), rt, skb);
done:
    in_dev_put(in_dev);
    return err;
}

// Consumes the packet, and sends an ICMP error at a limited rate kept per route. Tokens grow by
// one a tick up to error_burst, and each error costs error_cost. With a burst of 500 and a cost of
// 100, five errors may go out at once after a long silence, then one per 100 ticks.
int rt_error_input(sk_buff* skb) {
    dst_cache_entry* dst = skb->dst;
    int code;
    switch (dst->error) {
    case EHOSTUNREACH: code = 1; break;
    case ENETUNREACH: code = 0; break;
    case EACCES: code = 13; break;
    // Other errors are dropped without a reply.
    default: kfree_skb(skb); return 0;
    }
    u32 now = u32(jiffies);
    u32 burst = rt_tunables.error_burst > 0 ? u32(rt_tunables.error_burst) : 0;
    u32 cost = rt_tunables.error_cost > 0 ? u32(rt_tunables.error_cost) : 0;
    u32 tokens = dst->rate_tokens + (now - dst->rate_last);
    // The sum wraps only after long silence; a full bucket is the answer then too.
    if (tokens > burst || tokens < dst->rate_tokens) tokens = burst;
    dst->rate_last = now;
    if (tokens >= cost) {
        tokens -= cost;
        icmp_send(skb, 3, code, 0);
    }
    // Stored even when nothing was sent: rate_last has already moved, so the ticks earned would
    // otherwise be lost.
    dst->rate_tokens = tokens;
    kfree_skb(skb);
    return 0;
}

// Handler for a path no packet should take. It frees the packet and returns 0, and a missing IP
// header is printed as zero addresses.
int ip_rt_bug(sk_buff* skb) {
    const ip_header* iph = skb_ip_header(skb);
    u32 s = iph ? iph->source : 0, d = iph ? iph->dest : 0;
    printk("<7>ip_rt_bug: %u.%u.%u.%u -> %u.%u.%u.%u, %s\n", s >> 24, (s >> 16) & 0xff,
           (s >> 8) & 0xff, s & 0xff, d >> 24, (d >> 16) & 0xff, (d >> 8) & 0xff, d & 0xff,
           skb->device ? skb->device->name : "?");
    kfree_skb(skb);
    return 0;
}

}
