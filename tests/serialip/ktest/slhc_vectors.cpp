// Header compression against hand-made segments: the exact bytes of the compressed forms, a
// sender and a receiver kept in step over a run of segments, and the refusals of the
// receive side, each of which must toss until the sender resynchronises.
#include <tavek/ktest.h>
#include <tavek/slhc.h>
#include <tavek/string.h>
#include <asm/checksum.h>

namespace {

struct segment {
    u32 seq = 1000, ack = 5000;
    u16 id = 100, window = 8192, urgent = 0;
    u8 flags = 0x10;  // ACK
    u8 ttl = 64;
    int data = 0;
    int ip_options = 0, tcp_options = 0;  // bytes, multiples of 4
    u16 sport = 1025, dport = 23;
    u32 saddr = 0xc0000201, daddr = 0xc0000202;
    u16 tcp_check = 0xbeef;
};

void put16(u8* p, u32 v) { p[0] = u8(v >> 8), p[1] = u8(v); }
void put32(u8* p, u32 v) { put16(p, v >> 16), put16(p + 2, v); }

// Writes the segment's IPv4 and TCP headers and data; returns its length.
int build(u8* p, const segment& s) {
    const int iphl = 20 + s.ip_options, thl = 20 + s.tcp_options;
    const int len = iphl + thl + s.data;
    memset(p, 0, unsigned(iphl + thl));
    p[0] = u8(0x40 | (iphl / 4));
    put16(p + 2, u32(len));
    put16(p + 4, s.id);
    put16(p + 6, 0x4000);
    p[8] = s.ttl;
    p[9] = 6;
    put32(p + 12, s.saddr);
    put32(p + 16, s.daddr);
    for (int i = 0; i < s.ip_options; ++i) p[20 + i] = i + 1 == s.ip_options ? 0 : 1;  // NOPs, end
    put16(p + 10, ip_fast_csum(p, unsigned(iphl / 4)));
    u8* th = p + iphl;
    put16(th, s.sport);
    put16(th + 2, s.dport);
    put32(th + 4, s.seq);
    put32(th + 8, s.ack);
    th[12] = u8((thl / 4) << 4);
    th[13] = s.flags;
    put16(th + 14, s.window);
    put16(th + 16, s.tcp_check);
    put16(th + 18, s.urgent);
    for (int i = 0; i < s.tcp_options; ++i) th[20 + i] = 1;
    for (int i = 0; i < s.data; ++i) th[thl + i] = u8(i * 7 + 3);
    return len;
}

struct line {
    slhc_state* tx = slhc_init(16, 16);
    slhc_state* rx = slhc_init(16, 16);
    ~line() {
        slhc_free(tx);
        slhc_free(rx);
    }
};

// What arrives after the line: the receiver's verdict on one sent packet (its rebuilt form
// in `out`), as SLIP and PPP call it by the first byte.
int receive(slhc_state* rx, const u8* sent, int n, u8* out) {
    memcpy(out, sent, unsigned(n));
    if (out[0] & SL_TYPE_COMPRESSED_TCP) return slhc_uncompress(rx, out, n);
    if (out[0] >= SL_TYPE_UNCOMPRESSED_TCP) {
        out[0] &= 0x4f;
        return slhc_remember(rx, out, n);
    }
    return n;
}

u8 in[2048], frame[2048], back[2048 + SLHC_UNCOMPRESS_ROOM];

}  // namespace

