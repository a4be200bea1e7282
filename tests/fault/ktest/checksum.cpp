// Internet checksums against known vectors: summing order at every alignment, odd lengths,
// end-around carries, and the copying form's fault handling.
#include <tavek/ktest.h>
#include <asm/checksum.h>
#include <tavek/string.h>
#include "fault_window.h"

namespace {

// An IPv4 header with its checksum field (0xb861) in place.
constexpr u8 ip_header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                              0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};

u16 fold(u32 s) {
    s = (s & 0xffff) + (s >> 16);
    s = (s & 0xffff) + (s >> 16);
    return u16(~s);
}

}  // namespace

KTEST(checksum, ip_header) {
    alignas(4) u8 h[20];
    memcpy(h, ip_header, 20);
    KT_EXPECT_EQ(ip_fast_csum(h, 5), 0);
    h[10] = h[11] = 0;
    KT_EXPECT_EQ(ip_fast_csum(h, 5), 0xb861);
}

KTEST(checksum, udp_pseudo_header) {
    alignas(4) u8 udp[12] = {0x12, 0x34, 0x00, 0x35, 0x00, 0x0c, 0x00, 0x00, 'a', 'b', 'c', 'd'};
    u32 src = 0xc0a80001, dst = 0xc0a800c7;
    u16 c = csum_tcpudp_magic(src, dst, 12, 17, csum_partial(udp, 12, 0));
    KT_EXPECT_EQ(c, 0xa68d);
    udp[6] = u8(c >> 8);
    udp[7] = u8(c);
    KT_EXPECT_EQ(csum_tcpudp_magic(src, dst, 12, 17, csum_partial(udp, 12, 0)), 0);
    // Only the low 16 bits of the length go into the pseudo-header.
    KT_EXPECT_EQ(csum_tcpudp_magic(src, dst, 0x1000c, 17, csum_partial(udp, 12, 0)), 0);
}

KTEST(checksum, partial_summing_order) {
    alignas(4) u8 room[16];
    const u8 bytes[6] = {1, 2, 3, 4, 5, 6};
    struct row {
        unsigned offset, length;
        u32 sum, want;
    } rows[] = {
        {0, 6, 0, 0x0102080a},      // a word, then a half-word
        {2, 6, 0, 0x03040608},      // 2 mod 4: a half-word first, then a word
        {1, 6, 0, 0x0102080a},      // odd: unaligned words, no byte swapping
        {0, 3, 0, 0x00000102 + 0x0300},  // a half-word, then the third byte as a high byte
        {0, 1, 0, 0x0100},
        {2, 3, 0, 0x0102 + 0x0300}, // too short for the leading half-word
        {0, 0, 0x1234, 0x1234},
    };
    for (const row& r : rows) {
        memset(room, 0, sizeof(room));
        memcpy(room + r.offset, bytes, r.length);
        KT_EXPECT_EQ(csum_partial(room + r.offset, int(r.length), r.sum), r.want);
    }
    // Every alignment folds to the same checksum.
    alignas(4) u8 big[64];
    for (unsigned i = 0; i < sizeof(big); ++i) big[i] = u8(i * 37 + 1);
    u16 reference = fold(csum_partial(big, 41, 0));
    for (unsigned off = 1; off < 4; ++off) {
        alignas(4) u8 moved[64];
        memcpy(moved + off, big, 41);
        KT_EXPECT_EQ(fold(csum_partial(moved + off, 41, 0)), reference);
    }
}

KTEST(checksum, carries_are_added_back) {
    alignas(4) u8 ones[8];
    memset(ones, 0xff, sizeof(ones));
    KT_EXPECT_EQ(csum_partial(ones, 8, 0xffffffff), 0xffffffff);
    KT_EXPECT_EQ(csum_partial(ones, 8, 1), 1);
    KT_EXPECT_EQ(csum_partial(ones, 4, 0x80000000), 0x80000000);
    // Folding adds the carry of the two halves back as well.
    alignas(4) u8 h[12] = {0xff, 0xff, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    KT_EXPECT_EQ(ip_fast_csum(h, 3), 0xfffe);
}

KTEST(checksum, copy_sums_like_partial) {
    alignas(4) u8 src[80], dst[84];
    for (unsigned i = 0; i < sizeof(src); ++i) src[i] = u8(i * 13 + 7);
    const unsigned lengths[] = {0, 1, 2, 3, 4, 5, 15, 16, 17, 31, 33, 63, 77};
    for (unsigned n : lengths)
        for (unsigned doff = 0; doff < 4; ++doff) {
            memset(dst, 0xaa, sizeof(dst));
            int serr = 1, derr = 1;
            u32 s = csum_partial_copy_generic(src, dst + doff, int(n), 0x55, &serr, &derr);
            KT_EXPECT_EQ(fold(s), fold(csum_partial(src, int(n), 0x55)));
            KT_EXPECT(memcmp(dst + doff, src, n) == 0);
            KT_EXPECT(dst[doff + n] == 0xaa);
            KT_EXPECT(serr == 1 && derr == 1);
        }
}

KTEST(checksum, copy_faults) {
    fault_window w;
    KT_EXPECT(w.open_kernel());
    if (kt->failures) return;
    alignas(4) u8 dst[32];
    int serr, derr;

    // Source fault in the 16-byte loop: everything of this call is zeroed, the sum is untouched.
    memset(w.page + PAGE_SIZE - 10, 0x11, 10);
    memset(dst, 0xaa, sizeof(dst));
    serr = derr = 0;
    u32 s = csum_partial_copy_generic(w.end() - 10, dst, 20, 0x1234, &serr, &derr);
    KT_EXPECT_EQ(s, 0x1234);
    KT_EXPECT(serr == -14 && derr == 0);
    bool zero = true;
    for (int i = 0; i < 20; ++i) zero &= dst[i] == 0;
    KT_EXPECT(zero);
    KT_EXPECT(dst[20] == 0xaa);

    // Source fault in the word loop: one step summed and copied, the faulting word zeroed.
    memset(w.page + PAGE_SIZE - 22, 0x01, 22);
    memset(dst, 0xaa, sizeof(dst));
    serr = 0;
    s = csum_partial_copy_generic(w.end() - 22, dst, 24, 0, &serr, nullptr);
    KT_EXPECT_EQ(s, 0x01010101u * 5);
    KT_EXPECT_EQ(serr, -14);
    KT_EXPECT(dst[19] == 0x01 && dst[20] == 0 && dst[23] == 0 && dst[24] == 0xaa);

    // Destination fault in the trailing half-word: nothing more is written.
    alignas(4) u8 src[8] = {0, 1, 0, 2, 0, 3, 0, 4};
    memset(w.page, 0xaa, PAGE_SIZE);
    serr = derr = 0;
    s = csum_partial_copy_generic(src, w.end() - 6, 8, 0, &serr, &derr);
    KT_EXPECT_EQ(s, 0x0001 + 0x00020003);  // the leading half-word and one word
    KT_EXPECT(serr == 0 && derr == -14);
    KT_EXPECT(memcmp(w.page + PAGE_SIZE - 6, src, 6) == 0);

    // Null error pointers are allowed.
    s = csum_partial_copy_generic(w.end() - 2, dst, 8, 7, nullptr, nullptr);
    KT_EXPECT_EQ(s, 7);
    w.close();
}
