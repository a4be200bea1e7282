// A network device for the in-kernel suites: its transmit keeps the frames it is given
// (or refuses them, when told), it counts transmit time-outs, and it can stop its queue.
#pragma once
#include <tavek/ktest.h>
#include <tavek/etherdevice.h>
#include <tavek/pkt_sched.h>
#include <tavek/rtnetlink.h>
#include <tavek/interrupt.h>
#include <tavek/string.h>

namespace netdev_fixture {

struct test_device {
    netdevice dev;
    sk_buff_queue sent;
    bool refuse;
    int timeouts;
    netdev_stats stats;
};

inline test_device* of(netdevice* dev) { return reinterpret_cast<test_device*>(dev); }

inline int test_transmit(sk_buff* skb, netdevice* dev) {
    test_device* t = of(dev);
    if (t->refuse) return 1;
    dev->last_tx_time = u32(jiffies);
    skb_queue_append(&t->sent, skb);
    return 0;
}
inline void test_timeout(netdevice* dev) { of(dev)->timeouts++; }
inline netdev_stats* test_stats(netdevice* dev) { return &of(dev)->stats; }

// The device layer's set-up has not run when the suites do.
inline void ready() {
    skb_boot_init();
    netdev_boot_init();
}

inline void make(test_device* t, const char* name, u32 queue_length) {
    ready();
    memset(t, 0, sizeof(*t));
    skb_queue_init(&t->sent);
    ether_setup(&t->dev);
    strcpy(t->dev.name, name);
    t->dev.tx_qlen = queue_length;
    t->dev.transmit = test_transmit;
    t->dev.tx_timeout = test_timeout;
    t->dev.get_stats = test_stats;
    const u8 address[6] = {0x02, 0, 0, 0, 0, 0x11};
    memcpy(t->dev.hw_addr, address, 6);
}

inline int add(test_device* t, const char* name, u32 queue_length) {
    make(t, name, queue_length);
    return register_netdev(&t->dev);
}

inline void remove(test_device* t) {
    unregister_netdev(&t->dev);
    skb_queue_drain(&t->sent);
}

// A packet of `length` bytes for the device, room for a link header in front.
inline sk_buff* packet(netdevice* dev, unsigned length, u32 priority = 0, u16 protocol = 0x0800) {
    sk_buff* skb = alloc_skb(32 + length, gfp_atomic);  // also made with bottom halves off
    if (!skb) return nullptr;
    skb_reserve_room(skb, 32);
    memset(skb_grow_tail(skb, length), 0x5a, length);
    skb->device = dev;
    skb->priority = priority;
    skb->protocol = protocol;
    skb->network_hdr = skb->data;
    return skb;
}

// Runs what the softirqs have pending, as an interrupt exit would.
inline void run_softirqs() {
    for (int i = 0; i < 50 && irq_stat[0].softirq_pending; ++i) do_softirq();
}

}  // namespace netdev_fixture
