// PPP BSD-Compress in both directions: text and noise through a compressor and a
// decompressor of each code width, with the dictionary filling, widening and clearing; the
// code bytes of a small packet; and packets a peer could send that must be refused without
// writing past the buffer they are rebuilt in.
#include <tavek/ktest.h>
#include <tavek/ppp_bsdcomp.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/string.h>

namespace {

struct rng {
    u32 s;
    u32 next() {
        s = s * 1103515245u + 12345u;
        return s >> 8;
    }
};

constexpr int MRU = 1500;
constexpr int OSIZE = MRU + 4;
constexpr u8 CANARY = 0x5a;

int make_packet(u8* p, u16 proto, int n, bool noise, rng& r) {
    static const char* const words[] = {"lzw ", "code ", "width ", "clear ", "ratio ",
                                        "the ", "of ", "dictionary ", "string ", "peer "};
    p[0] = 0xff, p[1] = 0x03, p[2] = u8(proto >> 8), p[3] = u8(proto);
    for (int i = 0; i < n;) {
        if (noise) {
            p[4 + i++] = u8(r.next());
            continue;
        }
        const char* w = words[r.next() % 10];
        for (; *w && i < n; ++w) p[4 + i++] = u8(*w);
    }
    return n + 4;
}

struct pair {
    bsd_comp_state* tx;
    bsd_comp_state* rx;
};

pair open_pair(int width) {
    const u8 o[3] = {CI_BSD_COMPRESS, 3, u8(0x20 | width)};
    pair p = {static_cast<bsd_comp_state*>(bsd_compressor_alloc(o, 3)),
              static_cast<bsd_comp_state*>(bsd_decompressor_alloc(o, 3))};
    if (p.tx && !bsd_compressor_init(p.tx, o, 3, 1, 0, 0)) p.tx = nullptr;
    if (p.rx && !bsd_decompressor_init(p.rx, o, 3, 1, 0, MRU, 0)) p.rx = nullptr;
    return p;
}

void close_pair(pair p) {
    bsd_state_free(p.tx);
    bsd_state_free(p.rx);
}

int cross(pair p, const u8* pkt, int len, u8* wire, u8* back) {
    int c = bsd_compress_packet(p.tx, pkt, wire, len, OSIZE);
    if (c == 0) {
        bsd_incomp_packet(p.rx, pkt, len);
        return 0;
    }
    if (c >= len || wire[2] != 0 || wire[3] != 0xfd) return -1;
    memset(back, CANARY, OSIZE + 8);
    int d = bsd_decomp(p.rx, wire, c, back, OSIZE);
    if (d != len || memcmp(back + 3, pkt + 3, unsigned(len - 3)) != 0) return -1;
    return back[OSIZE] == CANARY ? 1 : -1;
}

struct buffers {
    u8* pkt;
    u8* wire;
    u8* back;
    bool ok() const { return pkt && wire && back; }
    buffers()
        : pkt(static_cast<u8*>(kmalloc(4096, gfp_kernel))),
          wire(static_cast<u8*>(kmalloc(4096, gfp_kernel))),
          back(static_cast<u8*>(kmalloc(4096, gfp_kernel))) {}
    ~buffers() { kfree(pkt), kfree(wire), kfree(back); }
};

// A compressed packet of 9-bit codes, sequence `seq`, with the final bits filled with ones.
int code_packet(u8* out, u16 seq, const u32* codes, int n) {
    out[0] = 0xff, out[1] = 0x03, out[2] = 0, out[3] = 0xfd, out[4] = u8(seq >> 8), out[5] = u8(seq);
    int len = 6, bits = 0;
    u32 acc = 0;
    for (int i = 0; i < n; i++) {
        acc = acc << 9 | codes[i];
        bits += 9;
        while (bits >= 8) out[len++] = u8(acc >> (bits -= 8));
    }
    if (bits) out[len++] = u8(acc << (8 - bits) | (0xffu >> bits));
    return len;
}

}  // namespace

