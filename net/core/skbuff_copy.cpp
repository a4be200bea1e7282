// Copies of socket buffers and new data areas for them: private copies, copies that share
// the paged part, more head or tail room, and flattening.
#include "skbuff_internal.h"
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/export.h>

using namespace skbuff_internal;

namespace {

void move_headers(sk_buff* skb, long distance) {
    if (skb->transport_hdr) skb->transport_hdr += distance;
    if (skb->network_hdr) skb->network_hdr += distance;
    if (skb->link_hdr) skb->link_hdr += distance;
}

// What a copy takes over of its source head besides the data.
void header_copy(sk_buff* to, const sk_buff* from) {
    long distance = to->data - from->data;
    to->owner = nullptr;
    to->on_queue = nullptr;
    to->destructor = nullptr;
    to->users = 1;
    to->device = from->device;
    to->priority = from->priority;
    to->protocol = from->protocol;
    to->dst = dst_hold(from->dst);
    to->transport_hdr = from->transport_hdr ? from->transport_hdr + distance : nullptr;
    to->network_hdr = from->network_hdr ? from->network_hdr + distance : nullptr;
    to->link_hdr = from->link_hdr ? from->link_hdr + distance : nullptr;
    memcpy(to->control, from->control, sizeof(to->control));
    to->pkt_class = from->pkt_class;
    to->stamp_time = from->stamp_time;
    to->security = from->security;
    to->fw_mark = from->fw_mark;
    to->fw_cache = from->fw_cache;
    to->conntrack = from->conntrack;
    if (to->conntrack) __atomic_add_fetch(&to->conntrack->master->use, 1, __ATOMIC_SEQ_CST);
}

u8* area_alloc(unsigned int size, u32 gfp_mask) {
    return static_cast<u8*>(kmalloc(size + sizeof(skb_shared_trailer), gfp_mask));
}

// Puts `skb` on a new data area whose first byte stands for `old_head + shift` of the old
// one; trailer and pieces were prepared by the caller.
void area_switch(sk_buff* skb, u8* area, unsigned int size, long shift) {
    long distance = (area - skb->head) + shift;
    data_release(skb);
    skb->head = area;
    skb->end = area + size;
    skb->data += distance;
    skb->tail += distance;
    move_headers(skb, distance);
    skb->cloned = 0;
    skb_trailer(skb)->data_refs = 1;
}

}  // namespace

extern "C" {

sk_buff* skb_copy(const sk_buff* skb, u32 gfp_mask) {
    int headroom = skb_front_room(skb);
    sk_buff* copy = alloc_skb(unsigned(skb->end - skb->head) + skb->paged_length, gfp_mask);
    if (!copy) return nullptr;
    skb_reserve_room(copy, unsigned(headroom));
    skb_grow_tail(copy, skb->length);
    copy->csum = skb->csum;
    copy->csum_state = skb->csum_state;
    if (skb_copy_bits(skb, -headroom, copy->head, headroom + int(skb->length))) BUG();
    header_copy(copy, skb);
    return copy;
}

sk_buff* pskb_copy(sk_buff* skb, u32 gfp_mask) {
    sk_buff* copy = alloc_skb(unsigned(skb->end - skb->head), gfp_mask);
    if (!copy) return nullptr;
    skb_reserve_room(copy, unsigned(skb_front_room(skb)));
    skb_grow_tail(copy, skb_linear_len(skb));
    memcpy(copy->data, skb->data, skb_linear_len(skb));
    copy->csum = skb->csum;
    copy->csum_state = skb->csum_state;
    copy->paged_length = skb->paged_length;
    copy->length = skb->length;
    const skb_shared_trailer* from = skb_trailer(skb);
    skb_shared_trailer* to = skb_trailer(copy);
    for (u32 i = 0; i < from->frag_count; ++i) to->frags[i] = from->frags[i];
    to->frag_count = from->frag_count;
    to->frag_chain = from->frag_chain;
    pieces_get(copy);
    header_copy(copy, skb);
    return copy;
}

int pskb_expand_head(sk_buff* skb, int extra_head, int extra_tail, u32 gfp_mask) {
    if (skb_is_shared(skb)) BUG();
    if (extra_head < 0 || extra_tail < 0) return -EINVAL;
    u64 wanted = u64(extra_head) + u64(skb->end - skb->head) + u64(extra_tail);
    if (wanted > 0x7fff0000) return -ENOMEM;
    unsigned int size = data_size(unsigned(wanted));
    u8* area = area_alloc(size, gfp_mask);
    if (!area) return -ENOMEM;
    memcpy(area + extra_head, skb->head, size_t(skb->tail - skb->head));
    memcpy(area + size, skb_trailer(skb), sizeof(skb_shared_trailer));
    pieces_get(skb);
    area_switch(skb, area, size, extra_head);
    return 0;
}

sk_buff* skb_realloc_headroom(sk_buff* skb, unsigned int headroom) {
    int delta = int(headroom) - skb_front_room(skb);
    if (delta <= 0) return pskb_copy(skb, gfp_atomic);
    sk_buff* clone = skb_clone(skb, gfp_atomic);
    if (!clone) return nullptr;
    if (pskb_expand_head(clone, int(data_size(unsigned(delta))), 0, gfp_atomic)) {
        kfree_skb(clone);
        return nullptr;
    }
    return clone;
}

sk_buff* skb_copy_expand(const sk_buff* skb, int new_headroom, int new_tailroom, u32 gfp_mask) {
    if (new_headroom < 0 || new_tailroom < 0) return nullptr;
    sk_buff* copy = alloc_skb(unsigned(new_headroom) + skb->length + unsigned(new_tailroom),
                              gfp_mask);
    if (!copy) return nullptr;
    skb_reserve_room(copy, unsigned(new_headroom));
    skb_grow_tail(copy, skb->length);
    if (skb_copy_bits(skb, 0, copy->data, int(skb->length))) BUG();
    header_copy(copy, skb);
    return copy;
}

int skb_linearize(sk_buff* skb, u32 gfp_mask) {
    if (skb_is_shared(skb)) BUG();
    long extra = (skb->tail + skb->paged_length) - skb->end;
    if (extra < 0) extra = 0;
    unsigned int size = data_size(unsigned(skb->end - skb->head) + unsigned(extra));
    u8* area = area_alloc(size, gfp_mask);
    if (!area) return -ENOMEM;
    int headroom = skb_front_room(skb);
    if (skb_copy_bits(skb, -headroom, area, headroom + int(skb->length))) BUG();
    skb_shared_trailer* trailer = reinterpret_cast<skb_shared_trailer*>(area + size);
    trailer->frag_count = 0;
    trailer->frag_chain = nullptr;
    area_switch(skb, area, size, 0);
    skb->tail += skb->paged_length;
    skb->paged_length = 0;
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(skb_copy);
EXPORT_SYMBOL(pskb_copy);
EXPORT_SYMBOL(pskb_expand_head);
EXPORT_SYMBOL(skb_realloc_headroom);
EXPORT_SYMBOL(skb_copy_expand);
EXPORT_SYMBOL(skb_linearize);
