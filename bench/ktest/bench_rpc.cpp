// Benchmarks of RPC NULL calls to the scripted loopback server, for bench/rpc: each suite
// makes a known number of calls, synchronously or with 16 in flight, over UDP or TCP; a
// "_base" twin makes fewer, so that the difference cancels the boot.
#include "tests/ktest/rpc_fixture.h"
#include <tavek/kernel.h>

using namespace rpc_fixture;

namespace {

struct flight {
    int done = 0;
    int failed = 0;
};

void one_done(rpc_task* task) {
    auto* f = static_cast<flight*>(task->call_data);
    if (task->status < 0) f->failed++;
    f->done++;
}

void run(ktest_context* kt, int proto, int calls, int in_flight) {
    KT_EXPECT(ready());
    reset(reply::echo);
    rpc_clnt* c = client(proto, RPC_AUTH_NULL, 5, 100);
    KT_EXPECT(c != nullptr);
    if (!c) return;
    rpc_message m = {0, nullptr, nullptr, nullptr};
    int failed = 0;
    if (in_flight <= 1) {
        for (int i = 0; i < calls; i++) failed += rpc_call_sync(c, &m, 0) < 0;
    } else {
        static flight f;
        f = {};
        int started = 0;
        while (f.done < calls) {
            while (started < calls && started - f.done < in_flight) {
                if (rpc_call_async(c, &m, 0, one_done, &f) < 0) break;
                started++;
            }
            schedule();
        }
        failed = f.failed;
    }
    KT_EXPECT_EQ(failed, 0);
    destroy(c);
    printk("bench: calls %d\n", calls);
}

}  // namespace

#define RPC_BENCH(name, proto, calls, flight) \
    KTEST_OWN_BOOT(name);                     \
    KTEST(name, calls) { run(kt, proto, calls, flight); }

RPC_BENCH(bench_rpc_udp_base, IPPROTO_UDP, 1000, 1)
RPC_BENCH(bench_rpc_udp, IPPROTO_UDP, 11000, 1)
RPC_BENCH(bench_rpc_udp16_base, IPPROTO_UDP, 1000, 16)
RPC_BENCH(bench_rpc_udp16, IPPROTO_UDP, 11000, 16)
RPC_BENCH(bench_rpc_tcp_base, IPPROTO_TCP, 1000, 1)
RPC_BENCH(bench_rpc_tcp, IPPROTO_TCP, 11000, 1)
RPC_BENCH(bench_rpc_tcp16_base, IPPROTO_TCP, 1000, 16)
RPC_BENCH(bench_rpc_tcp16, IPPROTO_TCP, 11000, 16)
