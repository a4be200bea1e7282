// Route feedback: the expiry rule, path-MTU updates with min_pmtu and the lock, negative
// advice, and a route's peer binding and release.
#include "route_fixture.h"
#include <tavek/route.h>
#include <tavek/inetpeer.h>
#include <tavek/ktest.h>
#include <tavek/netdevice.h>
#include <tavek/timer.h>

namespace {

netdevice eth = {};

void ready() {
    route_suite_boot();
    eth.if_index = 5;
}

// An output route to `dest` in the cache, held once for the caller.
rt_cache_entry* output_route(u32 dest, u32 mtu) {
    auto* rt = reinterpret_cast<rt_cache_entry*>(dst_alloc(&ipv4_dst_ops));
    rt->dst.refcount = 1;
    rt->route_type = RTN_UNICAST;
    rt->dest_addr = rt->gateway = rt->key.dest = dest;
    rt->src_addr = 0xc0000201;
    rt->key.out_ifindex = rt->route_ifindex = eth.if_index;
    rt->dst.metrics[RTAX_MTU - 1] = mtu;
    // Placed by hand: insertion would bind a neighbour, which these cases do not need.
    u32 bucket = rt_hash_code(dest, 0, eth.if_index, 0);
    rt->dst.next = reinterpret_cast<dst_cache_entry*>(rt_hash_table[bucket].chain);
    rt_hash_table[bucket].chain = rt;
    return rt;
}

bool cached(const rt_cache_entry* want) {
    for (u32 b = 0; b <= rt_hash_mask; ++b)
        for (rt_cache_entry* rt = rt_hash_table[b].chain; rt;
             rt = reinterpret_cast<rt_cache_entry*>(rt->dst.next))
            if (rt == want) return true;
    return false;
}

}  // namespace

KTEST(route_feedback, expiry_rule_keeps_the_sooner_time) {
    dst_cache_entry d = {};
    rt_set_expires(&d, 500);
    KT_EXPECT_EQ(d.expires, u32(jiffies + 500));
    rt_set_expires(&d, 900);
    KT_EXPECT_EQ(d.expires, u32(jiffies + 500));
    rt_set_expires(&d, 100);
    KT_EXPECT_EQ(d.expires, u32(jiffies + 100));
    rt_set_expires(&d, 0);
    KT_EXPECT_EQ(d.expires, u32(jiffies) ? u32(jiffies) : 1u);
}

KTEST(route_feedback, pmtu_updates_respect_min_pmtu_and_the_lock) {
    ready();
    struct { u32 before, lock, report, after, lock_after; bool expires; } cases[] = {
        {1500, 0, 1000, 1000, 0, true},
        {1500, 0, 1500, 1500, 0, false},   // not lower
        {1500, 0, 1600, 1500, 0, false},
        {1500, 0, 67, 1500, 0, false},     // below the least IPv4 MTU
        {1500, 0, 300, 552, 4, true},      // raised to min_pmtu and locked
        {1500, 4, 1000, 1500, 4, false},   // locked
    };
    for (auto& c : cases) {
        dst_cache_entry d = {};
        d.metrics[RTAX_MTU - 1] = c.before;
        d.metrics[RTAX_LOCK - 1] = c.lock;
        rt_update_pmtu(&d, c.report);
        KT_EXPECT_EQ(d.metrics[RTAX_MTU - 1], c.after);
        KT_EXPECT_EQ(d.metrics[RTAX_LOCK - 1], c.lock_after);
        KT_EXPECT_EQ(d.expires != 0, c.expires);
        if (c.expires) KT_EXPECT_EQ(d.expires, u32(jiffies + rt_tunables.mtu_expires));
    }
}

KTEST(route_feedback, negative_advice_drops_only_learned_routes) {
    ready();
    rt_cache_entry* plain = output_route(0xc6336401, 1500);
    KT_EXPECT(rt_negative_advice(&plain->dst) == &plain->dst);
    KT_EXPECT_EQ(plain->dst.refcount, 1);
    rt_cache_entry* learned = output_route(0xc6336402, 1500);
    rt_update_pmtu(&learned->dst, 1000);
    KT_EXPECT(rt_negative_advice(&learned->dst) == nullptr);
    KT_EXPECT(!cached(learned));
    rt_cache_entry* redirected = output_route(0xc6336403, 1500);
    redirected->route_flags |= RCF_REDIRECTED;
    KT_EXPECT(rt_negative_advice(&redirected->dst) == nullptr);
    KT_EXPECT(!cached(redirected));
    // An entry already off the cache: the reference goes, nothing else happens.
    rt_cache_entry* old = output_route(0xc6336404, 1500);
    old->dst.obsolete = 1;
    s32 refs = old->dst.refcount;
    KT_EXPECT(rt_negative_advice(&old->dst) == nullptr);
    KT_EXPECT_EQ(old->dst.refcount, refs - 1);
    KT_EXPECT(rt_negative_advice(nullptr) == nullptr);
    old->dst.obsolete = 0;
    dst_release(&plain->dst);
    rt_cache_flush_now();
    KT_EXPECT_EQ(ipv4_dst_ops.entries, 0);
}

KTEST(route_feedback, peer_binds_once_and_goes_idle_when_the_route_dies) {
    ready();
    rt_cache_entry* rt = output_route(0xc6336410, 1500);
    rt_bind_peer(rt, 0);
    KT_EXPECT(rt->peer == nullptr);  // none made without create
    rt_bind_peer(rt, 1);
    inet_peer* p = rt->peer;
    KT_EXPECT(p && p->addr == 0xc6336410 && p->refs == 1);
    rt_bind_peer(rt, 1);  // a second binding keeps the first and drops its own reference
    KT_EXPECT(rt->peer == p);
    KT_EXPECT_EQ(p->refs, 1);
    KT_EXPECT(p->idle_pprev == nullptr);
    dst_release(&rt->dst);
    rt_cache_flush_now();  // unreferenced: destroyed at once, the peer goes idle
    KT_EXPECT_EQ(p->refs, 0);
    KT_EXPECT(p->idle_pprev != nullptr);
    KT_EXPECT(inet_peer_find(0xc6336410, 0) == p);
    inet_peer_release(p);
    while (inet_peer_cleanup_once(0) == 0) {
    }
}
