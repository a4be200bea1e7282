// TCP segment format: the SYN layouts the tunables choose, the option parser on good and bad
// options, the SACK blocks a segment carries, and the record's small computations.
#include "tcp_fixture.h"
#include <tavek/string.h>
#include <tavek/timer.h>

using namespace tcp_fixture;

namespace {

// Checks TCP's segment format from both sides: what goes out in a SYN or an ACK, and what the
// option parser takes from hand-made bytes. The parser cases run on a zeroed record with no
// connection behind it. The sending, MSS and timer cases open the shared rig, set its fields by
// hand, call the engine directly and close the rig again, so each starts anew. Tunables are
// global, so the saver here copies them when built and puts them back when its scope ends.
struct tunables_saved {
    int ts = sysctl_tcp_timestamps, sack = sysctl_tcp_sack, ws = sysctl_tcp_window_scaling;
    ~tunables_saved() {
        sysctl_tcp_timestamps = ts;
        sysctl_tcp_sack = sack;
        sysctl_tcp_window_scaling = ws;
    }
};

// Builds the word byte by byte in network order, so options need no alignment and the constants
// below read as the bytes on the wire. The casts keep a high first byte from being shifted into
// the sign of an int.
u32 word_at(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }

// Parses a segment's options into a fresh record as a SYN (or not) would be read.
struct parsed {
    tcp_conn tp;
    u8 sacked;
};
void parse(parsed& out, const u8* opts, int n, u8 flags, int established, bool sack_on = false) {
    memset(&out.tp, 0, sizeof out.tp);
    // 0xffff stands for "no MSS read": the cases below expect it unchanged wherever the option
    // must be ignored.
    out.tp.mss_ceiling = 0xffff;
    out.tp.timestamps_on = established ? 1 : 0;
    if (sack_on) out.tp.sack_flags = TCP_SACK_ON;
    peer_segment p;
    p.flags = flags;
    p.options = opts;
    p.options_len = n;
    sk_buff* skb = build_segment(p);
    if (!skb) return;
    tcp_parse_options(skb, &out.tp, established);
    // Copied out before the segment is freed, since the control block goes with it.
    out.sacked = TCP_SKB_CB(skb)->sacked;
    kfree_skb(skb);
}

}  // namespace

KTEST(tcp_format, syn_header_follows_the_tunables) {
    struct {
        int ts, sack, ws;
        // 20 bytes plus 4 for MSS, 4 for window scale and 12 for timestamps. SACK-permitted costs
        // 4 alone but nothing beside timestamps, where its two bytes replace the two NOPs:
        // 0x0101080a becomes 0x0402080a, and the header stays at 36.
        u8 header;
        u32 second_word;  // the word after MSS
    } cases[] = {
        {0, 0, 0, 24, 0},          {0, 1, 0, 28, 0x01010402}, {0, 0, 1, 28, 0x01030300},
        {0, 1, 1, 32, 0x01010402}, {1, 0, 0, 36, 0x0101080a}, {1, 1, 0, 36, 0x0402080a},
        {1, 0, 1, 40, 0x0101080a}, {1, 1, 1, 40, 0x0402080a},
    };
    tunables_saved saved;
    for (auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(rig_open(r));
        r.quiet = true;
        sysctl_tcp_timestamps = c.ts;
        sysctl_tcp_sack = c.sack;
        sysctl_tcp_window_scaling = c.ws;
        r.sk->state = TCP_SYN_SENT;
        KT_EXPECT_EQ(tcp_connect(r.sk), 0);
        const sent_segment* s = last_sent(r);
        KT_EXPECT(s != nullptr);
        if (s) {
            KT_EXPECT_EQ(s->header_len, c.header);
            KT_EXPECT_EQ(s->flags, TCPF_SYN);
            KT_EXPECT_EQ(s->seq, OUR_ISN);
            KT_EXPECT(s->checksum_ok);
            KT_EXPECT_EQ(word_at(s->options), 0x020405b4u);  // MSS 1460 from the route
            if (c.second_word) KT_EXPECT_EQ(word_at(s->options + 4), c.second_word);
            // Window scale is the last option word. Options begin at header byte 20, so that word
            // is at header - 20 - 4: offset 4 for a 28-byte header, 16 for a 40-byte one.
            if (c.ws) KT_EXPECT_EQ(word_at(s->options + c.header - 24), 0x01030300u | r.tp->rcv_wscale);
        }
        // The SYN takes one sequence number though it carries no data.
        KT_EXPECT_EQ(r.tp->snd_nxt, OUR_ISN + 1);
        KT_EXPECT_EQ(r.tp->packets_out, 1u);
        KT_EXPECT_EQ(r.tp->pending, TCP_TIME_RETRANS);
        rig_close(kt, r);
    }
}

