// Routing netlink's own pieces: the attribute walk with lengths that lie, and the link
// message of a device with its attributes in their order.
#include "netdev_fixture.h"
#include <tavek/netlink.h>
#include <tavek/errno.h>

using namespace netdev_fixture;

namespace {

void put_attribute(u8* at, u16 length, u16 type) {
    auto* rta = reinterpret_cast<rtattr*>(at);
    rta->rta_len = length;
    rta->rta_type = type;
}

}  // namespace

KTEST(netdev, rtattr_parse_stops_at_lengths_that_lie) {
    alignas(4) u8 area[64] = {};
    rtattr* table[4];
    struct row {
        u16 second_length;  // the first attribute is type 1, 8 bytes
        int total;
        bool second_seen;
    } rows[] = {
        {8, 16, true},    // well formed
        {0, 16, false},   // length 0: the walk ends
        {3, 16, false},   // shorter than the head
        {12, 16, false},  // past the end of what was given
        {5, 16, true},    // 5 is rounded up to 8 and fits
    };
    for (const row& r : rows) {
        memset(area, 0, sizeof area);
        put_attribute(area, 8, 1);
        put_attribute(area + 8, r.second_length, 2);
        rtattr_parse(table, 4, reinterpret_cast<rtattr*>(area), r.total);
        KT_EXPECT(table[0] == reinterpret_cast<rtattr*>(area));
        KT_EXPECT_EQ(table[1] != nullptr, r.second_seen);
        KT_EXPECT(!table[2] && !table[3]);
    }
    // A type past the table is skipped, not stored.
    put_attribute(area, 8, 9);
    rtattr_parse(table, 4, reinterpret_cast<rtattr*>(area), 8);
    KT_EXPECT(!table[0] && !table[1] && !table[2] && !table[3]);
}

KTEST(netdev, link_message_of_a_device) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "tstn0", 10), 0);
    dev_open(&t.dev);
    sk_buff* skb = alloc_skb(3936, gfp_kernel);
    int length = rtnetlink_fill_link(skb, &t.dev, RTM_NEWLINK, 77, 5, 0x41);
    KT_EXPECT(length > 32);
    auto* h = reinterpret_cast<netlink_header*>(skb->data);
    KT_EXPECT_EQ(h->msg_len, skb->length);
    KT_EXPECT_EQ(h->msg_type, RTM_NEWLINK);
    KT_EXPECT_EQ(h->msg_flags, NETLINK_F_MULTI);
    KT_EXPECT_EQ(h->msg_seq, 5);
    auto* info = reinterpret_cast<ifinfomsg*>(h + 1);
    KT_EXPECT_EQ(info->hw_type, 1);
    KT_EXPECT_EQ(info->index, t.dev.if_index);
    KT_EXPECT(info->flags & IFF_RUNNING);
    KT_EXPECT_EQ(info->change, 0x41);
    // Name, addresses, MTU, discipline, statistics: in that order.
    const u16 want[] = {IFLA_IFNAME, IFLA_ADDRESS, IFLA_BROADCAST, IFLA_MTU, IFLA_QDISC, IFLA_STATS};
    u32 at = 32;
    int n = 0;
    while (at + 4 <= h->msg_len && n < 6) {
        auto* rta = reinterpret_cast<rtattr*>(skb->data + at);
        KT_EXPECT_EQ(rta->rta_type, want[n]);
        if (rta->rta_type == IFLA_IFNAME) KT_EXPECT_STREQ(static_cast<char*>(rta_data(rta)), "tstn0");
        if (rta->rta_type == IFLA_QDISC)
            KT_EXPECT_STREQ(static_cast<char*>(rta_data(rta)), "pfifo_fast");
        if (rta->rta_type == IFLA_STATS) KT_EXPECT_EQ(rta->rta_len, 4 + 92);
        at += rta_align(rta->rta_len);
        ++n;
    }
    KT_EXPECT_EQ(n, 6);
    KT_EXPECT_EQ(at, h->msg_len);
    kfree_skb(skb);
    // What does not fit is taken back whole.
    skb = alloc_skb(64, gfp_kernel);
    skb_grow_tail(skb, 8);
    KT_EXPECT_EQ(rtnetlink_fill_link(skb, &t.dev, RTM_NEWLINK, 0, 0, 0), -1);
    KT_EXPECT_EQ(skb->length, 8);
    kfree_skb(skb);
    remove(&t);
}
