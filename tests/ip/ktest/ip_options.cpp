// IP options: parsing received headers, socket options and their undo, replies, and the
// thinning for later fragments.
#include "ip_fixture.h"
#include <tavek/ktest.h>
#include <tavek/slab.h>
#include <tavek/errno.h>

using namespace ip_fixture;

namespace {

constexpr u32 A = 0x0a000001, B = 0x0a000002, C = 0x0a000003;

// Addresses sit at odd offsets such as route + 3, so they go through memcpy rather than a u32
// pointer. No byte swap is done, which matches how build_header stores SRC and DST.
void put_addr(u8* at, u32 a) { memcpy(at, &a, 4); }
u32 get_addr(const u8* at) {
    u32 a;
    memcpy(&a, at, 4);
    return a;
}

// The received buffer after ip_rcv with these option bytes; null when it was dropped.
struct delivered {
    // Registered before the constructor body sends the packet. Its destructor frees the caught
    // buffer, so skb and everything reached through it are valid only while this object lives.
    registered_catcher catcher;
    sk_buff* skb = nullptr;
    int result = -1;
    delivered(const u8* options, unsigned optlen) {
        // Large enough for the longest header, 60 bytes with 40 of options, plus the 4 payload
        // bytes.
        u8 bytes[80];
        unsigned h = build_header(bytes, options, optlen, 4);
        memset(bytes + h, 0x5a, 4);
        sk_buff* in = received(bytes, h + 4);
        result = ip_rcv(in, in->device, nullptr);
        // Stays null unless exactly one buffer was caught, so tests check skb before they call
        // opt() or header().
        if (caught().count == 1) skb = caught().got[0];
    }
    const ip_options_record& opt() const { return skb_ip_cb(skb)->opt; }
    const u8* header() const { return skb->network_hdr; }
};

}  // namespace

// The option starts at header byte 20, so its pointer is byte 22. Pointer 4 names the first slot,
// at 20 + 4 - 1 = 23; filling it moves the pointer on by four to 8.
KTEST(ip, record_route_takes_this_hosts_address) {
    u8 o[12] = {IPOPT_RR, 11, 4};
    delivered d(o, 12);
    KT_EXPECT(d.skb);
    if (!d.skb) return;
    KT_EXPECT_EQ(d.opt().optlen, 12);
    KT_EXPECT_EQ(d.opt().rr_pos, 20);
    KT_EXPECT_EQ(d.opt().rr_wants_addr, 1);
    KT_EXPECT_EQ(d.header()[22], 8);
    KT_EXPECT_EQ(get_addr(d.header() + 23), local_route().spec_dst);
}

KTEST(ip, malformed_options_are_header_errors) {
    // Lengths are multiples of four, so build_header adds no padding of its own. In the full
    // timestamp the pointer 9 is past length 8 and the overflow nibble is already 15, so it cannot
    // count one more. In the last case length 10 with pointer 9 leaves two bytes, too few for a
    // four-byte stamp.
    struct { const char* what; u8 bytes[12]; unsigned length; } cases[] = {
        {"record route pointer 3", {IPOPT_RR, 7, 3}, 8},
        {"option length 0", {IPOPT_RA, 0, 0, 0}, 4},
        {"option length 1", {IPOPT_RA, 1, 0, 0}, 4},
        {"option length past the header", {IPOPT_RR, 255, 4}, 4},
        {"length byte past the header", {IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_RR}, 4},
        {"timestamp pointer 4", {IPOPT_TIMESTAMP, 8, 4, 0}, 8},
        {"full timestamp with overflow 15", {IPOPT_TIMESTAMP, 8, 9, 0xf0}, 8},
        {"two record routes", {IPOPT_RR, 3, 4, IPOPT_RR, 3, 4}, 8},
        {"router alert of length 3", {IPOPT_RA, 3, 0, 0}, 4},
        {"source route of length 2", {IPOPT_LSRR, 2, 0, 0}, 4},
        {"timestamp slot past the option", {IPOPT_TIMESTAMP, 10, 9, 1, 0, 0, 0, 0, 0, 0}, 12},
    };
    for (auto& c : cases) {
        // Read afresh for each case, so every malformed header must add exactly one error of its
        // own.
        u32 errors = ip_counter(&ip_mib::InHdrErrors);
        delivered d(c.bytes, c.length);
        KT_EXPECT(!d.skb);
        KT_EXPECT_EQ(d.result, 1);
        KT_EXPECT_EQ(ip_counter(&ip_mib::InHdrErrors), errors + 1);
    }
}

