// What the socket-buffer files share: heads from the spare list or the cache, the release of
// a data area, and the walk over a buffer's pieces in byte order.
#pragma once
#include <tavek/skbuff.h>
#include <tavek/mm.h>
#include <tavek/kernel.h>

namespace skbuff_internal {

// The size of a data area for `size` bytes: rounded to the cache line, trailer behind it.
inline unsigned int data_size(unsigned int size) { return (size + 31) & ~31u; }

sk_buff* head_get(u32 gfp_mask);
void head_put(sk_buff* skb);
// Drops this head's share of its data area; the last share frees pages, chain and area.
void data_release(sk_buff* skb);
// Takes a reference on every page fragment and chain buffer (a second view of them).
// Drops every buffer of the fragment chain.
void chain_release(skb_shared_trailer* trailer);
void pieces_get(const sk_buff* skb);

// A piece that begins past the range's end means the lengths disagree; the walk goes on.
inline void check_start(int start, int range_end) {
    if (start > range_end)
        printk("KERNEL: assertion (start <= offset+len) failed at skbuff(%d)\n", __LINE__);
}

// Calls piece(bytes, count, position in the range) for each stretch of the range
// [offset, offset + length) in byte order (linear part, fragments, chain); false when the
// buffer ends before the range does. The chain is walked recursively.
template <typename F>
bool walk_pieces(const sk_buff* skb, int offset, int length, int position, F&& piece) {
    int start = int(skb_linear_len(skb));
    int copy = start - offset;
    if (copy > 0) {
        if (copy > length) copy = length;
        piece(skb->data + offset, copy, position);
        if ((length -= copy) == 0) return true;
        offset += copy;
        position += copy;
    }
    const skb_shared_trailer* trailer = skb_trailer(skb);
    for (u32 i = 0; i < trailer->frag_count; ++i) {
        const skb_frag& frag = trailer->frags[i];
        check_start(start, offset + length);
        int end = start + frag.size;
        if ((copy = end - offset) > 0) {
            if (copy > length) copy = length;
            const u8* base = static_cast<const u8*>(page_address(frag.page_ref));
            piece(base + frag.page_offset + (offset - start), copy, position);
            if ((length -= copy) == 0) return true;
            offset += copy;
            position += copy;
        }
        start = end;
    }
    for (const sk_buff* chained = trailer->frag_chain; chained; chained = chained->next) {
        check_start(start, offset + length);
        int end = start + int(chained->length);
        if ((copy = end - offset) > 0) {
            if (copy > length) copy = length;
            if (!walk_pieces(chained, offset - start, copy, position, piece)) return false;
            if ((length -= copy) == 0) return true;
            offset += copy;
            position += copy;
        }
        start = end;
    }
    return length == 0;
}

}  // namespace skbuff_internal
