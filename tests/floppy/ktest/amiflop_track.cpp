// The floppy's track layouts: images built and read back, their checksums and CRCs against
// values worked out by hand from the bit rules, and what a damaged track gives.
#include <tavek/ktest.h>
#include <tavek/amiflop.h>
#include <tavek/string.h>

namespace {

alignas(4) u8 raw[30000];
// The track buffer with room after it that no reader may touch.
alignas(4) u8 buffer[AMIFLOP_TRACK_BUFFER + 512];
u8 expected[AMIFLOP_TRACK_BUFFER];

// Checksums and CRCs of this pattern are known from the host.
u8 pattern(unsigned k) { return u8(k * 13 + (k >> 5) * 7 + (k * k >> 3)); }

void fill(unsigned sectors) {
    for (unsigned s = 0; s < sectors; s++)
        for (unsigned k = 0; k < 512; k++) expected[s * 512 + k] = u8(pattern(k) + s * 31);
    // Odd last bytes in every other sector, so both forms of a sector's first longword occur.
    for (unsigned s = 0; s < sectors; s += 2) expected[s * 512 + 511] |= 1;
    memcpy(buffer, expected, sectors * 512);
}

amiflop_track track_of(unsigned sectors, unsigned factor, int track) {
    return {.raw = raw, .raw_bytes = sizeof raw, .track_buffer = buffer, .sectors = sectors,
            .sector_factor = factor, .track = track, .drive = 0};
}

u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// Reads the track into a cleared buffer and tells whether every sector came back.
int read_back(int (*reader)(const amiflop_track*), const amiflop_track& t, bool* same) {
    memset(buffer, 0, sizeof buffer);
    int r = reader(&t);
    *same = memcmp(buffer, expected, t.sectors * 512) == 0;
    return r;
}

bool guard_untouched() {
    for (unsigned i = AMIFLOP_TRACK_BUFFER; i < sizeof buffer; i++)
        if (buffer[i]) return false;
    return true;
}

// One byte's MFM word worked out cell by cell: a clock is set between two zero data cells.
u16 mfm_byte(u8 b, unsigned prev_bit) {
    u16 w = 0;
    for (int i = 7; i >= 0; i--) {
        unsigned d = (b >> i) & 1;
        w = u16(w << 2 | (!prev_bit && !d) << 1 | d);
        prev_bit = d;
    }
    return w;
}

void put_be16(u8* p, u16 v) {
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}

// Rewrites sector s's ID on an MS-DOS image with the given fields and a right CRC.
void forge_dos_id(unsigned s, u8 cylinder, u8 head, u8 sector, u8 size) {
    u8 id[6] = {cylinder, head, sector, size};
    u16 crc = dos_crc(0xb230, id, 4);
    id[4] = u8(crc >> 8);
    id[5] = u8(crc);
    u8* at = raw + 473 * 4 + s * 1304 + 8 * 4;
    unsigned prev = 0;  // the ID mark ends in a 0 data cell
    for (unsigned i = 0; i < 6; i++) {
        u16 w = mfm_byte(id[i], prev);
        put_be16(at + 2 * i, w);
        prev = w & 1;
    }
}

}

KTEST(amiflop_track, checksums_and_crcs) {
    static u8 sector[512];
    for (unsigned k = 0; k < 512; k++) sector[k] = pattern(k);
    u32 longs[128];
    for (unsigned i = 0; i < 128; i++) longs[i] = be32(sector + 4 * i);
    KT_EXPECT_EQ(amiga_checksum(longs, 128), 0x40501000u);
    // Longwords that XOR to zero.
    for (unsigned k = 0; k < 512; k++) sector[k] = u8((k * k + 3 * k + 1) ^ (k >> 4));
    for (unsigned i = 0; i < 128; i++) longs[i] = be32(sector + 4 * i);
    KT_EXPECT_EQ(amiga_checksum(longs, 128), 0u);
    u32 header[5] = {0xff070308};
    KT_EXPECT_EQ(amiga_checksum(header, 5), 0x00040004u);

    KT_EXPECT_EQ(dos_crc(0xffff, reinterpret_cast<const u8*>("123456789"), 9), 0x29b1);
    const u8 marks[] = {0xa1, 0xa1, 0xa1, 0xfe};
    KT_EXPECT_EQ(dos_crc(0xffff, marks, 4), 0xb230);
    const u8 data_mark[4] = {0xa1, 0xa1, 0xa1, 0xfb};
    KT_EXPECT_EQ(dos_crc(0xffff, data_mark, 4), 0xe295);
    const u8 id[4] = {5, 1, 3, 2};
    KT_EXPECT_EQ(dos_crc(0xb230, id, 4), 0x2778);
    for (unsigned k = 0; k < 512; k++) sector[k] = pattern(k);
    KT_EXPECT_EQ(dos_crc(0xe295, sector, 512), 0xa731);
}

