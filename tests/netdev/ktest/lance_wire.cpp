// A LANCE board's receive path against the host at the other end of the emulator's TAP
// (tests/ether/ether-peer.py plays the host, with a fault switch on the chip): a descriptor
// whose message count covers less than a link header and its FCS is dropped and counted as a
// length error, and no frame shorter than its link header reaches the packet handlers.
//
// The host sends its frames, type 0x88b6, once "lance: ready" is on the console, and ends with
// one of type 0x88b7.
#include <tavek/ktest.h>
#include <tavek/etherdevice.h>
#include <tavek/initcalls.h>
#include <tavek/kernel.h>
#include <tavek/rtnetlink.h>
#include <tavek/skbuff.h>
#include <tavek/string.h>
#include <tavek/timer.h>
#include <tavek/zorro.h>
#include <asm/time.h>

extern "C" char command_line_copy[];

KTEST_OWN_BOOT(lance_wire);

namespace {

constexpr u16 host_type = 0x88b6, host_done = 0x88b7;
int frames, done, runts;

int count_frame(sk_buff* skb, netdevice*, packet_handler*) {
    const unsigned len = unsigned(skb->data - skb->link_hdr) + skb->length;
    if (len < ETH_HLEN) {
        runts++;
    } else {
        const u16 type = u16(skb->link_hdr[12] << 8 | skb->link_hdr[13]);
        if (type == host_type) frames++;
        if (type == host_done) done++;
    }
    kfree_skb(skb);
    return 0;
}

packet_handler tap_all = {.type = ETH_P_ALL, .device = nullptr, .receive = count_frame};

bool option(const char* word) { return strstr(command_line_copy, word) != nullptr; }

}  // namespace

KTEST(lance_wire, runt_count) {
    if (!zorro_res[0].parent) zorro_probe();
    skb_boot_init();
    netdev_boot_init();
    KT_EXPECT_EQ(option("etherboard=ariadne") ? ariadne_boot_probe() : a2065_boot_probe(), 0);
    netdevice* dev = __dev_get_by_name("eth0");
    KT_EXPECT(dev != nullptr);
    if (!dev) return;
    dev_add_pack(&tap_all);
    rtnl_lock();
    KT_EXPECT_EQ(dev_apply_flags(dev, dev->flags | IFF_UP), 0);
    rtnl_unlock();
    printk("lance: ready\n");
    const unsigned long end = jiffies + 60 * HZ;
    while (!__atomic_load_n(&done, __ATOMIC_SEQ_CST) && !time_after(jiffies, end)) power_save();
    netdev_stats* st = dev->get_stats(dev);
    printk("lance: %d frames, %d runts, rx_errors %u, length %u\n", frames, runts, st->rx_errors,
           st->rx_length_errors);
    KT_EXPECT_EQ(done, 1);
    // The host's second frame is the one the chip describes too short; the other three arrive.
    KT_EXPECT_EQ(runts, 0);
    KT_EXPECT_EQ(frames, 3);
    KT_EXPECT_EQ(st->rx_length_errors, 1u);
    rtnl_lock();
    KT_EXPECT_EQ(dev_apply_flags(dev, dev->flags & ~IFF_UP), 0);
    rtnl_unlock();
    dev_remove_pack(&tap_all);
    printk("lance: down\n");
}
