// The neighbour engine's state machine, its queue of waiting packets, updates, the header
// cache and the device going down, on the suites' own table.
#include "neigh_fixture.h"

using namespace neigh_fixture;

namespace {

neighbour* entry(netdevice* dev, u8 last) {
    neighbour* n = neigh_create(&table, key_of(last), dev);
    return IS_ERR(n) ? nullptr : n;
}

const u8 mac_a[6] = {0x02, 0xaa, 0, 0, 0, 1};
const u8 mac_b[6] = {0x02, 0xbb, 0, 0, 0, 2};

}  // namespace

KTEST(neigh, unanswered_resolution_fails_and_reports_the_waiting_packets) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "ng0", 10), 0);
    start();
    neighbour* n = entry(&t.dev, 1);
    KT_EXPECT(n != nullptr);
    KT_EXPECT_EQ(n->refcount, 2);
    KT_EXPECT_EQ(n->dead, 0);
    KT_EXPECT(n->output == neigh_resolve_output);
    const unsigned long now = jiffies;
    KT_EXPECT_EQ(n->output(routed_packet(n, 1)), 0);
    KT_EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
    KT_EXPECT_EQ(seen.solicits, 1);
    KT_EXPECT(timer_pending(&n->timer));
    KT_EXPECT(long(n->timer.expires - now) >= 1000 && long(n->timer.expires - now) <= 1001);
    KT_EXPECT_EQ(n->refcount, 3);  // the timer's
    KT_EXPECT_EQ(n->output(routed_packet(n, 2)), 0);
    KT_EXPECT_EQ(seen.solicits, 1);
    KT_EXPECT_EQ(skb_queue_len(&n->pending), 2);
    // Three solicitations in all, and the third expiry fails the entry.
    KT_EXPECT(fire(n));
    KT_EXPECT(fire(n));
    KT_EXPECT_EQ(seen.solicits, 3);
    KT_EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
    KT_EXPECT(seen.last_solicit_skb == skb_queue_first(&n->pending));
    KT_EXPECT(fire(n));
    KT_EXPECT_EQ(seen.solicits, 3);
    KT_EXPECT_EQ(n->nud_state, NUD_FAILED);
    KT_EXPECT_EQ(seen.error_reports, 2);
    KT_EXPECT_EQ(skb_queue_len(&n->pending), 0);
    KT_EXPECT_EQ(table.stats.res_failed, 1);
    KT_EXPECT(!timer_pending(&n->timer));
    KT_EXPECT_EQ(n->refcount, 2);
    KT_EXPECT_EQ(skb_queue_len(&seen.sent), 0);
    // Failed again is tried again.
    KT_EXPECT_EQ(n->output(routed_packet(n, 3)), 0);
    KT_EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
    KT_EXPECT_EQ(seen.solicits, 4);
    neigh_release(n);
    stop();
    KT_EXPECT_EQ(seen.destructors, 1);
    KT_EXPECT_EQ(table.entries, 0);
    remove(&t);
}

KTEST(neigh, waiting_queue_is_bounded_and_drains_in_order_on_resolution) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "ng0", 10), 0);
    start();
    neighbour* n = entry(&t.dev, 2);
    for (u8 mark = 1; mark <= 4; ++mark) n->output(routed_packet(n, mark));
    // The fourth pushed the first out.
    KT_EXPECT_EQ(skb_queue_len(&n->pending), 3);
    KT_EXPECT_EQ(skb_queue_first(&n->pending)->data[0], 2);
    KT_EXPECT_EQ(neigh_update(n, mac_a, NUD_REACHABLE, 0, 1), 0);
    KT_EXPECT_EQ(n->nud_state, NUD_REACHABLE);
    KT_EXPECT(n->output == neigh_connected_output);
    KT_EXPECT(!timer_pending(&n->timer));
    KT_EXPECT_EQ(n->refcount, 2);
    KT_EXPECT_EQ(skb_queue_len(&n->pending), 0);
    KT_EXPECT_EQ(skb_queue_len(&seen.sent), 3);
    u8 mark = 2;
    while (sk_buff* skb = skb_queue_take(&seen.sent)) {
        // Link header in front: to the resolved address, from the device's.
        KT_EXPECT(!memcmp(skb->data, mac_a, 6));
        KT_EXPECT(!memcmp(skb->data + 6, t.dev.hw_addr, 6));
        KT_EXPECT_EQ(skb->data[12], 0x08);
        KT_EXPECT_EQ(skb->data[14], mark++);
        kfree_skb(skb);
    }
    // Connected: straight out.
    KT_EXPECT_EQ(n->output(routed_packet(n, 9)), 0);
    KT_EXPECT_EQ(skb_queue_len(&seen.sent), 1);
    KT_EXPECT_EQ(seen.solicits, 1);
    neigh_release(n);
    stop();
    remove(&t);
}

