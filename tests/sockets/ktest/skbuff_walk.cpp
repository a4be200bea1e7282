// Socket buffers: the copy and checksum walkers over the linear part, odd-sized fragments at
// odd page offsets and a chain. The checksums were computed on the host from the fixture's
// pattern (byte i = 7i + 3), each range's first byte as the high byte of its first word.
#include "skbuff_fixture.h"
#include <tavek/errno.h>
#include <asm/checksum.h>

using namespace skbuff_fixture;

namespace {

struct range_sum {
    int offset, length;
    u16 checksum;  // folded and complemented
} host_sums[] = {
    {0, 147, 0x4749}, {1, 146, 0x494a}, {3, 100, 0x38dc}, {36, 3, 0xf3f8},  {37, 50, 0xf748},
    {86, 40, 0x4dc2}, {87, 9, 0x7dfd},  {100, 47, 0xf252}, {129, 18, 0x27e8}, {146, 1, 0xfeff},
};

}  // namespace

KTEST(skbuff, copy_bits_ranges_and_head_room) {
    shaped s = build();
    u8 out[total + headroom];
    struct row {
        int offset, length, result;
    } rows[] = {
        {0, total, 0},
        {50, 80, 0},
        {total, 0, 0},
        {-headroom, headroom + total, 0},  // all the head room, then all the data
        {-5, 3, 0},                        // head room only
        {-headroom - 1, 4, -EFAULT},       // one byte before the head
        {1, total, -EFAULT},               // one byte past the end
        {0, -1, -EFAULT},
    };
    for (const row& r : rows) {
        memset(out, 0, sizeof(out));
        KT_EXPECT_EQ(skb_copy_bits(s.skb, r.offset, out, r.length), r.result);
        if (r.result) continue;
        int i = 0;
        for (; i < r.length && r.offset + i < 0; ++i)
            KT_EXPECT_EQ(out[i], headroom_byte(headroom + r.offset + i));
        if (i < r.length) KT_EXPECT(holds_pattern(out + i, r.offset + i, r.length - i));
    }
    kfree_skb(s.skb);
}

KTEST(skbuff, checksums_match_the_host) {
    shaped s = build();
    u8 flat[total];
    for (const range_sum& r : host_sums) {
        KT_EXPECT_EQ(checksum_fold(skb_checksum(s.skb, r.offset, r.length, 0)), r.checksum);
        memset(flat, 0, sizeof(flat));
        u32 sum = skb_copy_and_csum_bits(s.skb, r.offset, flat, r.length, 0);
        KT_EXPECT_EQ(checksum_fold(sum), r.checksum);
        KT_EXPECT(holds_pattern(flat, r.offset, r.length));
        // The same bytes laid out flat, at an odd address too, sum the same.
        KT_EXPECT_EQ(checksum_fold(csum_partial(flat, r.length, 0)), r.checksum);
    }
    // The start value is added with an end-around carry.
    u32 whole = skb_checksum(s.skb, 0, total, 0);
    KT_EXPECT_EQ(checksum_fold(skb_checksum(s.skb, 0, total, 0xffff)), checksum_fold(whole));
    KT_EXPECT_EQ(checksum_fold(skb_checksum(s.skb, 0, total, 0x0001)),
                 checksum_fold(csum_add(whole, 1)));
    kfree_skb(s.skb);
}

KTEST(skbuff, copy_and_csum_dev_fills_a_deferred_checksum) {
    shaped s = build();
    // The transport header starts at byte 2; its checksum field lies at 6 from it, where
    // the data holds pattern bytes that must be summed as zero.
    sk_buff* skb = skb_copy(s.skb, gfp_kernel);
    kfree_skb(s.skb);
    skb->data[8] = skb->data[9] = 0;
    skb->transport_hdr = skb->data + 2;
    skb->csum = 6;
    skb->csum_state = CHECKSUM_HW;
    u8 out[total];
    skb_copy_and_csum_dev(skb, out);
    KT_EXPECT(holds_pattern(out, 0, 8));
    KT_EXPECT(holds_pattern(out + 10, 10, total - 10));
    // The stored value makes the range from the transport header sum to zero.
    KT_EXPECT_EQ(checksum_fold(csum_partial(out + 2, total - 2, 0)), 0);
    u16 stored = u16(out[8] << 8 | out[9]);
    skb->data[8] = out[8];
    skb->data[9] = out[9];
    KT_EXPECT_EQ(checksum_fold(skb_checksum(skb, 2, total - 2, 0)), 0);
    KT_EXPECT(stored != 0);
    // Without a deferred checksum the copy is plain.
    skb->csum_state = CHECKSUM_NONE;
    memset(out, 0, sizeof(out));
    skb_copy_and_csum_dev(skb, out);
    KT_EXPECT(!memcmp(out, skb->data, total));
    kfree_skb(skb);
}

KTEST(skbuff, copy_and_csum_dev_over_a_paged_buffer) {
    shaped s = build();
    u8 out[total];
    s.skb->csum_state = CHECKSUM_NONE;
    skb_copy_and_csum_dev(s.skb, out);
    KT_EXPECT(holds_pattern(out, 0, total));
    kfree_skb(s.skb);
}
