// Reshaping a paged buffer: cutting it shorter, and pulling paged bytes into the linear part.
#include "skbuff_internal.h"
#include <tavek/errno.h>
#include <tavek/export.h>

using namespace skbuff_internal;

namespace {

// Takes `eat` bytes off the front of the fragment chain. What can fail (the clone of a
// partly eaten buffer that others hold, and pulling its bytes forward) is done before the
// chain changes, so a failure loses nothing.
bool chain_eat(skb_shared_trailer* trailer, int eat) {
    sk_buff* partial = trailer->frag_chain;
    while (partial && partial->length <= unsigned(eat)) {
        eat -= int(partial->length);
        partial = partial->next;
    }
    if (eat > 0 && !partial) BUG();
    sk_buff* replacement = partial;
    if (eat > 0) {
        if (skb_is_shared(partial) && !(replacement = skb_clone(partial, gfp_atomic)))
            return false;
        if (!skb_make_readable(replacement, unsigned(eat))) {
            if (replacement != partial) kfree_skb(replacement);
            return false;
        }
        skb_shrink_front(replacement, unsigned(eat));
    }
    while (trailer->frag_chain != partial) {
        sk_buff* eaten = trailer->frag_chain;
        trailer->frag_chain = eaten->next;
        kfree_skb(eaten);
    }
    if (replacement != partial) {
        replacement->next = partial->next;
        kfree_skb(partial);
        trailer->frag_chain = replacement;
    }
    return true;
}

}  // namespace

extern "C" {

int ___pskb_trim(sk_buff* skb, unsigned int length, int may_realloc) {
    // Only ever shorter: a longer "cut" would count bytes the buffer does not hold.
    if (length >= skb->length) return 0;
    unsigned int offset = skb_linear_len(skb);
    // Fragments past the cut all lie behind the first one that goes, so dropping them is
    // counting down from the end.
    u32 fragments = skb_trailer(skb)->frag_count;
    for (u32 i = 0; i < fragments; ++i) {
        unsigned int end = offset + skb_trailer(skb)->frags[i].size;
        if (end > length) {
            if (skb_data_shared(skb)) {
                if (!may_realloc) BUG();
                if (pskb_expand_head(skb, 0, 0, gfp_atomic)) return -ENOMEM;
            }
            skb_shared_trailer* trailer = skb_trailer(skb);
            if (length <= offset) {
                __free_page(trailer->frags[i].page_ref);
                trailer->frag_count--;
            } else {
                trailer->frags[i].size = u16(length - offset);
            }
        }
        offset = end;
    }
    if (offset < length) {
        skb->paged_length -= skb->length - length;
        skb->length = length;
    } else if (length <= skb_linear_len(skb)) {
        skb->length = length;
        skb->paged_length = 0;
        skb->tail = skb->data + length;
        if (skb_trailer(skb)->frag_chain && !skb_data_shared(skb)) chain_release(skb_trailer(skb));
    } else {
        skb->paged_length -= skb->length - length;
        skb->length = length;
    }
    return 0;
}

u8* __pskb_pull_tail(sk_buff* skb, int delta) {
    if (delta <= 0 || unsigned(delta) > skb->paged_length) return delta == 0 ? skb->tail : nullptr;
    int eat = int((skb->tail + delta) - skb->end);
    if (eat > 0 || skb_data_shared(skb)) {
        if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, gfp_atomic)) return nullptr;
    }
    if (skb_copy_bits(skb, int(skb_linear_len(skb)), skb->tail, delta)) BUG();

    skb_shared_trailer* trailer = skb_trailer(skb);
    // Bytes wanted from the chain beyond what the page fragments hold.
    eat = delta;
    for (u32 i = 0; i < trailer->frag_count; ++i) eat -= trailer->frags[i].size;
    if (eat > 0 && trailer->frag_chain && !chain_eat(trailer, eat)) return nullptr;

    eat = delta;
    u32 kept = 0;
    for (u32 i = 0; i < trailer->frag_count; ++i) {
        skb_frag& frag = trailer->frags[i];
        if (int(frag.size) <= eat) {
            eat -= frag.size;
            __free_page(frag.page_ref);
            continue;
        }
        trailer->frags[kept] = frag;
        if (eat) {
            trailer->frags[kept].page_offset = u16(frag.page_offset + eat);
            trailer->frags[kept].size = u16(frag.size - eat);
            eat = 0;
        }
        ++kept;
    }
    trailer->frag_count = kept;

    skb->tail += delta;
    skb->paged_length -= unsigned(delta);
    return skb->tail;
}

}  // extern "C"

EXPORT_SYMBOL(___pskb_trim);
EXPORT_SYMBOL(__pskb_pull_tail);
