// The destination cache: allocation under the family's collector, parking, the garbage
// timer's schedule, and the device notifier.
#include "tests/netdev/ktest/netdev_fixture.h"
#include <tavek/dst.h>
#include <tavek/neighbour.h>
#include <tavek/slab.h>
#include <tavek/errno.h>

using namespace netdev_fixture;

namespace {

struct family_entry {
    dst_cache_entry dst;
    u32 family_word;
};

int gc_calls, gc_answer, destroyed;
int test_gc() {
    ++gc_calls;
    return gc_answer;
}
void test_destroy(dst_cache_entry*) { ++destroyed; }

dst_cache_ops ops;

void fresh_family(u32 threshold) {
    static kmem_cache* cache;
    if (!cache) cache = kmem_cache_create("ktest_dst", sizeof(family_entry), 0, 0, nullptr, nullptr);
    memset(&ops, 0, sizeof(ops));
    ops.family = 2;
    ops.gc_thresh = threshold;
    ops.gc = test_gc;
    ops.destroy = test_destroy;
    ops.entry_size = sizeof(family_entry);
    ops.cache = cache;
    gc_calls = gc_answer = destroyed = 0;
    ready();
}

int deliver(sk_buff*) { return 77; }

// Runs the garbage timer until the list is empty (the entries must all be free by then).
void drain_garbage() {
    while (dst_garbage_list) dst_gc_run(0);
}

}  // namespace

KTEST(dst, alloc_zeroes_and_counts) {
    fresh_family(100);
    dst_cache_entry* dst = dst_alloc(&ops);
    KT_EXPECT(dst != nullptr);
    KT_EXPECT_EQ(ops.entries, 1);
    KT_EXPECT(dst->ops == &ops);
    KT_EXPECT(dst->input == dst_discard_in);
    KT_EXPECT(dst->output == dst_discard_out);
    KT_EXPECT_EQ(dst->refcount, 0);
    KT_EXPECT_EQ(reinterpret_cast<family_entry*>(dst)->family_word, 0);
    KT_EXPECT_EQ(gc_calls, 0);
    // Never published: destroyed at once.
    dst_destroy(dst);
    KT_EXPECT_EQ(ops.entries, 0);
    KT_EXPECT_EQ(destroyed, 1);
}

KTEST(dst, alloc_over_threshold_asks_the_collector) {
    fresh_family(1);
    dst_cache_entry* a = dst_alloc(&ops);
    dst_cache_entry* b = dst_alloc(&ops);
    KT_EXPECT_EQ(gc_calls, 0);  // at the threshold, not above it
    gc_answer = 1;
    KT_EXPECT(dst_alloc(&ops) == nullptr);
    KT_EXPECT_EQ(gc_calls, 1);
    KT_EXPECT_EQ(ops.entries, 2);
    gc_answer = 0;
    dst_cache_entry* c = dst_alloc(&ops);
    KT_EXPECT(c != nullptr);
    KT_EXPECT_EQ(gc_calls, 2);
    dst_destroy(a);
    dst_destroy(b);
    dst_destroy(c);
    KT_EXPECT_EQ(ops.entries, 0);
}

