// A socket buffer of every shape at once: a linear part behind some head room, two page
// fragments at odd page offsets, and a chain of a paged and a linear buffer. Byte i of the
// data is pattern_byte(i), so any range can be checked against the pattern.
#pragma once
#include <tavek/ktest.h>
#include <tavek/skbuff.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/failalloc.h>

namespace skbuff_fixture {

constexpr int headroom = 16;
constexpr int linear = 37;
constexpr int frag_sizes[2] = {50, 13};
constexpr int frag_offsets[2] = {1, 100};
constexpr int chain_a_linear = 21, chain_a_frag = 9, chain_b_linear = 17;
constexpr int total = linear + 50 + 13 + chain_a_linear + chain_a_frag + chain_b_linear;
static_assert(total == 147);

inline u8 pattern_byte(int i) { return u8(i * 7 + 3); }
inline u8 headroom_byte(int i) { return u8(0xa0 + i); }

// True when `bytes` hold the pattern from `from` for `count` bytes.
inline bool holds_pattern(const u8* bytes, int from, int count) {
    for (int i = 0; i < count; ++i)
        if (bytes[i] != pattern_byte(from + i)) return false;
    return true;
}

// A linear buffer of `count` pattern bytes from `from`, with `room` bytes of head room.
inline sk_buff* linear_buffer(int from, int count, int room = 0) {
    skb_boot_init();  // the suite runs before the socket layer's set-up
    sk_buff* skb = alloc_skb(unsigned(room + count), gfp_kernel);
    if (!skb) return nullptr;
    skb_reserve_room(skb, unsigned(room));
    u8* p = skb_grow_tail(skb, unsigned(count));
    for (int i = 0; i < count; ++i) p[i] = pattern_byte(from + i);
    return skb;
}

// Appends a fresh page fragment of pattern bytes to `skb`.
inline page* add_fragment(sk_buff* skb, int from, int offset, int size) {
    page* p = alloc_page(gfp_kernel);
    if (!p) return nullptr;
    u8* base = static_cast<u8*>(page_address(p)) + offset;
    for (int i = 0; i < size; ++i) base[i] = pattern_byte(from + i);
    skb_shared_trailer* trailer = skb_trailer(skb);
    trailer->frags[trailer->frag_count++] = {p, u16(offset), u16(size)};
    skb->length += unsigned(size);
    skb->paged_length += unsigned(size);
    return p;
}

inline void add_to_chain(sk_buff* skb, sk_buff* chained) {
    skb_shared_trailer* trailer = skb_trailer(skb);
    sk_buff** link = &trailer->frag_chain;
    while (*link) link = &(*link)->next;
    *link = chained;
    skb->length += chained->length;
    skb->paged_length += chained->length;
}

struct shaped {
    sk_buff* skb;
    page* frags[2];
    sk_buff* chain_a;
    sk_buff* chain_b;
};

inline shaped build() {
    shaped s{};
    s.skb = linear_buffer(0, linear, headroom);
    for (int i = 0; i < headroom; ++i) s.skb->head[i] = headroom_byte(i);
    s.skb->network_hdr = s.skb->data + 4;
    int at = linear;
    for (int i = 0; i < 2; ++i) {
        s.frags[i] = add_fragment(s.skb, at, frag_offsets[i], frag_sizes[i]);
        at += frag_sizes[i];
    }
    s.chain_a = linear_buffer(at, chain_a_linear);
    add_fragment(s.chain_a, at + chain_a_linear, 3, chain_a_frag);
    at += chain_a_linear + chain_a_frag;
    s.chain_b = linear_buffer(at, chain_b_linear);
    add_to_chain(s.skb, s.chain_a);
    add_to_chain(s.skb, s.chain_b);
    return s;
}

// Every byte of the buffer, read back through skb_copy_bits, equals the pattern.
inline bool reads_as_pattern(const sk_buff* skb, int from, int count) {
    u8 flat[256];
    if (count > int(sizeof(flat)) || skb_copy_bits(skb, 0, flat, count)) return false;
    return holds_pattern(flat, from, count);
}

// Empties the spare list, so that the next head comes from the cache: with a zero length,
// heads taken from the list go back to the cache.
inline void drain_spares() {
    constexpr int many = 140;
    static sk_buff* taken[many];
    skb_boot_init();
    int saved = sysctl_hot_list_len;
    sysctl_hot_list_len = 0;
    for (auto& skb : taken) skb = alloc_skb(0, gfp_kernel);
    for (auto* skb : taken)
        if (skb) kfree_skb(skb);
    sysctl_hot_list_len = saved;
}

inline int failalloc(const char* word) { return failalloc_control(word, strlen(word)); }

}  // namespace skbuff_fixture