KTEST(slhc, compressed_forms) {
    line l;
    segment s;
    u8* cp;
    int n = slhc_compress(l.tx, in, build(in, s), frame, &cp, 1);
    // A new connection goes out whole, marked, with its slot in the protocol byte.
    KT_EXPECT_EQ(n, 40);
    KT_EXPECT(cp == frame);
    KT_EXPECT_EQ(frame[0], 0x75);
    KT_EXPECT_EQ(frame[9], 0);
    KT_EXPECT_EQ(l.tx->sls_o_uncompressed, 1u);

    // A bare acknowledgement 1460 further on, identification up by one, same connection.
    s.ack += 1460, s.id += 1;
    n = slhc_compress(l.tx, in, build(in, s), frame, &cp, 1);
    const u8 ack_form[] = {0x84, 0xbe, 0xef, 0x00, 0x05, 0xb4};
    KT_EXPECT_EQ(n, 6);
    KT_EXPECT_EQ(memcmp(frame, ack_form, 6), 0);

    // The identification unchanged: an explicit zero delta.
    s.ack += 1;
    n = slhc_compress(l.tx, in, build(in, s), frame, &cp, 1);
    const u8 zero_id[] = {0xa4, 0xbe, 0xef, 0x01, 0x00, 0x00, 0x00};
    KT_EXPECT_EQ(n, 7);
    KT_EXPECT_EQ(memcmp(frame, zero_id, 7), 0);

    // Without connection-number compression every packet names its slot.
    s.ack += 2, s.id += 1;
    n = slhc_compress(l.tx, in, build(in, s), frame, &cp, 0);
    const u8 with_c[] = {0xc4, 0x00, 0xbe, 0xef, 0x02};
    KT_EXPECT_EQ(n, 5);
    KT_EXPECT_EQ(memcmp(frame, with_c, 5), 0);

    // An acknowledgement delta beyond 16 bits, and a changed time to live, go out whole.
    s.ack += 70000, s.id += 1;
    n = slhc_compress(l.tx, in, build(in, s), frame, &cp, 1);
    KT_EXPECT_EQ(frame[0], 0x75);
    s.ttl = 63, s.id += 1, s.ack += 1;
    n = slhc_compress(l.tx, in, build(in, s), frame, &cp, 1);
    KT_EXPECT_EQ(frame[0], 0x75);
    KT_EXPECT_EQ(n, 40);

    // What cannot be compressed is handed back untouched: SYN, a fragment, non-TCP, a runt.
    struct { u8 flags; bool frag; u8 proto; int len; bool nontcp; } untouched[] = {
        {0x02, false, 6, 0, false}, {0x12, false, 6, 0, false}, {0x11, false, 6, 0, false},
        {0x10, true, 6, 0, false},  {0x10, false, 17, 0, true}, {0x10, false, 6, 19, false},
        {0x10, false, 6, 39, false},
    };
    for (auto& u : untouched) {
        segment t = s;
        t.flags = u.flags;
        int len = build(in, t);
        if (u.frag) put16(in + 6, 0x2001);
        in[9] = u.proto;
        if (u.len) len = u.len;
        const u32 nontcp = l.tx->sls_o_nontcp;
        cp = nullptr;
        KT_EXPECT_EQ(slhc_compress(l.tx, in, len, frame, &cp, 1), len);
        KT_EXPECT(cp == in);
        KT_EXPECT_EQ(in[0], 0x45);
        KT_EXPECT_EQ(l.tx->sls_o_nontcp - nontcp, u.nontcp ? 1u : 0u);
    }
}