KTEST(ppp_bsdcomp, options) {
    struct {
        u8 o[4];
        int len;
        bool taken;
        u32 hsize, hshift;
    } cases[] = {
        {{21, 3, 0x2f}, 3, true, 35023, 7},  {{21, 3, 0x2c}, 3, true, 5003, 4},
        {{21, 3, 0x29}, 3, true, 5003, 4},   {{21, 3, 0x2d}, 3, true, 9001, 5},
        {{21, 3, 0x2e}, 3, true, 18013, 6},  {{21, 3, 0x30}, 3, false, 0, 0},
        {{21, 3, 0x28}, 3, false, 0, 0},     {{21, 3, 0x4f}, 3, false, 0, 0},
        {{21, 3, 0x2f, 0}, 4, false, 0, 0},  {{21, 3, 0x2f}, 2, false, 0, 0},
        {{21, 4, 0x2f}, 3, false, 0, 0},     {{26, 3, 0x2f}, 3, false, 0, 0},
    };
    for (auto& c : cases) {
        auto* db = static_cast<bsd_comp_state*>(bsd_decompressor_alloc(c.o, c.len));
        KT_EXPECT_EQ(db != nullptr, c.taken);
        if (db) {
            KT_EXPECT_EQ(db->hsize, c.hsize);
            KT_EXPECT_EQ(db->hshift, c.hshift);
            KT_EXPECT_EQ(db->maxmaxcode, (1u << (c.o[2] & 0x1f)) - 1);
            KT_EXPECT(db->string_lengths != nullptr);
        }
        bsd_state_free(db);
    }
    const u8 w15[3] = {21, 3, 0x2f}, w12[3] = {21, 3, 0x2c};
    void* tx = bsd_compressor_alloc(w15, 3);
    KT_EXPECT(tx != nullptr);
    if (!tx) return;
    KT_EXPECT(static_cast<bsd_comp_state*>(tx)->string_lengths == nullptr);
    KT_EXPECT_EQ(bsd_compressor_init(tx, w12, 3, 0, 0, 0), 0);
    KT_EXPECT_EQ(bsd_compressor_init(tx, w15, 3, 0, 0, 0), 1);
    // A compressor's state has no length table and cannot decompress.
    KT_EXPECT_EQ(bsd_decompressor_init(tx, w15, 3, 0, 0, MRU, 0), 0);
    bsd_state_free(tx);
    bsd_state_free(nullptr);
}

// Protocol 0x21 with the one byte 0x41: codes 0x021 and 0x041 and six fill bits, 9 bytes
// against 5, so it goes as it is; the decompressor rebuilds it from those code bytes.
KTEST(ppp_bsdcomp, one_byte_packet) {
    pair p = open_pair(12);
    KT_EXPECT(p.tx && p.rx);
    if (!p.tx || !p.rx) return;
    const u8 pkt[5] = {0xff, 0x03, 0x00, 0x21, 0x41};
    u8 out[16];
    KT_EXPECT_EQ(bsd_compress_packet(p.tx, pkt, out, 5, OSIZE), 0);
    compression_stats st;
    bsd_get_stats(p.tx, &st);
    KT_EXPECT_EQ(st.inc_packets, 1u);
    KT_EXPECT_EQ(st.inc_bytes, 2u);
    KT_EXPECT_EQ(p.tx->seqno, 1);
    // Compressed, it would have been these bytes.
    const u8 wire[9] = {0xff, 0x03, 0x00, 0xfd, 0x00, 0x00, 0x10, 0x90, 0x7f};
    u8 back[OSIZE];
    KT_EXPECT_EQ(bsd_decomp(p.rx, wire, 9, back, OSIZE), 5);
    KT_EXPECT(memcmp(back, pkt, 5) == 0);
    // Only the header: nothing decoded, the 3 bytes in front.
    const u8 bare[6] = {0xff, 0x03, 0x00, 0xfd, 0x00, 0x01};
    KT_EXPECT_EQ(bsd_decomp(p.rx, bare, 6, back, OSIZE), 3);
    close_pair(p);
}

