// Output route resolution on a cache miss: the source address and the device a packet this
// host sends leaves by, and the path values a new route takes from its next hop.
#include <tavek/route.h>
#include <tavek/fib.h>
#include <tavek/inetdevice.h>
#include <tavek/igmp.h>
#include <tavek/ip.h>
#include <tavek/etherdevice.h>
#include <tavek/netdevice.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include "route_addr.h"

extern "C" {

// Fills in metrics, gateway and type. The device, dest_addr and gateway must already be set;
// without a fib_info the gateway stays as the caller put it.
void rt_apply_nexthop(rt_cache_entry* rt, const fib_result* res) {
    u32* m = rt->dst.metrics;
    netdevice* dev = rt->dst.device;
    u32& mtu = m[RTAX_MTU - 1];
    if (fib_info* fi = res->fi) {
        // Only a gateway that is itself on the link can be the next hop.
        if (fi->nh.gw && fi->nh.scope == RT_SCOPE_LINK) rt->gateway = fi->nh.gw;
        // Overwrites every metric, so the defaults for those left at zero have to come after it.
        memcpy(m, fi->metrics, sizeof(rt->dst.metrics));
        if (mtu == 0) {
            mtu = dev->mtu;
            // With the MTU locked but not given, a destination behind a gateway gets at most 576:
            // a 1500-byte device yields 576, but a direct neighbour still gets 1500.
            if ((m[RTAX_LOCK - 1] & (1u << RTAX_MTU)) && rt->gateway != rt->dest_addr &&
                mtu > 576)
                mtu = 576;
        }
    } else {
        mtu = dev->mtu;
    }
    if (mtu > 65520) mtu = 65520;
    // A route message may carry any MTU; below 68 IP output could not make a fragment.
    if (mtu < 68) mtu = 68;
    u32& advmss = m[RTAX_ADVMSS - 1];
    if (advmss == 0) {
        u32 least = u32(rt_tunables.min_adv_mss);
        // Works from the device MTU, not the route's: 1500 gives 1460. Testing for more than 40
        // first keeps the unsigned subtraction from wrapping.
        advmss = dev->mtu > 40 && dev->mtu - 40 > least ? dev->mtu - 40 : least;
    }
    if (advmss > 65495) advmss = 65495;
    rt->route_type = res->type;
}

// Returns 0 with the route in result, or a negative error. dev_out and res.fi each carry a
// reference that done drops, so returns that bypass done must release what they hold, and
// replacing dev_out means releasing the old device first.
int rt_output_slow(rt_cache_entry** result, const route_key* oldkey) {
    u8 tos = oldkey->tos & RT_OUTPUT_TOS_MASK;
    // A working copy that is filled in as decisions are made. oldkey stays untouched because the
    // cache entry must match the request as it was asked.
    route_key key = {oldkey->dest,
                     oldkey->source,
                     loopback_dev.if_index,
                     oldkey->out_ifindex,
                     u8(tos & RT_INPUT_TOS_MASK),
                     u8(tos & RTO_ONLINK ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE),
                     {0, 0}};
    fib_result res = {};
    // Default for the paths that jump to make_route without a table lookup.
    res.type = RTN_UNICAST;
    netdevice* dev_out = nullptr;
    u32 flags = 0;
    int err = -EINVAL;
    rt_cache_entry* rt;

    if (oldkey->source) {
        if (addr_multicast(oldkey->source) || addr_badclass(oldkey->source) ||
            addr_zeronet(oldkey->source))
            return -EINVAL;
        // A source given by the caller must belong to one of this host's devices.
        dev_out = ip_dev_find(oldkey->source);
        if (!dev_out) return -EINVAL;
        if (oldkey->out_ifindex == 0 &&
            (addr_multicast(oldkey->dest) || oldkey->dest == INADDR_LIMITED_BROADCAST)) {
            // Without a device in the request, the source address decides where multicast and
            // limited broadcast go. The hold on dev_out is carried along to make_route.
            key.out_ifindex = dev_out->if_index;
            goto make_route;
        }
        // For other destinations the lookup was only a check of the source; the device comes from
        // the routing table.
        dev_put(dev_out);
        dev_out = nullptr;
    }
    if (oldkey->out_ifindex) {
        dev_out = dev_get_by_index(oldkey->out_ifindex);
        if (!dev_out) return -ENODEV;
        if (!__in_dev_get(dev_out)) {
            dev_put(dev_out);
            return -ENODEV;
        }
        // Link-local groups and limited broadcast stay on the link, so no table lookup is needed
        // once the device is known.
        if (addr_local_multicast(oldkey->dest) || oldkey->dest == INADDR_LIMITED_BROADCAST) {
            if (!key.source) key.source = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            goto make_route;
        }
        if (!key.source) {
            if (addr_multicast(oldkey->dest))
                key.source = inet_select_addr(dev_out, 0, key.scope);
            else if (!oldkey->dest)
                key.source = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
        }
    }
    // No destination means this host: the packet goes to its own source address, or to the
    // loopback address if that is unset too, by the loopback device.
    if (!key.dest) {
        key.dest = key.source;
        if (!key.dest) key.dest = key.source = INADDR_LOOPBACK_HOST;
        if (dev_out) dev_put(dev_out);
        dev_out = &loopback_dev;
        dev_hold(dev_out);
        key.out_ifindex = loopback_dev.if_index;
        res.type = RTN_LOCAL;
        flags |= RCF_LOCAL;
        goto make_route;
    }

    if (fib_route_lookup(&key, &res)) {
        res.fi = nullptr;
        if (oldkey->out_ifindex) {
            // Asked for a device: the destination is taken to be on its link.
            if (!key.source) key.source = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            res.type = RTN_UNICAST;
            goto make_route;
        }
        if (dev_out) dev_put(dev_out);
        return -ENETUNREACH;
    }
    if (res.type == RTN_NAT) goto done;
    // A result without a next-hop device has nowhere to send; refuse it plainly.
    if (res.type != RTN_LOCAL && (!res.fi || !res.fi->nh.dev)) {
        err = -ENETUNREACH;
        goto done;
    }
    // Traffic to one of this host's own addresses goes through loopback. Dropping the fib_info
    // makes rt_apply_nexthop use the loopback MTU, and clearing the pointer prevents a second
    // release at done.
    if (res.type == RTN_LOCAL) {
        if (!key.source) key.source = key.dest;
        if (dev_out) dev_put(dev_out);
        dev_out = &loopback_dev;
        dev_hold(dev_out);
        key.out_ifindex = dev_out->if_index;
        fib_res_put(&res);
        res.fi = nullptr;
        flags |= RCF_LOCAL;
        goto make_route;
    }
    // Chooses among default routes only when the match was the zero-length prefix and no device
    // was requested. res.fi was checked above and is not null here.
    if (res.type == RTN_UNICAST && res.prefixlen == 0 && !key.out_ifindex && res.fi->nh.gw &&
        res.fi->nh.scope == RT_SCOPE_LINK)
        fib_choose_default(&key, &res);
    if (!key.source) key.source = res.fi->prefsrc ? res.fi->prefsrc : fib_result_prefsrc(&res);
    if (dev_out) dev_put(dev_out);
    dev_out = res.fi->nh.dev;
    // Takes a separate hold, so that done can release dev_out the same way whichever path set it.
    dev_hold(dev_out);
    key.out_ifindex = dev_out->if_index;

make_route:
    // A loopback source must not leave the host; err is still -EINVAL here.
    if (addr_loopback(key.source) && !(dev_out->flags & IFF_LOOPBACK)) goto done;
    if (key.dest == INADDR_LIMITED_BROADCAST)
        res.type = RTN_BROADCAST;
    else if (addr_multicast(key.dest))
        res.type = RTN_MULTICAST;
    else if (addr_badclass(key.dest) || addr_zeronet(key.dest))
        goto done;
    if (dev_out->flags & IFF_LOOPBACK) flags |= RCF_LOCAL;
    if (res.type == RTN_BROADCAST) {
        flags |= RCF_BROADCAST | RCF_LOCAL;
        // Broadcast has no use for a gateway or the route's metrics, so the device's own values
        // apply.
        if (res.fi) fib_res_put(&res);
        res.fi = nullptr;
    } else if (res.type == RTN_MULTICAST) {
        flags |= RCF_MULTICAST | RCF_LOCAL;
        in_device* in_dev = __in_dev_get(dev_out);
        // The packet is also delivered here only if this host has joined the group on that device.
        if (!in_dev || !ip_mc_check_group(in_dev, oldkey->dest)) flags &= ~RCF_LOCAL;
        // A route this wide has no gateway for a group.
        if (res.fi && res.prefixlen < 4) {
            fib_res_put(&res);
            res.fi = nullptr;
        }
    }

    rt = reinterpret_cast<rt_cache_entry*>(dst_alloc(&ipv4_dst_ops));
    if (!rt) {
        err = -ENOBUFS;
        goto done;
    }
    rt->dst.refcount = 1;
    rt->dst.flags = DST_HOST;
    // Zero as in_ifindex marks this as an output route, which rt_fill_route_msg and rt_get_source
    // rely on.
    rt->key = {oldkey->dest, oldkey->source, 0, oldkey->out_ifindex, tos, 0, {0, 0}};
    rt->dest_addr = key.dest;
    rt->src_addr = key.source;
    rt->route_ifindex = oldkey->out_ifindex ? oldkey->out_ifindex : dev_out->if_index;
    rt->dst.device = dev_out;
    // The route's own hold, in addition to the one that done releases.
    dev_hold(dev_out);
    rt->gateway = key.dest;
    rt->spec_dst = key.source;
    rt->dst.output = ip_output_unicast;
    ++rt_cache_stats.out_slow_tot;
    if (flags & RCF_LOCAL) {
        rt->dst.input = ip_deliver_local;
        rt->spec_dst = key.dest;
    }
    if (flags & (RCF_BROADCAST | RCF_MULTICAST)) {
        rt->spec_dst = key.source;
        // This host is a receiver too, so such packets take the multi output. On loopback the
        // plain output is enough, since what is sent there comes back in anyway.
        if ((flags & RCF_LOCAL) && !(dev_out->flags & IFF_LOOPBACK)) {
            rt->dst.output = ip_output_multi;
            ++rt_cache_stats.out_slow_mc;
        }
    }
    rt_apply_nexthop(rt, &res);
    rt->route_flags = flags;
    err = rt_cache_insert(rt_hash_code(oldkey->dest, oldkey->source, oldkey->out_ifindex, tos),
                          rt, result);

// The successful path falls through to here as well, because the route has its own device hold.
done:
    if (res.fi) fib_res_put(&res);
    if (dev_out) dev_put(dev_out);
    return err;
}

// Writes the address this host would use as source on the route. An output route already has it;
// for an input route the table is asked again, and if that fails an address is selected from the
// output device.
void rt_get_source(u8* buffer, rt_cache_entry* rt) {
    u32 src;
    fib_result res;
    if (rt->key.in_ifindex == 0) {
        src = rt->src_addr;
    } else if (fib_route_lookup(&rt->key, &res) == 0) {
        src = res.fi && res.fi->prefsrc ? res.fi->prefsrc : fib_result_prefsrc(&res);
        // Released only after the address has been read out of the result.
        fib_res_put(&res);
    } else {
        src = inet_select_addr(rt->dst.device, rt->gateway, RT_SCOPE_UNIVERSE);
    }
    // Copied bytewise because the buffer may not be aligned for a word.
    memcpy(buffer, &src, 4);
}

}
