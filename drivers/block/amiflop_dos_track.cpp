// The MS-DOS track layout: nine (or eighteen) sectors with ID and data fields, each byte one MFM
// word, guarded by CRC-CCITT.
#include <tavek/amiflop.h>
#include <tavek/kernel.h>

namespace {

constexpr u16 SYNC = 0x4489, ID_MARK = 0x5554, DATA_MARK = 0x5545;
// The CRC after three 0xa1 syncs and the ID mark, and after the syncs and the data mark.
constexpr u16 ID_CRC_START = 0xb230, DATA_CRC_START = 0xe295;

// Each nibble's four data cells with their clocks, after a data bit of 1.
constexpr u8 nibble_cells[16] = {0x2a, 0x29, 0x24, 0x25, 0x12, 0x11, 0x14, 0x15,
                                 0x4a, 0x49, 0x44, 0x45, 0x52, 0x51, 0x54, 0x55};

struct crc_tables {
    u8 hi[256], lo[256];
};

constexpr crc_tables make_crc_tables() {
    crc_tables t = {};
    for (unsigned b = 0; b < 256; b++) {
        u16 crc = u16(b << 8);
        for (int i = 0; i < 8; i++) crc = u16(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
        t.hi[b] = u8(crc >> 8);
        t.lo[b] = u8(crc);
    }
    return t;
}
constexpr crc_tables crc_table = make_crc_tables();

u8 nibble_of[128];

// One byte's word: a clock cell is set where the data cells on both sides are 0.
u16 encode_byte(u8 b, u16 prev) {
    u16 hi = nibble_cells[b >> 4], lo = nibble_cells[b & 15];
    if (!(prev & 1) && !(hi & 0x40)) hi |= 0x80;
    if (!(b & 0x10) && !(lo & 0x40)) lo |= 0x80;
    return u16(hi << 8 | lo);
}

u8 decode_word(u16 w) { return u8(nibble_of[(w >> 8) & 0x7f] << 4 | nibble_of[w & 0x7f]); }

struct writer {
    u32* at;
    u32 prev;
    void put(u32 v, unsigned n = 1) {
        while (n--) *at++ = prev = v;
    }
    // Bytes two to a longword; n is even.
    void bytes(const u8* p, unsigned n) {
        for (unsigned i = 0; i < n; i += 2) {
            u16 a = encode_byte(p[i], u16(prev));
            u16 b = encode_byte(p[i + 1], a);
            put(u32(a) << 16 | b);
        }
    }
};

struct reader {
    const u16* w;
    unsigned words;
    unsigned pos;
    // Past the next run of syncs; false when none is left.
    bool past_sync() {
        while (pos < words && w[pos] != SYNC) pos++;
        while (pos < words && w[pos] == SYNC) pos++;
        return pos < words;
    }
    // n bytes from the position on, false when the capture ends first.
    bool bytes(u8* out, unsigned n) {
        if (words - pos < n) return false;
        for (unsigned i = 0; i < n; i++) out[i] = decode_word(w[pos++]);
        return true;
    }
};

u32 load_be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

}

extern "C" u16 dos_crc(u16 crc, const u8* data, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        u8 index = u8(crc >> 8) ^ data[i];
        crc = u16((crc_table.hi[index] ^ (crc & 0xff)) << 8 | crc_table.lo[index]);
    }
    return crc;
}

extern "C" void dos_decode_table_init() {
    for (u8& n : nibble_of) n = 0xff;
    for (unsigned i = 0; i < 16; i++) nibble_of[nibble_cells[i]] = u8(i);
}

