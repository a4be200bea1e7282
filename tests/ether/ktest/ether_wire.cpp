// The 8390 driver on a board against the host at the other end of the emulator's TAP
// (tests/ether/ether-peer.py plays the host): the board probed, the interface up, frames out
// (short ones padded, back to back through both buffers) and in (the host's short frames
// padded, the long ones refused and counted), then the fault a boot word names: a ring
// overrun, a transmit that never completes, bad ring headers. The interface goes down last.
//
// The host sends its frames, type 0x88b6, once "ether: ready" is on the console, and ends with
// one of type 0x88b7; the guest's own frames have type 0x88b5 and a sequence number.
#include <tavek/ktest.h>
#include <tavek/etherdevice.h>
#include <tavek/initcalls.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/rtnetlink.h>
#include <tavek/string.h>
#include <tavek/timer.h>
#include <tavek/zorro.h>
#include <asm/time.h>
#include "drivers/net/8390.h"
#include <asm/setup.h>


KTEST_OWN_BOOT(ether);

namespace {

constexpr u16 guest_type = 0x88b5, host_type = 0x88b6, host_done = 0x88b7, host_echo = 0x88b8;

struct seen {
    int frames, done, echoes, bad_pattern;
    unsigned min_len, max_len;
};
seen rx;

u16 type_of(const u8* frame) { return u16(frame[12] << 8 | frame[13]); }

int count_frame(sk_buff* skb, netdevice*, packet_handler*) {
    // The handler sees the frame after the link header was taken off.
    const u8* frame = skb->link_hdr;
    unsigned len = skb->length + ETH_HLEN;
    u16 type = type_of(frame);
    if (type == host_done) rx.done++;
    if (type == host_echo) rx.echoes++;
    if (type == host_type) {
        rx.frames++;
        if (len < rx.min_len) rx.min_len = len;
        if (len > rx.max_len) rx.max_len = len;
        // The host fills its payload with the byte's offset; the chip adds its FCS after it.
        unsigned payload = frame[14] | frame[15] << 8;
        for (unsigned i = 16; i < payload && i < len; i++)
            if (frame[i] != u8(i)) {
                rx.bad_pattern++;
                break;
            }
    }
    kfree_skb(skb);
    return 0;
}

packet_handler tap_all = {.type = ETH_P_ALL, .device = nullptr, .receive = count_frame};

bool option(const char* word) { return strstr(command_line_copy, word) != nullptr; }

// A frame of `length` bytes to the broadcast address: our type, a sequence number, a pattern.
int send_frame(netdevice* dev, unsigned length, u8 sequence) {
    sk_buff* skb = alloc_skb(length + 32, gfp_atomic);
    if (!skb) return -1;
    skb_reserve_room(skb, 16);
    u8* p = skb_grow_tail(skb, length);
    memset(p, 0xff, 6);
    memcpy(p + 6, dev->hw_addr, 6);
    p[12] = u8(guest_type >> 8);
    p[13] = u8(guest_type);
    p[14] = sequence;
    for (unsigned i = 15; i < length; i++) p[i] = u8(i);
    skb->device = dev;
    skb->protocol = guest_type;
    skb->network_hdr = skb->data + ETH_HLEN;
    return dev_queue_xmit(skb);
}

// Waits with interrupts on (the receive road runs from them) until `until` holds or the
// ticks pass; true when it held. Between looks the processor sleeps until the next
// interrupt where it can, so that the guest idles as a real one would.
template <typename F> bool wait_for(F until, unsigned long ticks) {
    unsigned long end = jiffies + ticks;
    for (;;) {
        // What the interrupts change is read afresh on each turn.
        __asm__ volatile("" ::: "memory");
        if (until()) return true;
        if (time_after(jiffies, end)) return false;
        power_save();
    }
}

}  // namespace

