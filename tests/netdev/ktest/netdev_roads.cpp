// The transmit and receive roads through the test device and loopback: pfifo_fast's band
// order and limit, "noop" and "noqueue", the backlog's congestion levels and overflow, taps
// and handlers, and the transmit watchdog.
#include "netdev_fixture.h"
#include <tavek/errno.h>

using namespace netdev_fixture;

namespace {

constexpr u16 test_type = 0x88b5;  // a local experimental type

struct handler_log {
    int calls;
    int users_seen[4];
    int taps_outgoing;
};
handler_log logged;

int count_and_free(sk_buff* skb, netdevice*, packet_handler*) {
    if (logged.calls < 4) logged.users_seen[logged.calls] = skb->users;
    if (skb->pkt_class == PACKET_OUTGOING) logged.taps_outgoing++;
    logged.calls++;
    kfree_skb(skb);
    return 0;
}

int freed;
void count_free(sk_buff*) { ++freed; }

}  // namespace

KTEST(netdev, pfifo_fast_serves_bands_by_priority) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "tst%d", 10), 0);
    dev_open(&t.dev);
    netif_stop_queue(&t.dev);
    const u32 priorities[] = {0, 1, 6, 4, 7, 2, 16, 17, 5, 3};
    for (u32 p : priorities) KT_EXPECT_EQ(dev_queue_xmit(packet(&t.dev, 20, p)), 0);
    KT_EXPECT_EQ(skb_queue_len(&t.sent), 0);
    KT_EXPECT_EQ(t.dev.qdisc->queue.count, 10);
    netif_wake_queue(&t.dev);
    run_softirqs();
    const u32 want[] = {6, 7, 0, 4, 16, 1, 2, 17, 5, 3};
    KT_EXPECT_EQ(skb_queue_len(&t.sent), 10);
    int i = 0;
    skb_queue_walk(&t.sent, [&](sk_buff* skb) {
        if (i < 10) KT_EXPECT_EQ(skb->priority, want[i]);
        ++i;
    });
    remove(&t);
}

KTEST(netdev, pfifo_fast_band_limit_and_close_frees) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "tst%d", 3), 0);
    dev_open(&t.dev);
    netif_stop_queue(&t.dev);
    freed = 0;
    // A band takes tx_qlen + 1 packets.
    const int want[] = {0, 0, 0, 0, NET_XMIT_DROP};
    for (int w : want) {
        sk_buff* skb = packet(&t.dev, 10);
        skb->destructor = count_free;
        KT_EXPECT_EQ(dev_queue_xmit(skb), w);
    }
    KT_EXPECT_EQ(t.dev.qdisc->stats.drops, 1);
    KT_EXPECT_EQ(freed, 1);
    dev_close(&t.dev);
    KT_EXPECT_EQ(freed, 5);
    remove(&t);
}

KTEST(netdev, down_and_queue_less_devices) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "tst%d", 0), 0);
    freed = 0;
    // Down: "noop" throws the packet away and says congestion.
    sk_buff* skb = packet(&t.dev, 10);
    skb->destructor = count_free;
    KT_EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_CN);
    KT_EXPECT_EQ(freed, 1);
    // Up without a queue: straight to the driver; a refusal is the sender's -ENETDOWN.
    dev_open(&t.dev);
    KT_EXPECT_EQ(dev_queue_xmit(packet(&t.dev, 10)), 0);
    KT_EXPECT_EQ(skb_queue_len(&t.sent), 1);
    t.refuse = true;
    skb = packet(&t.dev, 10);
    skb->destructor = count_free;
    KT_EXPECT_EQ(dev_queue_xmit(skb), -ENETDOWN);
    KT_EXPECT_EQ(freed, 2);
    KT_EXPECT_EQ(t.dev.tx_lock_owner, -1);
    remove(&t);
}

KTEST(netdev, loopback_sends_back_through_the_backlog) {
    ready();
    packet_handler handler = {test_type, nullptr, count_and_free, &handler, nullptr};
    dev_add_pack(&handler);
    logged = {};
    dev_open(&loopback_dev);
    KT_EXPECT(loopback_dev.qdisc == &noqueue_qdisc);
    netdev_stats before = *loopback_dev.get_stats(&loopback_dev);
    sk_buff* skb = packet(&loopback_dev, 30, 0, test_type);
    const u8 nobody[6] = {};
    KT_EXPECT_EQ(eth_push_header(skb, &loopback_dev, test_type, nobody, nullptr, 30), ETH_HLEN);
    local_bh_disable();
    KT_EXPECT_EQ(dev_queue_xmit(skb), 0);
    KT_EXPECT_EQ(logged.calls, 0);  // waiting in the backlog
    local_bh_enable();
    run_softirqs();
    KT_EXPECT_EQ(logged.calls, 1);
    netdev_stats* after = loopback_dev.get_stats(&loopback_dev);
    KT_EXPECT_EQ(after->rx_packets - before.rx_packets, 1);
    KT_EXPECT_EQ(after->tx_bytes - before.tx_bytes, 30);
    dev_remove_pack(&handler);
}