KTEST(ip, timestamps_by_flag) {
    {
        // A bare timestamp takes four bytes, so the pointer goes from 5 to 9.
        u8 o[12] = {IPOPT_TIMESTAMP, 12, 5, IPOPT_TS_TSONLY};
        delivered d(o, 12);
        KT_EXPECT(d.skb && d.opt().ts_pos == 20 && d.opt().ts_wants_time);
        if (d.skb) KT_EXPECT_EQ(d.header()[22], 9);
    }
    {
        // Address and timestamp together take eight bytes, so the pointer goes from 5 to 13. The
        // address lands first, at 20 + 5 - 1 = 24.
        u8 o[12] = {IPOPT_TIMESTAMP, 12, 5, IPOPT_TS_TSANDADDR};
        delivered d(o, 12);
        KT_EXPECT(d.skb && d.opt().ts_wants_addr && d.opt().ts_wants_time);
        if (d.skb) {
            KT_EXPECT_EQ(d.header()[22], 13);
            KT_EXPECT_EQ(get_addr(d.header() + 24), local_route().spec_dst);
        }
    }
    {
        // Full: the overflow count rises instead.
        u8 o[8] = {IPOPT_TIMESTAMP, 8, 9, 0x30 | IPOPT_TS_TSONLY};
        // Pointer 9 lies past length 8, so no slot is left. The overflow count is the high nibble
        // of the fourth byte and goes from 3 to 4, while the flag in the low nibble stays.
        delivered d(o, 8);
        KT_EXPECT(d.skb);
        if (d.skb) KT_EXPECT_EQ(d.header()[23], 0x40 | IPOPT_TS_TSONLY);
    }
    {
        // A flag nobody defined is carried untouched on receive.
        u8 o[12] = {IPOPT_TIMESTAMP, 12, 5, 2};
        delivered d(o, 12);
        KT_EXPECT(d.skb);
        if (d.skb) KT_EXPECT_EQ(d.header()[22], 5);
    }
}

KTEST(ip, bytes_after_end_of_list_are_cleared) {
    // The end marker is header byte 21, so the six bytes 22 to 27 after it must read zero.
    // Clearing them alters the received header, which the record reports in changed.
    u8 o[8] = {IPOPT_NOOP, IPOPT_END, 7, 0, 9, 0, 0, 1};
    delivered d(o, 8);
    KT_EXPECT(d.skb);
    if (!d.skb) return;
    for (int i = 22; i < 28; ++i) KT_EXPECT_EQ(d.header()[i], 0);
    KT_EXPECT_EQ(d.opt().changed, 1);
}

KTEST(ip, router_alert_with_value_zero_is_found) {
    {
        u8 o[4] = {IPOPT_RA, 4, 0, 0};
        delivered d(o, 4);
        KT_EXPECT(d.skb && d.opt().alert_pos == 20);
    }
    // The block above has ended the first delivered, which matters because both would register the
    // same protocol number and share one catcher. A nonzero alert value leaves alert_pos at 0, yet
    // the packet is still delivered.
    u8 other[4] = {IPOPT_RA, 4, 0, 1};
    delivered e(other, 4);
    KT_EXPECT(e.skb && e.opt().alert_pos == 0);
}

KTEST(ip, noise_in_a_full_option_area_never_reads_past_it) {
    // A fixed seed makes each run produce the same 200 headers, so a failure can be repeated.
    u32 seed = 12345;
    for (int round = 0; round < 200; ++round) {
        // Forty bytes give the largest header, 15 words, with no padding behind the options.
        // Random bytes may be accepted or dropped, so either result passes.
        u8 o[40];
        for (auto& b : o) {
            seed = seed * 1103515245 + 12345;
            b = u8(seed >> 16);
        }
        delivered d(o, 40);
        KT_EXPECT(d.result == 0 || d.result == 1);
    }
}

KTEST(ip, socket_source_routes_move_the_first_hop_out) {
    ip_options_record* opt = nullptr;
    // A route set on a socket must be unused, so a pointer already moved to 8 is refused.
    u8 bad_pointer[11] = {IPOPT_LSRR, 11, 8};
    KT_EXPECT_EQ(ip_options_from_user(&opt, bad_pointer, 11, 0), -EINVAL);
    // A route is 3 bytes plus whole addresses, and 8 - 3 = 5 is not a multiple of four. The length
    // 41 below is one more than the option area can hold.
    u8 bad_length[8] = {IPOPT_LSRR, 8, 4};
    KT_EXPECT_EQ(ip_options_from_user(&opt, bad_length, 8, 0), -EINVAL);
    KT_EXPECT_EQ(ip_options_from_user(&opt, bad_length, 41, 0), -EINVAL);
    KT_EXPECT(opt == nullptr);

    u8 route[15] = {IPOPT_SSRR, 15, 4};
    put_addr(route + 3, A);
    put_addr(route + 7, B);
    put_addr(route + 11, C);
    // The 15 bytes are padded to 16. A leaves the list to become first_hop, and B and C each move
    // down one slot, to offsets 3 and 7.
    KT_EXPECT_EQ(ip_options_from_user(&opt, route, 15, 0), 0);
    if (!opt) return;
    KT_EXPECT_EQ(opt->optlen, 16);
    KT_EXPECT_EQ(opt->first_hop, A);
    KT_EXPECT_EQ(opt->srr_pos, 20);
    KT_EXPECT_EQ(opt->strict_route, 1);
    KT_EXPECT_EQ(opt->set_by_user, 1);
    KT_EXPECT_EQ(get_addr(ip_options_data(opt) + 3), B);
    KT_EXPECT_EQ(get_addr(ip_options_data(opt) + 7), C);
    // Undo puts A back in front, so the user reads the same 15 bytes that were set; only the
    // end-of-list padding byte remains extra.
    ip_options_undo(opt);
    KT_EXPECT_EQ(memcmp(ip_options_data(opt), route, 15), 0);
    KT_EXPECT_EQ(ip_options_data(opt)[15], IPOPT_END);
    kfree(opt);
}

