// PPP Deflate in both directions: packets of text and of noise through a compressor and a
// decompressor of each window size, the packets sent uncompressed taken in by the receiver's
// history, and packets a peer could send that must be refused without writing past the
// buffer they are rebuilt in.
#include <tavek/ktest.h>
#include <tavek/ppp_deflate.h>
#include <tavek/ppp.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#define Z_SOLO 1
#include <zlib.h>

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
constexpr u8 CANARY = 0xa5;

// A packet as the generic layer hands it over: 2 bytes for address and control, the
// protocol, then `n` bytes of text (`noise` false) or of noise.
int make_packet(u8* p, u16 proto, int n, bool noise, rng& r) {
    static const char* const words[] = {"ppp ", "deflate ", "window ", "history ", "packet ",
                                        "the ", "of ", "dictionary ", "stream ", "peer "};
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

u8 opt(int window) { return u8((window - 8) << 4 | 8); }

struct pair {
    void* tx;
    void* rx;
};

pair open_pair(int window) {
    const u8 o[4] = {CI_DEFLATE, 4, opt(window), 0};
    pair p = {z_compressor_alloc(o, 4), z_decompressor_alloc(o, 4)};
    if (p.tx && !z_compressor_init(p.tx, o, 4, 3, 0, 0)) p.tx = nullptr;
    if (p.rx && !z_decompressor_init(p.rx, o, 4, 3, 0, MRU, 0)) p.rx = nullptr;
    return p;
}

void close_pair(pair p) {
    z_compressor_free(p.tx);
    z_decompressor_free(p.rx);
}

// One packet across: compressed and rebuilt, or sent as it is and taken into the history.
// Returns 1 when it went compressed, 0 uncompressed, -1 when it did not arrive intact.
int cross(pair p, const u8* pkt, int len, u8* wire, u8* back) {
    int c = z_compress(p.tx, pkt, wire, len, OSIZE);
    if (c == 0) {
        z_incomp(p.rx, pkt, len);
        return 0;
    }
    if (c >= len || wire[2] != 0 || wire[3] != 0xfd) return -1;
    memset(back, CANARY, OSIZE + 8);
    int d = z_decompress(p.rx, wire, c, back, OSIZE);
    if (d != len || memcmp(back + 2, pkt + 2, unsigned(len - 2)) != 0) return -1;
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

}  // namespace

KTEST(ppp_deflate, options) {
    struct {
        u8 o[5];
        int len;
        bool taken;
    } cases[] = {
        {{26, 4, 0x78, 0}, 4, true},  {{26, 4, 0x08, 0}, 4, true},  {{24, 4, 0x48, 0}, 4, true},
        {{26, 4, 0x79, 0}, 4, false}, {{26, 4, 0x78, 1}, 4, false}, {{26, 4, 0x88, 0}, 4, false},
        {{26, 3, 0x78, 0}, 4, false}, {{25, 4, 0x78, 0}, 4, false}, {{26, 4, 0x78, 0}, 3, false},
        {{26, 4, 0x78, 0, 0}, 5, false},
    };
    for (auto& c : cases) {
        void* tx = z_compressor_alloc(c.o, c.len);
        void* rx = z_decompressor_alloc(c.o, c.len);
        KT_EXPECT_EQ(tx != nullptr, c.taken);
        KT_EXPECT_EQ(rx != nullptr, c.taken);
        z_compressor_free(tx);
        z_decompressor_free(rx);
    }
    // The agreed options must name the window the state was made for.
    const u8 w15[4] = {26, 4, 0x78, 0}, w12[4] = {26, 4, 0x48, 0}, old15[4] = {24, 4, 0x78, 0};
    void* tx = z_compressor_alloc(w15, 4);
    void* rx = z_decompressor_alloc(w15, 4);
    KT_EXPECT(tx && rx);
    if (!tx || !rx) return;
    KT_EXPECT_EQ(z_compressor_init(tx, w12, 4, 0, 0, 0), 0);
    KT_EXPECT_EQ(z_decompressor_init(rx, w12, 4, 0, 0, MRU, 0), 0);
    KT_EXPECT_EQ(z_compressor_init(tx, old15, 4, 0, 0, 0), 1);
    KT_EXPECT_EQ(z_decompressor_init(rx, w15, 4, 0, 0, MRU, 0), 1);
    z_compressor_free(tx);
    z_decompressor_free(rx);
    z_compressor_free(nullptr);
}

KTEST(ppp_deflate, round_trip_every_window) {
    buffers b;
    KT_EXPECT(b.ok());
    if (!b.ok()) return;
    const int windows[] = {8, 9, 12, 15};
    for (int window : windows) {
        pair p = open_pair(window);
        KT_EXPECT(p.tx && p.rx);
        if (!p.tx || !p.rx) {
            close_pair(p);
            continue;
        }
        rng r = {u32(window)};
        int sent[2] = {0, 0}, bad = 0, total = 0;
        for (int i = 0; i < 300; i++) {
            // IP, a two-byte protocol below 0x3fff, and now and then noise or a tiny packet.
            u16 proto = i % 7 == 3 ? 0x0281 : 0x0021;
            bool noise = i % 5 == 2;
            int n = i % 11 == 0 ? int(r.next() % 3) : 40 + int(r.next() % 1400);
            int len = make_packet(b.pkt, proto, n, noise, r);
            int k = cross(p, b.pkt, len, b.wire, b.back);
            if (k < 0)
                bad++;
            else
                sent[k]++;
            total += len;
        }
        KT_EXPECT_EQ(bad, 0);
        KT_EXPECT(sent[0] > 0 && sent[1] > 0);
        compression_stats tx, rx;
        z_stats(p.tx, &tx);
        z_stats(p.rx, &rx);
        KT_EXPECT_EQ(tx.unc_packets, 300u);
        KT_EXPECT_EQ(tx.unc_bytes, u32(total));
        KT_EXPECT_EQ(tx.comp_packets, u32(sent[1]));
        KT_EXPECT_EQ(tx.inc_packets, u32(sent[0]));
        KT_EXPECT_EQ(rx.comp_packets, u32(sent[1]));
        KT_EXPECT_EQ(rx.inc_packets, u32(sent[0]));
        KT_EXPECT_EQ(rx.unc_bytes, u32(total));
        KT_EXPECT(tx.comp_bytes < tx.unc_bytes - tx.inc_bytes);
        close_pair(p);
    }
}

KTEST(ppp_deflate, control_protocols_are_left_alone) {
    buffers b;
    pair p = open_pair(15);
    KT_EXPECT(b.ok() && p.tx && p.rx);
    if (!b.ok() || !p.tx || !p.rx) return;
    rng r = {7};
    const u16 protos[] = {0xc021, 0x80fd, 0x00fd, 0x00fb, 0x4001};
    for (u16 proto : protos) {
        int len = make_packet(b.pkt, proto, 200, false, r);
        KT_EXPECT_EQ(z_compress(p.tx, b.pkt, b.wire, len, OSIZE), 0);
        z_incomp(p.rx, b.pkt, len);
    }
    compression_stats st;
    z_stats(p.tx, &st);
    KT_EXPECT_EQ(st.unc_packets, 0u);
    z_stats(p.rx, &st);
    KT_EXPECT_EQ(st.inc_packets, 0u);
    // Neither side moved its sequence number: the next IP packet still crosses.
    int len = make_packet(b.pkt, 0x21, 300, false, r);
    KT_EXPECT_EQ(cross(p, b.pkt, len, b.wire, b.back), 1);
    KT_EXPECT_EQ(b.wire[4] << 8 | b.wire[5], 0);
    close_pair(p);
}

// The even first byte of a two-byte protocol and the odd one-byte form rebuild the same two
// protocol bytes.
KTEST(ppp_deflate, protocol_bytes) {
    buffers b;
    pair p = open_pair(12);
    KT_EXPECT(b.ok() && p.tx && p.rx);
    if (!b.ok() || !p.tx || !p.rx) return;
    rng r = {9};
    const u16 protos[] = {0x0021, 0x8021, 0x0057, 0x2021};
    for (u16 proto : protos) {
        int len = make_packet(b.pkt, proto, 600, false, r);
        int c = z_compress(p.tx, b.pkt, b.wire, len, OSIZE);
        if (proto > 0x3fff) {
            KT_EXPECT_EQ(c, 0);
            continue;
        }
        KT_EXPECT(c > 0);
        int d = z_decompress(p.rx, b.wire, c, b.back, OSIZE);
        KT_EXPECT_EQ(d, len);
        KT_EXPECT_EQ(b.back[2] << 8 | b.back[3], proto);
    }
    close_pair(p);
}

// A packet that would need more room than the caller gives goes uncompressed, and nothing is
// written past that room.
KTEST(ppp_deflate, output_never_outgrows_its_room) {
    buffers b;
    pair p = open_pair(15);
    KT_EXPECT(b.ok() && p.tx && p.rx);
    if (!b.ok() || !p.tx || !p.rx) return;
    rng r = {11};
    // Half text, half noise: it shrinks, but not below 1000 bytes.
    int len = make_packet(b.pkt, 0x21, 3000, false, r);
    for (int i = 1500; i < 3000; i++) b.pkt[4 + i] = u8(r.next());
    memset(b.wire, CANARY, 4096);
    KT_EXPECT_EQ(z_compress(p.tx, b.pkt, b.wire, len, 600), 0);
    bool clean = true;
    for (int i = 600; i < 4096; i++) clean &= b.wire[i] == CANARY;
    KT_EXPECT(clean);
    z_incomp(p.rx, b.pkt, len);
    // Both histories still agree.
    len = make_packet(b.pkt, 0x21, 900, false, r);
    KT_EXPECT_EQ(cross(p, b.pkt, len, b.wire, b.back), 1);
    close_pair(p);
}

KTEST(ppp_deflate, hostile_packets) {
    buffers b;
    pair p = open_pair(15);
    KT_EXPECT(b.ok() && p.tx && p.rx);
    if (!b.ok() || !p.tx || !p.rx) return;
    rng r = {13};
    u8 good[1600];

    // Sequence 5 while 4 is expected: -1, and the dictionary is untouched.
    for (int i = 0; i < 4; i++) {
        int len = make_packet(b.pkt, 0x21, 500, false, r);
        KT_EXPECT_EQ(cross(p, b.pkt, len, b.wire, b.back), 1);
    }
    int len = make_packet(b.pkt, 0x21, 500, false, r);
    int c = z_compress(p.tx, b.pkt, b.wire, len, OSIZE);
    KT_EXPECT(c > 0 && c < int(sizeof good));
    memcpy(good, b.wire, unsigned(c));
    b.wire[5] = 5;
    KT_EXPECT_EQ(z_decompress(p.rx, b.wire, c, b.back, OSIZE), DECOMP_ERROR);
    KT_EXPECT_EQ(z_decompress(p.rx, good, c, b.back, OSIZE), len);
    KT_EXPECT(memcmp(b.back + 2, b.pkt + 2, unsigned(len - 2)) == 0);

    // Too short to hold a sequence number and data.
    KT_EXPECT_EQ(z_decompress(p.rx, good, 6, b.back, OSIZE), DECOMP_ERROR);

    struct {
        const char* what;
        u8 data[12];
        int n;
    } fatal[] = {
        // A stored block whose length and complement disagree.
        {"bad stored length", {0x00, 0x05, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd', 'e'}, 10},
        // A whole empty stored block, as a plain sync flush ends.
        {"whole empty block", {0x00, 0x00, 0x00, 0xff, 0xff}, 5},
        // A fixed-code block cut off before its end-of-block code.
        {"block left open", {0x4a, 0x04}, 2},
        // The last block of a stream: a peer never ends it.
        {"final block", {0x01, 0x00, 0x00, 0xff, 0xff}, 5},
        // Block type 3 does not exist.
        {"bad block type", {0x07}, 1},
    };
    for (auto& f : fatal) {
        z_decompressor_reset(p.rx);
        u8 pkt[20] = {0xff, 0x03, 0x00, 0xfd, 0x00, 0x00};
        memcpy(pkt + 6, f.data, unsigned(f.n));
        memset(b.back, CANARY, OSIZE + 8);
        int d = z_decompress(p.rx, pkt, 6 + f.n, b.back, OSIZE);
        if (d != DECOMP_FATAL) ktest_fail(kt, __FILE__, __LINE__, f.what, d, DECOMP_FATAL);
        KT_EXPECT_EQ(b.back[OSIZE], CANARY);
    }

    // A packet that inflates past the MRU: fatal, and the buffer's end is not crossed.
    z_compressor_reset(p.tx);
    z_decompressor_reset(p.rx);
    len = make_packet(b.pkt, 0x21, 3000, false, r);
    c = z_compress(p.tx, b.pkt, b.wire, len, 4096);
    KT_EXPECT(c > 0);
    memset(b.back, CANARY, 4096);
    KT_EXPECT_EQ(z_decompress(p.rx, b.wire, c, b.back, OSIZE), DECOMP_FATAL);
    bool clean = true;
    for (int i = OSIZE; i < 4096; i++) clean &= b.back[i] == CANARY;
    KT_EXPECT(clean);
    // One that fills the room exactly is whole.
    z_compressor_reset(p.tx);
    z_decompressor_reset(p.rx);
    len = make_packet(b.pkt, 0x21, MRU, false, r);
    KT_EXPECT_EQ(len, OSIZE);
    KT_EXPECT_EQ(cross(p, b.pkt, len, b.wire, b.back), 1);

    // After a reset on both sides all is well again.
    z_compressor_reset(p.tx);
    z_decompressor_reset(p.rx);
    len = make_packet(b.pkt, 0x21, 800, false, r);
    KT_EXPECT_EQ(cross(p, b.pkt, len, b.wire, b.back), 1);
    close_pair(p);
}

namespace {

// zlib's memory for the streams made here: one area, handed out in order.
u8 zwork[64 * 1024];
unsigned long zwork_used;
void* test_alloc(void*, unsigned items, unsigned size) {
    unsigned long n = (u64(items) * size + 7) & ~7ull;
    if (n > sizeof zwork - zwork_used) return nullptr;
    void* at = zwork + zwork_used;
    zwork_used += n;
    return at;
}
void test_free(void*, void*) {}

}  // namespace

// The history call refuses a stream that stands inside a block, where what it appended would
// be read as that block's data; between blocks it appends, and a later back reference into
// the appended bytes resolves.
KTEST(ppp_deflate, incomp_needs_a_block_boundary) {
    struct {
        const char* what;
        u8 data[8];
        int n;     // fed with an ordinary flush
        int tail;  // the last bytes of those, fed so that inflate stops at the next block
        int want;
    } cases[] = {
        {"fresh stream", {}, 0, 0, Z_OK},
        {"inside a stored block", {0x00, 0x0a, 0x00, 0xf5, 0xff, 'a', 'b'}, 7, 0, Z_DATA_ERROR},
        {"inside a fixed-code block", {0x4a, 0x04}, 2, 0, Z_DATA_ERROR},
        {"after a flushed block", {0x4a, 0x04, 0x00, 0x00, 0x00, 0xff, 0xff}, 7, 4, Z_OK},
    };
    for (auto& c : cases) {
        zwork_used = 0;
        z_stream s = {};
        s.zalloc = test_alloc;
        s.zfree = test_free;
        KT_EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
        u8 out[64];
        s.next_in = c.data;
        s.avail_in = unsigned(c.n - c.tail);
        s.next_out = out;
        s.avail_out = sizeof out;
        if (s.avail_in) inflate(&s, Z_SYNC_FLUSH);
        if (c.tail) {
            s.avail_in = unsigned(c.tail);
            inflate(&s, Z_BLOCK);
        }
        unsigned produced = unsigned(sizeof out - s.avail_out);
        const u8 more[] = "appended";
        s.next_in = const_cast<u8*>(more);
        s.avail_in = 8;
        uLong total_out = s.total_out;
        int got = zlib_inflateIncomp(&s);
        if (got != c.want) ktest_fail(kt, __FILE__, __LINE__, c.what, got, c.want);
        if (got != Z_OK) {
            inflateEnd(&s);
            continue;
        }
        KT_EXPECT_EQ(s.avail_in, 0u);
        KT_EXPECT_EQ(s.total_out, total_out + 8);
        // A sender whose history holds the same bytes refers back into them.
        z_stream d = {};
        d.zalloc = test_alloc;
        d.zfree = test_free;
        KT_EXPECT_EQ(deflateInit2(&d, 9, Z_DEFLATED, -9, 1, Z_DEFAULT_STRATEGY), Z_OK);
        u8 history[80];
        memcpy(history, out, produced);
        memcpy(history + produced, more, 8);
        deflateSetDictionary(&d, history, produced + 8);
        u8 packet[64];
        d.next_in = const_cast<u8*>(more);
        d.avail_in = 8;
        d.next_out = packet;
        d.avail_out = sizeof packet;
        KT_EXPECT_EQ(deflate(&d, Z_SYNC_FLUSH), Z_OK);
        unsigned plen = unsigned(sizeof packet - d.avail_out);
        // Eight bytes said as one back reference take fewer bytes than eight literals.
        KT_EXPECT(plen < 10);
        deflateEnd(&d);
        u8 again[16] = {};
        s.next_in = packet;
        s.avail_in = plen;
        s.next_out = again;
        s.avail_out = sizeof again;
        KT_EXPECT_EQ(inflate(&s, Z_SYNC_FLUSH), Z_OK);
        KT_EXPECT_EQ(sizeof again - s.avail_out, 8u);
        KT_EXPECT(memcmp(again, more, 8) == 0);
        inflateEnd(&s);
    }
}
