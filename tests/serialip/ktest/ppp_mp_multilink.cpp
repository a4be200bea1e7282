// Multilink through a unit with two capturing channels: how a frame is cut into fragments and
// spread over the links, and how fragments that arrive reordered, late, far ahead or without
// an end are put back together, dropped or given up.
#include "drivers/net/ppp_internal.h"
#include <tavek/ktest.h>
#include <tavek/ppp.h>
#include <tavek/ppp_mp.h>
#include <tavek/skbuff.h>
#include <tavek/string.h>

namespace {

struct capture {
    ppp_channel chan;
    sk_buff_queue sent;
};

int keep(ppp_channel* chan, sk_buff* skb) {
    skb_queue_append(&static_cast<capture*>(chan->priv)->sent, skb);
    return 1;
}
const ppp_channel_ops keep_ops = {keep, nullptr};

struct bundle {
    ppp_unit* ppp = nullptr;
    capture link[2];
    bool ok = false;

    bundle(int unit, int mtu0, int mtu1) {
        skb_boot_init();
        int ret = 0;
        ppp = ppp_unit_create(unit, &ret);
        if (!ppp) return;
        int mtus[2] = {mtu0, mtu1};
        for (int i = 0; i < 2; i++) {
            memset(&link[i], 0, sizeof link[i]);
            skb_queue_init(&link[i].sent);
            link[i].chan.priv = &link[i];
            link[i].chan.ops = &keep_ops;
            link[i].chan.mtu = mtus[i];
            if (ppp_register_channel(&link[i].chan)) return;
            if (ppp_link_connect(link[i].chan.ppp, unit)) return;
        }
        ppp->flags |= PPPF_MULTILINK;
        ppp->mrru = 1500;
        ok = true;
    }
    ~bundle() {
        for (auto& l : link) {
            if (l.chan.ppp) {
                ppp_link_disconnect(l.chan.ppp);
                ppp_unregister_channel(&l.chan);
            }
            skb_queue_drain(&l.sent);
        }
        if (ppp) {
            ppp_unit_shutdown(ppp);
            ppp_unit_destroy(ppp);
        }
    }
};

// A frame as the transmit side holds it: protocol, then `n` bytes counting up from `first`.
sk_buff* frame(u16 proto, unsigned n, u8 first = 0) {
    sk_buff* skb = alloc_skb(n + 2, gfp_kernel);
    u8* d = skb_grow_tail(skb, n + 2);
    d[0] = u8(proto >> 8), d[1] = u8(proto);
    for (unsigned i = 0; i < n; i++) d[2 + i] = u8(first + i);
    return skb;
}

u32 long_seq(const sk_buff* f) { return u32(f->data[3]) << 16 | u32(f->data[4]) << 8 | f->data[5]; }

// A long-header fragment carrying `n` bytes of `data`.
sk_buff* fragment(u8 bits, u32 seq, const u8* data, unsigned n) {
    sk_buff* skb = alloc_skb(n + 6, gfp_kernel);
    u8* d = skb_grow_tail(skb, n + 6);
    d[0] = 0, d[1] = 0x3d, d[2] = bits, d[3] = u8(seq >> 16), d[4] = u8(seq >> 8), d[5] = u8(seq);
    memcpy(d + 6, data, n);
    return skb;
}

sk_buff* short_fragment(u8 bits, u32 seq, const u8* data, unsigned n) {
    sk_buff* skb = alloc_skb(n + 4, gfp_kernel);
    u8* d = skb_grow_tail(skb, n + 4);
    d[0] = 0, d[1] = 0x3d, d[2] = u8(bits | ((seq >> 8) & 0xf)), d[3] = u8(seq);
    memcpy(d + 4, data, n);
    return skb;
}

// An IPCP-numbered payload: not a network protocol, so whole frames wait on the unit's queue.
const u8 body[8] = {0x80, 0x21, 1, 2, 3, 4, 5, 6};

}  // namespace