KTEST(neigh, stale_entry_goes_through_delay_and_probe) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "ng0", 10), 0);
    start();
    neighbour* n = entry(&t.dev, 3);
    KT_EXPECT_EQ(neigh_update(n, mac_a, NUD_REACHABLE, 0, 1), 0);
    // The periodic pass makes an old confirmation stale.
    age(n, 3001);
    neigh_periodic_gc(reinterpret_cast<unsigned long>(&table));
    KT_EXPECT_EQ(n->nud_state, NUD_STALE);
    KT_EXPECT(n->output == neigh_resolve_output);
    // Used while stale: sent at once, and checked after the delay.
    KT_EXPECT_EQ(n->output(routed_packet(n, 1)), 0);
    KT_EXPECT_EQ(skb_queue_len(&seen.sent), 1);
    KT_EXPECT_EQ(n->nud_state, NUD_DELAY);
    KT_EXPECT(timer_pending(&n->timer));
    // Confirmed within the delay: reachable without a solicitation.
    age(n, 10);
    KT_EXPECT(fire(n));
    KT_EXPECT_EQ(n->nud_state, NUD_REACHABLE);
    KT_EXPECT(n->output == neigh_connected_output);
    KT_EXPECT_EQ(seen.solicits, 0);
    KT_EXPECT_EQ(n->refcount, 2);
    // Not confirmed: probe, up to all three kinds of probes, then failed.
    age(n, 3001);
    neigh_periodic_gc(reinterpret_cast<unsigned long>(&table));
    n->output(routed_packet(n, 2));
    KT_EXPECT_EQ(n->nud_state, NUD_DELAY);
    KT_EXPECT(fire(n));
    KT_EXPECT_EQ(n->nud_state, NUD_PROBE);
    KT_EXPECT_EQ(seen.solicits, 1);
    for (int i = 0; i < 5; ++i) KT_EXPECT(fire(n));
    KT_EXPECT_EQ(seen.solicits, 6);
    KT_EXPECT_EQ(n->nud_state, NUD_PROBE);
    // A reply during probing makes it reachable at the next expiry.
    age(n, 5);
    KT_EXPECT(fire(n));
    KT_EXPECT_EQ(n->nud_state, NUD_REACHABLE);
    // And once more, unanswered to the end.
    age(n, 3001);
    neigh_periodic_gc(reinterpret_cast<unsigned long>(&table));
    n->output(routed_packet(n, 3));
    KT_EXPECT(fire(n));
    for (int i = 0; i < 6; ++i) KT_EXPECT(fire(n));
    KT_EXPECT_EQ(n->nud_state, NUD_FAILED);
    KT_EXPECT_EQ(n->refcount, 2);
    neigh_release(n);
    stop();
    remove(&t);
}