KTEST(ether, wire) {
    // The suite runs before the boot's own set-up: the bus scan and the device layer first.
    if (!zorro_res[0].parent) zorro_probe();
    skb_boot_init();
    netdev_boot_init();
    // The board the host fitted: a Zorro board found by its start-up, or the PCMCIA card,
    // which the boot records found above.
    if (option("etherboard=hydra")) KT_EXPECT_EQ(hydra_boot_probe(), 0);
    else if (!option("etherboard=pcmcia")) KT_EXPECT_EQ(ariadne2_boot_probe(), 0);
    netdevice* dev = __dev_get_by_name("eth0");
    KT_EXPECT(dev != nullptr);
    if (!dev) return;
    ei_private* ei = ei_priv(dev);
    printk("ether: %s is %s\n", dev->name, ei->name);

    rx = {0, 0, 0, 0, ~0u, 0};
    dev_add_pack(&tap_all);
    rtnl_lock();
    KT_EXPECT_EQ(dev_apply_flags(dev, dev->flags | IFF_UP), 0);
    rtnl_unlock();
    KT_EXPECT(netif_running(dev));
    KT_EXPECT_EQ(ei->tx1, 0);

    const bool hang = option("ether=tx-hang");
    // Out: a short frame (padded to 60 by the driver), a full one, and three back to back.
    KT_EXPECT_EQ(send_frame(dev, 42, 1), 0);
    wait_for([] { return false; }, 2);
    KT_EXPECT_EQ(send_frame(dev, 1514, 2), 0);
    for (u8 s = 3; s <= 5; s++) KT_EXPECT_EQ(send_frame(dev, 100, s), 0);
    if (hang) {
        // The first transmit never completes: the watchdog resets the chip and what is
        // queued goes out after it.
        KT_EXPECT(wait_for([&] { return ei->stat.tx_errors > 0; }, 3 * HZ));
        wait_for([] { return false; }, 5);
        KT_EXPECT_EQ(send_frame(dev, 100, 6), 0);
    }
    KT_EXPECT(wait_for([&] { return !ei->txing; }, HZ));
    printk("ether: sent %u frames, tx_bytes %u\n", ei->stat.tx_packets, ei->stat.tx_bytes);
    if (!hang) {
        KT_EXPECT_EQ(ei->stat.tx_packets, 5u);
        KT_EXPECT_EQ(ei->stat.tx_bytes, 60u + 1514u + 3 * 100u);
    }

    if (option("ether=echo")) {
        // The host answers through a wire that delays each frame 300 ms each way: with time
        // paced to the host's, the answer takes that long by the guest's clock too.
        unsigned long sent = jiffies;
        KT_EXPECT_EQ(send_frame(dev, 60, 100), 0);
        KT_EXPECT(wait_for([] { return rx.echoes > 0; }, 10 * HZ));
        unsigned long ms = (jiffies - sent) * (1000 / HZ);
        printk("ether: echo after %lu ms\n", ms);
        KT_EXPECT(ms >= 590 && ms < 3000);
    }
    printk("ether: ready\n");
    KT_EXPECT(wait_for([] { return rx.done > 0; }, 60 * HZ));
    netdev_stats* st = dev->get_stats(dev);
    printk("ether: received %d frames (%u..%u bytes), rx_errors %u, length %u, over %u, dropped %u\n", rx.frames,
           rx.min_len, rx.max_len, st->rx_errors, st->rx_length_errors, st->rx_over_errors, st->rx_dropped);
    KT_EXPECT_EQ(rx.bad_pattern, 0);
    if (option("ether=overrun")) {
        KT_EXPECT_EQ(st->rx_over_errors, 1u);
        KT_EXPECT(rx.frames >= 5);
    } else if (option("ether=bad-next")) {
        KT_EXPECT_EQ(st->rx_errors, 2u);   // the resynchronisation and the host's long frame
        KT_EXPECT(rx.frames >= 5);
    } else if (option("ether=bad-count")) {
        KT_EXPECT_EQ(st->rx_length_errors, 2u);   // the host's long frame and the bad count
        KT_EXPECT(rx.frames >= 5);
    } else {
        // The host's 42- and 54-byte frames come padded to 60 with the FCS; its 1514-byte
        // frame whole; the 1519-byte one refused as too long.
        KT_EXPECT_EQ(rx.frames, 6);
        KT_EXPECT_EQ(rx.min_len, 64u);
        KT_EXPECT_EQ(rx.max_len, 1518u);
        KT_EXPECT_EQ(st->rx_length_errors, 1u);
        KT_EXPECT_EQ(st->rx_over_errors, 0u);
    }

    rtnl_lock();
    KT_EXPECT_EQ(dev_apply_flags(dev, dev->flags & ~IFF_UP), 0);
    rtnl_unlock();
    KT_EXPECT(!netif_running(dev));
    dev_remove_pack(&tap_all);
    printk("ether: down\n");
}