KTEST(ppp_mp, fragments_spread_over_the_links) {
    bundle b(81, 1500, 1500);
    KT_EXPECT(b.ok);
    if (!b.ok) return;
    // 1000 bytes with the leading protocol 0 left out: 999, halves of 500 and 499.
    KT_EXPECT_EQ(ppp_mp_fragment(b.ppp, frame(0x0021, 998)), 1);
    sk_buff* f0 = skb_queue_first(&b.link[0].sent);
    sk_buff* f1 = skb_queue_first(&b.link[1].sent);
    KT_EXPECT(f0 && f1);
    if (!f0 || !f1) return;
    KT_EXPECT_EQ(f0->length, 506u);
    KT_EXPECT_EQ(f1->length, 505u);
    KT_EXPECT_EQ(f0->data[1], 0x3d);
    KT_EXPECT_EQ(f0->data[2], 0x80);
    KT_EXPECT_EQ(f1->data[2], 0x40);
    KT_EXPECT_EQ(long_seq(f0), 0u);
    KT_EXPECT_EQ(long_seq(f1), 1u);
    KT_EXPECT_EQ(f0->data[6], 0x21);
    KT_EXPECT_EQ(f1->data[6], u8(499));

    // The next frame starts on the link after the one used last; a small one is not split.
    KT_EXPECT_EQ(ppp_mp_fragment(b.ppp, frame(0x0021, 30)), 1);
    KT_EXPECT_EQ(skb_queue_len(&b.link[0].sent), 2u);
    sk_buff* g = skb_queue_last(&b.link[0].sent);
    KT_EXPECT_EQ(g->data[2], 0xc0);
    KT_EXPECT_EQ(long_seq(g), 2u);
    KT_EXPECT_EQ(g->length, 6u + 31u);

    // Short headers: 4 bytes, sequence bits 11-8 beside B and E.
    b.ppp->flags |= PPPF_MP_SHORT_TX;
    b.ppp->nxseq = 0x2ff;
    KT_EXPECT_EQ(ppp_mp_fragment(b.ppp, frame(0xc021, 198)), 1);
    sk_buff* s0 = skb_queue_last(&b.link[1].sent);
    sk_buff* s1 = skb_queue_last(&b.link[0].sent);
    KT_EXPECT_EQ(s0->length, 4u + 100u);
    KT_EXPECT_EQ(s0->data[2], 0x82);
    KT_EXPECT_EQ(s0->data[3], 0xff);
    KT_EXPECT_EQ(s0->data[4], 0xc0);
    KT_EXPECT_EQ(s1->data[2], 0x43);
    KT_EXPECT_EQ(s1->data[3], 0x00);
    KT_EXPECT_EQ(b.ppp->nxseq, 0x301u);
}

KTEST(ppp_mp, small_mtu_link_and_blocked_links) {
    bundle b(82, 40, 1500);
    KT_EXPECT(b.ok);
    if (!b.ok) return;
    // Shares of 100: the 40-byte link carries consecutive fragments of 40 + 2 - 6 bytes.
    KT_EXPECT_EQ(ppp_mp_fragment(b.ppp, frame(0x0021, 199)), 1);
    KT_EXPECT_EQ(skb_queue_len(&b.link[0].sent), 3u);
    KT_EXPECT_EQ(skb_queue_len(&b.link[1].sent), 1u);
    u32 total = 0;
    sk_buff_queue* q = &b.link[0].sent;
    for (sk_buff* f = skb_queue_first(q); f != skb_queue_end(q); f = f->next) {
        KT_EXPECT(f->length <= 42u);
        total += f->length - 6;
    }
    KT_EXPECT_EQ(total, 100u);
    KT_EXPECT_EQ(skb_queue_first(&b.link[1].sent)->data[2], 0x40);
    KT_EXPECT_EQ(long_seq(skb_queue_first(&b.link[1].sent)), 3u);

    // A link that never had a fragment and still has queued frames stops the links after it.
    bundle c(83, 1500, 1500);
    KT_EXPECT(c.ok);
    if (!c.ok) return;
    skb_queue_append(&c.link[0].chan.ppp->h.xq, frame(0x0021, 4));
    sk_buff* held = frame(0x0021, 100);
    KT_EXPECT_EQ(ppp_mp_fragment(c.ppp, held), 0);
    KT_EXPECT(skb_queue_empty(&c.link[1].sent));
    kfree_skb(held);
    skb_queue_drain(&c.link[0].chan.ppp->h.xq);
}

