// The route cache's timers: periodic expiry from the rover, and flush scheduling between
// min_delay and max_delay.
#include <tavek/route.h>
#include <tavek/ktest.h>
#include <tavek/timer.h>
#include <tavek/interrupt.h>

namespace {

void ready() {
    if (!rt_hash_table) rt_cache_boot_init();
    // The suites run the expiry pass themselves.
    del_timer(&rt_expire_timer);
    rt_cache_flush_now();
}

// An unreferenced entry placed straight into `bucket`, last used `age` ticks ago.
rt_cache_entry* put(u32 bucket, u32 dest, unsigned long age, long expires_in = 0) {
    auto* rt = reinterpret_cast<rt_cache_entry*>(dst_alloc(&ipv4_dst_ops));
    rt->key.dest = rt->dest_addr = dest;
    rt->key.in_ifindex = 3;
    rt->route_type = RTN_LOCAL;
    rt->dst.last_use = u32(jiffies - age);
    if (expires_in) rt->dst.expires = u32(jiffies + expires_in);
    rt->dst.next = reinterpret_cast<dst_cache_entry*>(rt_hash_table[bucket].chain);
    rt_hash_table[bucket].chain = rt;
    return rt;
}

bool in_chain(u32 bucket, rt_cache_entry* want) {
    for (rt_cache_entry* rt = rt_hash_table[bucket].chain; rt;
         rt = reinterpret_cast<rt_cache_entry*>(rt->dst.next))
        if (rt == want) return true;
    return false;
}

}  // namespace

KTEST(route, expiry_walks_from_the_rover_and_halves_tmo) {
    ready();
    u32 b = (rt_expire_rover + 1) & rt_hash_mask;
    unsigned long timeout = (unsigned long)rt_tunables.gc_timeout;
    // Oldest first: the head (youngest) is kept, which halves tmo for the next one.
    rt_cache_entry* old = put(b, 1, timeout / 2 + 10);
    rt_cache_entry* young = put(b, 2, 10);
    // An expired entry goes even while held; one that has not expired stays however old.
    u32 b2 = (b + 1) & rt_hash_mask;
    rt_cache_entry* expired = put(b2, 3, 0, -1);
    dst_hold(&expired->dst);
    rt_cache_entry* later = put(b2, 4, 5 * timeout, 1000);
    // Beyond this run's budget (gc_interval << log over gc_timeout buckets): untouched.
    u32 steps = u32((long(rt_tunables.gc_interval) << rt_hash_log) / long(timeout)) + 1;
    u32 far = (rt_expire_rover + steps + 1) & rt_hash_mask;
    rt_cache_entry* beyond = put(far, 5, 10 * timeout);
    u32 start = rt_expire_rover;

    rt_cache_expire_tick(0);
    KT_EXPECT(in_chain(b, young));
    KT_EXPECT(!in_chain(b, old));
    KT_EXPECT(!in_chain(b2, expired));
    KT_EXPECT(in_chain(b2, later));
    KT_EXPECT(in_chain(far, beyond));
    KT_EXPECT_EQ(rt_expire_rover, (start + steps) & rt_hash_mask);
    KT_EXPECT(timer_pending(&rt_expire_timer));
    del_timer(&rt_expire_timer);
    KT_EXPECT_EQ(expired->dst.obsolete, DST_OBSOLETE_PARKED);  // parked: still held
    dst_release(&expired->dst);
    rt_cache_flush_now();
    for (int i = 0; i < 10 && ipv4_dst_ops.entries; ++i) dst_gc_run(0);
    KT_EXPECT_EQ(ipv4_dst_ops.entries, 0);
}

KTEST(route, flush_now_and_later) {
    ready();
    put(0, 9, 0);
    rt_cache_schedule_flush(0);
    KT_EXPECT_EQ(ipv4_dst_ops.entries, 0);
    KT_EXPECT(!timer_pending(&rt_flush_timer));

    unsigned long now = jiffies;
    rt_cache_schedule_flush(-1);
    KT_EXPECT(timer_pending(&rt_flush_timer));
    KT_EXPECT(rt_flush_timer.expires - now <= (unsigned long)rt_tunables.min_delay + 1);
    KT_EXPECT(rt_flush_deadline - now <= (unsigned long)rt_tunables.max_delay + 1);
    unsigned long deadline = rt_flush_deadline;
    // Later requests never move the flush past the first request's deadline.
    for (int i = 0; i < 3; ++i) {
        rt_cache_schedule_flush(5000);
        KT_EXPECT(timer_pending(&rt_flush_timer));
        KT_EXPECT(time_before_eq(rt_flush_timer.expires, deadline));
        KT_EXPECT_EQ(rt_flush_deadline, deadline);
    }
    // The timer's own run empties the cache and clears the deadline.
    put(1, 10, 0);
    del_timer(&rt_flush_timer);
    rt_flush_timer.function(0);
    KT_EXPECT_EQ(ipv4_dst_ops.entries, 0);
    KT_EXPECT_EQ(rt_flush_deadline, 0);
}