KTEST(amiflop_track, amiga_image_round_trip) {
    for (unsigned factor = 1; factor <= 2; factor++) {
        unsigned n = 11 * factor;
        fill(n);
        amiflop_track t = track_of(n, factor, 7);
        unsigned bytes = amiga_track_encode(&t);
        KT_EXPECT_EQ(bytes, factor == 1 ? 13630u : 27258u);
        // The first sector's header after its gap and syncs: track 7, sector 0, 11 to the gap.
        const u8* s0 = raw + 1660 * factor;
        KT_EXPECT_EQ(be32(s0 + 4), 0x44894489u);
        u32 info = ((be32(s0 + 8) & 0x55555555) << 1) | (be32(s0 + 12) & 0x55555555);
        KT_EXPECT_EQ(info, 0xff070000u | n);
        // Each sector's first longword carries the clock of the longword before it.
        unsigned ones = 0, zeros = 0;
        for (unsigned s = 0; s < n; s++) {
            const u8* at = raw + 1660 * factor + s * 1088;
            u32 first = be32(at), before = be32(at - 4);
            KT_EXPECT_EQ(first, before & 1 ? 0x2aaaaaaau : 0xaaaaaaaau);
            (before & 1 ? ones : zeros)++;
        }
        KT_EXPECT(ones > 0 && zeros > 0);
        bool same = false;
        t.raw_bytes = bytes;
        KT_EXPECT_EQ(read_back(amiga_track_decode, t, &same), 0);
        KT_EXPECT(same);
    }
}

// A header encoded by hand from the bit rules: info 0xff070308 after the sync longword.
KTEST(amiflop_track, amiga_header_cells) {
    fill(11);
    amiflop_track t = track_of(11, 1, 7);
    amiga_track_encode(&t);
    const u8* s3 = raw + 1660 + 3 * 1088;
    KT_EXPECT_EQ(be32(s3 + 8), 0x55292924u);
    KT_EXPECT_EQ(be32(s3 + 12), 0x5525292au);
}

KTEST(amiflop_track, amiga_sectors_in_any_order) {
    fill(11);
    amiflop_track t = track_of(11, 1, 7);
    amiga_track_encode(&t);
    static u8 copy[11 * 1088];
    memcpy(copy, raw + 1660, sizeof copy);
    for (unsigned s = 0; s < 11; s++)
        memcpy(raw + 1660 + s * 1088, copy + ((s * 7 + 3) % 11) * 1088, 1088);
    bool same = false;
    t.raw_bytes = 14716;
    KT_EXPECT_EQ(read_back(amiga_track_decode, t, &same), 0);
    KT_EXPECT(same);
}

KTEST(amiflop_track, amiga_damaged_tracks) {
    struct damage {
        const char* what;
        unsigned offset;  // into sector 4's 1088 bytes
        u8 flip;
        int track;
        int code;
    } cases[] = {
        {"header cell", 9, 0x10, 7, 2},
        {"label cell", 20, 0x04, 7, 2},
        {"data cell", 600, 0x01, 7, 3},
        {"sync gone", 4, 0xff, 7, 1},
        {"another track", 0, 0, 8, 4},
    };
    for (const damage& d : cases) {
        fill(11);
        amiflop_track t = track_of(11, 1, 7);
        amiga_track_encode(&t);
        u8* s4 = raw + 1660 + 4 * 1088;
        s4[d.offset] ^= d.flip;
        if (d.offset == 4) memset(s4 + 4, 0, 4);
        t.track = d.track;
        t.raw_bytes = 13630;
        bool same;
        KT_EXPECT_EQ(read_back(amiga_track_decode, t, &same), d.code);
    }
}

// A right checksum on a header naming sector 30 must not put the sector past the buffer.
KTEST(amiflop_track, amiga_sector_outside_buffer) {
    static u8 wide_buffer[31 * 512];
    alignas(4) static u8 wide_raw[1660 + 31 * 1088 + 2];
    amiflop_track wide = {.raw = wide_raw, .raw_bytes = sizeof wide_raw,
                          .track_buffer = wide_buffer, .sectors = 31, .sector_factor = 1,
                          .track = 7, .drive = 0};
    amiga_track_encode(&wide);
    fill(11);
    amiflop_track t = track_of(11, 1, 7);
    t.raw_bytes = amiga_track_encode(&t);
    // Sector 30 of the wide track where the reader looks first.
    memcpy(raw + 1660, wide_raw + 1660 + 30 * 1088, 1088);
    memset(buffer, 0, sizeof buffer);
    KT_EXPECT_EQ(amiga_track_decode(&t), 2);
    KT_EXPECT(guard_untouched());
}