KTEST(dst, parked_entry_waits_for_its_last_reference) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "dst0", 10), 0);
    KT_EXPECT_EQ(dev_open(&t.dev), 0);
    fresh_family(100);

    dst_cache_entry* up = dst_alloc(&ops);
    up->device = &t.dev;
    dev_hold(&t.dev);
    up->output = deliver;
    up->input = deliver;
    dst_hold(up);
    __dst_free(up);
    KT_EXPECT_EQ(up->obsolete, DST_OBSOLETE_PARKED);
    // Freed while its device is up: still sends until the device goes.
    KT_EXPECT(up->output == deliver);
    dst_gc_run(0);
    KT_EXPECT_EQ(destroyed, 0);
    KT_EXPECT(dst_garbage_list == up);

    dev_close(&t.dev);
    const s32 closed_refs = t.dev.refcount;
    // Freed while its device is down: sends and receives nothing.
    dst_cache_entry* down = dst_alloc(&ops);
    down->device = &t.dev;
    dev_hold(&t.dev);
    down->output = deliver;
    down->input = deliver;
    dst_hold(down);
    __dst_free(down);
    KT_EXPECT(down->output == dst_discard_out);
    KT_EXPECT(down->input == dst_discard_in);
    // The device going down killed the first one too.
    KT_EXPECT(up->output == dst_discard_out);
    KT_EXPECT(up->input == dst_discard_in);
    sk_buff* skb = packet(&t.dev, 20);
    KT_EXPECT_EQ(down->output(skb), 0);

    dst_release(up);
    dst_gc_run(0);
    KT_EXPECT_EQ(destroyed, 1);
    KT_EXPECT_EQ(t.dev.refcount, closed_refs);
    KT_EXPECT(dst_garbage_list == down);
    dst_release(down);
    drain_garbage();
    KT_EXPECT_EQ(destroyed, 2);
    KT_EXPECT_EQ(ops.entries, 0);
    KT_EXPECT_EQ(t.dev.refcount, closed_refs - 1);
    remove(&t);
}

KTEST(dst, unregistering_a_device_moves_parked_entries_to_loopback) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "dst1", 10), 0);
    KT_EXPECT_EQ(dev_open(&t.dev), 0);
    fresh_family(100);
    const s32 loopback_refs = loopback_dev.refcount;
    dst_cache_entry* dst = dst_alloc(&ops);
    dst->device = &t.dev;
    dev_hold(&t.dev);
    dst_hold(dst);
    __dst_free(dst);
    // Would wait for ever if the parked entry kept its reference.
    unregister_netdev(&t.dev);
    skb_queue_drain(&t.sent);
    KT_EXPECT(dst->device == &loopback_dev);
    KT_EXPECT_EQ(t.dev.refcount, 0);
    KT_EXPECT_EQ(loopback_dev.refcount, loopback_refs + 1);
    KT_EXPECT(dst->output == dst_discard_in);
    KT_EXPECT(dst->input == dst_discard_in);
    dst_release(dst);
    drain_garbage();
    KT_EXPECT_EQ(loopback_dev.refcount, loopback_refs);
    KT_EXPECT_EQ(ops.entries, 0);
}

KTEST(dst, garbage_timer_backs_off_and_restarts) {
    fresh_family(100);
    drain_garbage();
    dst_cache_entry* a = dst_alloc(&ops);
    dst_cache_entry* b = dst_alloc(&ops);
    dst_hold(a);
    const unsigned long before = jiffies;
    __dst_free(a);
    __dst_free(b);
    // Two frees in a row: one start, one second ahead.
    KT_EXPECT_EQ(gc_period, 100);
    KT_EXPECT_EQ(gc_step, 500);
    KT_EXPECT(timer_pending(&dst_gc_timer));
    KT_EXPECT_EQ(dst_gc_timer.expires - before, 100);
    const unsigned long periods[] = {600, 1600, 3100, 5100, 7600, 10600, 12000, 12000};
    for (unsigned long want : periods) {
        dst_gc_run(0);
        KT_EXPECT_EQ(gc_period, want);
    }
    KT_EXPECT_EQ(destroyed, 1);  // b went at the first pass
    // A new free restarts the short schedule.
    dst_cache_entry* c = dst_alloc(&ops);
    __dst_free(c);
    KT_EXPECT_EQ(gc_period, 100);
    KT_EXPECT_EQ(gc_step, 500);
    dst_release(a);
    dst_gc_run(0);
    KT_EXPECT(dst_garbage_list == nullptr);
    KT_EXPECT(!timer_pending(&dst_gc_timer));
    KT_EXPECT_EQ(gc_step, 12000);
    KT_EXPECT_EQ(destroyed, 3);
}
