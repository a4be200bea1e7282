// Benchmark load, not a check of behaviour: bench/fib-lookup boots both suites, which build
// the same 1,000-route main table and differ only in the number of lookups, and divides the
// difference of the emulator's instruction counts by the difference of the lookups.
#include "tests/inet/ktest/fib_fixture.h"
#include <tavek/kernel.h>

using namespace fib_fixture;

KTEST_OWN_BOOT(bench_fib_base);
KTEST_OWN_BOOT(bench_fib);

namespace {

u32 next(u32* state) {
    *state = *state * 1103515245u + 12345u;
    return *state;
}

void lookups(ktest_context* kt, int n) {
    reset();
    u32 state = 40;
    int added = 0;
    while (added < 1000) {
        int len = 8 + int(next(&state) >> 8) % 25;
        u32 dst = (0x01000000 + next(&state) % 0xde000000) & (~0u << (32 - len));
        if (request(RTN_UNICAST, dst, len).via(ip(203, 0, 113, 1 + added % 250)).insert() == 0) ++added;
    }
    int found = 0;
    for (int i = 0; i < n; ++i) {
        route_key key{};
        key.dest = 0x01000000 + next(&state) % 0xde000000;
        fib_result res{};
        if (fib_route_lookup(&key, &res) == 0) {
            ++found;
            fib_res_put(&res);
        }
    }
    KT_EXPECT(found > 0);
    printk("bench: lookups %d\n", n);
}

}  // namespace

KTEST(bench_fib_base, lookups_1000) { lookups(kt, 1000); }
KTEST(bench_fib, lookups_21000) { lookups(kt, 21000); }
