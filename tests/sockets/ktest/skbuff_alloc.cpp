// Socket buffers: allocation and rounding, clones and which free releases the data, the
// spare-head list and its sysctl, and the queue operations.
#include "skbuff_fixture.h"
#include <tavek/failalloc.h>
#include <tavek/errno.h>

using namespace skbuff_fixture;

namespace {

int destructor_calls;
void count_destructor(sk_buff*) { ++destructor_calls; }

}  // namespace

KTEST(skbuff, alloc_rounds_the_area_and_starts_empty) {
    struct row {
        unsigned size, area;
    } rows[] = {{0, 0}, {1, 32}, {32, 32}, {33, 64}, {1500, 1504}};
    skb_boot_init();
    for (const row& r : rows) {
        sk_buff* skb = alloc_skb(r.size, gfp_kernel);
        KT_EXPECT(skb);
        if (!skb) continue;
        KT_EXPECT_EQ(skb->end - skb->head, r.area);
        KT_EXPECT(skb->data == skb->head && skb->tail == skb->head);
        KT_EXPECT_EQ(skb->length, 0);
        KT_EXPECT_EQ(skb->users, 1);
        KT_EXPECT_EQ(skb->truesize_charge, r.area + sizeof(sk_buff));
        KT_EXPECT_EQ(skb_trailer(skb)->data_refs, 1);
        KT_EXPECT_EQ(skb_trailer(skb)->frag_count, 0);
        KT_EXPECT(!skb_trailer(skb)->frag_chain);
        kfree_skb(skb);
    }
    // A size whose rounding would wrap gives nothing rather than a tiny area.
    KT_EXPECT(!alloc_skb(0xfffffff0u, gfp_kernel));
}

KTEST(skbuff, freed_head_comes_back_clean) {
    sk_buff* skb = linear_buffer(0, 20);
    skb->priority = 7;
    skb->pkt_class = PACKET_OTHERHOST;
    skb->security = 3;
    skb->control[47] = 1;
    skb->destructor = count_destructor;
    destructor_calls = 0;
    kfree_skb(skb);
    KT_EXPECT_EQ(destructor_calls, 1);
    // The spare list is a stack: the same head comes back, cleared.
    sk_buff* again = alloc_skb(8, gfp_kernel);
    KT_EXPECT(again == skb);
    KT_EXPECT_EQ(again->priority, 0);
    KT_EXPECT_EQ(again->pkt_class, 0);
    KT_EXPECT_EQ(again->security, 0);
    KT_EXPECT_EQ(again->control[47], 0);
    KT_EXPECT(!again->destructor);
    kfree_skb(again);
}

KTEST(skbuff, clones_share_data_until_the_last_head_goes) {
    for (int free_original_first = 0; free_original_first < 2; ++free_original_first) {
        sk_buff* skb = linear_buffer(0, 40);
        skb->destructor = count_destructor;
        destructor_calls = 0;
        sk_buff* clone = skb_clone(skb, gfp_kernel);
        KT_EXPECT(clone && clone != skb);
        if (!clone) return;
        KT_EXPECT(clone->data == skb->data);
        KT_EXPECT_EQ(skb->cloned, 1);
        KT_EXPECT_EQ(clone->cloned, 1);
        KT_EXPECT_EQ(skb_trailer(skb)->data_refs, 2);
        KT_EXPECT(skb_data_shared(skb) && skb_data_shared(clone));
        KT_EXPECT(!clone->destructor);
        sk_buff* first = free_original_first ? skb : clone;
        sk_buff* second = free_original_first ? clone : skb;
        kfree_skb(first);
        KT_EXPECT_EQ(skb_trailer(second)->data_refs, 1);
        KT_EXPECT(!skb_data_shared(second));
        KT_EXPECT(holds_pattern(second->data, 0, 40));
        kfree_skb(second);
        KT_EXPECT_EQ(destructor_calls, 1);
    }
}

KTEST(skbuff, extra_users_keep_the_head) {
    sk_buff* skb = linear_buffer(0, 8);
    skb_hold(skb);
    KT_EXPECT(skb_is_shared(skb));
    kfree_skb(skb);
    KT_EXPECT_EQ(skb->users, 1);
    KT_EXPECT(holds_pattern(skb->data, 0, 8));
    // Unsharing a shared head hands back a clone and drops the caller's reference.
    skb_hold(skb);
    sk_buff* own = skb_unshare_head(skb, gfp_kernel);
    KT_EXPECT(own && own != skb);
    KT_EXPECT_EQ(skb->users, 1);
    KT_EXPECT(skb_unshare_head(skb, gfp_kernel) == skb);
    // A private copy replaces shared data and leaves private data alone.
    sk_buff* copy = skb_private_copy(own, gfp_kernel);
    KT_EXPECT(copy && copy != skb && copy->data != skb->data);
    KT_EXPECT(holds_pattern(copy->data, 0, 8));
    KT_EXPECT(skb_private_copy(skb, gfp_kernel) == skb);
    kfree_skb(copy);
    kfree_skb(skb);
}

