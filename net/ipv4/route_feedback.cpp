// What cached routes learn after they are made: the IPv4 destination-cache operations, path
// MTU updates and the binding of a route to its long-lived peer.
#include <tavek/route.h>
#include <tavek/inetpeer.h>
#include <tavek/icmp.h>
#include <tavek/skbuff.h>
#include <tavek/interrupt.h>
#include <tavek/timer.h>

namespace {

enum : int { icmp_dest_unreach = 3, icmp_redirect = 5 };
enum : int { icmp_net_unreach = 0, icmp_host_unreach = 1, icmp_redir_host = 1 };

rt_cache_entry* as_route(dst_cache_entry* dst) { return reinterpret_cast<rt_cache_entry*>(dst); }

}  // namespace

extern "C" {

// Brings the expiry forward but does not push it back. Zero in the field means no expiry, so a
// computed time of zero is stored as 1.
void rt_set_expires(dst_cache_entry* dst, unsigned long timeout) {
    u32 e = u32(jiffies + timeout);
    if (!e) e = 1;
    if (!dst->expires || time_after(dst->expires, e)) dst->expires = e;
}

// A cached IPv4 route is never revalidated: holders look it up again.
dst_cache_entry* rt_dst_check(dst_cache_entry* dst, u32) {
    dst_release(dst);
    return nullptr;
}

dst_cache_entry* rt_dst_reroute(dst_cache_entry*, sk_buff*) { return nullptr; }

// Clears the pointer before giving back the peer reference that rt_bind_peer stored.
void rt_dst_destroy(dst_cache_entry* dst) {
    rt_cache_entry* rt = as_route(dst);
    if (inet_peer* p = rt->peer) {
        rt->peer = nullptr;
        inet_peer_release(p);
    }
}

// Null tells the caller to look the route up again. A redirected or expiring route is also taken
// out of the cache, so that lookup cannot find it.
dst_cache_entry* rt_negative_advice(dst_cache_entry* dst) {
    if (!dst) return nullptr;
    if (dst->obsolete) {
        dst_release(dst);
        return nullptr;
    }
    rt_cache_entry* rt = as_route(dst);
    if ((rt->route_flags & RCF_REDIRECTED) || dst->expires) {
        // Must hash the same fields as rt_output_slow did on insertion, or the wrong chain is
        // searched.
        u32 bucket = rt_hash_code(rt->key.dest, rt->key.source, rt->key.out_ifindex, rt->key.tos);
        rt_cache_unlink(bucket, rt);
        return nullptr;
    }
    return dst;
}

void rt_link_failure(sk_buff* skb) {
    icmp_send(skb, icmp_dest_unreach, icmp_host_unreach, 0);
    // A timeout of zero makes the route due at once.
    if (skb->dst) rt_set_expires(skb->dst, 0);
}

void rt_update_pmtu(dst_cache_entry* dst, u32 mtu) {
    u32& lock = dst->metrics[RTAX_LOCK - 1];
    u32& pmtu = dst->metrics[RTAX_MTU - 1];
    // Ignores reports that would not lower the value, that are under 68, or that concern a locked
    // MTU.
    if (pmtu <= mtu || mtu < 68 || (lock & (1u << RTAX_MTU))) return;
    // With min_pmtu 552, a report of 300 stores 552 and sets the lock bit, so later reports return
    // early above.
    if (mtu < u32(rt_tunables.min_pmtu)) {
        mtu = u32(rt_tunables.min_pmtu);
        lock |= 1u << RTAX_MTU;
    }
    pmtu = mtu;
    rt_set_expires(dst, (unsigned long)rt_tunables.mtu_expires);
}

// The lookup runs before the guarded section, so another caller may have bound a peer meanwhile.
// The first one stays and the surplus reference is released.
void rt_bind_peer(rt_cache_entry* rt, int create) {
    inet_peer* p = inet_peer_find(rt->dest_addr, create);
    local_bh_disable();
    if (!rt->peer) {
        rt->peer = p;
        p = nullptr;
    }
    local_bh_enable();
    if (p) inet_peer_release(p);
}

void rt_multicast_event(in_device*) { rt_cache_schedule_flush(0); }

}
