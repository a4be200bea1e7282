// XDR words and message buffers: padding, strings moved for their terminator, netobjs and
// strings bounded by the reply that arrived, page data with its tail, segment maps, copies
// out of a socket buffer and the shift towards the end.
#include "tests/sockets/ktest/sock_fixture.h"
#include <tavek/rpc_xprt.h>
#include <tavek/mm.h>
#include <tavek/string.h>

namespace {

u32 word(const void* p, int i) { return be32_to_cpu(static_cast<const u32*>(p)[i]); }

}  // namespace

KTEST(rpc, xdr_encode_pads_with_zero_bytes) {
    alignas(4) u8 buf[32];
    memset(buf, 0xee, sizeof buf);
    u32* end = xdr_encode_array(reinterpret_cast<u32*>(buf), "abcde", 5);
    KT_EXPECT_EQ(reinterpret_cast<u8*>(end) - buf, 12);
    KT_EXPECT_EQ(word(buf, 0), 5);
    KT_EXPECT(!memcmp(buf + 4, "abcde\0\0\0", 8));
    KT_EXPECT_EQ(buf[12], 0xee);
    // A length of zero writes the length word only.
    memset(buf, 0xee, sizeof buf);
    end = xdr_encode_string(reinterpret_cast<u32*>(buf), "");
    KT_EXPECT_EQ(reinterpret_cast<u8*>(end) - buf, 4);
    KT_EXPECT_EQ(word(buf, 0), 0);
    KT_EXPECT_EQ(buf[4], 0xee);
}

KTEST(rpc, xdr_decode_string_terminates_in_place) {
    struct row {
        const char* text;
        u32 len;
        int text_at;  // byte offset of the decoded text from the length word
    } rows[] = {{"abcd", 4, 0}, {"abc", 3, 4}, {"abcdefgh", 8, 0}, {"a", 1, 4}};
    for (auto& r : rows) {
        alignas(4) u8 buf[32];
        memset(buf, 0xee, sizeof buf);
        u32* p = xdr_encode_array(reinterpret_cast<u32*>(buf), r.text, r.len);
        char* text = nullptr;
        u32 len = 0;
        u32* after = xdr_decode_string(reinterpret_cast<u32*>(buf), p, &text, &len, 8);
        KT_EXPECT(after == p);
        KT_EXPECT_EQ(len, r.len);
        KT_EXPECT_EQ(reinterpret_cast<u8*>(text) - buf, r.text_at);
        KT_EXPECT_STREQ(text, r.text);
    }
}

// Lengths are checked against the maximum and against the end of the received words.
KTEST(rpc, xdr_decoders_stop_at_the_end_of_the_reply) {
    alignas(4) static u8 buf[1100 + 8];
    u32* p = reinterpret_cast<u32*>(buf);
    struct row {
        u32 len;
        u32 have_words;  // words that arrived after the length word
        bool ok;
    } rows[] = {
        {1024, 256, true},   {1025, 257, false}, {8, 1, false},  {8, 2, true},
        {5, 1, false},       {0xfffffffc, 256, false}, {0, 0, true}, {3, 0, false},
    };
    for (auto& r : rows) {
        p[0] = cpu_to_be32(r.len);
        xdr_netobj obj{};
        u32* got = xdr_decode_netobj(p, p + 1 + r.have_words, &obj);
        KT_EXPECT_EQ(got != nullptr, r.ok);
        if (got) KT_EXPECT_EQ(obj.len, r.len);
        char* text;
        u32 len;
        got = xdr_decode_string_inplace(p, p + 1 + r.have_words, &text, &len, 1024);
        KT_EXPECT_EQ(got != nullptr, r.ok);
    }
    // Not even the length word arrived.
    xdr_netobj obj{};
    KT_EXPECT(xdr_decode_netobj(p, p, &obj) == nullptr);
    u32 v;
    KT_EXPECT(xdr_decode_word(p, p, &v) == nullptr);
}

