// VJ frames through a unit's receive path: a compressed frame that arrives with no tail room
// to rebuild its headers in is copied and rebuilt, and frames the state cannot rebuild are
// receive errors that toss until an uncompressed one comes.
#include <tavek/ktest.h>
#include <tavek/ppp.h>
#include <tavek/skbuff.h>
#include <tavek/slhc.h>
#include <tavek/string.h>
#include <asm/checksum.h>

namespace {

void put16(u8* p, u32 v) { p[0] = u8(v >> 8), p[1] = u8(v); }
void put32(u8* p, u32 v) { put16(p, v >> 16), put16(p + 2, v); }

// A 40-byte ACK of one connection; `ack` and `id` move between calls.
void ack_segment(u8* p, u32 ack, u16 id) {
    memset(p, 0, 40);
    p[0] = 0x45, p[3] = 40, p[4] = u8(id >> 8), p[5] = u8(id), p[6] = 0x40, p[8] = 64, p[9] = 6;
    const u8 addrs[8] = {192, 0, 2, 1, 192, 0, 2, 2};
    memcpy(p + 12, addrs, 8);
    put16(p + 20, 1025);
    put16(p + 22, 5001);
    put32(p + 24, 1000);
    put32(p + 28, ack);
    p[32] = 0x50, p[33] = 0x10, p[34] = 0x20, p[36] = 0xbe, p[37] = 0xef;
    put16(p + 10, ip_fast_csum(p, 5));
}

// The frame as a channel hands it up: protocol bytes, then `n` bytes, and no room behind.
sk_buff* tight_frame(u16 proto, const u8* body, int n) {
    sk_buff* skb = alloc_skb(unsigned(n) + 2, gfp_kernel);
    u8* d = skb_grow_tail(skb, unsigned(n) + 2);
    d[0] = u8(proto >> 8), d[1] = u8(proto);
    memcpy(d + 2, body, unsigned(n));
    return skb;
}

}  // namespace

KTEST(ppp_vj, tight_frames_and_tossing) {
    skb_boot_init();
    int ret = 0;
    ppp_unit* ppp = ppp_unit_create(77, &ret);
    KT_EXPECT(ppp != nullptr);
    if (!ppp) return;
    ppp->vj = slhc_init(16, 16);
    slhc_state* tx = slhc_init(16, 16);
    KT_EXPECT(ppp->vj && tx);
    if (!ppp->vj || !tx) return;
    u8 seg[40], out[64], *cp = nullptr;

    ack_segment(seg, 5000, 100);
    int n = slhc_compress(tx, seg, 40, out, &cp, 1);
    KT_EXPECT_EQ(n, 40);
    cp[0] = seg[0];
    sk_buff* f = tight_frame(0x2f, cp, n);
    KT_EXPECT(skb_back_room(f) < 124);
    ppp_recv_nonmp(ppp, f);

    ack_segment(seg, 6460, 101);
    // The connection number left out: only state the receiver kept can rebuild it.
    n = slhc_compress(tx, seg, 40, out, &cp, 1);
    KT_EXPECT(n > 0 && n < 10 && (cp[0] & 0x80) && !(cp[0] & 0x40));
    cp[0] &= 0x7f;
    u8 good[16];
    memcpy(good, cp, unsigned(n));
    const int good_len = n;
    ppp_recv_nonmp(ppp, tight_frame(0x2d, cp, n));
    KT_EXPECT_EQ(ppp->stats.rx_packets, 2u);
    KT_EXPECT_EQ(ppp->stats.rx_errors, 0u);
    KT_EXPECT_EQ(ppp->vj->sls_i_uncompressed, 1u);
    KT_EXPECT_EQ(ppp->vj->sls_i_compressed, 1u);

    // A slot never used, then one byte: refused, and the good frame after them tossed.
    const u8 unknown[] = {0x44, 9, 0xbe, 0xef, 0x05};
    ppp_recv_nonmp(ppp, tight_frame(0x2d, unknown, sizeof unknown));
    const u8 runt[] = {0x04};
    ppp_recv_nonmp(ppp, tight_frame(0x2d, runt, 1));
    ppp_recv_nonmp(ppp, tight_frame(0x2d, good, good_len));
    KT_EXPECT_EQ(ppp->stats.rx_errors, 3u);
    KT_EXPECT_EQ(ppp->stats.rx_packets, 2u);
    KT_EXPECT(ppp->vj->sls_i_tossed >= 1);

    // Without VJ state both forms are receive errors.
    slhc_free(ppp->vj);
    ppp->vj = nullptr;
    ppp_recv_nonmp(ppp, tight_frame(0x2f, seg, 40));
    ppp_recv_nonmp(ppp, tight_frame(0x2d, good, good_len));
    KT_EXPECT_EQ(ppp->stats.rx_errors, 5u);

    slhc_free(tx);
    ppp_unit_shutdown(ppp);
    ppp_unit_destroy(ppp);
}
