// Socket buffers: pulling paged bytes into the linear part over fragments and the chain, and
// trimming at every kind of place.
#include "skbuff_fixture.h"
#include <tavek/errno.h>

using namespace skbuff_fixture;

KTEST(skbuff, pull_tail_over_fragments) {
    shaped s = build();
    get_page(s.frags[0]);
    KT_EXPECT(skb_make_readable(s.skb, linear + 60));
    KT_EXPECT_EQ(skb_linear_len(s.skb), linear + 60);
    KT_EXPECT(holds_pattern(s.skb->data, 0, linear + 60));
    skb_shared_trailer* t = skb_trailer(s.skb);
    KT_EXPECT_EQ(t->frag_count, 1);
    KT_EXPECT(t->frags[0].page_ref == s.frags[1]);
    KT_EXPECT_EQ(t->frags[0].page_offset, frag_offsets[1] + 10);
    KT_EXPECT_EQ(t->frags[0].size, 3);
    KT_EXPECT_EQ(s.skb->paged_length, total - linear - 60);
    KT_EXPECT_EQ(s.frags[0]->use_count, 1);  // wholly eaten: released
    // Growing the area kept room for later pulls.
    KT_EXPECT(skb_back_room(s.skb) >= 128);
    KT_EXPECT(reads_as_pattern(s.skb, 0, total));
    __free_page(s.frags[0]);
    // Nothing more than the buffer holds.
    KT_EXPECT(!skb_make_readable(s.skb, total + 1));
    KT_EXPECT(!__pskb_pull_tail(s.skb, int(s.skb->paged_length) + 1));
    kfree_skb(s.skb);
}

KTEST(skbuff, pull_tail_into_the_chain) {
    // Past the fragments: part of chain_a (shortened, its own page pulled too), all of it
    // (dropped from the chain), or into chain_b. Another holder's chain_a is left untouched:
    // a clone takes its place.
    enum { is_a, clone_of_a, is_b };
    struct row {
        int from_chain;
        bool a_shared;
        int front;
        unsigned front_length;
    } rows[] = {{25, false, is_a, 5},  {25, true, clone_of_a, 5}, {30, false, is_b, 17},
                {30, true, is_b, 17}, {34, true, is_b, 13}};
    for (const row& r : rows) {
        shaped s = build();
        if (r.a_shared) skb_hold(s.chain_a);
        int want = linear + 63 + r.from_chain;
        KT_EXPECT(skb_make_readable(s.skb, unsigned(want)));
        KT_EXPECT(holds_pattern(s.skb->data, 0, want));
        KT_EXPECT(reads_as_pattern(s.skb, 0, total));
        KT_EXPECT_EQ(skb_trailer(s.skb)->frag_count, 0);
        sk_buff* front = skb_trailer(s.skb)->frag_chain;
        KT_EXPECT(front);
        if (!front) continue;
        KT_EXPECT_EQ(front->length, r.front_length);
        KT_EXPECT(reads_as_pattern(front, want, int(r.front_length)));
        if (r.front == is_a) KT_EXPECT(front == s.chain_a);
        if (r.front == clone_of_a) KT_EXPECT(front != s.chain_a && front != s.chain_b);
        if (r.front == is_b) KT_EXPECT(front == s.chain_b);
        if (r.a_shared) {
            KT_EXPECT_EQ(s.chain_a->users, 1);
            KT_EXPECT_EQ(s.chain_a->length, 30);
            KT_EXPECT(reads_as_pattern(s.chain_a, linear + 63, 30));
            kfree_skb(s.chain_a);
        }
        kfree_skb(s.skb);
    }
}