KTEST(rpc, xdr_pages_and_segments) {
    page* pages[3] = {alloc_pages(gfp_kernel, 0), alloc_pages(gfp_kernel, 0), alloc_pages(gfp_kernel, 0)};
    SOCK_REQUIRE(pages[0] && pages[1] && pages[2]);
    alignas(4) u8 head[64];
    xdr_buf buf{};
    buf.head = {head, 40};
    buf.len = 40;
    xdr_encode_pages(&buf, pages, 0, 4097);
    KT_EXPECT_EQ(buf.len, 40 + 4100);
    KT_EXPECT_EQ(buf.tail.length, 3);
    KT_EXPECT(!memcmp(buf.tail.base, "\0\0\0", 3));

    xdr_segment seg[XDR_MAX_SEGMENTS];
    // From the middle of the second page: that page's rest, then the tail.
    int n = xdr_map_segments(seg, &buf, 40 + 4096 + 0);
    KT_EXPECT_EQ(n, 2);
    KT_EXPECT(seg[0].base == page_address(pages[1]));
    KT_EXPECT_EQ(seg[0].length, 1);
    KT_EXPECT_EQ(seg[1].length, 3);
    n = xdr_map_segments(seg, &buf, 10);
    KT_EXPECT_EQ(n, 4);
    KT_EXPECT(seg[0].base == head + 10);
    KT_EXPECT_EQ(seg[0].length, 30);
    KT_EXPECT_EQ(seg[1].length, 4096);
    // A page offset moves the start inside the first page.
    buf.page_base = 100;
    n = xdr_map_segments(seg, &buf, 40);
    KT_EXPECT_EQ(n, 3);
    KT_EXPECT(seg[0].base == static_cast<u8*>(page_address(pages[0])) + 100);
    KT_EXPECT_EQ(seg[0].length, 3996);
    KT_EXPECT_EQ(seg[1].length, 101);
    for (page* p : pages) __free_pages(p, 0);
}

KTEST(rpc, xdr_inline_pages_and_copy_from_skb_end_in_the_tail) {
    page* pg = alloc_pages(gfp_kernel, 0);
    SOCK_REQUIRE(pg);
    sock_fixture::layer_ready();
    alignas(4) u8 head[64];
    memset(head, 0, sizeof head);
    xdr_buf buf{};
    buf.head = {head, 64};
    buf.len = 64;
    // Reply bytes from 16 on go to the page; the head's last 48 bytes become the tail.
    xdr_inline_pages(&buf, 16, &pg, 0, 100);
    KT_EXPECT_EQ(buf.head.length, 16);
    KT_EXPECT_EQ(buf.tail.length, 48);
    KT_EXPECT(buf.tail.base == head + 16);
    KT_EXPECT_EQ(buf.len, 164);
    sk_buff* skb = sock_fixture::data_buffer(300, 1);
    SOCK_REQUIRE(skb);
    xdr_skb_reader r = {skb, 0, 300, 0};
    xdr_copy_from_skb(&buf, 0, &r, xprt_copy_bits);
    // 16 + 100 + 48 = 164 bytes taken, the rest left unread.
    KT_EXPECT_EQ(r.count, 300 - 164);
    KT_EXPECT_EQ(head[0], 1);
    KT_EXPECT_EQ(static_cast<u8*>(page_address(pg))[0], 17);
    KT_EXPECT_EQ(head[16], u8(1 + 116));
    KT_EXPECT_EQ(head[63], u8(1 + 163));
    kfree_skb(skb);
    __free_pages(pg, 0);
}

KTEST(rpc, xdr_shift_moves_data_towards_the_end) {
    page* pg = alloc_pages(gfp_kernel, 0);
    SOCK_REQUIRE(pg);
    alignas(4) u8 head[16];
    for (int i = 0; i < 16; i++) head[i] = u8(i);
    u8* data = static_cast<u8*>(page_address(pg));
    for (int i = 0; i < 8; i++) data[i] = u8(100 + i);
    xdr_buf buf{};
    buf.head = {head, 16};
    xdr_encode_pages(&buf, &pg, 0, 8);
    xdr_shift_buf(&buf, 4);
    // The head's last four bytes open the page; the page's last four are lost.
    u8 want[8] = {12, 13, 14, 15, 100, 101, 102, 103};
    KT_EXPECT(!memcmp(data, want, 8));
    KT_EXPECT_EQ(head[12], 12);
    __free_pages(pg, 0);
}
