// The packet-filter machine on hand-made packets: the checker's refusals, every operation
// class, the loads from the packet, its headers and the buffer's attributes, paged data, and
// the runs that end with 0.
#include <tavek/ktest.h>
#include <tavek/filter.h>
#include <tavek/netdevice.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include "tests/sockets/ktest/skbuff_fixture.h"

namespace {

using insn = sock_filter_insn;
constexpr insn ret_k(u32 k) { return {0x06, 0, 0, k}; }
constexpr insn ret_a() { return {0x16, 0, 0, 0}; }
constexpr insn op(u16 code, u32 k = 0, u8 jt = 0, u8 jf = 0) { return {code, jt, jf, k}; }

constexpr u32 net_off(int n) { return u32(SKF_NET_OFF + n); }
constexpr u32 ll_off(int n) { return u32(SKF_LL_OFF + n); }
constexpr u32 ad(int n) { return u32(SKF_AD_OFF + n); }

// An Ethernet frame carrying a 20-byte IPv4 header and 10 payload bytes 0xa0...
constexpr int frame_len = 14 + 20 + 10;
sk_buff* ipv4_frame(netdevice* dev) {
    skb_boot_init();
    sk_buff* skb = alloc_skb(64 + frame_len, gfp_kernel);
    if (!skb) return nullptr;
    skb_reserve_room(skb, 64);
    u8* p = skb_grow_tail(skb, frame_len);
    memset(p, 0, frame_len);
    for (int i = 0; i < 6; ++i) p[i] = u8(0x10 + i), p[6 + i] = u8(0x20 + i);
    p[12] = 0x08, p[13] = 0x00;
    p[14] = 0x45, p[16] = 0, p[17] = 30;  // total length 30
    p[23] = 17;                           // UDP
    for (int i = 0; i < 10; ++i) p[34 + i] = u8(0xa0 + i);
    skb->link_hdr = skb->data;
    skb->network_hdr = skb->data + 14;
    skb->protocol = 0x0800;
    skb->pkt_class = PACKET_MULTICAST;
    skb->device = dev;
    return skb;
}

// A table row's result; the row's number goes to the log first when it is wrong.
void expect_row(ktest_context* kt, int line, long row, long long got, long long want) {
    if (got == want) return;
    printk("ktest: table row %ld\n", row);
    ktest_fail(kt, __FILE__, line, "row result", got, want);
}

template <unsigned N> unsigned run(const sk_buff* skb, const insn (&p)[N]) {
    return sk_run_filter(skb, p, N);
}

}  // namespace

KTEST(filter, checker_refuses_what_could_run_away) {
    const insn ok_jump[] = {op(0x05, 0), ret_k(1)};
    const insn far_jump[] = {op(0x05, 1), ret_k(1)};
    const insn cond_ok[] = {op(0x15, 0, 0, 1), ret_k(1), ret_k(2)};
    const insn cond_past_end[] = {op(0x15, 0, 2, 0), ret_k(1), ret_k(2)};
    const insn false_past_end[] = {op(0x25, 0, 0, 2), ret_k(1), ret_k(2)};
    const insn scratch_15[] = {op(0x02, 15), op(0x61, 15), ret_k(1)};
    const insn scratch_16[] = {op(0x02, 16), ret_k(1)};
    const insn load_scratch_16[] = {op(0x60, 16), ret_k(1)};
    const insn no_return[] = {ret_k(1), op(0x00, 1)};
    const insn unknown_but_ends[] = {op(0xff), ret_a()};
    struct {
        const insn* p;
        unsigned n;
        int want;
    } cases[] = {
        {ok_jump, 2, 0},          {far_jump, 2, -EINVAL},       {cond_ok, 3, 0},
        {cond_past_end, 3, -EINVAL}, {false_past_end, 3, -EINVAL}, {scratch_15, 3, 0},
        {scratch_16, 2, -EINVAL},  {load_scratch_16, 2, -EINVAL}, {no_return, 2, -EINVAL},
        {unknown_but_ends, 2, 0},  {ok_jump, 0, -EINVAL},         {ok_jump, 0x1fffffff, -EINVAL},
    };
    for (auto& c : cases) {
        int got = sk_chk_filter(c.p, c.n);
        expect_row(kt, __LINE__, long(&c - cases), got, c.want);
    }
}

