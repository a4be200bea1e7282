// Link headers, multicast lists and the boot settings of the device layer.
#include "netdev_fixture.h"
#include <tavek/dev_mcast.h>
#include <tavek/boot_options.h>
#include <tavek/errno.h>

using namespace netdev_fixture;

namespace {

// Counts calls of the device's multicast filter hook; the test that uses it zeroes it first.
int uploads;
void count_upload(netdevice*) { ++uploads; }

// A received frame: header then payload.
sk_buff* frame(netdevice* dev, const u8 destination[6], u16 type, const u8* payload, int length) {
    sk_buff* skb = alloc_skb(64, gfp_kernel);
    u8* p = skb_grow_tail(skb, 14 + unsigned(length));
    memcpy(p, destination, 6);
    memset(p + 6, 0x44, 6);
    // The type goes in high byte first: 0x05dc is stored as 05, then dc.
    p[12] = u8(type >> 8);
    p[13] = u8(type);
    memcpy(p + 14, payload, size_t(length));
    skb->device = dev;
    return skb;
}

}  // namespace

KTEST(netdev, eth_type_trans_classes_and_protocols) {
    static test_device t;
    make(&t, "tst9", 10);
    const u8 broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const u8 group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const u8 other[6] = {0x02, 0, 0, 0, 0, 0x99};
    const u8 ours[6] = {0x02, 0, 0, 0, 0, 0x11};
    // These matter only when the type field is really a length. 0x05dc (1500) is read as a length,
    // and a payload starting ff ff then gives ETH_P_802_3, while aa aa gives ETH_P_802_2. 0x0600
    // is already taken as a protocol, whatever the payload.
    const u8 raw[2] = {0xff, 0xff}, llc[2] = {0xaa, 0xaa};
    struct row {
        const u8* destination;
        u16 type;
        const u8* payload;
        u8 pkt_class;
        u16 protocol;
    } rows[] = {
        {broadcast, 0x0800, llc, PACKET_BROADCAST, 0x0800},
        {group, 0x0800, llc, PACKET_MULTICAST, 0x0800},
        {other, 0x0806, llc, PACKET_OTHERHOST, 0x0806},
        {ours, 0x0600, llc, PACKET_HOST, 0x0600},
        {ours, 0x05dc, raw, PACKET_HOST, ETH_P_802_3},
        {ours, 0x05dc, llc, PACKET_HOST, ETH_P_802_2},
    };
    for (const row& r : rows) {
        sk_buff* skb = frame(&t.dev, r.destination, r.type, r.payload, 2);
        KT_EXPECT_EQ(eth_type_trans(skb, &t.dev), r.protocol);
        KT_EXPECT_EQ(skb->pkt_class, r.pkt_class);
        KT_EXPECT_EQ(skb->length, 2);
        // The 14 header bytes are pulled off the data but stay in the buffer, and eth_source_addr
        // still finds the sender there.
        KT_EXPECT(skb->link_hdr == skb->data - 14);
        u8 source[6];
        KT_EXPECT_EQ(eth_source_addr(skb, source), 6);
        KT_EXPECT_EQ(source[5], 0x44);
        kfree_skb(skb);
    }
}

KTEST(netdev, eth_push_header_forms) {
    static test_device t;
    make(&t, "tst9", 10);
    const u8 to[6] = {0x02, 1, 2, 3, 4, 5};
    sk_buff* skb = packet(&t.dev, 46);
    // The 802.3 type asks for the length in its place.
    KT_EXPECT_EQ(eth_push_header(skb, &t.dev, ETH_P_802_3, to, nullptr, 46), 14);
    // The length 46 is 0x002e, high byte first.
    KT_EXPECT_EQ(skb->data[12], 0x00);
    KT_EXPECT_EQ(skb->data[13], 0x2e);
    KT_EXPECT(!memcmp(skb->data, to, 6));
    KT_EXPECT(!memcmp(skb->data + 6, t.dev.hw_addr, 6));
    kfree_skb(skb);
    // No destination yet: to be resolved.
    skb = packet(&t.dev, 10);
    // The negative header length tells the caller that 14 bytes were pushed but the destination is
    // still missing.
    KT_EXPECT_EQ(eth_push_header(skb, &t.dev, 0x0800, nullptr, nullptr, 10), -14);
    kfree_skb(skb);
    // No ARP on the device: a zero destination and a complete header.
    t.dev.flags |= IFF_NOARP;
    skb = packet(&t.dev, 10);
    // Fills the room the header will take with non-zero bytes, so that a zero destination below
    // must have been written by eth_push_header.
    memset(skb->data - 14, 0x77, 14);
    KT_EXPECT_EQ(eth_push_header(skb, &t.dev, 0x0800, nullptr, nullptr, 10), 14);
    KT_EXPECT_EQ(skb->data[0] | skb->data[5], 0);
    KT_EXPECT_EQ(skb->data[12], 0x08);
    kfree_skb(skb);
    // An Ethernet device refuses MTUs it cannot carry.
    KT_EXPECT_EQ(eth_set_mtu(&t.dev, 67), -EINVAL);
    KT_EXPECT_EQ(eth_set_mtu(&t.dev, 1501), -EINVAL);
    KT_EXPECT_EQ(eth_set_mtu(&t.dev, 576), 0);
}