KTEST(ip, reply_reverses_a_loose_route) {
    struct { u32 first; u8 want_len; } cases[] = {{A, 11}, {SRC, 7}};
    for (auto& c : cases) {
        // Pointer 12 is past length 11, so the route is used up and both slots hold hops already
        // visited. The reply goes to the last of them first, which is why first_hop is B.
        u8 o[12] = {IPOPT_LSRR, 11, 12};
        put_addr(o + 3, c.first);
        put_addr(o + 7, B);
        o[11] = IPOPT_END;
        delivered d(o, 12);
        KT_EXPECT(d.skb);
        if (!d.skb) continue;
        // The reply's option bytes are written directly behind the record, so data supplies the
        // room for them and must follow r.
        struct {
            ip_options_record r;
            u8 data[40];
        } reply;
        KT_EXPECT_EQ(ip_options_reply(&reply.r, d.skb), 0);
        KT_EXPECT_EQ(reply.r.first_hop, B);
        KT_EXPECT_EQ(reply.r.srr_pos, 20);
        // Padded to whole words: 11 becomes 12, and 7 becomes 8.
        KT_EXPECT_EQ(reply.r.optlen, (c.want_len + 3) & ~3);
        const u8* r = reply.data;
        KT_EXPECT_EQ(r[0], IPOPT_LSRR);
        KT_EXPECT_EQ(r[1], c.want_len);
        KT_EXPECT_EQ(r[2], 4);
        // The sender itself is left out; this host's address closes the route.
        if (c.want_len == 11) KT_EXPECT_EQ(get_addr(r + 3), A);
        KT_EXPECT_EQ(get_addr(r + c.want_len - 4), local_route().spec_dst);
    }
}

KTEST(ip, later_fragments_keep_only_copied_options) {
    // Record route fills header bytes 20 to 26, the source route 27 to 33 and the router alert 34
    // to 37. Only record route lacks the copied bit; it is overwritten with no-ops so that the
    // others keep their positions and the header its length.
    u8 o[20] = {IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_LSRR, 7, 8, 1, 2, 3, 4, IPOPT_RA, 4, 0, 0, IPOPT_NOOP, IPOPT_NOOP};
    delivered d(o, 20);
    KT_EXPECT(d.skb);
    if (!d.skb) return;
    ip_options_strip_for_fragment(d.skb);
    const u8* h = d.header();
    for (int i = 20; i < 27; ++i) KT_EXPECT_EQ(h[i], IPOPT_NOOP);
    KT_EXPECT_EQ(h[27], IPOPT_LSRR);
    KT_EXPECT_EQ(h[34], IPOPT_RA);
    KT_EXPECT_EQ(d.opt().rr_pos, 0);
    KT_EXPECT_EQ(d.opt().rr_wants_addr, 0);
}

KTEST(ip, written_options_fill_their_slots) {
    ip_options_record* opt = nullptr;
    u8 rr[7] = {IPOPT_RR, 7, 4};
    KT_EXPECT_EQ(ip_options_from_user(&opt, rr, 7, 0), 0);
    if (!opt) return;
    for (int is_frag = 0; is_frag < 2; ++is_frag) {
        sk_buff* skb = alloc_skb(64, gfp_kernel);
        skb->network_hdr = skb_grow_tail(skb, 28);
        memset(skb->network_hdr, 0, 28);
        // Version 4 with 7 words, 28 bytes: the 20 fixed ones and the 7-byte option padded to 8.
        skb->network_hdr[0] = 0x47;
        // A private copy, so that changing the key does not touch the shared route.
        rt_cache_entry out = local_route();
        out.key.in_ifindex = 0;
        // A first fragment gets the outgoing source address in its slot and the pointer moves from
        // 4 to 8. For a later fragment the option becomes seven no-ops and its position is
        // forgotten.
        ip_options_write(skb, opt, DST, &out, is_frag);
        const u8* o = skb->network_hdr + 20;
        if (!is_frag) {
            KT_EXPECT_EQ(o[0], IPOPT_RR);
            KT_EXPECT_EQ(o[2], 8);
            KT_EXPECT_EQ(get_addr(o + 3), SRC);
            KT_EXPECT_EQ(skb_ip_cb(skb)->opt.holds_data, 0);
        } else {
            for (int i = 0; i < 7; ++i) KT_EXPECT_EQ(o[i], IPOPT_NOOP);
            KT_EXPECT_EQ(skb_ip_cb(skb)->opt.rr_pos, 0);
        }
        kfree_skb(skb);
    }
    kfree(opt);
}
