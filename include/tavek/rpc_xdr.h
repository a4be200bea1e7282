// XDR: 32-bit big-endian words, variable data behind a length word padded to four bytes, and
// the message buffer that spreads a call or reply over a head, pages and a tail. Every
// decoder is also handed the end of the bytes that arrived and refuses to read past it.
#pragma once
#include <tavek/types.h>
#include <tavek/byteorder.h>

struct page;
struct sk_buff;

constexpr inline u32 XDR_QUADLEN(u32 n) { return (n + 3) / 4; }

struct xdr_segment {
    void* base;
    size_t length;
};

struct xdr_buf {
    xdr_segment head;
    xdr_segment tail;
    page** pages;
    u32 page_base;
    u32 page_len;
    u32 len;
};

struct xdr_netobj {
    u32 len;
    u8* data;
};

// What the copy actors read a socket buffer with.
struct xdr_skb_reader {
    sk_buff* skb;
    u32 offset;
    u32 count;
    u32 csum;
};
using xdr_copy_actor = size_t (*)(xdr_skb_reader* reader, void* to, size_t length);

// Enough for the head, the tail and 32 pages (128 KB of page data).
constexpr int XDR_MAX_SEGMENTS = 34;
constexpr u32 XDR_NETOBJ_MAX = 1024;

// True when `words` words from p lie inside [.., end).
inline bool xdr_room(const u32* p, const u32* end, u32 words) {
    return p && end && p <= end && u32(end - p) >= words;
}
// One word, or none past the end.
inline u32* xdr_decode_word(u32* p, const u32* end, u32* value) {
    if (!xdr_room(p, end, 1)) return nullptr;
    *value = be32_to_cpu(*p);
    return p + 1;
}

extern "C" {
u32* xdr_encode_netobj(u32* p, const xdr_netobj* obj);
u32* xdr_decode_netobj(u32* p, const u32* end, xdr_netobj* obj);
u32* xdr_encode_array(u32* p, const void* data, u32 length);
u32* xdr_encode_string(u32* p, const char* text);
u32* xdr_decode_string(u32* p, const u32* end, char** text, u32* length, u32 max);
u32* xdr_decode_string_inplace(u32* p, const u32* end, char** text, u32* length, u32 max);
void xdr_encode_pages(xdr_buf* buf, page** pages, u32 base, u32 length);
void xdr_inline_pages(xdr_buf* buf, u32 offset, page** pages, u32 base, u32 length);
void xdr_shift_buf(xdr_buf* buf, size_t length);
int xdr_map_segments(xdr_segment* segments, const xdr_buf* buf, u32 base);
void xdr_unmap_segments(const xdr_buf* buf, u32 base);
void xdr_copy_from_skb(xdr_buf* buf, u32 base, xdr_skb_reader* reader, xdr_copy_actor actor);
}