KTEST(ppp_mp, reassembly_reorder_drops_and_short_numbers) {
    bundle b(84, 1500, 1500);
    KT_EXPECT(b.ok);
    if (!b.ok) return;
    ppp_unit* ppp = b.ppp;
    ppp_channel* a = &b.link[0].chan;
    ppp_channel* c = &b.link[1].chan;

    // The end arrives on the second link before the start on the first.
    ppp_input(c, fragment(0x40, 1, body + 4, 4));
    KT_EXPECT(skb_queue_empty(&ppp->h.rq));
    ppp_input(a, fragment(0x80, 0, body, 4));
    KT_EXPECT_EQ(skb_queue_len(&ppp->h.rq), 1u);
    sk_buff* got = skb_queue_take(&ppp->h.rq);
    KT_EXPECT(got && got->length == 8 && memcmp(got->data, body, 8) == 0);
    kfree_skb(got);

    // A one-fragment frame is passed on as it is; an odd first byte gets its 0 back.
    const u8 odd[3] = {0x23, 7, 8};
    sk_buff* whole = fragment(0xc0, 2, odd, 3);
    ppp_input(a, whole);
    got = skb_queue_take(&ppp->h.rq);
    KT_EXPECT(got == whole);
    KT_EXPECT(got && got->length == 4 && got->data[0] == 0 && got->data[1] == 0x23);
    kfree_skb(got);

    // A fragment before the next expected number is a drop and an error.
    u32 drops = ppp->stats.rx_dropped, errors = ppp->stats.rx_errors;
    ppp_input(c, fragment(0xc0, 1, body, 8));
    KT_EXPECT_EQ(ppp->stats.rx_dropped, drops + 1);
    KT_EXPECT_EQ(ppp->stats.rx_errors, errors + 1);

    // A gap the minimum has passed is given up: the later frame comes, one drop counted.
    ppp_input(a, fragment(0xc0, 4, body, 8));
    KT_EXPECT(skb_queue_empty(&ppp->h.rq));
    ppp_input(c, fragment(0xc0, 5, body, 8));
    KT_EXPECT_EQ(skb_queue_len(&ppp->h.rq), 2u);
    KT_EXPECT_EQ(ppp->stats.rx_dropped, drops + 2);
    KT_EXPECT_EQ(ppp->nextseq, 6u);
    skb_queue_drain(&ppp->h.rq);

    // A frame longer than MRRU + 2 is a length error and goes nowhere.
    ppp->mrru = 6;
    u32 lengths = ppp->stats.rx_length_errors;
    ppp_input(a, fragment(0x80, 6, body, 8));
    ppp_input(c, fragment(0x40, 7, body, 8));
    KT_EXPECT_EQ(ppp->stats.rx_length_errors, lengths + 1);
    KT_EXPECT(skb_queue_empty(&ppp->h.rq));
    KT_EXPECT_EQ(ppp->nextseq, 8u);

    // With MRRU 0 every fragment is an error, and a runt is one too.
    ppp->mrru = 0;
    errors = ppp->stats.rx_errors;
    ppp_input(a, fragment(0xc0, 8, body, 8));
    ppp->mrru = 1500;
    ppp_input(a, fragment(0xc0, 8, body, 0));
    KT_EXPECT_EQ(ppp->stats.rx_errors, errors + 2);
    KT_EXPECT(skb_queue_empty(&ppp->mrq));

    // Short numbers widen next to the minimum: 0x005 after 0xffe is 0x1005.
    ppp->flags |= PPPF_MP_SHORT_RX;
    ppp->nextseq = 0xffe;
    ppp->minseq = 0xffe;
    ppp_input(a, short_fragment(0xc0, 0x005, body, 8));
    KT_EXPECT_EQ(a->ppp->lastseq, 0x1005u);
}

KTEST(ppp_mp, frames_that_never_end_are_bounded) {
    bundle b(85, 1500, 1500);
    KT_EXPECT(b.ok);
    if (!b.ok) return;
    ppp_unit* ppp = b.ppp;
    ppp_channel* a = &b.link[0].chan;
    ppp_channel* c = &b.link[1].chan;
    // Both links in step, then a start and a run of middles that never gets its end.
    ppp_input(a, fragment(0xc0, 0, body, 8));
    ppp_input(c, fragment(0xc0, 1, body, 8));
    skb_queue_drain(&ppp->h.rq);
    u32 drops = ppp->stats.rx_dropped;
    ppp_input(a, fragment(0x80, 2, body, 8));
    for (u32 s = 3; s < 3 + 3 * PPP_MP_MAX_FRAGS; s++) {
        ppp_input(s & 1 ? c : a, fragment(0, s, body + 2, 6));
        KT_EXPECT(skb_queue_len(&ppp->mrq) <= PPP_MP_MAX_FRAGS);
    }
    KT_EXPECT(ppp->stats.rx_dropped > drops);
    KT_EXPECT(skb_queue_empty(&ppp->h.rq));

    // The bundle still carries frames after it.
    u32 next = 3 + 3 * PPP_MP_MAX_FRAGS;
    ppp_input(a, fragment(0x80, next, body, 4));
    ppp_input(c, fragment(0x40, next + 1, body + 4, 4));
    sk_buff* got = skb_queue_take(&ppp->h.rq);
    KT_EXPECT(got && got->length == 8 && memcmp(got->data, body, 8) == 0);
    if (got) kfree_skb(got);

    // A number far ahead on one link does not stop the frames that follow in order.
    ppp_input(a, fragment(0x80, next + 0x100000, body, 4));
    for (u32 s = next + 2; s < next + 6; s++) {
        ppp_input(s & 1 ? c : a, fragment(0xc0, s, body, 8));
        got = skb_queue_take(&ppp->h.rq);
        KT_EXPECT(got && got->length == 8);
        if (got) kfree_skb(got);
    }
}