KTEST(route, flush_from_a_user_near_the_deadline_is_at_once) {
    ready();
    rt_cache_schedule_flush(500);
    // Pretend the first request came long ago: less than max_delay - min_delay is left.
    rt_flush_deadline = jiffies + 100;
    put(2, 11, 0);
    rt_cache_schedule_flush(500);
    KT_EXPECT_EQ(ipv4_dst_ops.entries, 0);
    KT_EXPECT(!timer_pending(&rt_flush_timer));
    KT_EXPECT_EQ(rt_flush_deadline, 0);
}

// The collector's arithmetic over an empty table whose entry count is pretended: nothing
// can go, so each case shows the goal, the equilibrium and the expiry age it settles on.
KTEST(route, collector_equilibrium_and_expire) {
    ready();
    u32 B = rt_hash_mask + 1;
    int real_entries = ipv4_dst_ops.entries;
    struct {
        u32 entries, eq_before;
        unsigned long expire_before;
        u32 eq_after;
        unsigned long expire_after;
        int result;
        u32 misses, overflows;
    } cases[] = {
        {B / 2, 0, 30000, B / 2, 30000, 0, 0, 0},   // below the threshold: at rest
        {4 * B, B, 30000, 2 * B, 15000, 0, 1, 0},   // equilibrium grows by at most B
        {4 * B, 4 * B, 1000, 4 * B, 1500, 0, 0, 0}, // at equilibrium: expire grows
        {10 * B, B, 30000, 9 * B, 15000, 0, 1, 0},  // over elasticity: aims at B entries
        {20 * B, B, 30000, 14 * B, 0, 1, 0, 1},     // over max_size: overflow
    };
    for (auto& c : cases) {
        ipv4_dst_ops.entries = int(c.entries);
        rt_gc.equilibrium = c.eq_before;
        rt_gc.expire = c.expire_before;
        rt_gc.last_run = jiffies - 100000;
        u32 misses = rt_cache_stats.gc_goal_miss, overflows = rt_cache_stats.gc_dst_overflow;
        int result = rt_cache_gc();
        KT_EXPECT_EQ(result, c.result);
        KT_EXPECT_EQ(rt_gc.equilibrium, c.eq_after);
        KT_EXPECT_EQ(rt_cache_stats.gc_dst_overflow - overflows, c.overflows);
        if (c.result == 0) {
            KT_EXPECT_EQ(rt_gc.expire, c.expire_after);
            KT_EXPECT_EQ(rt_cache_stats.gc_goal_miss - misses, c.misses);
        }
    }
    // A second call within gc_min_interval below max_size is ignored.
    ipv4_dst_ops.entries = int(4 * B);
    rt_gc.last_run = jiffies;
    u32 ignored = rt_cache_stats.gc_ignored;
    KT_EXPECT_EQ(rt_cache_gc(), 0);
    KT_EXPECT_EQ(rt_cache_stats.gc_ignored, ignored + 1);
    ipv4_dst_ops.entries = real_entries;
    rt_gc.expire = (unsigned long)rt_tunables.gc_timeout;
}

// With nothing that may go and the cache at max_size, allocation fails.
KTEST(route, allocation_fails_when_nothing_can_go) {
    ready();
    int real_entries = ipv4_dst_ops.entries;
    ipv4_dst_ops.entries = rt_tunables.max_size;
    rt_gc.last_run = jiffies - 100000;
    u32 overflows = rt_cache_stats.gc_dst_overflow;
    KT_EXPECT(dst_alloc(&ipv4_dst_ops) == nullptr);
    KT_EXPECT_EQ(rt_cache_stats.gc_dst_overflow, overflows + 1);
    ipv4_dst_ops.entries = real_entries;
    rt_gc.expire = (unsigned long)rt_tunables.gc_timeout;
}