KTEST(filter, operations_and_jumps) {
    sk_buff* skb = ipv4_frame(nullptr);
    if (!skb) { KT_EXPECT(skb); return; }
    const insn keep_all[] = {ret_k(0xffff)};
    const insn drop_all[] = {ret_k(0)};
    // ((7 * 6 - 2) / 4 | 0x100) & 0x10f
    const insn arith[] = {op(0x00, 7),     op(0x24, 6),     op(0x14, 2), op(0x01, 4),
                          op(0x3c),        op(0x44, 0x100), op(0x54, 0x10f), ret_a()};
    const insn shifts_mod_64[] = {op(0x00, 1), op(0x64, 65), op(0x01, 33), op(0x07), op(0x00, 0x80),
                                  op(0x7c), op(0x0c), ret_a()};  // 1<<1 = 2; X=2; 0x80>>2 + 2
    const insn shift_32_gives_0[] = {op(0x00, 0xffffffff), op(0x74, 32), op(0x04, 9), ret_a()};
    const insn negate[] = {op(0x00, 1), op(0x84), ret_a()};
    const insn jgt[] = {op(0x00, 5), op(0x25, 4, 0, 1), ret_k(1), ret_k(2)};
    const insn jge_x[] = {op(0x01, 6), op(0x00, 5), op(0x3d, 0, 1, 0), ret_k(3), ret_k(4)};
    const insn jset_ja[] = {op(0x00, 0x10), op(0x45, 0x01, 0, 1), ret_k(5),
                            op(0x05, 1),    ret_k(6),             ret_k(7)};
    const insn div_zero_x[] = {op(0x01, 0), op(0x00, 5), op(0x3c), ret_k(7)};
    const insn div_zero_k[] = {op(0x00, 5), op(0x34, 0), ret_k(7)};
    const insn unknown_code[] = {op(0xff), ret_k(7)};
    const insn length[] = {op(0x81), op(0x87), ret_a()};
    const insn wrapping_jump[] = {op(0x05, 0xffffffff), ret_k(1)};  // never checked
    struct {
        const insn* p;
        unsigned n;
        unsigned want;
    } cases[] = {
        {keep_all, 1, 0xffff}, {drop_all, 1, 0}, {arith, 8, 0x10a}, {shifts_mod_64, 8, 0x22},
        {shift_32_gives_0, 4, 9}, {negate, 3, 0xffffffff}, {jgt, 4, 1}, {jge_x, 5, 3},
        {jset_ja, 6, 7}, {div_zero_x, 4, 0}, {div_zero_k, 3, 0}, {unknown_code, 2, 0},
        {length, 3, frame_len}, {wrapping_jump, 2, 0},
    };
    for (auto& c : cases) {
        unsigned got = sk_run_filter(skb, c.p, c.n);
        expect_row(kt, __LINE__, long(&c - cases), got, c.want);
    }
    kfree_skb(skb);
}

