// What the route suites share: the cache and the peer store booted once, with their timers
// stopped (the suites age entries themselves) and the cache empty.
#pragma once
#include <tavek/route.h>
#include <tavek/inetpeer.h>
#include <tavek/timer.h>

inline void route_suite_boot() {
    if (!rt_hash_table) {
        // A flush an earlier suite of the same boot left queued must leave the timer list
        // before the set-up initialises the timer afresh.
        del_timer(&rt_flush_timer);
        rt_cache_boot_init();
    }
    if (!inet_peer_timer.function) inet_peer_boot_init();
    del_timer(&rt_expire_timer);
    del_timer(&inet_peer_timer);
    rt_cache_flush_now();
}