KTEST(tcp_format, parser_reads_good_and_survives_bad_options) {
    parsed p;
    // Window scale 15 is cut to 14.
    const u8 ws15[] = {1, 3, 3, 15};
    parse(p, ws15, 4, TCPF_SYN, 0);
    KT_EXPECT_EQ(p.tp.wscale_on, 1);
    KT_EXPECT_EQ(p.tp.snd_wscale, 14);

    // A length past the header ends the walk: the timestamp after it is not seen.
    const u8 too_long[] = {2, 30, 5, 0xb4, 1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    parse(p, too_long, 16, TCPF_SYN, 0);
    KT_EXPECT_EQ(p.tp.seg_has_timestamp, 0);
    // The bytes 5, 0xb4 would read as MSS 1460, so the unchanged ceiling shows that the overlong
    // option itself was not taken either.
    KT_EXPECT_EQ(p.tp.mss_ceiling, 0xffff);

    // Lengths 0 and 1 end the walk too.
    const u8 len0[] = {3, 0, 1, 1, 1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    const u8 len1[] = {3, 1, 1, 1, 1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    // A length counts its own kind and length bytes, so 2 is the least possible; stepping by 0
    // would never move on.
    parse(p, len0, 16, TCPF_SYN, 0);
    KT_EXPECT_EQ(p.tp.seg_has_timestamp, 0);
    parse(p, len1, 16, TCPF_SYN, 0);
    KT_EXPECT_EQ(p.tp.seg_has_timestamp, 0);

    // MSS 0 is ignored; MSS 1 is taken (the MSS computation floors it later).
    const u8 mss0[] = {2, 4, 0, 0};
    const u8 mss1[] = {2, 4, 0, 1};
    parse(p, mss0, 4, TCPF_SYN, 0);
    KT_EXPECT_EQ(p.tp.mss_ceiling, 0xffff);
    parse(p, mss1, 4, TCPF_SYN, 0);
    KT_EXPECT_EQ(p.tp.mss_ceiling, 1);

    // SYN-only options on other segments, or once established, are ignored.
    const u8 syn_opts[] = {2, 4, 2, 0, 1, 3, 3, 5, 1, 1, 4, 2};
    parse(p, syn_opts, 12, TCPF_ACK, 0);
    KT_EXPECT_EQ(p.tp.mss_ceiling, 0xffff);
    KT_EXPECT_EQ(p.tp.wscale_on, 0);
    KT_EXPECT_EQ(p.tp.sack_flags, 0);
    parse(p, syn_opts, 12, TCPF_SYN, 1);
    KT_EXPECT_EQ(p.tp.mss_ceiling, 0xffff);
    KT_EXPECT_EQ(p.tp.wscale_on, 0);
    parse(p, syn_opts, 12, TCPF_SYN, 0);
    KT_EXPECT_EQ(p.tp.mss_ceiling, 512);
    KT_EXPECT_EQ(p.tp.snd_wscale, 5);
    KT_EXPECT_EQ(p.tp.sack_flags, TCP_SACK_ON);
}

KTEST(tcp_format, sack_option_lengths) {
    // A good length is 2 + 8n for n of 1 to 4. 9 holds no whole block, 12 leaves a part of one,
    // and 42 is more than the 40 bytes of options a header can hold.
    struct {
        u8 length;
        bool accepted;
    } cases[] = {{9, false}, {12, false}, {42, false}, {10, true}, {18, true}, {26, true}, {34, true}};
    for (auto& c : cases) {
        u8 opts[40] = {1, 1, 5, c.length};
        parsed p;
        int n = c.length + 2 <= 40 ? c.length + 2 : 40;
        parse(p, opts, n, TCPF_ACK, 1, true);
        // 22 is the offset of the option's kind byte from the start of the TCP header: 20 fixed
        // bytes and two NOPs. 0 means no SACK option was accepted.
        KT_EXPECT_EQ(p.sacked, c.accepted ? 22 : 0);
    }
}

KTEST(tcp_format, segments_carry_at_most_the_sack_blocks_that_fit) {
    for (int ts = 0; ts <= 1; ts++) {
        rig& r = shared_rig();
        TCP_REQUIRE(rig_open(r));
        TCP_REQUIRE(establish(r, ts, true, 0));
        tcp_conn* tp = r.tp;
        // The ranges are 10 bytes long with 90-byte gaps, all above rcv_nxt, so none touch. With
        // the D-SACK below rcv_nxt there are five blocks to report, more than fit either way.
        for (int i = 0; i < 4; i++) tp->sack_ranges[i] = {tp->rcv_nxt + 100u * (i + 1), tp->rcv_nxt + 100u * (i + 1) + 10};
        tp->sack_count = 4;
        tp->dsack_pending = 1;
        tp->dsack_range = {tp->rcv_nxt - 50, tp->rcv_nxt - 40};
        tcp_sacks_recount(tp);
        forget_sent(r);
        tcp_ack_now(r.sk);
        const sent_segment* s = last_sent(r);
        TCP_REQUIRE(s != nullptr);
        // Of 40 option bytes, timestamps take 12 and the NOPs, kind and length 4. That leaves 24,
        // or three blocks, with timestamps and 36, room for four, without: headers of 60 and 56
        // bytes.
        int blocks = ts ? 3 : 4;
        KT_EXPECT_EQ(s->header_len, (ts ? 32 : 20) + 4 + 8 * blocks);
        const u8* sack = s->options + (ts ? 12 : 0);
        KT_EXPECT_EQ(word_at(sack), 0x01010500u | u32(2 + 8 * blocks));
        KT_EXPECT_EQ(word_at(sack + 4), tp->dsack_range.start_seq);  // the D-SACK block first
        KT_EXPECT_EQ(word_at(sack + 12), tp->sack_ranges[0].start_seq);
        // Sent once: the next segment has only the ordinary blocks.
        tcp_ack_now(r.sk);
        s = last_sent(r);
        KT_EXPECT_EQ(word_at(s->options + (ts ? 12 : 0) + 4), tp->sack_ranges[0].start_seq);
        KT_EXPECT_EQ(tp->dsack_pending, 0);
        rig_close(kt, r);
    }
}

KTEST(tcp_format, initial_window_and_mss) {
    u32 wnd = 0, clamp = 0;
    u8 scale = 0;
    tcp_initial_window(262144, 1460, &wnd, &clamp, 1, &scale);
    // Four segments of 1460. The clamp below is 65535 << 2, the most a 16-bit window can announce
    // at scale 2.
    KT_EXPECT_EQ(wnd, 5840u);
    KT_EXPECT_EQ(scale, 2);
    KT_EXPECT_EQ(clamp, 262140u);
    // Zeroing clamp inside the argument keeps the first call's 262140 out of this one.
    tcp_initial_window(262144, 1460, &wnd, &(clamp = 0), 0, &scale);
    KT_EXPECT_EQ(scale, 0);
    KT_EXPECT_EQ(clamp, 65535u);

    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    r.tp->mss_ceiling = 1460;
    r.tp->hdr_bytes = 32;
    // 576 less 20 for IP and 32 for TCP with timestamps; with the plain 20-byte header below it is
    // 536.
    KT_EXPECT_EQ(tcp_sync_mss(r.sk, 576), 524u);
    KT_EXPECT_EQ(r.tp->path_mtu_seen, 576u);
    r.tp->hdr_bytes = 20;
    KT_EXPECT_EQ(tcp_sync_mss(r.sk, 576), 536u);
    // The peer's largest window caps the MSS at half of it.
    r.tp->peer_max_window = 400;
    KT_EXPECT_EQ(tcp_sync_mss(r.sk, 1500), 200u);
    rig_close(kt, r);
}

KTEST(tcp_format, timers_are_capped_and_counted) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    r.quiet = true;
    int refs = r.sk->refs;
    reset_xmit_timer(r.sk, TCP_TIME_RETRANS, 20000);
    KT_EXPECT_EQ(r.tp->pending, TCP_TIME_RETRANS);
    // The signed difference stays right when the tick counter wraps. 20000 ticks were asked for,
    // and at most 12000 may be left.
    KT_EXPECT_EQ(s32(r.tp->timer_expiry - u32(jiffies)) <= 12000, true);
    // An armed timer holds a reference to the sock, so arming adds one.
    KT_EXPECT_EQ(r.sk->refs, refs + 1);
    reset_xmit_timer(r.sk, TCP_TIME_PROBE0, 50);  // re-armed: no second reference
    KT_EXPECT_EQ(r.sk->refs, refs + 1);
    clear_xmit_timer(r.sk, TCP_TIME_PROBE0);
    KT_EXPECT_EQ(r.tp->pending, 0);
    // Large exponents neither overflow nor collapse to nothing.
    const u8 exponents[] = {0, 5, 31, 32, 40, 255};
    for (u8 b : exponents) {
        // 300 << 5 is 9600, but 300 << 31 leaves nothing in 32 bits, and a shift by 32 or more is
        // undefined in C++. The result must still lie between the base and the cap.
        u32 iv = tcp_bounded_interval(300, b, TCP_RTO_MAX);
        KT_EXPECT(iv >= 300 && iv <= TCP_RTO_MAX);
    }
    rig_close(kt, r);
}
