// Socket buffers: private copies, copies sharing the paged part, new data areas with more
// room, and flattening, each over a buffer with fragments and a chain.
#include "skbuff_fixture.h"
#include <tavek/failalloc.h>
#include <tavek/errno.h>

using namespace skbuff_fixture;

namespace {

// The network header is compared as an offset from data, not as a pointer, because a copy lives in
// another area and its pointers differ even when the copy is right. The checksum fields are not
// compared here.
bool same_header_fields(const sk_buff* a, const sk_buff* b) {
    return a->priority == b->priority && a->protocol == b->protocol &&
           a->pkt_class == b->pkt_class && a->security == b->security &&
           !memcmp(a->control, b->control, sizeof(a->control)) &&
           a->network_hdr - a->data == b->network_hdr - b->data;
}

// Gives the fields that same_header_fields compares recognisable values, so that a copy which
// drops one of them shows up. The checksum is set too, for the test that reads it directly.
shaped build_marked() {
    shaped s = build();
    s.skb->priority = 5;
    s.skb->protocol = 0x0800;
    s.skb->pkt_class = PACKET_MULTICAST;
    s.skb->security = 2;
    s.skb->csum = 0x1234;
    s.skb->csum_state = CHECKSUM_HW;
    memset(s.skb->control, 0x5a, sizeof(s.skb->control));
    return s;
}

}  // namespace

KTEST(skbuff, copy_is_private_and_linear) {
    shaped s = build_marked();
    sk_buff* copy = skb_copy(s.skb, gfp_kernel);
    KT_EXPECT(copy);
    if (!copy) return;
    KT_EXPECT_EQ(copy->length, total);
    KT_EXPECT_EQ(copy->paged_length, 0);
    // All 16 bytes of head room are kept, and the line on head[3] shows that their contents come
    // along too: byte 3 must read 0xa3.
    KT_EXPECT_EQ(skb_front_room(copy), headroom);
    KT_EXPECT(holds_pattern(copy->data, 0, total));
    KT_EXPECT_EQ(copy->head[3], headroom_byte(3));
    KT_EXPECT(same_header_fields(copy, s.skb));
    KT_EXPECT_EQ(copy->csum, 0x1234);
    KT_EXPECT_EQ(copy->cloned, 0);
    // Counts still at 1 show that the paged bytes were copied out and that no reference to the
    // page or the chain was taken.
    KT_EXPECT_EQ(s.frags[0]->use_count, 1);
    KT_EXPECT_EQ(s.chain_a->users, 1);
    kfree_skb(copy);
    KT_EXPECT(reads_as_pattern(s.skb, 0, total));
    kfree_skb(s.skb);
}

KTEST(skbuff, pskb_copy_shares_fragments_and_chain) {
    shaped s = build_marked();
    get_page(s.frags[0]);  // watch the page outlive both buffers
    sk_buff* copy = pskb_copy(s.skb, gfp_kernel);
    KT_EXPECT(copy);
    if (!copy) return;
    KT_EXPECT(copy->data != s.skb->data);
    KT_EXPECT_EQ(copy->length, total);
    // Only the 37 linear bytes are duplicated; the other 147 - 37 = 110 stay in the shared pages
    // and chain.
    KT_EXPECT_EQ(copy->paged_length, total - linear);
    // Three holders: the original, the test's own get_page and the copy. The chain has just two,
    // as the test takes no reference on it.
    KT_EXPECT_EQ(s.frags[0]->use_count, 3);
    KT_EXPECT_EQ(s.chain_a->users, 2);
    KT_EXPECT(skb_trailer(copy)->frag_chain == s.chain_a);
    KT_EXPECT(reads_as_pattern(copy, 0, total));
    KT_EXPECT(same_header_fields(copy, s.skb));
    kfree_skb(s.skb);
    KT_EXPECT_EQ(s.frags[0]->use_count, 2);
    KT_EXPECT_EQ(s.chain_a->users, 1);
    KT_EXPECT(reads_as_pattern(copy, 0, total));
    kfree_skb(copy);
    // Only the test's reference is left, so the page is still valid to inspect and must be freed
    // by hand.
    KT_EXPECT_EQ(s.frags[0]->use_count, 1);
    __free_page(s.frags[0]);
}