extern "C" unsigned dos_track_encode(const amiflop_track* t) {
    writer out = {reinterpret_cast<u32*>(t->raw), 0};
    out.put(0x92549254, 425 + (t->sector_factor == 2 ? 473 : 0));
    out.put(0x92549254, 20);
    out.put(0xaaaaaaaa, 6);
    out.put(0x52245224);
    out.put(0x52245552);
    out.put(0x92549254, 20);
    unsigned cylinder = unsigned(t->track) / 2, head = unsigned(t->track) % 2;
    for (unsigned s = 0; s < t->sectors; s++) {
        u8 id[28];
        id[0] = u8(cylinder);
        id[1] = u8(head);
        id[2] = u8(s + 1);
        id[3] = 2;
        u16 crc = dos_crc(ID_CRC_START, id, 4);
        id[4] = u8(crc >> 8);
        id[5] = u8(crc);
        for (unsigned i = 6; i < 28; i++) id[i] = 0x4e;
        out.put(0xaaaaaaaa, 6);
        out.put(0x44894489);
        out.put(0x44895554);
        out.bytes(id, 28);
        out.put(0xaaaaaaaa, 6);
        out.put(0x44894489);
        out.put(0x44895545);
        const u8* data = t->track_buffer + s * 512;
        out.bytes(data, 512);
        crc = dos_crc(DATA_CRC_START, data, 512);
        u8 tail[4] = {u8(crc >> 8), u8(crc), 0x4e, 0x4e};
        out.bytes(tail, 4);
        out.put(0x92549254, 38);
    }
    auto* end = reinterpret_cast<u16*>(out.at);
    *end = 0xaaa8;
    return unsigned(reinterpret_cast<u8*>(end + 1) - t->raw);
}

extern "C" int dos_read(const amiflop_track* t) {
    reader in = {reinterpret_cast<const u16*>(t->raw), t->raw_bytes / 2, 0};
    unsigned cylinder = unsigned(t->track) / 2, head = unsigned(t->track) % 2;
    // A sector seen twice must not stand in for one never found.
    u32 seen = 0;
    for (unsigned c = 0; c < t->sectors;) {
        u8 id[8];
        for (;;) {
            if (!in.past_sync()) {
                printk("<6>dos_read: no hdr sync on track %d, unit %d for sector %d\n", t->track,
                       t->drive, c);
                return 1;
            }
            if (in.w[in.pos] == ID_MARK) break;
        }
        in.pos++;
        if (!in.bytes(id, 8)) {
            printk("<6>dos_read: no hdr sync on track %d, unit %d for sector %d\n", t->track,
                   t->drive, c);
            return 1;
        }
        u16 stored = u16(id[4] << 8 | id[5]), computed = dos_crc(ID_CRC_START, id, 4);
        if (stored != computed) {
            printk("<6>dos_read: MFM_HEADER %04x,%04x\n", stored, computed);
            return 2;
        }
        if (id[0] != cylinder) {
            printk("<6>dos_read: MFM_TRACK %d, %d\n", id[0], cylinder);
            return 4;
        }
        if (id[1] != head) {
            printk("<6>dos_read: MFM_SIDE %d, %d\n", id[1], head);
            return 4;
        }
        if (id[3] != 2) {
            printk("<6>dos_read: unknown sector len descriptor %d\n", id[3]);
            return 3;
        }
        // The medium names the slot; one outside the track buffer is a bad header.
        if (id[2] < 1 || id[2] > t->sectors) {
            printk("<6>dos_read: sector %d outside the track\n", id[2]);
            return 2;
        }
        if (seen & 1u << (id[2] - 1)) continue;
        if (!in.past_sync()) {
            printk("<6>dos_read: no data sync on track %d, unit %d for sector%d, disk sector %d\n",
                   t->track, t->drive, c, id[2]);
            return 1;
        }
        if (in.w[in.pos] != DATA_MARK) {
            printk("<6>dos_read: no data mark after sync (%d,%d,%d,%d) sc=%d\n", id[0], id[1],
                   id[2], id[3], c);
            return 1;
        }
        in.pos++;
        u8* slot = t->track_buffer + (id[2] - 1) * 512;
        u8 tail[4];
        if (!in.bytes(slot, 512) || !in.bytes(tail, 4)) {
            printk("<6>dos_read: no data sync on track %d, unit %d for sector%d, disk sector %d\n",
                   t->track, t->drive, c, id[2]);
            return 1;
        }
        stored = u16(tail[0] << 8 | tail[1]);
        computed = dos_crc(DATA_CRC_START, slot, 512);
        if (stored != computed) {
            printk("<6>dos_read: MFM_DATA (%d,%d,%d,%d) sc=%d, %x %x\n", id[0], id[1], id[2], id[3],
                   c, stored, computed);
            printk("<6>data=(%lx,%lx,%lx,%lx,...)\n", (unsigned long)load_be32(slot),
                   (unsigned long)load_be32(slot + 4), (unsigned long)load_be32(slot + 8),
                   (unsigned long)load_be32(slot + 12));
            return 3;
        }
        seen |= 1u << (id[2] - 1);
        c++;
    }
    return 0;
}