KTEST(filter, loads_from_packet_headers_and_attributes) {
    static netdevice dev;
    dev.if_index = 7;
    sk_buff* skb = ipv4_frame(&dev);
    if (!skb) { KT_EXPECT(skb); return; }
    const insn word[] = {op(0x20, 12), ret_a()};
    const insn half[] = {op(0x28, 12), ret_a()};
    const insn byte[] = {op(0x30, 23), ret_a()};
    const insn ip_header_length[] = {op(0xb1, 14), op(0x87), ret_a()};
    const insn indexed[] = {op(0xb1, 14), op(0x50, 14), ret_a()};  // first payload byte
    const insn protocol[] = {op(0x28, ad(SKF_AD_PROTOCOL)), ret_a()};
    const insn pkt_class[] = {op(0x30, ad(SKF_AD_PKTTYPE)), ret_a()};
    const insn ifindex[] = {op(0x20, ad(SKF_AD_IFINDEX)), ret_a()};
    const insn unknown_attribute[] = {op(0x20, ad(12)), op(0x04, 1), ret_a()};
    const insn network_rel[] = {op(0x28, net_off(2)), ret_a()};
    const insn link_rel[] = {op(0x28, ll_off(12)), ret_a()};
    const insn last_byte[] = {op(0x30, net_off(29)), op(0x04, 1), ret_a()};
    const insn word_over_tail[] = {op(0x20, net_off(29)), op(0x04, 1), ret_a()};
    const insn half_at_tail[] = {op(0x28, net_off(30)), op(0x04, 1), ret_a()};
    const insn before_head[] = {op(0x30, ll_off(-200)), op(0x04, 1), ret_a()};
    const insn past_end[] = {op(0x30, frame_len), op(0x04, 1), ret_a()};
    const insn msh_past_end[] = {op(0xb1, frame_len), ret_k(1)};
    const insn no_place[] = {op(0x30, u32(SKF_LL_OFF - 1)), ret_k(1)};
    struct {
        const insn* p;
        unsigned n;
        unsigned want;
    } cases[] = {
        {word, 2, 0x08004500}, {half, 2, 0x0800}, {byte, 2, 17}, {ip_header_length, 3, 20},
        {indexed, 3, 0xa0}, {protocol, 2, 0x0800}, {pkt_class, 2, PACKET_MULTICAST},
        {ifindex, 2, 7},
        {unknown_attribute, 3, 0}, {network_rel, 2, 30}, {link_rel, 2, 0x0800},
        {last_byte, 3, 0xaa}, {word_over_tail, 3, 0}, {half_at_tail, 3, 0}, {before_head, 3, 0},
        {past_end, 3, 0}, {msh_past_end, 2, 0}, {no_place, 2, 0},
    };
    for (auto& c : cases) {
        unsigned got = sk_run_filter(skb, c.p, c.n);
        expect_row(kt, __LINE__, long(&c - cases), got, c.want);
    }
    kfree_skb(skb);
}

KTEST(filter, scratch_words_start_cleared) {
    sk_buff* skb = ipv4_frame(nullptr);
    if (!skb) { KT_EXPECT(skb); return; }
    const insn leave[] = {op(0x00, 0x1234), op(0x02, 3), op(0x01, 0x99), op(0x03, 15), ret_k(1)};
    const insn read[] = {op(0x60, 3), op(0x61, 15), op(0x0c), op(0x04, 1), ret_a()};
    KT_EXPECT_EQ(run(skb, leave), 1);
    KT_EXPECT_EQ(run(skb, read), 1);
    kfree_skb(skb);
}

KTEST(filter, loads_across_page_fragments) {
    using namespace skbuff_fixture;
    shaped s = build();
    if (!s.skb) { KT_EXPECT(s.skb); return; }
    // Straddles the end of the linear part, then lies wholly in the fragment chain.
    const insn straddle[] = {op(0x20, linear - 2), ret_a()};
    const insn in_chain[] = {op(0x28, total - 2), ret_a()};
    const insn past_all[] = {op(0x28, total - 1), op(0x04, 1), ret_a()};
    u32 want_straddle = u32(pattern_byte(linear - 2)) << 24 | u32(pattern_byte(linear - 1)) << 16 |
                        u32(pattern_byte(linear)) << 8 | pattern_byte(linear + 1);
    KT_EXPECT_EQ(run(s.skb, straddle), want_straddle);
    KT_EXPECT_EQ(run(s.skb, in_chain), u32(pattern_byte(total - 2)) << 8 | pattern_byte(total - 1));
    KT_EXPECT_EQ(run(s.skb, past_all), 0);
    kfree_skb(s.skb);
}
