// Benchmarks of the RPC client against the test server on the host (tests/rpc/rpc_server.py)
// through the Ethernet port, for bench/rpc-host: NULL calls over UDP and TCP, synchronous and
// with 16 in flight, and 32 KB echoes; each "_base" twin makes fewer calls, so that the
// difference cancels the boot.
#include "tests/ktest/rpc_fixture.h"
#include <tavek/kernel.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include "core/init/init_internal.h"

using namespace rpc_fixture;

namespace {

// Loads the RPC client with a set number of calls to a peer on the host and counts the failures.
// Each benchmark enters run, which uses up to start the interface and rpciod, makes one warming
// call, then either loops on synchronous calls or keeps a window of asynchronous ones full. The
// blob procedure sends blob_out and compares the echo with it, so up has to fill that buffer
// before the first call.
constexpr u32 HOST = 0xc0000201;   // 192.0.2.1
constexpr u32 GUEST = 0xc0000202;  // 192.0.2.2
constexpr u32 BLOB_BYTES = 32768;

u8 blob_out[BLOB_BYTES];

int encode_blob(rpc_request_slot* slot, u32* p, void*) {
    return rpc_end_arguments(slot, xdr_encode_array(p, blob_out, BLOB_BYTES));
}
// The same bytes back: their count, or -EIO.
int decode_blob(rpc_request_slot* slot, u32* p, void*) {
    const u32* end = rpc_reply_end(slot);
    u32 n;
    p = xdr_decode_word(p, end, &n);
    // The room check, 8192 words for 32768 bytes, has to precede memcmp, or a truncated reply
    // would be read past its end.
    if (!p || n != BLOB_BYTES || !xdr_room(p, end, XDR_QUADLEN(n))) return -EIO;
    if (memcmp(p, blob_out, BLOB_BYTES) != 0) return -EIO;
    return int(n);
}

// A procedure's number is its index here: run passes 0 for null and 7 for blob, so the empty
// entries must stay to keep blob in place.
rpc_procedure procs[8] = {
    {"null", encode_none, decode_none, 8, 0, 0},
    {}, {}, {}, {}, {}, {},
    {"blob", encode_blob, decode_blob, BLOB_BYTES + 8, 0, 1},
};
rpc_version v1 = {1, 8, procs};
rpc_version* versions[] = {nullptr, &v1};
rpc_stats stats;
rpc_program program = {"rpcpeer", 300100, 2, versions, &stats};

struct flight {
    int done = 0;
    int failed = 0;
};

// A failed call also counts as done; otherwise the loop in run would wait for it for ever.
void one_done(rpc_task* task) {
    auto* f = static_cast<flight*>(task->call_data);
    if (task->status < 0) f->failed++;
    f->done++;
}

bool up() {
    init_basic_setup();
    stats.program = &program;
    // The i >> 8 term makes successive 256-byte stretches differ: byte 0 is 0 and byte 256 is 1,
    // so data displaced by 256 bytes fails the comparison.
    for (u32 i = 0; i < BLOB_BYTES; i++) blob_out[i] = u8(i * 7 + (i >> 8));
    return interface_up("eth0", GUEST, 0xffffff00) == 0 && rpciod_up() == 0;
}

void run(ktest_context* kt, int proto, u32 procedure, int calls, int in_flight) {
    KT_EXPECT(up());
    rpc_clnt* c = client_to(HOST, 4100, proto, &program, 1, RPC_AUTH_NULL, 5, 100);
    KT_EXPECT(c != nullptr);
    if (!c) return;
    rpc_setbufsize(c, 2 * BLOB_BYTES, 2 * BLOB_BYTES);
    rpc_message m = {procedure, nullptr, nullptr, nullptr};
    // The first call waits for the host's hardware address: not counted.
    KT_EXPECT(rpc_call_sync(c, &m, 0) >= 0);
    int failed = 0;
    if (in_flight <= 1) {
        for (int i = 0; i < calls; i++) failed += rpc_call_sync(c, &m, 0) < 0;
    } else {
        // Static, because the callbacks hold its address; it is cleared for each run.
        static flight f;
        f = {};
        int started = 0;
        while (f.done < calls) {
            while (started < calls && started - f.done < in_flight) {
                // A call that cannot be started is not counted as failed: the loop yields and
                // tries it again.
                if (rpc_call_async(c, &m, 0, one_done, &f) < 0) break;
                started++;
            }
            schedule();
        }
        failed = f.failed;
    }
    KT_EXPECT_EQ(failed, 0);
    rpc_shutdown_client(c);
    printk("bench: calls %d\n", calls);
}

}  // namespace

#define RPC_HOST_BENCH(name, proto, procedure, calls, flight) \
    KTEST_OWN_BOOT(name);                                     \
    KTEST(name, calls) { run(kt, proto, procedure, calls, flight); }

// Subtracting a base leaves 10000 null calls (11000 - 1000) or 100 blob calls (120 - 20).
RPC_HOST_BENCH(bench_rpc_host_udp_base, IPPROTO_UDP, 0, 1000, 1)
RPC_HOST_BENCH(bench_rpc_host_udp, IPPROTO_UDP, 0, 11000, 1)
RPC_HOST_BENCH(bench_rpc_host_udp16_base, IPPROTO_UDP, 0, 1000, 16)
RPC_HOST_BENCH(bench_rpc_host_udp16, IPPROTO_UDP, 0, 11000, 16)
RPC_HOST_BENCH(bench_rpc_host_tcp_base, IPPROTO_TCP, 0, 1000, 1)
RPC_HOST_BENCH(bench_rpc_host_tcp, IPPROTO_TCP, 0, 11000, 1)
RPC_HOST_BENCH(bench_rpc_host_tcp16_base, IPPROTO_TCP, 0, 1000, 16)
RPC_HOST_BENCH(bench_rpc_host_tcp16, IPPROTO_TCP, 0, 11000, 16)
RPC_HOST_BENCH(bench_rpc_host_blob_udp_base, IPPROTO_UDP, 7, 20, 1)
RPC_HOST_BENCH(bench_rpc_host_blob_udp, IPPROTO_UDP, 7, 120, 1)
RPC_HOST_BENCH(bench_rpc_host_blob_tcp_base, IPPROTO_TCP, 7, 20, 1)
RPC_HOST_BENCH(bench_rpc_host_blob_tcp, IPPROTO_TCP, 7, 120, 1)
