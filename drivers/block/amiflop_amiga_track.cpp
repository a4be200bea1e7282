// The Amiga track layout: eleven (or twenty-two) sectors, each field odd/even MFM encoded, with
// the header and data checksums that reading checks.
#include <tavek/amiflop.h>
#include <tavek/kernel.h>

namespace {

constexpr u32 DATA_CELLS = 0x55555555;
constexpr u16 SYNC = 0x4489;
// Each sector's longwords after its sync: info, label, two checksums, data.
constexpr unsigned SECTOR_WORDS = (2 + 8 + 2 + 2 + 256) * 2;

// The clock cells for the data cells of `v`; bit 31's clock looks at the longword before.
u32 encode_cells(u32 v, u32 prev) {
    v &= DATA_CELLS;
    u32 w = v ^ DATA_CELLS;
    u32 out = v | (((w >> 1) | 0x80000000u) & (w << 1));
    if (prev & 1) out &= 0x7fffffff;
    return out;
}

struct writer {
    u32* at;
    u32 prev;
    void put(u32 v) { *at++ = prev = v; }
    // The odd bits of every longword, then the even bits.
    void block(const u32* d, unsigned n) {
        for (unsigned i = 0; i < n; i++) put(encode_cells(d[i] >> 1, prev));
        for (unsigned i = 0; i < n; i++) put(encode_cells(d[i], prev));
    }
};

u32 load_be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
void store_be32(u8* p, u32 v) {
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

// A raw track as 16-bit words; a sector may start at any word.
struct reader {
    const u16* w;
    unsigned words;
    unsigned pos;
    u32 longword(unsigned at) const { return u32(w[at]) << 16 | w[at + 1]; }
    // The next sector's first word: past a sync and every sync right after it.
    bool find_sector() {
        while (pos < words && w[pos] != SYNC) pos++;
        while (pos < words && w[pos] == SYNC) pos++;
        return pos < words;
    }
    // n decoded longwords from the odd/even block at the position, which moves past it.
    void block(u32* out, unsigned n) {
        for (unsigned i = 0; i < n; i++)
            out[i] = (longword(pos + 2 * i) & DATA_CELLS) << 1 |
                     (longword(pos + 2 * (n + i)) & DATA_CELLS);
        pos += 4 * n;
    }
};

}

extern "C" u32 amiga_checksum(const u32* longs, unsigned n) {
    u32 x = 0;
    for (unsigned i = 0; i < n; i++) x ^= longs[i];
    return (x ^ (x >> 1)) & DATA_CELLS;
}

extern "C" unsigned amiga_track_encode(const amiflop_track* t) {
    writer out = {reinterpret_cast<u32*>(t->raw), 0};
    for (unsigned i = 0; i < 415 * t->sector_factor; i++) out.put(0xaaaaaaaa);
    for (unsigned s = 0; s < t->sectors; s++) {
        u32 data[128];
        for (unsigned i = 0; i < 128; i++) data[i] = load_be32(t->track_buffer + s * 512 + i * 4);
        // Info and label, as the header checksum sees them.
        u32 header[5] = {0xff000000u | u32(t->track & 0xff) << 16 | s << 8 | (t->sectors - s)};
        u32 hsum = amiga_checksum(header, 5), dsum = amiga_checksum(data, 128);
        out.put(out.prev & 1 ? 0x2aaaaaaa : 0xaaaaaaaa);
        out.put(0x44894489);
        out.block(header, 1);
        out.block(header + 1, 4);
        out.block(&hsum, 1);
        out.block(&dsum, 1);
        out.block(data, 128);
    }
    auto* tail = reinterpret_cast<u16*>(out.at);
    *tail = out.prev & 1 ? 0x2aa8 : 0xaaa8;
    return unsigned(reinterpret_cast<u8*>(tail + 1) - t->raw);
}

extern "C" int amiga_track_decode(const amiflop_track* t) {
    reader in = {reinterpret_cast<const u16*>(t->raw), t->raw_bytes / 2, 0};
    // The capture is longer than a revolution: a sector seen twice must not stand in for
    // one never found.
    u32 seen = 0;
    for (unsigned c = 0; c < t->sectors;) {
        // A sector cut off by the end of the capture is as good as not found.
        if (!in.find_sector() || in.words - in.pos < SECTOR_WORDS) {
            printk("<6>can't find sync for sector %d\n", c);
            return 1;
        }
        u32 header[5], hsum, dsum;
        in.block(header, 1);
        in.block(header + 1, 4);
        in.block(&hsum, 1);
        in.block(&dsum, 1);
        u32 computed = amiga_checksum(header, 5);
        if (hsum != computed) {
            printk("<6>MFM_HEADER: %08lx,%08lx\n", (unsigned long)hsum, (unsigned long)computed);
            return 2;
        }
        unsigned track = header[0] >> 16 & 0xff, sector = header[0] >> 8 & 0xff;
        if (int(track) != t->track) {
            printk("<6>MFM_TRACK: %d, %d\n", track, t->track);
            return 4;
        }
        // The medium names the slot; one outside the track buffer is a bad header.
        if (sector >= t->sectors) {
            printk("<6>MFM_SECTOR: %d, %d\n", sector, t->sectors);
            return 2;
        }
        if (seen & 1u << sector) continue;
        u32 data[128];
        in.block(data, 128);
        u8* slot = t->track_buffer + sector * 512;
        for (unsigned i = 0; i < 128; i++) store_be32(slot + i * 4, data[i]);
        computed = amiga_checksum(data, 128);
        if (dsum != computed) {
            printk("<6>MFM_DATA: (%x:%d:%d:%d) sc=%d %lx, %lx\n", header[0] >> 24, track, sector,
                   header[0] & 0xff, c, (unsigned long)dsum, (unsigned long)computed);
            printk("<6>data=(%lx,%lx,%lx,%lx)\n", (unsigned long)data[0], (unsigned long)data[1],
                   (unsigned long)data[2], (unsigned long)data[3]);
            return 3;
        }
        seen |= 1u << sector;
        c++;
    }
    return 0;
}