// A sender and a receiver over a run of segments: each rebuilt packet equals the original,
// byte for byte, whatever form it crossed the line in.
KTEST(slhc, round_trip) {
    line l;
    struct step {
        u32 seq, ack;
        u16 id, window, urgent;
        u8 flags;
        int data, ip_options, tcp_options;
        u16 sport;
        u8 want_first;  // the first byte on the line, or 0 for any compressed form
    } steps[] = {
        {1000, 5000, 100, 8192, 0, 0x10, 0, 0, 0, 1025, 0x75},     // new connection
        {1000, 5000, 101, 8192, 0, 0x18, 512, 0, 0, 1025, 0},      // data after a bare ack
        {1512, 5000, 102, 8192, 0, 0x18, 512, 0, 0, 1025, 0x9f},   // seq by the last data: 0x0f, P
        {2024, 5000, 103, 8192, 0, 0x10, 1, 0, 0, 1025, 0x8f},     // one more byte
        {2025, 5001, 104, 8192, 0, 0x18, 1, 0, 0, 1025, 0x9b},     // echo: seq and ack by 1: 0x0b
        {2026, 5001, 105, 9000, 0, 0x10, 0, 0, 0, 1025, 0},        // window grows
        {2026, 5001, 106, 8000, 0, 0x10, 10, 0, 0, 1025, 0},       // window shrinks (wraps)
        {2036, 5001, 107, 8000, 3, 0x30, 10, 0, 0, 1025, 0},       // urgent data
        {2046, 80000, 108, 8000, 0, 0x10, 0, 0, 0, 1025, 0x75},    // ack jumps too far
        {2046, 80100, 200, 8000, 0, 0x10, 0, 0, 0, 1025, 0},       // id jumps
        {9000, 1, 1, 100, 0, 0x10, 0, 0, 0, 2000, 0x75},           // a second connection
        {9000, 1, 2, 100, 0, 0x10, 5, 0, 0, 2000, 0},
        {2046, 80100, 201, 8000, 0, 0x10, 4, 0, 0, 1025, 0xc0},    // back to the first: C
        {50, 60, 7, 1000, 0, 0x10, 0, 40, 40, 3000, 0x7f},         // long IP and TCP options
        {50, 60, 8, 1000, 0, 0x18, 100, 40, 40, 3000, 0},          // compressed with options
        {150, 60, 9, 1000, 0, 0x18, 100, 40, 40, 3000, 0x9f},
    };
    for (auto& st : steps) {
        segment s;
        s.seq = st.seq, s.ack = st.ack, s.id = st.id, s.window = st.window;
        s.urgent = st.urgent, s.flags = st.flags, s.data = st.data;
        s.ip_options = st.ip_options, s.tcp_options = st.tcp_options, s.sport = st.sport;
        s.tcp_check = u16(st.seq * 31 + st.id);
        const int len = build(in, s);
        u8* cp;
        const int n = slhc_compress(l.tx, in, len, frame, &cp, 1);
        if (st.want_first == 0)
            KT_EXPECT((cp[0] & 0x80) && n < len);
        else if (st.want_first == 0xc0)
            KT_EXPECT_EQ(cp[0] & 0xc0, 0xc0);
        else
            KT_EXPECT_EQ(cp[0], st.want_first);
        const int got = receive(l.rx, cp, n, back);
        KT_EXPECT_EQ(got, len);
        KT_EXPECT_EQ(memcmp(back, in, unsigned(len)), 0);
    }
    KT_EXPECT_EQ(l.rx->sls_i_error, 0u);
    KT_EXPECT_EQ(l.rx->sls_i_tossed, 0u);
}