KTEST(skbuff, pull_tail_failure_loses_no_chain_bytes) {
    // The area grows (first allocation), then the shared chain buffer is cloned (its head:
    // the second), then the clone's own area is made private (the third).
    const char* points[] = {"start 1,slab,once", "start 2,slab,once", "start 3,slab,once"};
    for (const char* p : points) {
        shaped s = build();
        skb_hold(s.chain_a);
        drain_spares();
        failalloc(p);
        bool pulled = skb_make_readable(s.skb, linear + 63 + 25);
        failalloc("stop");
        KT_EXPECT(!pulled);
        KT_EXPECT_EQ(s.skb->length, total);
        KT_EXPECT(reads_as_pattern(s.skb, 0, total));
        KT_EXPECT(skb_trailer(s.skb)->frag_chain == s.chain_a);
        KT_EXPECT_EQ(s.chain_a->length, 30);
        kfree_skb(s.chain_a);
        kfree_skb(s.skb);
    }
}

KTEST(skbuff, trim_at_every_place) {
    struct row {
        unsigned length;
        u32 frags_left;
        bool chain_left;
    } rows[] = {
        {20, 0, false},   // in the linear part: fragments and a private chain go
        {37, 0, false},   // at the end of the linear part
        {60, 1, true},    // inside the first fragment
        {87, 1, true},    // at its end
        {120, 2, true},   // inside the chain
    };
    for (const row& r : rows) {
        shaped s = build();
        get_page(s.frags[1]);
        skb_hold(s.chain_a);
        KT_EXPECT_EQ(___pskb_trim(s.skb, r.length, 0), 0);
        KT_EXPECT_EQ(s.skb->length, r.length);
        KT_EXPECT_EQ(s.skb->paged_length, r.length > 37 ? r.length - 37 : 0);
        KT_EXPECT_EQ(skb_trailer(s.skb)->frag_count, r.frags_left);
        KT_EXPECT_EQ(skb_trailer(s.skb)->frag_chain != nullptr, r.chain_left);
        KT_EXPECT(reads_as_pattern(s.skb, 0, int(r.length)));
        u8 byte;
        KT_EXPECT_EQ(skb_copy_bits(s.skb, int(r.length), &byte, 1), -EFAULT);
        KT_EXPECT_EQ(s.frags[1]->use_count, r.frags_left == 2 ? 2 : 1);
        KT_EXPECT_EQ(s.chain_a->users, r.chain_left ? 2 : 1);
        if (r.frags_left == 1) KT_EXPECT_EQ(skb_trailer(s.skb)->frags[0].size, r.length - 37);
        kfree_skb(s.skb);
        __free_page(s.frags[1]);
        kfree_skb(s.chain_a);
    }
}

KTEST(skbuff, trim_of_shared_data) {
    // Only a chain behind a shared area: the cut in the linear part keeps the chain, which
    // the other head still reads.
    sk_buff* skb = linear_buffer(0, linear);
    sk_buff* chained = linear_buffer(linear, 40);
    add_to_chain(skb, chained);
    sk_buff* clone = skb_clone(skb, gfp_kernel);
    KT_EXPECT_EQ(skb_cut_alloc(clone, 10), 0);
    KT_EXPECT_EQ(clone->length, 10);
    KT_EXPECT(skb_trailer(skb)->frag_chain == chained);
    KT_EXPECT(reads_as_pattern(skb, 0, linear + 40));
    kfree_skb(clone);
    kfree_skb(skb);

    // Fragments behind a shared area: the cut makes the trimmed head's area private first.
    shaped s = build();
    clone = skb_clone(s.skb, gfp_kernel);
    KT_EXPECT_EQ(skb_cut_alloc(clone, 60), 0);
    KT_EXPECT(clone->head != s.skb->head);
    KT_EXPECT(reads_as_pattern(clone, 0, 60));
    KT_EXPECT_EQ(skb_trailer(clone)->frags[0].size, 23);
    KT_EXPECT_EQ(skb_trailer(s.skb)->frags[0].size, 50);
    KT_EXPECT(reads_as_pattern(s.skb, 0, total));
    kfree_skb(clone);
    kfree_skb(s.skb);
}