KTEST(netdev, backlog_congestion_and_overflow) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "tst%d", 10), 0);
    dev_open(&t.dev);
    packet_handler handler = {test_type, &t.dev, count_and_free, &handler, nullptr};
    dev_add_pack(&handler);
    logged = {};
    u32 throttles = netdev_rx_stats[0].throttled;
    u32 drops = netdev_rx_stats[0].dropped;
    int levels_seen = 0, last = -1;
    local_bh_disable();
    // 301 packets fit (the limit is checked before each is queued); the next is dropped.
    for (int i = 0; i < 301; ++i) {
        int level = netif_rx(packet(&t.dev, 4, 0, test_type));
        KT_EXPECT(level != NET_RX_DROP);
        KT_EXPECT(level >= last);
        if (level != last) ++levels_seen, last = level;
    }
    KT_EXPECT_EQ(last, NET_RX_CN_HIGH);
    KT_EXPECT_EQ(levels_seen, 4);  // none, low, moderate, high
    KT_EXPECT_EQ(netif_rx(packet(&t.dev, 4, 0, test_type)), NET_RX_DROP);
    KT_EXPECT_EQ(netif_rx(packet(&t.dev, 4, 0, test_type)), NET_RX_DROP);
    KT_EXPECT_EQ(netdev_rx_stats[0].throttled - throttles, 1);
    KT_EXPECT_EQ(netdev_rx_stats[0].dropped - drops, 2);
    KT_EXPECT_EQ(softnet_data[0].throttled, 1);
    local_bh_enable();
    for (int i = 0; i < 20 && skb_queue_len(&softnet_data[0].rx_backlog); ++i) run_softirqs();
    KT_EXPECT_EQ(logged.calls, 301);
    KT_EXPECT_EQ(softnet_data[0].throttled, 0);
    // Each queued packet held its device; all are given back.
    KT_EXPECT_EQ(t.dev.refcount, 2);  // registration and the watchdog
    dev_remove_pack(&handler);
    remove(&t);
}

KTEST(netdev, taps_and_handlers_share_one_buffer) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "tst%d", 10), 0);
    packet_handler tap_a = {ETH_P_ALL, nullptr, count_and_free, &tap_a, nullptr};
    packet_handler tap_b = {ETH_P_ALL, &t.dev, count_and_free, &tap_b, nullptr};
    packet_handler other_device = {test_type, &loopback_dev, count_and_free, &other_device, nullptr};
    packet_handler protocol = {test_type, nullptr, count_and_free, &protocol, nullptr};
    dev_add_pack(&tap_a);
    dev_add_pack(&tap_b);
    dev_add_pack(&protocol);
    dev_add_pack(&other_device);
    logged = {};
    // Each handler but the last gets one more reference on the same buffer.
    KT_EXPECT_EQ(netif_receive_skb(packet(&t.dev, 8, 0, test_type)), 0);
    KT_EXPECT_EQ(logged.calls, 3);
    KT_EXPECT_EQ(logged.users_seen[0], 2);
    KT_EXPECT_EQ(logged.users_seen[1], 2);
    KT_EXPECT_EQ(logged.users_seen[2], 1);
    // Nobody wants a packet of another type but the taps; with no taps it is freed: 1.
    dev_remove_pack(&tap_a);
    dev_remove_pack(&tap_b);
    logged = {};
    freed = 0;
    sk_buff* skb = packet(&t.dev, 8, 0, 0x1234);
    skb->destructor = count_free;
    KT_EXPECT_EQ(netif_receive_skb(skb), NET_RX_DROP);
    KT_EXPECT_EQ(freed, 1);
    KT_EXPECT_EQ(logged.calls, 0);
    // Sent packets reach the taps as outgoing, except the tap of the sending socket.
    dev_add_pack(&tap_a);
    dev_open(&t.dev);
    skb = packet(&t.dev, 8);
    KT_EXPECT_EQ(dev_queue_xmit(skb), 0);
    KT_EXPECT_EQ(logged.taps_outgoing, 1);
    skb = packet(&t.dev, 8);
    skb->owner = reinterpret_cast<sock*>(&tap_a);
    KT_EXPECT_EQ(dev_queue_xmit(skb), 0);
    KT_EXPECT_EQ(logged.taps_outgoing, 1);
    dev_remove_pack(&tap_a);
    dev_remove_pack(&protocol);
    dev_remove_pack(&other_device);
    skb_queue_walk(&t.sent, [](sk_buff* s) { s->owner = nullptr; });
    remove(&t);
}

KTEST(netdev, watchdog_reports_a_stuck_queue) {
    static test_device t;
    make(&t, "tst%d", 10);
    t.dev.watchdog_ticks = 2;
    KT_EXPECT_EQ(register_netdev(&t.dev), 0);
    dev_open(&t.dev);
    netif_stop_queue(&t.dev);
    t.dev.last_tx_time = u32(jiffies - 10);
    unsigned long start = jiffies;
    while (__atomic_load_n(&t.timeouts, __ATOMIC_SEQ_CST) < 2 && long(jiffies - start) < 50) {
    }
    KT_EXPECT(t.timeouts >= 2);
    // A queue that moves is left alone.
    netif_start_queue(&t.dev);
    int seen = t.timeouts;
    start = jiffies;
    while (long(jiffies - start) < 6) {
    }
    KT_EXPECT_EQ(__atomic_load_n(&t.timeouts, __ATOMIC_SEQ_CST), seen);
    remove(&t);
    KT_EXPECT(!timer_pending(&t.dev.watchdog_timer));
    KT_EXPECT_EQ(t.dev.refcount, 0);
}