// Every refusal counts, tosses, and leaves the next packets without C waiting; none reads
// past the packet or writes past the room the caller keeps.
KTEST(slhc, refusals_toss) {
    line l;
    segment s;
    u8* cp;
    int n = slhc_compress(l.tx, in, build(in, s), frame, &cp, 1);
    u8 first[64];
    memcpy(first, frame, unsigned(n));
    const int first_len = n;
    s.ack += 10, s.id += 1;
    n = slhc_compress(l.tx, in, build(in, s), frame, &cp, 1);
    u8 next[16];
    memcpy(next, frame, unsigned(n));
    const int next_len = n;

    // Compressed before any uncompressed packet: tossed.
    KT_EXPECT_EQ(receive(l.rx, next, next_len, back), 0);
    KT_EXPECT_EQ(l.rx->sls_i_tossed, 1u);

    // A C packet for a slot that never took in headers: nothing to rebuild from.
    const u8 unfilled[] = {0xc4, 0x05, 0x12, 0x34, 0x01};
    KT_EXPECT_EQ(receive(l.rx, unfilled, 5, back), 0);
    KT_EXPECT_EQ(l.rx->sls_i_error, 1u);

    // A bad IP checksum on the uncompressed packet.
    u8 bad[64];
    memcpy(bad, first, unsigned(first_len));
    bad[15] ^= 1;
    KT_EXPECT_EQ(receive(l.rx, bad, first_len, back), 0);
    KT_EXPECT_EQ(l.rx->sls_i_badcheck, 1u);
    KT_EXPECT(l.rx->flags & SLF_TOSS);

    KT_EXPECT_EQ(receive(l.rx, first, first_len, back), first_len);
    KT_EXPECT(!(l.rx->flags & SLF_TOSS));

    struct { const char* what; u8 bytes[8]; int len; } bad_frames[] = {
        {"one byte", {0x84}, 1},
        {"slot past the table", {0xc4, 16, 0x12, 0x34, 0x01}, 5},
        {"delta cut short", {0x84, 0x12, 0x34, 0x00, 0x05}, 5},
        {"checksum cut short", {0xc4, 0x00, 0x12}, 3},
        {"urgent then nothing", {0x81, 0x12, 0x34}, 3},
    };
    for (auto& f : bad_frames) {
        const u32 errors = l.rx->sls_i_error, tossed = l.rx->sls_i_tossed;
        memset(back, 0x5a, sizeof back);
        memcpy(back, f.bytes, unsigned(f.len));
        KT_EXPECT_EQ(slhc_uncompress(l.rx, back, f.len), 0);
        KT_EXPECT_EQ(l.rx->sls_i_error, errors + 1);
        KT_EXPECT(l.rx->flags & SLF_TOSS);
        // Nothing written past the packet's own bytes.
        KT_EXPECT_EQ(back[f.len], 0x5a);
        // The next packet without C waits.
        KT_EXPECT_EQ(receive(l.rx, next, next_len, back), 0);
        KT_EXPECT_EQ(l.rx->sls_i_tossed, tossed + 1);
        // An uncompressed packet resynchronises.
        KT_EXPECT_EQ(receive(l.rx, first, first_len, back), first_len);
    }
    // A packet refused half-way (its acknowledgement read, its identification cut short)
    // leaves the slot as it was: the same acknowledgement then rebuilds the sent segment.
    const u8 half[] = {0xe4, 0x00, 0xbe, 0xef, 0x0a, 0x00, 0x01};
    memcpy(back, half, sizeof half);
    KT_EXPECT_EQ(slhc_uncompress(l.rx, back, sizeof half), 0);
    const u8 whole[] = {0xc4, 0x00, 0xbe, 0xef, 0x0a};
    KT_EXPECT_EQ(receive(l.rx, whole, sizeof whole, back), 40);
    KT_EXPECT_EQ(memcmp(back, in, 40), 0);

    // Uncompressed-TCP packets whose headers run past their length: refused as runts.
    struct { int ip_options, tcp_options, cut; } runts[] = {{40, 0, 59}, {0, 40, 59}, {0, 0, 39},
                                                            {40, 40, 119}, {0, 0, 19}};
    for (auto& r : runts) {
        segment t = s;
        t.ip_options = r.ip_options, t.tcp_options = r.tcp_options;
        build(back, t);
        back[9] = 0;
        const u32 runt = l.rx->sls_i_runt;
        KT_EXPECT_EQ(slhc_remember(l.rx, back, r.cut), 0);
        KT_EXPECT_EQ(l.rx->sls_i_runt, runt + 1);
        KT_EXPECT(l.rx->flags & SLF_TOSS);
    }
    // An uncompressed packet naming a slot past the table.
    build(back, s);
    back[9] = 16;
    KT_EXPECT_EQ(slhc_remember(l.rx, back, 40), 0);
}

// A line without tables (slot counts out of range) sends everything unchanged and refuses
// every compressed packet.
KTEST(slhc, no_tables) {
    slhc_state* comp = slhc_init(0, 256);
    KT_EXPECT(comp != nullptr);
    KT_EXPECT(comp->rstate == nullptr && comp->tstate == nullptr);
    segment s;
    const int len = build(in, s);
    u8* cp;
    KT_EXPECT_EQ(slhc_compress(comp, in, len, frame, &cp, 1), len);
    KT_EXPECT(cp == in);
    memcpy(back, in, unsigned(len));
    back[9] = 0;
    KT_EXPECT_EQ(slhc_remember(comp, back, len), 0);
    const u8 c_frame[] = {0xc4, 0x00, 0x12, 0x34, 0x01};
    memcpy(back, c_frame, 5);
    KT_EXPECT_EQ(slhc_uncompress(comp, back, 5), 0);
    slhc_free(comp);
    slhc_free(nullptr);
    KT_EXPECT_EQ(slhc_toss(nullptr), 0);
}