KTEST(neigh, update_rules) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "ng0", 10), 0);
    start();
    neighbour* n = entry(&t.dev, 4);
    // No address for an entry that has none.
    KT_EXPECT_EQ(neigh_update(n, nullptr, NUD_REACHABLE, 1, 0), -EINVAL);
    KT_EXPECT_EQ(n->nud_state, NUD_NONE);
    KT_EXPECT_EQ(neigh_update(n, mac_a, NUD_REACHABLE, 0, 1), 0);
    // A different address without override changes nothing.
    KT_EXPECT_EQ(neigh_update(n, mac_b, NUD_REACHABLE, 0, 1), -EPERM);
    KT_EXPECT(!memcmp(n->hw_addr, mac_a, 6));
    KT_EXPECT_EQ(n->nud_state, NUD_REACHABLE);
    // A stale report with the same address does not demote a confirmed entry.
    KT_EXPECT_EQ(neigh_update(n, mac_a, NUD_STALE, 0, 1), 0);
    KT_EXPECT_EQ(n->nud_state, NUD_REACHABLE);
    // With override the new address is taken.
    KT_EXPECT_EQ(neigh_update(n, mac_b, NUD_STALE, 1, 1), 0);
    KT_EXPECT(!memcmp(n->hw_addr, mac_b, 6));
    KT_EXPECT_EQ(n->nud_state, NUD_STALE);
    // Permanent: ARP may not touch it, the administrator may.
    KT_EXPECT_EQ(neigh_update(n, mac_a, NUD_PERMANENT, 1, 0), 0);
    KT_EXPECT(n->output == neigh_connected_output);
    KT_EXPECT_EQ(neigh_update(n, mac_b, NUD_REACHABLE, 1, 1), -EPERM);
    KT_EXPECT_EQ(neigh_update(n, nullptr, NUD_FAILED, 1, 1), -EPERM);
    KT_EXPECT_EQ(n->nud_state, NUD_PERMANENT);
    KT_EXPECT(!memcmp(n->hw_addr, mac_a, 6));
    // Periodic collection leaves permanent entries alone.
    age(n, 100000);
    neigh_periodic_gc(reinterpret_cast<unsigned long>(&table));
    KT_EXPECT_EQ(n->nud_state, NUD_PERMANENT);
    KT_EXPECT_EQ(neigh_update(n, nullptr, NUD_FAILED, 1, 0), 0);
    KT_EXPECT_EQ(n->nud_state, NUD_FAILED);
    KT_EXPECT(n->output == neigh_resolve_output);
    // A state the timer drives goes on from an administrator's update too.
    KT_EXPECT_EQ(neigh_update(n, mac_a, NUD_DELAY, 1, 0), 0);
    KT_EXPECT(timer_pending(&n->timer));
    KT_EXPECT(fire(n));
    KT_EXPECT_EQ(n->nud_state, NUD_PROBE);
    KT_EXPECT_EQ(neigh_update(n, nullptr, NUD_INCOMPLETE, 1, 0), 0);
    KT_EXPECT(timer_pending(&n->timer));
    KT_EXPECT_EQ(n->refcount, 3);
    neigh_release(n);
    seen.solicits = 0;
    // A device without ARP gives no-ARP entries that send at once.
    t.dev.flags |= IFF_NOARP;
    neighbour* m = entry(&t.dev, 5);
    KT_EXPECT_EQ(m->nud_state, NUD_NOARP);
    KT_EXPECT_EQ(m->output(routed_packet(m, 1)), 0);
    KT_EXPECT_EQ(skb_queue_len(&seen.sent), 1);
    KT_EXPECT_EQ(seen.solicits, 0);
    KT_EXPECT_EQ(neigh_update(m, mac_a, NUD_REACHABLE, 1, 1), -EPERM);
    t.dev.flags &= u16(~IFF_NOARP);
    neigh_release(m);
    stop();
    remove(&t);
}