KTEST(ppp_bsdcomp, control_protocols_are_left_alone) {
    pair p = open_pair(15);
    KT_EXPECT(p.tx && p.rx);
    if (!p.tx || !p.rx) return;
    u8 pkt[64] = {0xff, 0x03, 0xc0, 0x21, 1, 2, 3, 4};
    u8 out[64];
    const u16 protos[] = {0xc021, 0x00fd, 0x0020, 0x00fa, 0x8021};
    for (u16 proto : protos) {
        pkt[2] = u8(proto >> 8), pkt[3] = u8(proto);
        KT_EXPECT_EQ(bsd_compress_packet(p.tx, pkt, out, 40, OSIZE), 0);
        bsd_incomp_packet(p.rx, pkt, 40);
    }
    KT_EXPECT_EQ(p.tx->seqno, 0);
    KT_EXPECT_EQ(p.rx->seqno, 0);
    KT_EXPECT_EQ(p.tx->uncomp_count, 0u);
    KT_EXPECT_EQ(p.rx->incomp_count, 0u);
    KT_EXPECT_EQ(p.tx->max_ent, 256u);
    close_pair(p);
}

// Enough text and noise that the dictionary fills, the ratio check clears it and the CLEAR
// code crosses, for the smallest, a middle and the largest width.
KTEST(ppp_bsdcomp, round_trip_every_width) {
    buffers b;
    KT_EXPECT(b.ok());
    if (!b.ok()) return;
    const int widths[] = {9, 10, 12, 15};
    for (int width : widths) {
        pair p = open_pair(width);
        KT_EXPECT(p.tx && p.rx);
        if (!p.tx || !p.rx) {
            close_pair(p);
            continue;
        }
        rng r = {u32(width) * 77};
        int sent[2] = {0, 0}, bad = 0, clears = 0, widest = 9;
        u32 last_max = 256;
        int rounds = width == 15 ? 1200 : 500;
        for (int i = 0; i < rounds; i++) {
            // Runs of noise long enough to spoil the ratio of a full dictionary.
            bool noise = (i / 40) % 3 == 2 && i % 2;
            int n = i % 13 == 0 ? int(r.next() % 3) : 20 + int(r.next() % 1480);
            int len = make_packet(b.pkt, u16(i % 9 == 4 ? 0x57 : 0x21), n, noise, r);
            int k = cross(p, b.pkt, len, b.wire, b.back);
            if (k < 0) {
                bad++;
                break;
            }
            sent[k]++;
            if (p.tx->max_ent < last_max) clears++;
            last_max = p.tx->max_ent;
            if (p.tx->code_width > widest) widest = p.tx->code_width;
            if (p.tx->max_ent != p.rx->max_ent || p.tx->code_width != p.rx->code_width ||
                p.tx->seqno != p.rx->seqno) {
                bad++;
                break;
            }
        }
        KT_EXPECT_EQ(bad, 0);
        KT_EXPECT(sent[0] > 0 && sent[1] > 0);
        KT_EXPECT(clears > 0);
        KT_EXPECT_EQ(widest, width);
        compression_stats tx, rx;
        bsd_get_stats(p.tx, &tx);
        bsd_get_stats(p.rx, &rx);
        KT_EXPECT_EQ(tx.unc_packets, rx.unc_packets);
        KT_EXPECT_EQ(tx.unc_bytes - tx.inc_bytes + 3 * tx.comp_packets, rx.unc_bytes - rx.inc_bytes);
        KT_EXPECT_EQ(tx.comp_packets, rx.comp_packets);
        KT_EXPECT_EQ(tx.inc_packets, rx.inc_packets);
        KT_EXPECT_EQ(tx.in_count, rx.in_count);
        close_pair(p);
    }
}

// At max_ent 511 the compressor still sends its next code in 9 bits and widens before it
// assigns 512; the decompressor widens once it assigned 511 itself.
KTEST(ppp_bsdcomp, widening_across_a_packet_boundary) {
    buffers b;
    pair p = open_pair(12);
    KT_EXPECT(b.ok() && p.tx && p.rx);
    if (!b.ok() || !p.tx || !p.rx) return;
    rng r = {5};
    for (int i = 0; i < 600 && p.tx->max_ent < 1100; i++) {
        // Small packets, so that some packet ends right at the widening.
        int len = make_packet(b.pkt, 0x21, 3 + int(r.next() % 30), i % 4 == 1, r);
        KT_EXPECT(cross(p, b.pkt, len, b.wire, b.back) >= 0);
        KT_EXPECT_EQ(p.rx->code_width, p.tx->code_width);
        KT_EXPECT_EQ(p.rx->max_ent, p.tx->max_ent);
    }
    KT_EXPECT(p.tx->max_ent >= 1023);
    KT_EXPECT_EQ(p.tx->code_width, p.tx->max_ent >= 2047 ? 12 : p.tx->max_ent >= 1023 ? 11 : 10);
    close_pair(p);
}

