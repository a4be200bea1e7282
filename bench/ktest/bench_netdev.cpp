// Benchmark loads, not checks of behaviour: bench/netdev boots each pair of suites and
// divides the difference of the emulator's instruction counts by the difference of the
// packets, so the cost of the boot cancels out.
#include "tests/netdev/ktest/netdev_fixture.h"
#include <tavek/kernel.h>

using namespace netdev_fixture;

KTEST_OWN_BOOT(bench_netdev_xmit_base);
KTEST_OWN_BOOT(bench_netdev_xmit);
KTEST_OWN_BOOT(bench_netdev_rx_base);
KTEST_OWN_BOOT(bench_netdev_rx);
KTEST_OWN_BOOT(bench_netdev_lo_base);
KTEST_OWN_BOOT(bench_netdev_lo);

namespace {

constexpr u16 bench_type = 0x88b5;
int received;
int take(sk_buff* skb, netdevice*, packet_handler*) {
    ++received;
    kfree_skb(skb);
    return 0;
}

// dev_queue_xmit -> pfifo_fast -> the driver, which frees at once.
int free_on_transmit(sk_buff* skb, netdevice*) {
    kfree_skb(skb);
    return 0;
}

void transmit(ktest_context* kt, int n) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "bench%d", 100), 0);
    t.dev.transmit = free_on_transmit;
    dev_open(&t.dev);
    for (int i = 0; i < n; ++i) dev_queue_xmit(packet(&t.dev, 64));
    printk("bench: packets %d\n", n);
    remove(&t);
}

// netif_rx -> backlog -> receive softirq -> the handler, in batches the backlog holds.
void receive(ktest_context* kt, int n) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "bench%d", 100), 0);
    dev_open(&t.dev);
    packet_handler handler = {bench_type, nullptr, take, &handler, nullptr};
    dev_add_pack(&handler);
    received = 0;
    for (int done = 0; done < n;) {
        local_bh_disable();
        for (int i = 0; i < 100 && done < n; ++i, ++done) netif_rx(packet(&t.dev, 64, 0, bench_type));
        local_bh_enable();
        run_softirqs();
    }
    KT_EXPECT_EQ(received, n);
    printk("bench: packets %d\n", received);
    dev_remove_pack(&handler);
    remove(&t);
}

// Both roads at once: out through loopback, back in through the backlog.
void loopback(ktest_context* kt, int n) {
    ready();
    dev_open(&loopback_dev);
    packet_handler handler = {bench_type, nullptr, take, &handler, nullptr};
    dev_add_pack(&handler);
    received = 0;
    const u8 nobody[6] = {};
    for (int i = 0; i < n; ++i) {
        sk_buff* skb = packet(&loopback_dev, 64, 0, bench_type);
        eth_push_header(skb, &loopback_dev, bench_type, nobody, nullptr, 64);
        dev_queue_xmit(skb);
        run_softirqs();
    }
    KT_EXPECT_EQ(received, n);
    printk("bench: packets %d\n", received);
    dev_remove_pack(&handler);
}

}  // namespace

KTEST(bench_netdev_xmit_base, xmit_200) { transmit(kt, 200); }
KTEST(bench_netdev_xmit, xmit_20200) { transmit(kt, 20200); }
KTEST(bench_netdev_rx_base, rx_200) { receive(kt, 200); }
KTEST(bench_netdev_rx, rx_20200) { receive(kt, 20200); }
KTEST(bench_netdev_lo_base, loopback_200) { loopback(kt, 200); }
KTEST(bench_netdev_lo, loopback_20200) { loopback(kt, 20200); }