KTEST(skbuff, hot_list_length_zero_sends_heads_to_the_cache) {
    // With a spare head at hand the head costs no slab allocation, so the second one (the
    // data) is the first to reach the cache; without spares the head itself is the first.
    int saved = sysctl_hot_list_len;
    struct row {
        int hot;
        bool second_allocation_is_data;
    } rows[] = {{128, false}, {0, true}};
    for (const row& r : rows) {
        drain_spares();
        sysctl_hot_list_len = r.hot;
        kfree_skb(alloc_skb(16, gfp_kernel));
        failalloc("start 2,slab,once");
        sk_buff* skb = alloc_skb(16, gfp_kernel);
        failalloc("stop");
        KT_EXPECT_EQ(skb == nullptr, r.second_allocation_is_data);
        if (skb) kfree_skb(skb);
    }
    sysctl_hot_list_len = saved;
}

KTEST(skbuff, out_of_memory_gives_null) {
    // The head, then the data area.
    const char* points[] = {"start 1,slab,once", "start 2,slab,once"};
    for (const char* p : points) {
        drain_spares();
        failalloc(p);
        sk_buff* skb = alloc_skb(100, gfp_kernel);
        failalloc("stop");
        KT_EXPECT(!skb);
    }
    sk_buff* skb = linear_buffer(0, 10);
    drain_spares();
    failalloc("start 1,slab,once");
    KT_EXPECT(!skb_clone(skb, gfp_kernel));
    failalloc("stop");
    KT_EXPECT_EQ(skb->cloned, 0);
    kfree_skb(skb);
}

KTEST(skbuff, queue_operations) {
    sk_buff_queue q;
    skb_queue_init(&q);
    KT_EXPECT(skb_queue_empty(&q));
    KT_EXPECT(!skb_queue_first(&q));
    KT_EXPECT(!skb_queue_take(&q));
    KT_EXPECT(!skb_queue_take_last(&q));
    sk_buff* b[4];
    for (int i = 0; i < 4; ++i) b[i] = linear_buffer(i, 1);
    skb_queue_append(&q, b[1]);
    skb_queue_append(&q, b[2]);
    skb_queue_prepend(&q, b[0]);
    skb_queue_append(&q, b[3]);
    KT_EXPECT_EQ(q.count, 4);
    KT_EXPECT(b[2]->on_queue == &q);
    KT_EXPECT(skb_queue_first(&q) == b[0]);
    int order = 0;
    bool in_order = true;
    skb_queue_walk(&q, [&](sk_buff* skb) { in_order = in_order && skb == b[order++]; });
    KT_EXPECT(in_order && order == 4);
    skb_queue_remove(b[2]);
    KT_EXPECT(!b[2]->on_queue && !b[2]->next && !b[2]->prev);
    KT_EXPECT_EQ(q.count, 3);
    skb_queue_remove(b[2]);  // on no queue: nothing happens
    KT_EXPECT_EQ(q.count, 3);
    KT_EXPECT(skb_queue_take_last(&q) == b[3]);
    KT_EXPECT(skb_queue_take(&q) == b[0]);
    KT_EXPECT(!b[0]->on_queue);
    KT_EXPECT_EQ(q.count, 1);
    kfree_skb(b[0]);
    kfree_skb(b[2]);
    kfree_skb(b[3]);
    // Draining frees what is left; the head holds one more user, so it outlives the drain.
    skb_hold(b[1]);
    skb_queue_drain(&q);
    KT_EXPECT(skb_queue_empty(&q));
    KT_EXPECT_EQ(q.count, 0);
    KT_EXPECT_EQ(b[1]->users, 1);
    KT_EXPECT(!b[1]->on_queue);
    kfree_skb(b[1]);
}

KTEST(skbuff, inline_reshaping_of_linear_buffers) {
    skb_boot_init();
    sk_buff* skb = alloc_skb(64, gfp_kernel);
    skb_reserve_room(skb, 16);
    KT_EXPECT_EQ(skb_front_room(skb), 16);
    KT_EXPECT_EQ(skb_back_room(skb), 48);
    u8* old_tail = skb_grow_tail(skb, 10);
    KT_EXPECT(old_tail == skb->head + 16);
    KT_EXPECT(skb_grow_front(skb, 4) == skb->head + 12);
    KT_EXPECT_EQ(skb->length, 14);
    KT_EXPECT(!skb_shrink_front(skb, 15));
    KT_EXPECT(skb_shrink_front(skb, 6) == skb->head + 18);
    KT_EXPECT_EQ(skb->length, 8);
    KT_EXPECT(skb_make_readable(skb, 8));
    KT_EXPECT(!skb_make_readable(skb, 9));
    skb_cut(skb, 20);
    KT_EXPECT_EQ(skb->length, 8);
    skb_cut(skb, 3);
    KT_EXPECT_EQ(skb->length, 3);
    KT_EXPECT(skb->tail == skb->data + 3);
    KT_EXPECT_EQ(skb_cut_alloc(skb, 1), 0);
    KT_EXPECT_EQ(skb_linear_len(skb), 1);
    skb->destructor = count_destructor;
    destructor_calls = 0;
    skb_disown(skb);
    KT_EXPECT_EQ(destructor_calls, 1);
    KT_EXPECT(!skb->destructor && !skb->owner);
    kfree_skb(skb);
    KT_EXPECT_EQ(destructor_calls, 1);
}
