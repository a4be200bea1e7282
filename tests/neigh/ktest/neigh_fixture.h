// A neighbour table of the suites' own, on a family no protocol uses: its solicitations and
// error reports are counted, its finished packets kept. Its timers are long, so that only the
// suites fire them (fire()), and they move the clock by ageing an entry's time stamps.
#pragma once
#include "tests/netdev/ktest/netdev_fixture.h"
#include <tavek/neighbour.h>
#include <tavek/dst.h>
#include <tavek/byteorder.h>
#include <tavek/errno.h>

namespace neigh_fixture {

using namespace netdev_fixture;

constexpr int test_family = 30;

struct counters {
    int solicits;
    sk_buff* last_solicit_skb;
    int error_reports;
    int destructors;
    int redone;
    sk_buff_queue sent;
};
inline counters seen;

inline void count_solicit(neighbour*, sk_buff* skb) {
    seen.solicits++;
    seen.last_solicit_skb = skb;
}
inline void count_error(neighbour*, sk_buff* skb) {
    seen.error_reports++;
    kfree_skb(skb);
}
inline void count_destructor(neighbour*) { seen.destructors++; }
inline int keep_sent(sk_buff* skb) {
    skb_queue_append(&seen.sent, skb);
    return 0;
}

inline neigh_ops test_ops = {test_family,       count_destructor,       count_solicit,
                             count_error,       neigh_resolve_output,   neigh_connected_output,
                             keep_sent,         keep_sent};

inline u32 test_hash(const void* key, const netdevice* dev) {
    return (static_cast<const u8*>(key)[3] ^ u32(dev->if_index)) % 32;
}
inline int refuse_key_zero;
inline int test_constructor(neighbour* n) {
    if (refuse_key_zero && n->key[3] == 0) return -EINVAL;
    n->ops = &test_ops;
    n->output = test_ops.output;
    if (n->device->flags & IFF_NOARP) {
        n->nud_state = NUD_NOARP;
        n->output = test_ops.connected_output;
    }
    return 0;
}
inline void redo(sk_buff* skb) {
    seen.redone++;
    kfree_skb(skb);
}

inline neigh_table table;

// Parameters in ticks: probes 3/0/3, retransmission 1000 (the suites fire timers themselves).
inline void table_defaults(neigh_table* t) {
    memset(t, 0, sizeof(*t));
    t->family = test_family;
    t->entry_size = int(sizeof(neighbour) + 4);
    t->key_len = 4;
    t->hash = test_hash;
    t->constructor = test_constructor;
    t->proxy_redo = redo;
    t->id = "ktest_neigh";
    neigh_parms& p = t->parms;
    p.base_reachable_time = 3000;
    p.retrans_time = 1000;
    p.gc_stale_time = 6000;
    p.delay_probe_time = 500;
    p.queue_len = 3;
    p.ucast_probes = 3;
    p.app_probes = 0;
    p.mcast_probes = 3;
    p.anycast_delay = 100;
    p.proxy_delay = 80;
    p.proxy_qlen = 64;
    p.locktime = 100;
    t->gc_interval = 3000;
    t->gc_thresh1 = 128;
    t->gc_thresh2 = 512;
    t->gc_thresh3 = 1024;
}

inline kmem_cache* table_cache;

// A fresh table on the list; its slab cache is made once and kept across suites.
inline void start() {
    ready();
    seen = {};
    skb_queue_init(&seen.sent);
    refuse_key_zero = 0;
    table_defaults(&table);
    table.cache = table_cache;
    neigh_table_init(&table);
    table_cache = table.cache;
    // Fixed reachability, so the suites need not guess the random part.
    table.parms.reachable_time = 3000;
    table.last_rand = u32(jiffies);
}

inline dst_cache_entry route;
inline void stop() {
    neigh_table_clear(&table);
    skb_queue_drain(&seen.sent);
    if (route.hh) hh_release(route.hh);
    route = {};
}

inline const u8* key_of(u8 last) {
    static u8 keys[256][4];
    keys[last][0] = 192, keys[last][1] = 0, keys[last][2] = 2, keys[last][3] = last;
    return keys[last];
}

// Runs the entry's state timer now, as its expiry would.
inline bool fire(neighbour* n) {
    if (!del_timer(&n->timer)) return false;
    n->timer.function(n->timer.data);
    return true;
}

// The entry last confirmed `ticks` ago.
inline void age(neighbour* n, long ticks) { n->confirmed = u32(jiffies - ticks); }

// A packet along a route whose neighbour is `n`; byte 0 of the payload is its mark.
inline dst_cache_ops route_ops = {.family = 0, .protocol = htons(0x0800)};
inline sk_buff* routed_packet(neighbour* n, u8 mark) {
    route.neighbour = n;
    route.ops = &route_ops;
    sk_buff* skb = packet(n->device, 40);
    skb->data[0] = mark;
    skb->dst = dst_hold(&route);
    return skb;
}

}  // namespace neigh_fixture
