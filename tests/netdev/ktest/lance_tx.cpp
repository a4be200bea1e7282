// The LANCE boards' transmit paths against the emulated chips with a transmit that never
// completes (fault tx-hang@1), so that descriptors stay in the chip's hands: the A2065's
// padding and slot count, the Ariadne's five descriptors and its odd last word, and the
// A2065's multicast change deferred while a frame is in flight.
#include <tavek/ktest.h>
#include <tavek/dev_mcast.h>
#include <tavek/etherdevice.h>
#include <tavek/initcalls.h>
#include <tavek/rtnetlink.h>
#include <tavek/skbuff.h>
#include <tavek/string.h>
#include <tavek/zorro.h>
#include <amiga/amigahw.h>
#include "drivers/net/a2065.h"
#include "drivers/net/ariadne.h"

KTEST_OWN_BOOT(lance_tx);

namespace {

sk_buff* frame(netdevice* dev, unsigned length) {
    sk_buff* skb = alloc_skb(length + 32, gfp_kernel);
    if (!skb) return nullptr;
    skb_reserve_room(skb, 16);
    u8* p = skb_grow_tail(skb, length);
    for (unsigned i = 0; i < length; i++) p[i] = u8(0xa0 + i);
    memset(p, 0xff, 6);
    skb->device = dev;
    return skb;
}

netdevice* up(const char* name) {
    netdevice* dev = __dev_get_by_name(name);
    if (!dev) return nullptr;
    rtnl_lock();
    int error = dev_apply_flags(dev, dev->flags | IFF_UP);
    rtnl_unlock();
    return error ? nullptr : dev;
}

}  // namespace

KTEST(lance_tx, boards) {
    if (!zorro_res[0].parent) zorro_probe();
    skb_boot_init();
    netdev_boot_init();
    KT_EXPECT_EQ(a2065_boot_probe(), 0);
    KT_EXPECT_EQ(ariadne_boot_probe(), 0);
    netdevice* a = up("eth0");
    netdevice* b = up("eth1");
    KT_EXPECT(a && b);
    if (!a || !b) return;

    // A2065: a 14-byte frame goes out as 60 bytes, the rest zero, length word -60 | 0xf000.
    const u32 tx_desc = a->shm_start + 0x98, tx_buf = a->shm_start + 0x6138;
    sk_buff* skb = frame(a, 14);
    KT_EXPECT_EQ(a2065_transmit(skb, a), 0);
    KT_EXPECT_EQ(zorro_read16(tx_desc + 4), 0xffc4);
    KT_EXPECT_EQ(zorro_read8(tx_buf + 13), 0xa0 + 13);
    bool zeros = true;
    for (u32 i = 14; i < 60; i++) zeros &= zorro_read8(tx_buf + i) == 0;
    KT_EXPECT(zeros);
    // The hung first frame keeps its descriptor: after three, the queue stops and a fourth
    // is handed back.
    KT_EXPECT(!netif_queue_stopped(a));
    KT_EXPECT_EQ(a2065_transmit(frame(a, 100), a), 0);
    KT_EXPECT(!netif_queue_stopped(a));
    KT_EXPECT_EQ(a2065_transmit(frame(a, 100), a), 0);
    KT_EXPECT(netif_queue_stopped(a));
    sk_buff* kept = frame(a, 100);
    KT_EXPECT_EQ(a2065_transmit(kept, a), -1);
    kfree_skb(kept);
    // A multicast change while frames are in flight waits for the retry timer.
    a2065_private* lp = static_cast<a2065_private*>(a->priv);
    a2065_set_multicast(a);
    KT_EXPECT(lp->multicast_timer.list.next != nullptr);
    del_timer(&lp->multicast_timer);

    // Ariadne: four frames leave the queue running, the fifth fills the last descriptor and
    // stops it.
    ariadne_private* rp = static_cast<ariadne_private*>(b->priv);
    for (int i = 0; i < 4; i++) KT_EXPECT_EQ(ariadne_transmit(frame(b, i == 1 ? 59 : 100), b), 0);
    KT_EXPECT(!netif_queue_stopped(b));
    // The 59-byte frame: size -59, 29 words and a last word with the 59th byte high.
    const u32 d1 = rp->tx_ring[1], buf1 = rp->tx_buff[1];
    KT_EXPECT_EQ(u16(zorro_read16(d1 + 4) << 8 | zorro_read16(d1 + 4) >> 8), 0xffc5);
    KT_EXPECT_EQ(zorro_read16(buf1 + 58), u16((0xa0 + 58) << 8));
    KT_EXPECT_EQ(ariadne_transmit(frame(b, 100), b), 0);
    KT_EXPECT(netif_queue_stopped(b));
    KT_EXPECT_EQ(rp->tx_full, 1);
}