KTEST(amiflop_track, dos_image_round_trip) {
    dos_decode_table_init();
    for (unsigned factor = 1; factor <= 2; factor++) {
        unsigned n = 9 * factor;
        fill(n);
        amiflop_track t = track_of(n, factor, 11);
        unsigned bytes = dos_track_encode(&t);
        KT_EXPECT_EQ(bytes, factor == 1 ? 13630u : 27258u);
        const u8* s0 = raw + (factor == 1 ? 473 : 946) * 4;
        KT_EXPECT_EQ(be32(s0 + 24), 0x44894489u);
        KT_EXPECT_EQ(be32(s0 + 28), 0x44895554u);
        // Cylinder 5, head 1, sector 1, size 2 as bytes after the ID mark.
        u16 prev = 0x5554;
        const u8 id[4] = {5, 1, 1, 2};
        for (unsigned i = 0; i < 4; i++) {
            u16 want = mfm_byte(id[i], prev & 1);
            KT_EXPECT_EQ(u16(s0[32 + 2 * i] << 8 | s0[33 + 2 * i]), want);
            prev = want;
        }
        bool same = false;
        t.raw_bytes = bytes;
        KT_EXPECT_EQ(read_back(dos_read, t, &same), 0);
        KT_EXPECT(same);
    }
}

KTEST(amiflop_track, dos_damaged_tracks) {
    dos_decode_table_init();
    struct damage {
        const char* what;
        u8 cylinder, head, sector, size;
        int code;
    } ids[] = {
        {"size code 3", 5, 1, 4, 3, 3},
        {"another cylinder", 6, 1, 4, 2, 4},
        {"the other side", 5, 0, 4, 2, 4},
        {"sector 0", 5, 1, 0, 2, 2},
        {"sector 10", 5, 1, 10, 2, 2},
        {"sector 255", 5, 1, 255, 2, 2},
    };
    for (const damage& d : ids) {
        fill(9);
        amiflop_track t = track_of(9, 1, 11);
        t.raw_bytes = dos_track_encode(&t);
        forge_dos_id(3, d.cylinder, d.head, d.sector, d.size);
        bool same;
        KT_EXPECT_EQ(read_back(dos_read, t, &same), d.code);
        KT_EXPECT(guard_untouched());
    }
    // Sectors in another order land in their own slots.
    fill(9);
    amiflop_track t = track_of(9, 1, 11);
    t.raw_bytes = dos_track_encode(&t);
    static u8 copy[1304];
    memcpy(copy, raw + 473 * 4 + 2 * 1304, 1304);
    memcpy(raw + 473 * 4 + 2 * 1304, raw + 473 * 4 + 6 * 1304, 1304);
    memcpy(raw + 473 * 4 + 6 * 1304, copy, 1304);
    bool same = false;
    KT_EXPECT_EQ(read_back(dos_read, t, &same), 0);
    KT_EXPECT(same);
    // A bad ID CRC, a bad data CRC, a missing data mark, no syncs at all.
    struct patch {
        unsigned offset;  // into sector 5's 1304 bytes
        u16 word;
        int code;
    } patches[] = {{32 + 2 * 2, 0x4aaa, 2}, {120 + 100, 0x2aaa, 3}, {118, 0x5555, 1}};
    for (const patch& p : patches) {
        fill(9);
        t.raw_bytes = dos_track_encode(&t);
        u8* at = raw + 473 * 4 + 5 * 1304 + p.offset;
        if (u16(at[0] << 8 | at[1]) == p.word) put_be16(at, 0x5555);
        else put_be16(at, p.word);
        KT_EXPECT_EQ(read_back(dos_read, t, &same), p.code);
    }
    memset(raw, 0xaa, sizeof raw);
    KT_EXPECT_EQ(read_back(dos_read, t, &same), 1);
}

// The capture runs past a revolution, so it can hold a sector twice: with another sector's
// sync gone, that second sight must not pass for the missing one.
KTEST(amiflop_track, sector_seen_twice_is_not_a_missing_one) {
    fill(11);
    amiflop_track t = track_of(11, 1, 7);
    unsigned bytes = amiga_track_encode(&t);
    memcpy(raw + bytes, raw + 1660, 1088);
    memset(raw + 1660 + 5 * 1088 + 4, 0, 4);
    t.raw_bytes = bytes + 1088;
    bool same;
    KT_EXPECT_EQ(read_back(amiga_track_decode, t, &same), 1);

    dos_decode_table_init();
    fill(9);
    t = track_of(9, 1, 11);
    t.raw_bytes = dos_track_encode(&t);
    // Sector 6's ID names sector 1, with a right CRC.
    forge_dos_id(5, 5, 1, 1, 2);
    KT_EXPECT_EQ(read_back(dos_read, t, &same), 1);
    KT_EXPECT(guard_untouched());
}
