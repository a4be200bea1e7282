// Socket-buffer heads and data areas: allocation through the spare list, clones, freeing.
#include "skbuff_internal.h"
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/interrupt.h>
#include <tavek/netdevice.h>
#include <tavek/export.h>

using namespace skbuff_internal;

extern "C" constinit int sysctl_hot_list_len = 128;

namespace {

constinit kmem_cache* head_cache = nullptr;
constinit masked<sk_buff_queue> spare_heads;
// Warnings left for may-sleep allocations from interrupt context.
constinit int nonatomic_warnings = 4;

// Every field a fresh head starts without.
void head_clear(sk_buff* skb) {
    skb->next = skb->prev = nullptr;
    skb->on_queue = nullptr;
    skb->owner = nullptr;
    skb->stamp_time.tv_sec = 0;
    skb->device = nullptr;
    skb->dst = nullptr;
    memset(skb->control, 0, sizeof(skb->control));
    skb->conntrack = nullptr;
    skb->pkt_class = 0;
    skb->csum_state = 0;
    skb->csum = 0;
    skb->priority = 0;
    skb->security = 0;
    skb->destructor = nullptr;
    skb->fw_cache = 0;
    skb->fw_mark = 0;
}

void head_construct(void* object, kmem_cache*, unsigned long) {
    head_clear(static_cast<sk_buff*>(object));
}

}  // namespace

namespace skbuff_internal {

sk_buff* head_get(u32 gfp_mask) {
    sk_buff* skb = spare_heads.with([](sk_buff_queue& q) { return __skb_queue_take(&q); });
    if (skb) return skb;
    return static_cast<sk_buff*>(kmem_cache_alloc(head_cache, gfp_mask & ~gfp_dma));
}

void head_put(sk_buff* skb) {
    bool kept = spare_heads.with([skb](sk_buff_queue& q) {
        if (q.count >= u32(sysctl_hot_list_len) || sysctl_hot_list_len <= 0) return false;
        __skb_queue_prepend(&q, skb);
        return true;
    });
    if (!kept) kmem_cache_free(head_cache, skb);
}

void data_release(sk_buff* skb) {
    skb_shared_trailer* trailer = skb_trailer(skb);
    if (skb->cloned && __atomic_sub_fetch(&trailer->data_refs, 1, __ATOMIC_SEQ_CST) != 0) return;
    for (u32 i = 0; i < trailer->frag_count; ++i) __free_page(trailer->frags[i].page_ref);
    trailer->frag_count = 0;
    chain_release(trailer);
    kfree(skb->head);
}

// Other holders of the chain buffers may still walk them, so their links stay.
void chain_release(skb_shared_trailer* trailer) {
    sk_buff* chain = trailer->frag_chain;
    trailer->frag_chain = nullptr;
    while (chain) {
        sk_buff* next = chain->next;
        kfree_skb(chain);
        chain = next;
    }
}

void pieces_get(const sk_buff* skb) {
    const skb_shared_trailer* trailer = skb_trailer(skb);
    for (u32 i = 0; i < trailer->frag_count; ++i) get_page(trailer->frags[i].page_ref);
    for (sk_buff* chained = trailer->frag_chain; chained; chained = chained->next)
        skb_hold(chained);
}

}  // namespace skbuff_internal

extern "C" {

void skb_boot_init() {
    if (head_cache) return;
    spare_heads.with([](sk_buff_queue& q) { skb_queue_init(&q); return 0; });
    head_cache = kmem_cache_create("skbuff_head_cache", sizeof(sk_buff), 0, slab_hwcache_align,
                                   head_construct, nullptr);
    if (!head_cache) panic("cannot create skbuff cache");
    net_core_sysctl_register();
}

sk_buff* alloc_skb(unsigned int size, u32 gfp_mask) {
    if (in_interrupt() && (gfp_mask & gfp_wait)) {
        if (nonatomic_warnings > 0) {
            --nonatomic_warnings;
            printk("<3>alloc_skb called nonatomically from interrupt %p\n",
                   __builtin_return_address(0));
            BUG();
        }
        gfp_mask &= ~gfp_wait;
    }
    sk_buff* skb = head_get(gfp_mask);
    if (!skb) return nullptr;
    // A size near the top of the range would wrap when rounded.
    if (size > 0x7fffffff - sizeof(skb_shared_trailer) - 31) {
        head_put(skb);
        return nullptr;
    }
    size = data_size(size);
    auto* data = static_cast<u8*>(kmalloc(size + sizeof(skb_shared_trailer), gfp_mask));
    if (!data) {
        head_put(skb);
        return nullptr;
    }
    skb->truesize_charge = size + sizeof(sk_buff);
    skb->head = skb->data = skb->tail = data;
    skb->end = data + size;
    skb->length = skb->paged_length = 0;
    skb->cloned = 0;
    skb->users = 1;
    skb_shared_trailer* trailer = skb_trailer(skb);
    trailer->data_refs = 1;
    trailer->frag_count = 0;
    trailer->frag_chain = nullptr;
    return skb;
}

void __kfree_skb(sk_buff* skb) {
    if (skb->on_queue) {
        printk("<4>Warning: kfree_skb passed an skb still on a list (from %p).\n",
               __builtin_return_address(0));
        BUG();
    }
    dst_release(skb->dst);
    if (skb->destructor) {
        if (in_irq())
            printk("<4>Warning: kfree_skb on hard IRQ %p\n", __builtin_return_address(0));
        skb->destructor(skb);
    }
    conntrack_put(skb->conntrack);
    head_clear(skb);
    data_release(skb);
    head_put(skb);
}

sk_buff* skb_clone(sk_buff* skb, u32 gfp_mask) {
    sk_buff* clone = head_get(gfp_mask);
    if (!clone) return nullptr;
    memcpy(clone, skb, sizeof(sk_buff));
    clone->next = clone->prev = nullptr;
    clone->on_queue = nullptr;
    clone->owner = nullptr;
    dst_hold(clone->dst);
    clone->cloned = skb->cloned = 1;
    clone->users = 1;
    clone->destructor = nullptr;
    __atomic_add_fetch(&skb_trailer(skb)->data_refs, 1, __ATOMIC_SEQ_CST);
    conntrack_get(clone->conntrack);
    return clone;
}

void skb_over_panic(sk_buff* skb, int amount, void* caller) {
    printk("skput:over: %p:%d put:%d dev:%s", caller, int(skb->length), amount,
           skb->device ? skb->device->name : "<NULL>");
    BUG();
}

void skb_under_panic(sk_buff* skb, int amount, void* caller) {
    printk("skput:under: %p:%d put:%d dev:%s", caller, int(skb->length), amount,
           skb->device ? skb->device->name : "<NULL>");
    BUG();
}

}  // extern "C"

EXPORT_SYMBOL(alloc_skb);
EXPORT_SYMBOL(__kfree_skb);
EXPORT_SYMBOL(skb_clone);
EXPORT_SYMBOL(skb_over_panic);
EXPORT_SYMBOL(skb_under_panic);
