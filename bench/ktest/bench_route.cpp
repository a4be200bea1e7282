// Benchmark loads, not checks of behaviour: bench/route boots each pair of suites and divides
// the difference of the emulator's instruction counts by the difference of the operations, so
// the cost of the boot and of the set-up cancels out.
#include "tests/route/ktest/route_fixture.h"
#include "tests/inet/ktest/fib_fixture.h"
#include <tavek/route.h>
#include <tavek/inetpeer.h>
#include <tavek/fib.h>
#include <tavek/inetdevice.h>
#include <tavek/ipv4_doubles.h>
#include <tavek/etherdevice.h>
#include <tavek/netdevice.h>
#include <tavek/skbuff.h>
#include <tavek/ktest.h>
#include <tavek/timer.h>
#include <tavek/kernel.h>
#include <tavek/string.h>

namespace {

netdevice* eth;
constexpr u32 local_addr = 0xc0000201;

void setup() {
    route_suite_boot();
    eth = fib_fixture::device();
    fib_fixture::reset();
    fib_fixture::add_address(local_addr, 24);
    if (!loopback_dev.if_index) loopback_dev.if_index = 1;
    loopback_dev.flags |= IFF_LOOPBACK | IFF_UP;
}

int route_in(u32 dst, u32 src) {
    sk_buff skb = {};
    skb.protocol = 0x0800;
    skb.device = eth;
    int err = ip_route_input(&skb, dst, src, 0, eth);
    if (!err) dst_release(skb.dst);
    return err;
}

void report(const char* what, int n) { printk("bench: %s %d\n", what, n); }

void input_hits(int n) {
    setup();
    route_in(local_addr, 0xc0000202);
    for (int i = 0; i < n; ++i) route_in(local_addr, 0xc0000202);
    report("ops", n);
}

void output_hits(int n) {
    setup();
    auto* rt = reinterpret_cast<rt_cache_entry*>(dst_alloc(&ipv4_dst_ops));
    rt->route_type = RTN_LOCAL;
    rt->key.dest = rt->dest_addr = 0xc6336401;
    u32 b = rt_hash_code(rt->key.dest, 0, 0, 0);
    rt->dst.next = reinterpret_cast<dst_cache_entry*>(rt_hash_table[b].chain);
    rt_hash_table[b].chain = rt;
    route_key key = {0xc6336401, 0, 0, 0, 0, 0, {0, 0}};
    for (int i = 0; i < n; ++i) {
        rt_cache_entry* got = nullptr;
        if (!ip_route_output_key(&got, &key)) dst_release(&got->dst);
    }
    report("ops", n);
}

// Each packet from a new source: the slow path makes and inserts a local input route.
void slow_local(int n) {
    setup();
    rt_tunables.max_size = 1 << 20;
    ipv4_dst_ops.gc_thresh = 1 << 20;
    for (int i = 0; i < n; ++i) route_in(local_addr, 0x0a000000 + u32(i));
    report("ops", n);
}

void insertions(int n) {
    setup();
    rt_tunables.max_size = 1 << 20;
    ipv4_dst_ops.gc_thresh = 1 << 20;
    for (int i = 0; i < n; ++i) {
        auto* rt = reinterpret_cast<rt_cache_entry*>(dst_alloc(&ipv4_dst_ops));
        rt->dst.refcount = 1;
        rt->route_type = RTN_LOCAL;
        rt->key.dest = rt->dest_addr = local_addr;
        rt->key.source = rt->src_addr = 0x0b000000 + u32(i);
        rt->key.in_ifindex = eth->if_index;
        rt_cache_entry* got;
        if (!rt_cache_insert(rt_hash_code(local_addr, rt->key.source, eth->if_index, 0), rt, &got))
            dst_release(&got->dst);
    }
    report("ops", n);
}

// The collector with the cache at max_size, entries young and unreferenced.
void collector(int n) {
    setup();
    ipv4_dst_ops.gc_thresh = 1 << 20;
    rt_tunables.gc_min_interval = 0;
    for (int run = 0; run < n; ++run) {
        while (ipv4_dst_ops.entries < rt_tunables.max_size)
            route_in(local_addr, 0x0c000000 + u32(ipv4_dst_ops.entries) + u32(run) * 0x100000);
        if (run == 0) rt_gc.last_run = 0;  // filling is set-up, not measured
        rt_cache_gc();
    }
    report("ops", n);
}

void peer_lookups(int records, int n) {
    setup();
    for (int i = 0; i < records; ++i) inet_peer_find(0x0d000000 + u32(i) * 7, 1);
    for (int i = 0; i < n; ++i) {
        inet_peer* p = inet_peer_find(0x0d000000 + u32(i % records) * 7, 0);
        if (p) inet_peer_release(p);
    }
    report("ops", n);
}

// Sources chosen to collide in one bucket under the unkeyed hash, as a spoofing sender
// would pick them; the longest chain seen says whether the keyed hash spread them.
void flood(int n) {
    setup();
    int longest = 0;
    for (int i = 0; i < n; ++i) {
        u32 a = u32(i) * 4 & 0xfffc;
        u32 src = 0x0a000000 ^ ((a << 16) | a) ^ (u32(i >> 14) << 2);
        route_in(local_addr, src);
        if ((i & 255) == 0) {
            for (u32 b = 0; b <= rt_hash_mask; ++b) {
                int len = 0;
                for (rt_cache_entry* rt = rt_hash_table[b].chain; rt;
                     rt = reinterpret_cast<rt_cache_entry*>(rt->dst.next))
                    ++len;
                if (len > longest) longest = len;
            }
        }
    }
    printk("bench: longest chain %d, entries %d, max_size %d\n", longest, ipv4_dst_ops.entries,
           rt_tunables.max_size);
    report("ops", n);
}

}  // namespace

#define BENCH_PAIR(name, small, large, call)                                                 \
    KTEST_OWN_BOOT(bench_route_##name##_base);                                               \
    KTEST_OWN_BOOT(bench_route_##name);                                                      \
    KTEST(bench_route_##name##_base, run) { call(small); }                                   \
    KTEST(bench_route_##name, run) { call(large); }

BENCH_PAIR(input_hit, 1000, 11000, input_hits)
BENCH_PAIR(output_hit, 1000, 11000, output_hits)
BENCH_PAIR(slow_local, 500, 2500, slow_local)
BENCH_PAIR(insert, 500, 2500, insertions)
BENCH_PAIR(gc, 2, 6, collector)
static void peers_1000(int n) { peer_lookups(1000, n); }
static void peers_60000(int n) { peer_lookups(60000, n); }
BENCH_PAIR(peer_1000, 1000, 11000, peers_1000)
BENCH_PAIR(peer_60000, 1000, 11000, peers_60000)
BENCH_PAIR(flood, 10000, 100000, flood)
// The same flood under the unkeyed hash, for comparison: every source lands in one chain.
static void unkeyed_flood(int n) {
    route_suite_boot();
    rt_hash_secret = 0;
    flood(n);
}
BENCH_PAIR(flood_unkeyed, 2000, 10000, unkeyed_flood)