KTEST(netdev, multicast_use_counts) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "tst%d", 10), 0);
    // Set after add(), which clears the whole record and would wipe the hook.
    t.dev.set_multicast_list = count_upload;
    dev_open(&t.dev);
    const u8 group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x05};
    // Zeroed after dev_open, so that an upload made by opening is not counted.
    uploads = 0;
    KT_EXPECT_EQ(dev_mc_add(&t.dev, group, 6, 0), 0);
    KT_EXPECT_EQ(dev_mc_add(&t.dev, group, 6, 0), 0);
    KT_EXPECT_EQ(t.dev.mc_list->dmi_users, 2);
    // The second add only raised the use count; the list did not change, so the filter was not
    // loaded again.
    KT_EXPECT_EQ(uploads, 1);
    // Global uses count once; the same bytes with another length are another address.
    KT_EXPECT_EQ(dev_mc_add(&t.dev, group, 6, 1), 0);
    KT_EXPECT_EQ(dev_mc_add(&t.dev, group, 6, 1), 0);
    KT_EXPECT_EQ(t.dev.mc_list->dmi_users, 3);
    KT_EXPECT_EQ(t.dev.mc_list->dmi_global, 1);
    KT_EXPECT_EQ(dev_mc_add(&t.dev, group, 4, 0), 0);
    KT_EXPECT_EQ(t.dev.mc_count, 2);
    KT_EXPECT_EQ(dev_mc_delete(&t.dev, group, 6, 1), 0);
    // The one global use is gone, so this fails although two ordinary uses still hold the entry.
    KT_EXPECT_EQ(dev_mc_delete(&t.dev, group, 6, 1), -ENOENT);
    KT_EXPECT_EQ(dev_mc_delete(&t.dev, group, 6, 0), 0);
    KT_EXPECT_EQ(dev_mc_delete(&t.dev, group, 6, 0), 0);
    KT_EXPECT_EQ(dev_mc_delete(&t.dev, group, 6, 0), -ENOENT);
    KT_EXPECT_EQ(t.dev.mc_count, 1);
    // One upload each for the new 6-byte entry, the new 4-byte entry and the removal of the 6-byte
    // one.
    KT_EXPECT_EQ(uploads, 3);
    KT_EXPECT_EQ(dev_mc_add(&t.dev, group, 9, 0), -EINVAL);
    // Unregistration discards what is left.
    remove(&t);
    // The record is static, so it can still be read after remove().
    KT_EXPECT(!t.dev.mc_list);
    KT_EXPECT_EQ(t.dev.mc_count, 0);
}

KTEST(netdev, boot_settings_from_netdev_words) {
    ready();
    char word[] = "9,0x280,0,0,tstb1";
    KT_EXPECT_EQ(netdev_option(word), 1);
    char no_name[] = "5";
    KT_EXPECT_EQ(netdev_option(no_name), 0);
    static test_device t;
    // The setting's name needs to match only the start of the device's: "tstb1" applies to
    // "tstb1x" but not to "tstb2".
    make(&t, "tstb1x", 10);
    KT_EXPECT_EQ(netdev_apply_boot_setup(&t.dev), 1);
    KT_EXPECT_EQ(t.dev.irq, 9);
    KT_EXPECT_EQ(t.dev.io_base, 0x280);
    make(&t, "tstb2", 10);
    KT_EXPECT_EQ(netdev_apply_boot_setup(&t.dev), 0);
    // The table holds eight; one is taken above.
    int taken = 0;
    for (int i = 0; i < 9; ++i) {
        char more[] = "3,0x300,tstc";
        taken += netdev_option(more);
    }
    // Eight places less the one for "tstb1" leave seven; the refused "5" took none, and repeats of
    // "tstc" each take their own.
    KT_EXPECT_EQ(taken, 7);
    char last[] = "4,tstd";
    KT_EXPECT_EQ(netdev_option(last), 0);
}
