// ICMP feedback on cached routes: redirects received and sent with their back-off, and
// fragmentation-needed reports with the plateau table.
#include <tavek/route.h>
#include <tavek/fib.h>
#include <tavek/inetdevice.h>
#include <tavek/inetpeer.h>
#include <tavek/icmp.h>
#include <tavek/ip.h>
#include <tavek/arp.h>
#include <tavek/neighbour.h>
#include <tavek/netdevice.h>
#include <tavek/skbuff.h>
#include <tavek/interrupt.h>
#include <tavek/string.h>
#include <tavek/timer.h>
#include "route_addr.h"

namespace {

constexpr u16 mtu_plateaus[] = {32000, 17914, 8166, 4352, 2002, 1492, 576, 296, 216, 128};

// The first plateau strictly below a datagram's length.
u16 plateau_below(u16 length) {
    for (u16 p : mtu_plateaus)
        if (length > p) return p;
    return 68;
}

rt_cache_entry* next_of(rt_cache_entry* rt) { return reinterpret_cast<rt_cache_entry*>(rt->dst.next); }

bool accepts_redirects(const in_device* in_dev) {
    if (in_dev->cnf.forwarding) return IN_DEV_BOTH_CONF(in_dev, accept_redirects);
    return IN_DEV_ANY_CONF(in_dev, accept_redirects);
}

bool redirect_gateway_ok(in_device* in_dev, u32 old_gw, u32 new_gw, netdevice* dev) {
    if (new_gw == old_gw || !accepts_redirects(in_dev)) return false;
    if (addr_multicast(new_gw) || addr_badclass(new_gw) || addr_zeronet(new_gw)) return false;
    if (!IN_DEV_ANY_CONF(in_dev, shared_media)) {
        if (!inet_addr_on_link(in_dev, new_gw, old_gw)) return false;
        // Secure redirects name only gateways the forwarding table already uses here.
        if (IN_DEV_ANY_CONF(in_dev, secure_redirects) && fib_default_gateway_check(new_gw, dev))
            return false;
        return true;
    }
    return inet_addr_type(new_gw) == RTN_UNICAST;
}

// Replaces one cached output route by a copy through the new gateway.
void redirect_one(u32 bucket, rt_cache_entry* old, u32 new_gw, netdevice* dev) {
    auto* rt = reinterpret_cast<rt_cache_entry*>(dst_alloc(&ipv4_dst_ops));
    if (!rt) {
        dst_release(&old->dst);
        return;
    }
    memcpy(rt, old, sizeof(*rt));
    rt->dst.next = nullptr;
    rt->dst.use_count = 1;
    rt->dst.refcount = 1;
    dev_hold(rt->dst.device);
    rt->dst.last_use = u32(jiffies);
    rt->dst.neighbour = nullptr;
    rt->dst.hh = nullptr;
    rt->dst.obsolete = 0;
    rt->route_flags |= RCF_REDIRECTED;
    rt->gateway = new_gw;
    if (old->dst.neighbour) old->dst.neighbour->confirmed = u32(jiffies);
    if (rt->peer) {
        local_bh_disable();
        ++rt->peer->refs;
        local_bh_enable();
    }
    if (arp_bind_route_neigh(rt) || !(rt->dst.neighbour->nud_state & NUD_VALID)) {
        if (rt->dst.neighbour) neigh_event_send(rt->dst.neighbour, nullptr);
        dst_release(&old->dst);
        dst_release(&rt->dst);
        rt_cache_free(rt);
        return;
    }
    rt_cache_unlink(bucket, old);
    rt_cache_entry* got = nullptr;
    if (!rt_cache_insert(bucket, rt, &got)) dst_release(&got->dst);
}

}  // namespace

