// XDR encoding and decoding on word positions, and the message buffer's page and segment
// helpers. Decoders take the end of the received bytes: a length that runs past it fails.
#include <tavek/rpc_xdr.h>
#include <tavek/string.h>
#include <tavek/mm.h>
#include <tavek/skbuff.h>
#include <tavek/kernel.h>
#include <asm/cache.h>

extern "C" {

u32* xdr_encode_array(u32* p, const void* data, u32 length) {
    u32 quad = XDR_QUADLEN(length);
    // The padding is cleared first, whatever the buffer held before.
    if (quad) p[quad] = 0;
    *p++ = cpu_to_be32(length);
    memcpy(p, data, length);
    return p + quad;
}

u32* xdr_encode_netobj(u32* p, const xdr_netobj* obj) { return xdr_encode_array(p, obj->data, obj->len); }

u32* xdr_encode_string(u32* p, const char* text) { return xdr_encode_array(p, text, u32(strlen(text))); }

u32* xdr_decode_netobj(u32* p, const u32* end, xdr_netobj* obj) {
    u32 len;
    p = xdr_decode_word(p, end, &len);
    if (!p || len > XDR_NETOBJ_MAX || !xdr_room(p, end, XDR_QUADLEN(len))) return nullptr;
    obj->len = len;
    obj->data = reinterpret_cast<u8*>(p);
    return p + XDR_QUADLEN(len);
}

u32* xdr_decode_string_inplace(u32* p, const u32* end, char** text, u32* length, u32 max) {
    u32 len;
    p = xdr_decode_word(p, end, &len);
    if (!p || len > max || !xdr_room(p, end, XDR_QUADLEN(len))) return nullptr;
    *length = len;
    *text = reinterpret_cast<char*>(p);
    return p + XDR_QUADLEN(len);
}

u32* xdr_decode_string(u32* p, const u32* end, char** text, u32* length, u32 max) {
    u32 len;
    u32* body = xdr_decode_word(p, end, &len);
    if (!body || len > max || !xdr_room(body, end, XDR_QUADLEN(len))) return nullptr;
    if (length) *length = len;
    char* s = reinterpret_cast<char*>(body);
    // Without a padding byte for the terminator the text moves down over the length word.
    if ((len & 3) == 0) {
        s = reinterpret_cast<char*>(p);
        memmove(s, body, len);
    }
    s[len] = 0;
    *text = s;
    return body + XDR_QUADLEN(len);
}

void xdr_encode_pages(xdr_buf* buf, page** pages, u32 base, u32 length) {
    static u32 zero_word = 0;
    buf->pages = pages;
    buf->page_base = base;
    buf->page_len = length;
    if (length & 3) {
        u32 pad = 4 - (length & 3);
        buf->tail.base = &zero_word;
        buf->tail.length = pad;
        length += pad;
    }
    buf->len += length;
}

void xdr_inline_pages(xdr_buf* buf, u32 offset, page** pages, u32 base, u32 length) {
    if (offset > buf->head.length) offset = u32(buf->head.length);
    buf->tail.base = static_cast<u8*>(buf->head.base) + offset;
    buf->tail.length = buf->head.length - offset;
    buf->head.length = offset;
    buf->pages = pages;
    buf->page_base = base;
    buf->page_len = length;
    buf->len += length;
}

namespace {

// The first page and in-page offset of byte `base` of the page data.
struct page_cursor {
    page** pages;
    u32 offset;
    u32 remaining;
};

page_cursor page_start(const xdr_buf* buf, u32 base) {
    page_cursor c{buf->pages, 0, buf->page_len - base};
    base += buf->page_base;
    c.pages += base / PAGE_SIZE;
    c.offset = base % PAGE_SIZE;
    return c;
}

}  // namespace

int xdr_map_segments(xdr_segment* seg, const xdr_buf* buf, u32 base) {
    int n = 0;
    if (base < buf->head.length) {
        seg[n++] = {static_cast<u8*>(buf->head.base) + base, buf->head.length - base};
        base = 0;
    } else {
        base -= u32(buf->head.length);
    }
    if (buf->page_len) {
        if (base >= buf->page_len) {
            base -= buf->page_len;
        } else {
            page_cursor c = page_start(buf, base);
            base = 0;
            while (c.remaining && n < XDR_MAX_SEGMENTS - 1) {
                u32 len = PAGE_SIZE - c.offset;
                if (len > c.remaining) len = c.remaining;
                seg[n++] = {static_cast<u8*>(page_address(*c.pages)) + c.offset, len};
                c.remaining -= len;
                c.offset = 0;
                c.pages++;
            }
        }
    }
    if (buf->tail.length && base < buf->tail.length)
        seg[n++] = {static_cast<u8*>(buf->tail.base) + base, buf->tail.length - base};
    return n;
}

void xdr_unmap_segments(const xdr_buf* buf, u32 base) {
    if (!buf->page_len) return;
    base = base < buf->head.length ? 0 : base - u32(buf->head.length);
    if (base >= buf->page_len) return;
    page_cursor c = page_start(buf, base);
    u32 pages = (c.offset + c.remaining + PAGE_SIZE - 1) / PAGE_SIZE;
    for (u32 i = 0; i < pages; i++) flush_dcache_page(c.pages[i]);
}

void xdr_shift_buf(xdr_buf* buf, size_t length) {
    xdr_segment seg[XDR_MAX_SEGMENTS];
    int n = xdr_map_segments(seg, buf, 0);
    for (int i = n - 1; i > 0; i--) {
        u8* here = static_cast<u8*>(seg[i].base);
        if (seg[i].length < length || seg[i - 1].length < length) {
            printk("<7>RPC: Urk! Large shift of short iovec.\n");
            break;
        }
        memmove(here + length, here, seg[i].length - length);
        memcpy(here, static_cast<u8*>(seg[i - 1].base) + seg[i - 1].length - length, length);
    }
    xdr_unmap_segments(buf, 0);
}

void xdr_copy_from_skb(xdr_buf* buf, u32 base, xdr_skb_reader* reader, xdr_copy_actor actor) {
    if (base < buf->head.length) {
        size_t want = buf->head.length - base;
        size_t got = actor(reader, static_cast<u8*>(buf->head.base) + base, want);
        if (got != want || !reader->count) return;
        base = 0;
    } else {
        base -= u32(buf->head.length);
    }
    if (buf->page_len) {
        if (base >= buf->page_len) {
            base -= buf->page_len;
        } else {
            page_cursor c = page_start(buf, base);
            base = 0;
            while (c.remaining) {
                u32 len = PAGE_SIZE - c.offset;
                if (len > c.remaining) len = c.remaining;
                size_t got = actor(reader, static_cast<u8*>(page_address(*c.pages)) + c.offset, len);
                flush_dcache_page(*c.pages);
                if (got != len || !reader->count) return;
                c.remaining -= len;
                c.offset = 0;
                c.pages++;
            }
        }
    }
    if (buf->tail.length && base < buf->tail.length)
        actor(reader, static_cast<u8*>(buf->tail.base) + base, buf->tail.length - base);
}

}