KTEST(ppp_bsdcomp, hostile_packets) {
    buffers b;
    pair p = open_pair(12);
    KT_EXPECT(b.ok() && p.tx && p.rx);
    if (!b.ok() || !p.tx || !p.rx) return;
    u8 pkt[32];
    u8 back[OSIZE + 8];

    struct {
        const char* what;
        u32 codes[6];
        int n;
        int want;
    } cases[] = {
        // The first code of a packet names a string the dictionary lacks.
        {"first code past the dictionary", {0x101}, 1, DECOMP_FATAL},
        // Past max_ent + 1: a code the sender cannot have assigned yet.
        {"code two past the dictionary", {0x41, 0x102}, 2, DECOMP_FATAL},
        {"code far past the dictionary", {0x41, 0x1ff}, 2, DECOMP_FATAL},
        // The one code past the dictionary a sender does send: the previous string and its
        // first byte ("AAA").
        {"the code being assigned", {0x41, 0x101}, 2, 3 + 3},
        // CLEAR followed by more codes.
        {"CLEAR in the middle", {0x41, 0x100, 0x42}, 3, DECOMP_FATAL},
        // CLEAR as the packet's last code: what came before is returned.
        {"CLEAR at the end", {0x41, 0x42, 0x100}, 3, 3 + 2},
    };
    for (auto& c : cases) {
        bsd_state_reset(p.rx);
        int n = code_packet(pkt, 0, c.codes, c.n);
        memset(back, CANARY, sizeof back);
        int got = bsd_decomp(p.rx, pkt, n, back, OSIZE);
        if (got != c.want) ktest_fail(kt, __FILE__, __LINE__, c.what, got, c.want);
        KT_EXPECT_EQ(back[OSIZE], CANARY);
    }
    // The CLEAR at the end emptied the dictionary.
    KT_EXPECT_EQ(p.rx->max_ent, 256u);
    KT_EXPECT(memcmp(back + 3, "AB", 2) == 0);

    // Sequence one ahead: -1, and the next packet is still expected under the old number.
    bsd_state_reset(p.rx);
    const u32 ab[] = {0x41, 0x42};
    int n = code_packet(pkt, 1, ab, 2);
    KT_EXPECT_EQ(bsd_decomp(p.rx, pkt, n, back, OSIZE), DECOMP_ERROR);
    n = code_packet(pkt, 0, ab, 2);
    KT_EXPECT_EQ(bsd_decomp(p.rx, pkt, n, back, OSIZE), 5);
    // A header cut short.
    KT_EXPECT_EQ(bsd_decomp(p.rx, pkt, 5, back, OSIZE), DECOMP_ERROR);

    // A packet that rebuilds past the room: fatal, and nothing written past it.
    bsd_state_reset(p.tx);
    bsd_state_reset(p.rx);
    rng r = {3};
    int len = make_packet(b.pkt, 0x21, 1400, false, r);
    int c = bsd_compress_packet(p.tx, b.pkt, b.wire, len, 4096);
    KT_EXPECT(c > 0);
    memset(b.back, CANARY, 4096);
    KT_EXPECT_EQ(bsd_decomp(p.rx, b.wire, c, b.back, 600), DECOMP_FATAL);
    bool clean = true;
    for (int i = 600; i < 4096; i++) clean &= b.back[i] == CANARY;
    KT_EXPECT(clean);

    // The compressor never writes past its room either, and then sends the packet as it is.
    bsd_state_reset(p.tx);
    memset(b.wire, CANARY, 4096);
    len = make_packet(b.pkt, 0x21, 1400, true, r);
    KT_EXPECT_EQ(bsd_compress_packet(p.tx, b.pkt, b.wire, len, 300), 0);
    clean = true;
    for (int i = 300; i < 4096; i++) clean &= b.wire[i] == CANARY;
    KT_EXPECT(clean);

    // After a reset on both sides the pair works again.
    bsd_state_reset(p.tx);
    bsd_state_reset(p.rx);
    len = make_packet(b.pkt, 0x21, 900, false, r);
    KT_EXPECT_EQ(cross(p, b.pkt, len, b.wire, b.back), 1);
    close_pair(p);
}