KTEST(skbuff, expand_head_gives_a_clone_its_own_area) {
    shaped s = build();
    sk_buff* clone = skb_clone(s.skb, gfp_kernel);
    u8* shared_data = s.skb->data;
    // Asks for 40 more bytes in front and 8 more behind, on a head that still shares its area with
    // s.skb.
    KT_EXPECT_EQ(pskb_expand_head(clone, 40, 8, gfp_kernel), 0);
    KT_EXPECT(clone->data != shared_data);
    KT_EXPECT_EQ(clone->cloned, 0);
    KT_EXPECT_EQ(skb_trailer(clone)->data_refs, 1);
    KT_EXPECT_EQ(skb_front_room(clone), headroom + 40);
    // The new size is the old one plus both additions, rounded up to a multiple of 32. An old area
    // of 64 bytes would give 40 + 64 + 8 = 112, rounded to 128.
    KT_EXPECT_EQ(clone->end - clone->head, (40 + (s.skb->end - s.skb->head) + 8 + 31) & ~31);
    KT_EXPECT(clone->network_hdr == clone->data + 4);
    // The old head room moves up by the 40 added bytes, so its byte 5 is now at 45.
    KT_EXPECT_EQ(clone->head[40 + 5], headroom_byte(5));
    KT_EXPECT(reads_as_pattern(clone, 0, total));
    // The other head still has the old area, now alone, with the same pieces.
    KT_EXPECT(s.skb->data == shared_data);
    KT_EXPECT_EQ(skb_trailer(s.skb)->data_refs, 1);
    // Each of the two areas now holds its own reference to the pieces, which is why the clone
    // still reads whole after s.skb is freed.
    KT_EXPECT_EQ(s.frags[1]->use_count, 2);
    KT_EXPECT_EQ(s.chain_b->users, 2);
    kfree_skb(s.skb);
    KT_EXPECT(reads_as_pattern(clone, 0, total));
    // A failed expansion leaves the buffer as it was.
    u8* before = clone->data;
    // Makes the first slab allocation fail, once. The injection is stopped before the checks that
    // follow.
    failalloc("start 1,slab,once");
    KT_EXPECT_EQ(pskb_expand_head(clone, 64, 0, gfp_kernel), -ENOMEM);
    failalloc("stop");
    KT_EXPECT(clone->data == before);
    KT_EXPECT(reads_as_pattern(clone, 0, total));
    kfree_skb(clone);
}

KTEST(skbuff, realloc_headroom_leaves_the_original_alone) {
    shaped s = build();
    // Less room than there is: a copy sharing the paged part, same head room.
    sk_buff* copy = skb_realloc_headroom(s.skb, 8);
    KT_EXPECT(copy && copy->data != s.skb->data);
    KT_EXPECT_EQ(skb_front_room(copy), headroom);
    KT_EXPECT(reads_as_pattern(copy, 0, total));
    kfree_skb(copy);
    // More: at least that much, rounded to the cache line.
    sk_buff* roomy = skb_realloc_headroom(s.skb, 100);
    KT_EXPECT(roomy);
    if (roomy) {
        KT_EXPECT(skb_front_room(roomy) >= 100);
        // 100 bytes are wanted and 16 exist, so 84 are missing; rounded up to a multiple of 32
        // that is 96, giving 112 in all.
        KT_EXPECT_EQ(skb_front_room(roomy), headroom + 96);
        KT_EXPECT(reads_as_pattern(roomy, 0, total));
        kfree_skb(roomy);
    }
    KT_EXPECT_EQ(skb_front_room(s.skb), headroom);
    KT_EXPECT_EQ(s.skb->cloned, 1);  // it was cloned for the new head
    KT_EXPECT(reads_as_pattern(s.skb, 0, total));
    kfree_skb(s.skb);
}

KTEST(skbuff, copy_expand_sets_exact_room) {
    shaped s = build_marked();
    sk_buff* copy = skb_copy_expand(s.skb, 3, 70, gfp_kernel);
    KT_EXPECT(copy);
    if (!copy) return;
    // The front room is exactly what was asked for, with no rounding, whereas the back room may
    // come out larger.
    KT_EXPECT_EQ(skb_front_room(copy), 3);
    KT_EXPECT(skb_back_room(copy) >= 70);
    KT_EXPECT_EQ(copy->paged_length, 0);
    KT_EXPECT(holds_pattern(copy->data, 0, total));
    KT_EXPECT(same_header_fields(copy, s.skb));
    kfree_skb(copy);
    kfree_skb(s.skb);
}

KTEST(skbuff, linearize_flattens_fragments_and_chain) {
    shaped s = build();
    // The extra references keep the page and chain_b alive past the flattening, so that their
    // counts can be read afterwards.
    get_page(s.frags[1]);
    skb_hold(s.chain_b);
    KT_EXPECT_EQ(skb_linearize(s.skb, gfp_kernel), 0);
    KT_EXPECT_EQ(s.skb->paged_length, 0);
    KT_EXPECT_EQ(s.skb->length, total);
    KT_EXPECT_EQ(skb_trailer(s.skb)->frag_count, 0);
    KT_EXPECT(!skb_trailer(s.skb)->frag_chain);
    KT_EXPECT(holds_pattern(s.skb->data, 0, total));
    KT_EXPECT_EQ(s.skb->head[0], headroom_byte(0));
    KT_EXPECT(s.skb->network_hdr == s.skb->data + 4);
    // The pieces were released.
    KT_EXPECT_EQ(s.frags[1]->use_count, 1);
    KT_EXPECT_EQ(s.chain_b->users, 1);
    __free_page(s.frags[1]);
    kfree_skb(s.chain_b);
    kfree_skb(s.skb);
}