KTEST(neigh, header_cache_follows_the_link_address) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "ng0", 10), 0);
    start();
    neighbour* n = entry(&t.dev, 6);
    KT_EXPECT_EQ(neigh_update(n, mac_a, NUD_REACHABLE, 0, 1), 0);
    route = {};
    route.ops = &route_ops;
    route.neighbour = n;
    neigh_header_cache_init(n, &route, htons(0x0800));
    header_cache* hh = route.hh;
    KT_EXPECT(hh != nullptr);
    KT_EXPECT(n->hh_list == hh);
    KT_EXPECT_EQ(hh->refcount, 2);
    KT_EXPECT_EQ(hh->len, 14);
    KT_EXPECT(!memcmp(hh->data + 2, mac_a, 6));
    KT_EXPECT(!memcmp(hh->data + 8, t.dev.hw_addr, 6));
    KT_EXPECT_EQ(hh->data[14], 0x08);
    KT_EXPECT_EQ(hh->data[15], 0x00);
    KT_EXPECT(hh->output == keep_sent);  // cached output while connected
    // A second route of the same type shares it; 802.3 gets none.
    dst_cache_entry other = {};
    neigh_header_cache_init(n, &other, htons(0x0800));
    KT_EXPECT(other.hh == hh);
    KT_EXPECT_EQ(hh->refcount, 3);
    dst_cache_entry raw = {};
    neigh_header_cache_init(n, &raw, htons(0x0001));
    KT_EXPECT(raw.hh == nullptr);
    hh_release(other.hh);
    // A new address rewrites the cached header and makes the entry suspect.
    KT_EXPECT_EQ(neigh_update(n, mac_b, NUD_STALE, 1, 1), 0);
    KT_EXPECT(!memcmp(hh->data + 2, mac_b, 6));
    KT_EXPECT(hh->output == neigh_resolve_output);
    KT_EXPECT_EQ(neigh_update(n, mac_b, NUD_REACHABLE, 0, 1), 0);
    KT_EXPECT(hh->output == keep_sent);
    // The entry's end sends the route's header cache nowhere.
    route.neighbour = nullptr;
    route.hh = nullptr;
    neigh_release(n);
    stop();
    KT_EXPECT(hh->output == neigh_blackhole);
    KT_EXPECT_EQ(hh->refcount, 1);
    hh_release(hh);
    remove(&t);
}

KTEST(neigh, device_down_leaves_held_entries_dead) {
    static test_device t, u;
    KT_EXPECT_EQ(add(&t, "ng0", 10), 0);
    KT_EXPECT_EQ(add(&u, "ng1", 10), 0);
    start();
    neighbour* held = entry(&t.dev, 7);
    neighbour* waiting = entry(&t.dev, 8);
    neigh_release(entry(&t.dev, 9));  // only the table holds this one
    neighbour* other = entry(&u.dev, 7);
    KT_EXPECT(other != held);
    KT_EXPECT_EQ(table.entries, 4);
    KT_EXPECT_EQ(neigh_update(held, mac_a, NUD_REACHABLE, 0, 1), 0);
    waiting->output(routed_packet(waiting, 1));
    KT_EXPECT_EQ(neigh_ifdown(&table, &t.dev), 0);
    KT_EXPECT_EQ(table.entries, 3);
    KT_EXPECT(neigh_lookup(&table, key_of(7), &t.dev) == nullptr);
    KT_EXPECT_EQ(held->dead, 1);
    KT_EXPECT_EQ(held->nud_state, NUD_NOARP);
    KT_EXPECT(held->output == neigh_blackhole);
    KT_EXPECT_EQ(waiting->nud_state, NUD_NONE);
    KT_EXPECT_EQ(skb_queue_len(&waiting->pending), 0);
    KT_EXPECT_EQ(waiting->refcount, 1);
    KT_EXPECT_EQ(held->output(routed_packet(held, 2)), -ENETDOWN);
    // The other device's entry is untouched.
    neighbour* found = neigh_lookup(&table, key_of(7), &u.dev);
    KT_EXPECT(found == other);
    neigh_release(found);
    neigh_release(held);
    neigh_release(waiting);
    KT_EXPECT_EQ(table.entries, 1);
    neigh_release(other);
    stop();
    KT_EXPECT_EQ(table.entries, 0);
    remove(&t);
    remove(&u);
}

