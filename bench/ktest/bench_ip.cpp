// Benchmark loads, not checks of behaviour: bench/ip boots each pair of suites and divides
// the difference of the emulator's instruction counts by the difference of the datagrams.
#include "tests/ip/ktest/ip_fixture.h"
#include <tavek/ktest.h>
#include <tavek/kernel.h>
#include <tavek/slab.h>

using namespace ip_fixture;

KTEST_OWN_BOOT(bench_ip_deliver_base);
KTEST_OWN_BOOT(bench_ip_deliver);
KTEST_OWN_BOOT(bench_ip_reassemble_base);
KTEST_OWN_BOOT(bench_ip_reassemble);
KTEST_OWN_BOOT(bench_ip_fragment_base);
KTEST_OWN_BOOT(bench_ip_fragment);
KTEST_OWN_BOOT(bench_ip_tiny_base);
KTEST_OWN_BOOT(bench_ip_tiny);

namespace {

int discard(sk_buff* skb) {
    kfree_skb(skb);
    return 0;
}

struct bench_protocol {
    inet_protocol proto{};
    bench_protocol() {
        ready();
        proto.handler = discard;
        proto.protocol = TEST_PROTO;
        inet_add_protocol(&proto);
    }
    ~bench_protocol() { inet_del_protocol(&proto); }
};

// One small datagram through ip_rcv to a protocol handler.
void deliver(int n) {
    bench_protocol p;
    u8 bytes[64];
    build_header(bytes, nullptr, 0, 44);
    for (int i = 0; i < n; ++i) {
        sk_buff* skb = received(bytes, sizeof(bytes));
        ip_rcv(skb, skb->device, nullptr);
    }
    printk("bench: datagrams %d\n", n);
}

// A 65,000-byte payload in 44 fragments of 1480 bytes and one of 120.
void reassemble(int n) {
    bench_protocol p;
    static u8 packet[1500];
    for (int d = 0; d < n; ++d) {
        for (unsigned offset = 0; offset < 65000; offset += 1480) {
            unsigned length = 65000 - offset < 1480 ? 65000 - offset : 1480;
            bool more = offset + length < 65000;
            unsigned h = build_header(packet, nullptr, 0, length,
                                      u16((offset / 8) | (more ? IP_MF : 0)), u16(d));
            sk_buff* skb = received(packet, h + length);
            ip_rcv(skb, skb->device, nullptr);
        }
    }
    printk("bench: datagrams %d\n", n);
}

// A 65,000-byte datagram cut for a 1500-byte path.
void fragment(int n) {
    ready();
    static rt_cache_entry rt;
    rt = local_route();
    u8* bytes = static_cast<u8*>(kmalloc(65020, gfp_kernel));
    build_header(bytes, nullptr, 0, 65000);
    for (int i = 0; i < n; ++i) {
        sk_buff* skb = received(bytes, 65020, false);
        skb->dst = dst_hold(&rt.dst);
        ip_fragment(skb, discard);
    }
    kfree(bytes);
    printk("bench: datagrams %d\n", n);
}

// 8-byte first fragments of datagrams that never complete, under the evictor.
void tiny(int n) {
    bench_protocol p;
    u8 bytes[28];
    for (int i = 0; i < n; ++i) {
        build_header(bytes, nullptr, 0, 8, IP_MF, u16(i), TEST_PROTO);
        reinterpret_cast<ip_header*>(bytes)->source = SRC + u32(i >> 16);
        ip_send_check(reinterpret_cast<ip_header*>(bytes));
        sk_buff* skb = received(bytes, sizeof(bytes));
        ip_rcv(skb, skb->device, nullptr);
    }
    printk("bench: datagrams %d\n", n);
}

}  // namespace

KTEST(bench_ip_deliver_base, run) { deliver(1000); }
KTEST(bench_ip_deliver, run) { deliver(11000); }
KTEST(bench_ip_reassemble_base, run) { reassemble(5); }
KTEST(bench_ip_reassemble, run) { reassemble(55); }
KTEST(bench_ip_fragment_base, run) { fragment(5); }
KTEST(bench_ip_fragment, run) { fragment(55); }
KTEST(bench_ip_tiny_base, run) { tiny(100000); }
KTEST(bench_ip_tiny, run) { tiny(1100000); }
