// The ICMP token bucket of a route: the burst after an idle spell, one message per interval
// after it, the tokens kept from overflowing, and the messages the limit never holds back.
#include <tavek/icmp.h>
#include <tavek/route.h>
#include <tavek/netdevice.h>
#include <tavek/ktest.h>
#include <tavek/timer.h>
#include <tavek/kernel.h>

namespace {

netdevice eth = {};
netdevice loop = {};

// A route on `dev` whose bucket was last filled `idle` ticks ago.
rt_cache_entry idle_route(netdevice* dev, unsigned long idle) {
    rt_cache_entry rt = {};
    rt.dst.device = dev;
    rt.dst.rate_last = u32(jiffies - idle);
    return rt;
}

int burst(rt_cache_entry* rt, int type, int code, int tries) {
    int sent = 0;
    for (int i = 0; i < tries; ++i) sent += icmp_rate_allows(rt, type, code);
    return sent;
}

}  // namespace

KTEST(icmp, six_errors_after_idling_then_one_per_interval) {
    rt_cache_entry rt = idle_route(&eth, 600);
    KT_EXPECT_EQ(burst(&rt, ICMP_DEST_UNREACH, 3, 7), 6);
    rt.dst.rate_last -= 99;
    KT_EXPECT_EQ(icmp_rate_allows(&rt, ICMP_DEST_UNREACH, 3), 0);
    rt.dst.rate_last -= 1;
    KT_EXPECT_EQ(icmp_rate_allows(&rt, ICMP_DEST_UNREACH, 3), 1);
    KT_EXPECT_EQ(icmp_rate_allows(&rt, ICMP_DEST_UNREACH, 3), 0);
}

KTEST(icmp, long_idling_saves_no_more_than_six) {
    // Past the wrap of a 32-bit sum the bucket must still hold six, not a handful.
    rt_cache_entry rt = idle_route(&eth, 0x7fffffff);
    rt.dst.rate_tokens = 0xfffffff0;
    KT_EXPECT_EQ(burst(&rt, ICMP_TIME_EXCEEDED, 0, 10), 6);
}

KTEST(icmp, limit_applies_by_type_code_and_device) {
    struct {
        const char* what;
        netdevice* dev;
        int type, code, sent;
    } cases[] = {
        {"port unreachable", &eth, ICMP_DEST_UNREACH, 3, 6},
        {"source quench", &eth, ICMP_SOURCE_QUENCH, 0, 6},
        {"time exceeded", &eth, ICMP_TIME_EXCEEDED, 1, 6},
        {"parameter problem", &eth, ICMP_PARAMETERPROB, 0, 6},
        {"fragmentation needed", &eth, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 20},
        {"echo reply", &eth, ICMP_ECHOREPLY, 0, 20},
        {"redirect", &eth, ICMP_REDIRECT, 1, 20},
        {"timestamp reply", &eth, ICMP_TIMESTAMPREPLY, 0, 20},
        {"type above 18", &eth, 30, 0, 20},
        {"loopback device", &loop, ICMP_DEST_UNREACH, 3, 20},
    };
    loop.flags = IFF_LOOPBACK;
    for (auto& c : cases) {
        rt_cache_entry rt = idle_route(c.dev, 600);
        int sent = burst(&rt, c.type, c.code, 20);
        if (sent != c.sent) printk("icmp: %s: %d sent\n", c.what, sent);
        KT_EXPECT_EQ(sent, c.sent);
    }
}

KTEST(icmp, ratemask_and_ratelimit_are_read_each_time) {
    int mask = sysctl_icmp_ratemask, limit = sysctl_icmp_ratelimit;
    rt_cache_entry rt = idle_route(&eth, 600);
    sysctl_icmp_ratemask = 1 << ICMP_ECHOREPLY;
    KT_EXPECT_EQ(burst(&rt, ICMP_ECHOREPLY, 0, 10), 6);
    KT_EXPECT_EQ(burst(&rt, ICMP_DEST_UNREACH, 3, 10), 10);
    sysctl_icmp_ratelimit = 0;
    KT_EXPECT_EQ(burst(&rt, ICMP_ECHOREPLY, 0, 10), 10);
    sysctl_icmp_ratemask = mask;
    sysctl_icmp_ratelimit = limit;
}
