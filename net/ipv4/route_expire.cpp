// The route cache's two timers: periodic expiry of idle entries and the scheduled flush.
#include <tavek/route.h>
#include <tavek/interrupt.h>
#include <tavek/timer.h>

extern "C" {

// Both timers start zeroed here and are unusable until rt_cache_timers_init has given them their
// functions.
constinit kernel_timer rt_flush_timer = {{nullptr, nullptr}, 0, 0, nullptr};
constinit kernel_timer rt_expire_timer = {{nullptr, nullptr}, 0, 0, nullptr};
// Zero is read as no deadline. The first deferred request sets it, and later ones leave a nonzero
// value alone, so repeated requests cannot postpone a flush without end.
constinit unsigned long rt_flush_deadline = 0;
// Bucket where the last pass stopped; the next pass begins one after it.
constinit u32 rt_expire_rover = 0;

// Scans just enough buckets per pass to cover the table in about gc_timeout. With gc_interval 60,
// gc_timeout 300 and 1024 buckets, the budget of 61440 falls by 300 a bucket, which gives 205
// buckets, a fifth of the table.
void rt_cache_expire_tick(unsigned long) {
    unsigned long start = jiffies;
    u32 rover = rt_expire_rover;
    // gc_timeout is refused below one tick by its handler; guard anyway so a pass ends.
    long step = rt_tunables.gc_timeout > 0 ? rt_tunables.gc_timeout : 1;
    for (long budget = long(rt_tunables.gc_interval) << rt_hash_log; budget >= 0;
         budget -= step) {
        rover = (rover + 1) & rt_hash_mask;
        unsigned long tmo = (unsigned long)rt_tunables.gc_timeout;
        local_bh_disable();
        rt_cache_entry** link = &rt_hash_table[rover].chain;
        while (rt_cache_entry* rt = *link) {
            auto* next = reinterpret_cast<rt_cache_entry*>(rt->dst.next);
            bool goes;
            if (rt->dst.expires)
                goes = time_after_eq(start, rt->dst.expires);
            else
                goes = rt_cache_may_go(rt, next, tmo, (unsigned long)rt_tunables.gc_timeout);
            if (goes) {
                *link = next;
                rt_cache_free(rt);
            } else {
                // Each survivor halves the idle time allowed to those behind it, 300, 150, 75, so
                // long chains shrink faster.
                tmo >>= 1;
                link = reinterpret_cast<rt_cache_entry**>(&rt->dst.next);
            }
        }
        local_bh_enable();
        // Gives up once the clock moves, to keep the timer handler short; the saved rover lets the
        // next pass carry on from here.
        if (jiffies != start) break;
    }
    rt_expire_rover = rover;
    mod_timer(&rt_expire_timer, start + (unsigned long)rt_tunables.gc_interval);
}

static void flush_timer_run(unsigned long) { rt_cache_flush_now(); }

void rt_cache_timers_init(unsigned long first_expiry) {
    init_timer(&rt_flush_timer);
    rt_flush_timer.function = flush_timer_run;
    init_timer(&rt_expire_timer);
    rt_expire_timer.function = rt_cache_expire_tick;
    rt_expire_timer.expires = jiffies + first_expiry;
    add_timer(&rt_expire_timer);
}

// A negative delay means min_delay and zero means flush now. Must not run before
// rt_cache_timers_init.
void rt_cache_schedule_flush(int delay) {
    bool user = !in_interrupt();
    if (delay < 0) delay = rt_tunables.min_delay;
    local_bh_disable();
    if (del_timer(&rt_flush_timer) && delay > 0 && rt_flush_deadline) {
        long tmo = long(rt_flush_deadline - jiffies);
        // With min_delay 2 and max_delay 10, a second request 3 ticks after the first finds 7
        // left. From process context 7 < 8 forces an immediate flush; from an interrupt the delay
        // stays 2.
        if (user && tmo < long(rt_tunables.max_delay - rt_tunables.min_delay)) tmo = 0;
        if (delay > tmo) delay = int(tmo);
    }
    if (delay <= 0) {
        local_bh_enable();
        rt_cache_flush_now();
        return;
    }
    if (!rt_flush_deadline) rt_flush_deadline = jiffies + (unsigned long)rt_tunables.max_delay;
    mod_timer(&rt_flush_timer, jiffies + (unsigned long)delay);
    local_bh_enable();
}

}
