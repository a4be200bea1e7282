// Compression control through a unit: the registry's rules, the CCP packets that start and
// reset the decompressor as they pass, and the compressed frames a decompression error
// leaves for the daemon until the peer acknowledges a reset.
#include <tavek/ktest.h>
#include <tavek/ppp.h>
#include <tavek/ppp_ccp.h>
#include <tavek/ppp_deflate.h>
#include <tavek/skbuff.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

sk_buff* frame(const u8* bytes, int n) {
    sk_buff* skb = alloc_skb(unsigned(n) + 16, gfp_kernel);
    skb_reserve_room(skb, 8);
    memcpy(skb_grow_tail(skb, unsigned(n)), bytes, unsigned(n));
    return skb;
}

// A CCP packet with one Deflate option of window 15.
sk_buff* ccp(u8 code, u8 id) {
    bool opts = code == CCP_CONFACK || code == CCP_CONFREQ;
    const u8 f[] = {0x80, 0xfd, code, id, 0, u8(opts ? 8 : 4), 26, 4, 0x78, 0};
    return frame(f, opts ? 10 : 6);
}

// A frame of protocol 0x0281 (no network protocol: it reaches the daemon's queue) compressed by
// `tx`, ready for the receive path.
sk_buff* compressed(void* tx, int i, u8* plain, int* plen) {
    u8 in[300] = {0xff, 0x03, 0x02, 0x81};
    for (int k = 0; k < 200; k++) in[4 + k] = u8("compressible "[k % 13] + (i & 1));
    memcpy(plain, in + 2, 202);
    *plen = 202;
    u8 out[400];
    int c = z_compress(tx, in, out, 204, sizeof out);
    if (c <= 2) return nullptr;
    return frame(out + 2, c - 2);
}

}  // namespace

KTEST(ppp_ccp, registry) {
    compressor fake = ppp_deflate;
    fake.compress_proto = 99;
    KT_EXPECT(compressor_find(99) == nullptr);
    KT_EXPECT_EQ(ppp_register_compressor(&fake), 0);
    KT_EXPECT_EQ(ppp_register_compressor(&fake), -EEXIST);
    KT_EXPECT(compressor_find(99) == &fake);
    // Another record of the same number does not take the entry away.
    compressor other = fake;
    ppp_unregister_compressor(&other);
    KT_EXPECT(compressor_find(99) == &fake);
    ppp_unregister_compressor(&fake);
    KT_EXPECT(compressor_find(99) == nullptr);
}

KTEST(ppp_ccp, decompression_errors_wait_for_a_reset_ack) {
    skb_boot_init();
    bool registered = ppp_register_compressor(&ppp_deflate) == 0;
    int ret = 0;
    ppp_unit* ppp = ppp_unit_create(78, &ret);
    KT_EXPECT(ppp != nullptr);
    if (!ppp) return;
    const u8 o[4] = {26, 4, 0x78, 0};
    void* tx = z_compressor_alloc(o, 4);
    ppp->rcomp = compressor_find(26);
    ppp->rc_state = z_decompressor_alloc(o, 4);
    KT_EXPECT(tx && ppp->rcomp && ppp->rc_state);
    if (!tx || !ppp->rcomp || !ppp->rc_state) return;
    z_compressor_init(tx, o, 4, 0, 0, 0);
    u8 plain[256];
    int plen = 0;

    // Not open: an ack starts nothing.
    ppp_recv_nonmp(ppp, ccp(CCP_CONFACK, 1));
    KT_EXPECT(!(ppp->rstate & PPPS_DECOMP_RUN));
    ppp->flags |= PPPF_CCP_OPEN;
    ppp_recv_nonmp(ppp, ccp(CCP_CONFACK, 1));
    KT_EXPECT(ppp->rstate & PPPS_DECOMP_RUN);
    ppp->flags |= PPPF_CCP_UP;
    skb_queue_drain(&ppp->h.rq);

    // A good frame is rebuilt.
    ppp_recv_nonmp(ppp, compressed(tx, 0, plain, &plen));
    sk_buff* got = skb_queue_take(&ppp->h.rq);
    KT_EXPECT(got && got->length == unsigned(plen) && memcmp(got->data, plain, plen) == 0);
    if (got) kfree_skb(got);

    // One lost: the next has the wrong number, and it and those after it reach the daemon as
    // they came.
    sk_buff* lost = compressed(tx, 1, plain, &plen);
    if (lost) kfree_skb(lost);
    for (int i = 2; i < 4; i++) {
        ppp_recv_nonmp(ppp, compressed(tx, i, plain, &plen));
        got = skb_queue_take(&ppp->h.rq);
        KT_EXPECT(got && got->data[0] == 0x00 && got->data[1] == 0xfd);
        if (got) kfree_skb(got);
    }
    KT_EXPECT(ppp->rstate & PPPS_DECOMP_ERROR);
    KT_EXPECT(ppp->stats.rx_errors >= 1);

    // A new Configure-Ack while CCP is up changes nothing.
    ppp_recv_nonmp(ppp, ccp(CCP_CONFACK, 2));
    KT_EXPECT(ppp->rstate & PPPS_DECOMP_ERROR);
    skb_queue_drain(&ppp->h.rq);

    // The peer's Reset-Ack: both ends start again from an empty history.
    z_compressor_reset(tx);
    ppp_recv_nonmp(ppp, ccp(CCP_RESETACK, 3));
    KT_EXPECT(!(ppp->rstate & PPPS_DECOMP_ERROR));
    skb_queue_drain(&ppp->h.rq);
    ppp_recv_nonmp(ppp, compressed(tx, 4, plain, &plen));
    got = skb_queue_take(&ppp->h.rq);
    KT_EXPECT(got && got->length == unsigned(plen) && memcmp(got->data, plain, plen) == 0);
    if (got) kfree_skb(got);

    // A fatal error outlasts a Reset-Ack.
    const u8 bad[] = {0x00, 0xfd, 0x00, 0x01, 0x07};
    ppp_recv_nonmp(ppp, frame(bad, sizeof bad));
    KT_EXPECT(ppp->rstate & PPPS_DECOMP_FATAL);
    ppp_recv_nonmp(ppp, ccp(CCP_RESETACK, 4));
    KT_EXPECT(ppp->rstate & PPPS_DECOMP_FATAL);
    // The daemon's Terminate stops decompression altogether.
    ppp_recv_nonmp(ppp, ccp(CCP_TERMREQ, 5));
    KT_EXPECT(!(ppp->rstate & PPPS_DECOMP_RUN));

    z_compressor_free(tx);
    ppp_ccp_down(ppp);
    KT_EXPECT(ppp->rc_state == nullptr && !(ppp->flags & PPPF_CCP_OPEN));
    skb_queue_drain(&ppp->h.rq);
    ppp_unit_shutdown(ppp);
    ppp_unit_destroy(ppp);
    if (registered) ppp_unregister_compressor(&ppp_deflate);
}