KTEST(neigh, creation_collection_and_limits) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "ng0", 10), 0);
    start();
    // A second creation of the same key gives the first entry.
    neighbour* a = entry(&t.dev, 10);
    neighbour* b = entry(&t.dev, 10);
    KT_EXPECT(a == b);
    KT_EXPECT_EQ(table.entries, 1);
    KT_EXPECT_EQ(a->refcount, 3);
    neigh_release(b);
    // A constructor's refusal is the caller's error, and nothing stays.
    refuse_key_zero = 1;
    KT_EXPECT_EQ(PTR_ERR(neigh_create(&table, key_of(0), &t.dev)), -EINVAL);
    KT_EXPECT_EQ(table.entries, 1);
    // Above the hard limit with every entry held: no more entries.
    table.gc_thresh3 = 3;
    neighbour* held[3] = {a, entry(&t.dev, 11), entry(&t.dev, 12)};
    neighbour* fourth = entry(&t.dev, 13);
    KT_EXPECT(fourth != nullptr);
    KT_EXPECT_EQ(table.entries, 4);
    KT_EXPECT_EQ(PTR_ERR(neigh_create(&table, key_of(14), &t.dev)), -ENOBUFS);
    // Once one is only the table's, the forced collection makes room.
    neigh_release(fourth);
    neighbour* fifth = entry(&t.dev, 14);
    KT_EXPECT(fifth != nullptr);
    KT_EXPECT(neigh_lookup(&table, key_of(13), &t.dev) == nullptr);
    KT_EXPECT_EQ(table.entries, 4);
    neigh_release(fifth);
    // Periodic collection: failed and unused entries that only the table holds go.
    table.gc_thresh3 = 1024;
    neighbour* failed = entry(&t.dev, 15);
    failed->nud_state = NUD_FAILED;
    neigh_release(failed);
    const s32 before = table.entries;
    neigh_periodic_gc(reinterpret_cast<unsigned long>(&table));
    KT_EXPECT_EQ(table.entries, before - 1);
    KT_EXPECT(neigh_lookup(&table, key_of(15), &t.dev) == nullptr);
    KT_EXPECT(timer_pending(&table.gc_timer));
    for (neighbour* n : held) neigh_release(n);
    stop();
    KT_EXPECT_EQ(table.entries, 0);
    remove(&t);
}

KTEST(neigh, event_ns_records_a_sender) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "ng0", 10), 0);
    start();
    // Without an address nothing is made.
    KT_EXPECT(neigh_event_ns(&table, nullptr, key_of(20), &t.dev) == nullptr);
    neighbour* n = neigh_event_ns(&table, mac_a, key_of(20), &t.dev);
    KT_EXPECT(n != nullptr);
    KT_EXPECT_EQ(n->nud_state, NUD_STALE);
    KT_EXPECT(!memcmp(n->hw_addr, mac_a, 6));
    neigh_release(n);
    stop();
    remove(&t);
}

KTEST(neigh, compat_and_blackhole_roads) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "ng0", 10), 0);
    KT_EXPECT_EQ(dev_open(&t.dev), 0);
    start();
    // A device that resolves for itself: an IPv4 header it cannot complete is its own to
    // keep or drop.
    sk_buff* skb = packet(&t.dev, 40);
    KT_EXPECT_EQ(neigh_compat_output(skb), 0);
    KT_EXPECT_EQ(skb_queue_len(&t.sent), 0);
    // Without ARP the header is complete and the frame goes out.
    t.dev.flags |= IFF_NOARP;
    KT_EXPECT_EQ(neigh_compat_output(packet(&t.dev, 40)), 0);
    run_softirqs();
    KT_EXPECT_EQ(skb_queue_len(&t.sent), 1);
    t.dev.flags &= u16(~IFF_NOARP);
    // A packet with no route, or a route with no neighbour, is refused.
    KT_EXPECT_EQ(neigh_resolve_output(packet(&t.dev, 40)), -EINVAL);
    skb = packet(&t.dev, 40);
    route = {};
    skb->dst = dst_hold(&route);
    KT_EXPECT_EQ(neigh_connected_output(skb), -EINVAL);
    KT_EXPECT_EQ(route.refcount, 0);
    KT_EXPECT_EQ(neigh_blackhole(packet(&t.dev, 40)), -ENETDOWN);
    stop();
    dev_close(&t.dev);
    remove(&t);
}