extern "C" {

void rt_cache_redirect(u32 old_gw, u32 daddr, u32 new_gw, u32 saddr, u8 tos, netdevice* dev) {
    in_device* in_dev = in_dev_get(dev);
    if (!in_dev) return;
    tos &= RT_INPUT_TOS_MASK;
    if (!redirect_gateway_ok(in_dev, old_gw, new_gw, dev)) {
        in_dev_put(in_dev);
        return;
    }
    const u32 skeys[2] = {saddr, 0};
    const s32 ikeys[2] = {dev->if_index, 0};
    for (u32 s : skeys) {
        for (s32 i : ikeys) {
            u32 bucket = rt_hash_code(daddr, s, i, tos);
            local_bh_disable();
            rt_cache_entry* rt = rt_hash_table[bucket].chain;
            for (; rt; rt = next_of(rt))
                if (rt->key.dest == daddr && rt->key.source == s && rt->key.tos == tos &&
                    rt->key.out_ifindex == i && rt->key.in_ifindex == 0)
                    break;
            if (!rt || rt->dest_addr != daddr || rt->src_addr != saddr || rt->dst.error ||
                rt->gateway != old_gw || rt->dst.device != dev) {
                local_bh_enable();
                continue;
            }
            dst_hold(&rt->dst);
            local_bh_enable();
            redirect_one(bucket, rt, new_gw, dev);
        }
    }
    in_dev_put(in_dev);
}

void rt_send_redirect(sk_buff* skb) {
    auto* rt = reinterpret_cast<rt_cache_entry*>(skb->dst);
    in_device* in_dev = in_dev_get(rt->dst.device);
    if (!in_dev) return;
    if (IN_DEV_ANY_CONF(in_dev, send_redirects)) {
        dst_cache_entry& d = rt->dst;
        u32 now = u32(jiffies);
        if (now - d.rate_last > u32(rt_tunables.redirect_silence)) d.rate_tokens = 0;
        if (d.rate_tokens >= u32(rt_tunables.redirect_number)) {
            d.rate_last = now;
        } else {
            // The count is bounded below 32 by its handler; the wide shift cannot overflow.
            u64 gap = u64(u32(rt_tunables.redirect_load)) << (d.rate_tokens & 31);
            if (u64(now - d.rate_last) > gap) {
                icmp_send(skb, 5, 1, rt->gateway);
                d.rate_last = now;
                ++d.rate_tokens;
            }
        }
    }
    in_dev_put(in_dev);
}

u16 rt_frag_needed(const ip_header* iph, u16 new_mtu) {
    if (sysctl_ip_no_pmtu_disc) return 0;
    u16 total = iph->total_length;
    u16 hlen = u16(iph->ihl() << 2);
    u8 tos = iph->tos & RT_INPUT_TOS_MASK;
    u16 est = 0;
    const u32 skeys[2] = {iph->source, 0};
    for (u32 s : skeys) {
        u32 bucket = rt_hash_code(iph->dest, s, 0, tos);
        local_bh_disable();
        for (rt_cache_entry* rt = rt_hash_table[bucket].chain; rt; rt = next_of(rt)) {
            u32& lock = rt->dst.metrics[RTAX_LOCK - 1];
            u32& pmtu = rt->dst.metrics[RTAX_MTU - 1];
            if (rt->key.dest != iph->dest || rt->key.source != s || rt->dest_addr != iph->dest ||
                rt->src_addr != iph->source || rt->key.tos != tos || rt->key.in_ifindex != 0 ||
                (lock & (1u << RTAX_MTU)))
                continue;
            u32 mtu = new_mtu;
            if (new_mtu < 68 || new_mtu >= total) {
                // Old routers report 0: guess from the quoted length, less its header.
                u16 old = total;
                if (new_mtu == 0 && old >= pmtu && old >= 68 + hlen) old = u16(old - hlen);
                mtu = plateau_below(old);
            }
            if (mtu > pmtu) continue;
            if (mtu < pmtu) {
                if (rt->dst.neighbour) rt->dst.neighbour->confirmed = u32(jiffies);
                if (mtu < u32(rt_tunables.min_pmtu)) {
                    mtu = u32(rt_tunables.min_pmtu);
                    lock |= 1u << RTAX_MTU;
                }
                pmtu = mtu;
                rt_set_expires(&rt->dst, (unsigned long)rt_tunables.mtu_expires);
            }
            est = u16(mtu);
        }
        local_bh_enable();
    }
    return est ? est : new_mtu;
}

}
