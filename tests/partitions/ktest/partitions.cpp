// Partition tables read from a disk held in memory: PC tables with extended chains, Amiga
// rigid disk blocks, Atari root sectors and BSD/Solaris sub-labels, and damaged tables
// (overlaps, entries past the end, chains that loop, unreadable sectors) that must end
// with every partition inside the disk and no hang.
#include <tavek/ktest.h>
#include <tavek/blkdev.h>
#include <tavek/buffer_head.h>
#include <tavek/byteorder.h>
#include <tavek/genhd.h>
#include <tavek/seq_file.h>
#include <tavek/string.h>

namespace {

constexpr int MEM_MAJOR = 61;
constexpr u32 STORED = 4096;  // sectors kept in memory; the rest of the disk reads as zeros

alignas(4096) u8 image[STORED * 512];
u32 bad_sector = ~0u;
int reads;

disk_partition parts[64];
int sizes[64];
gendisk disk;

int mem_make_request(request_queue*, int direction, buffer_head* bh) {
    bool ok = direction != WRITE;
    for (u32 i = 0; ok && i < bh->b_size / 512u; ++i) {
        u32 s = bh->b_real_sector + i;
        if (s == bad_sector) ok = false;
        else if (s < STORED) memcpy(bh->b_data + 512 * i, image + 512 * s, 512);
        else memset(bh->b_data + 512 * i, 0, 512);
    }
    ++reads;
    bh->b_end_io(bh, ok);
    return 0;
}

// A disk of `sectors` with 16 minors a unit (the names "mema", "mema1" ...).
void setup() {
    memset(image, 0, sizeof image);
    bad_sector = ~0u;
    reads = 0;
    memset(parts, 0, sizeof parts);
    memset(sizes, 0, sizeof sizes);
    disk = {};
    disk.major = MEM_MAJOR;
    disk.major_name = "mem";
    disk.minor_shift = 4;
    disk.max_partitions = 16;
    disk.partitions = parts;
    disk.sizes = sizes;
    disk.unit_count = 2;
    blk_queue_make_request(&blk_dev[MEM_MAJOR].default_queue, mem_make_request);
}

void teardown() {
    blk_size[MEM_MAJOR] = nullptr;
}

u8* sector(u32 n) { return image + 512 * n; }

void put_le32(u8* p, u32 v) {
    v = cpu_to_le32(v);
    memcpy(p, &v, 4);
}
void put_be32(u8* p, u32 v) {
    v = cpu_to_be32(v);
    memcpy(p, &v, 4);
}

// PC boot record entry i of sector n.
void pc_entry(u32 n, int i, u8 type, u32 first, u32 count) {
    u8* e = sector(n) + 446 + 16 * i;
    e[1] = 1;
    e[2] = 1;
    e[4] = type;
    e[5] = 15;
    e[6] = 63;
    put_le32(e + 8, first);
    put_le32(e + 12, count);
    sector(n)[510] = 0x55;
    sector(n)[511] = 0xaa;
}

struct expect { int minor; u32 start, count; };

// Every minor of unit 0: the listed ones as given, the rest empty.
void check(ktest_context* kt, const expect* want, int n) {
    for (int m = 1; m < 16; ++m) {
        u32 start = 0, count = 0;
        for (int k = 0; k < n; ++k)
            if (want[k].minor == m) start = want[k].start, count = want[k].count;
        if (parts[m].start_sector != start || parts[m].sector_count != count)
            ktest_fail(kt, __FILE__, m, "partition entry", (long long)parts[m].start_sector << 32 | parts[m].sector_count,
                       (long long)start << 32 | count);
        KT_EXPECT_EQ(sizes[m], int(count / 2));
    }
}

}  // namespace

KTEST(partitions, pc_primary_and_extended_chain) {
    setup();
    pc_entry(0, 0, 0x83, 63, 1000);
    pc_entry(0, 1, 0x05, 2000, 3000);            // extended: 2000..4999
    pc_entry(0, 3, 0x82, 6000, 500);
    pc_entry(2000, 0, 0x83, 63, 400);            // first logical: 2063
    pc_entry(2000, 1, 0x05, 1000, 1000);         // link to 3000
    pc_entry(3000, 0, 0x83, 10, 200);            // second logical: 3010
    register_disk(&disk, make_dev(MEM_MAJOR, 0), 16, nullptr, 8000);
    const expect want[] = {{1, 63, 1000}, {2, 2000, 2}, {4, 6000, 500}, {5, 2063, 400}, {6, 3010, 200}};
    check(kt, want, 5);
    KT_EXPECT_EQ(parts[0].sector_count, 8000u);
    KT_EXPECT_EQ(sizes[0], 4000);
    KT_EXPECT(blk_size[MEM_MAJOR] == sizes);
    teardown();
}

KTEST(partitions, pc_entries_bounded_by_the_disk) {
    setup();
    pc_entry(0, 0, 0x83, 100, 1000);
    pc_entry(0, 1, 0x83, 500, 1000);             // overlaps the first: kept as given
    pc_entry(0, 2, 0x83, 7000, 5000);            // runs past the end: cut at the end
    pc_entry(0, 3, 0x83, 0xfffff000, 0x2000);    // starts past the end, its end wraps 32 bits
    grok_partitions(&disk, 0, 16, 8000);
    const expect want[] = {{1, 100, 1000}, {2, 500, 1000}, {3, 7000, 1000}, {4, 0xfffff000, 0}};
    check(kt, want, 4);
    teardown();
}

KTEST(partitions, four_entries_on_a_disk_of_four_minors) {
    // Minors 1-3 are the disk's partitions; the fourth entry would land on the next disk.
    setup();
    disk.minor_shift = 2;
    disk.max_partitions = 4;
    parts[4] = {0, 777, nullptr};
    pc_entry(0, 0, 0x83, 10, 10);
    pc_entry(0, 1, 0x83, 20, 10);
    pc_entry(0, 2, 0x83, 30, 10);
    pc_entry(0, 3, 0xa5, 40, 10);                // a BSD label would add after the disk too
    grok_partitions(&disk, 0, 4, 8000);
    KT_EXPECT_EQ(parts[3].start_sector, 30u);
    KT_EXPECT_EQ(parts[4].start_sector, 0u);
    KT_EXPECT_EQ(parts[4].sector_count, 777u);
    KT_EXPECT_EQ(sizes[4], 0);
    teardown();
}

KTEST(partitions, extended_chains_that_loop_end) {
    // A link back to itself with a data partition each time: the minors bound it.
    setup();
    pc_entry(0, 0, 0x05, 100, 1000);
    pc_entry(100, 0, 0x83, 1, 10);
    pc_entry(100, 1, 0x05, 0, 1000);
    grok_partitions(&disk, 0, 16, 8000);
    KT_EXPECT_EQ(parts[5].start_sector, 101u);
    KT_EXPECT_EQ(parts[15].start_sector, 101u);
    KT_EXPECT_EQ(parts[15].sector_count, 10u);
    // Links only, no data partition: at most 100 of them are followed.
    setup();
    pc_entry(0, 0, 0x05, 100, 1000);
    pc_entry(100, 0, 0x05, 50, 100);
    pc_entry(150, 0, 0x05, 0, 100);
    grok_partitions(&disk, 0, 16, 8000);
    const expect want[] = {{1, 100, 2}};
    check(kt, want, 1);
    KT_EXPECT(reads < 200);
    teardown();
}

KTEST(partitions, unreadable_and_unknown_tables) {
    setup();
    bad_sector = 0;
    grok_partitions(&disk, 0, 16, 8000);
    check(kt, nullptr, 0);
    KT_EXPECT_EQ(parts[0].sector_count, 8000u);
    setup();
    grok_partitions(&disk, 0, 16, 8000);         // all zeros: no format recognised
    check(kt, nullptr, 0);
    // No disk record, one minor or no size: nothing is read.
    setup();
    register_disk(nullptr, make_dev(MEM_MAJOR, 0), 16, nullptr, 8000);
    grok_partitions(&disk, 0, 1, 8000);
    grok_partitions(&disk, 0, 16, 0);
    KT_EXPECT_EQ(reads, 0);
    // A driver's "no table here" mark is taken back and nothing read.
    parts[0].start_sector = u32(-1);
    pc_entry(0, 0, 0x83, 1, 10);
    grok_partitions(&disk, 0, 16, 8000);
    KT_EXPECT_EQ(parts[0].start_sector, 0u);
    KT_EXPECT_EQ(parts[1].sector_count, 0u);
    teardown();
}

namespace {

// A block of 32-bit big-endian words summed over `words`, with word 2 set so that the sum is 0.
void amiga_block(u32 n, u32 id, u32 words) {
    u8* s = sector(n);
    put_be32(s, id);
    put_be32(s + 4, words);
    u32 sum = 0;
    put_be32(s + 8, 0);
    for (u32 i = 0; i < words; ++i) {
        u32 w;
        memcpy(&w, s + 4 * i, 4);
        sum += be32_to_cpu(w);
    }
    put_be32(s + 8, u32(-sum));
}

void amiga_part(u32 n, u32 next, u32 surfaces, u32 per_track, u32 low, u32 high) {
    u8* s = sector(n);
    put_be32(s + 16, next);
    put_be32(s + 4 * 35, surfaces);
    put_be32(s + 4 * 37, per_track);
    put_be32(s + 4 * 41, low);
    put_be32(s + 4 * 42, high);
    amiga_block(n, 0x50415254, 64);
}

}  // namespace

KTEST(partitions, amiga_rigid_disk_block) {
    setup();
    put_be32(sector(3) + 28, 5);                 // first partition block
    amiga_block(3, 0x5244534b, 64);
    amiga_part(5, 6, 2, 32, 2, 9);               // 128..639
    amiga_part(6, 7, 2, 32, 10, 9);              // an empty range adds nothing
    amiga_part(7, u32(-1), 2, 32, 10, 99);       // 640..6399
    grok_partitions(&disk, 0, 16, 8000);
    const expect want[] = {{1, 128, 512}, {2, 640, 5760}};
    check(kt, want, 2);
    // A block whose checksum fails only in the word at 0xdc is taken with a warning; a bad
    // checksum elsewhere sends the search on to the next sector.
    setup();
    put_be32(sector(1) + 28, 9);
    amiga_block(1, 0x5244534b, 64);
    put_be32(sector(1) + 40, 77);                // damaged
    put_be32(sector(2) + 28, 9);
    amiga_block(2, 0x5244534b, 64);
    put_be32(sector(2) + 0xdc, 0x1234);          // the trashed word
    amiga_part(9, 0, 1, 100, 0, 4);
    grok_partitions(&disk, 0, 16, 8000);
    const expect want2[] = {{1, 0, 500}};
    check(kt, want2, 1);
    // A partition list that loops: at most 16 blocks.
    setup();
    put_be32(sector(0) + 28, 4);
    amiga_block(0, 0x5244534b, 64);
    amiga_part(4, 4, 1, 1, 0, 0xffffffff);       // its own successor; its length wraps 32 bits
    grok_partitions(&disk, 0, 16, 8000);
    KT_EXPECT_EQ(parts[1].start_sector, 0u);
    KT_EXPECT_EQ(parts[1].sector_count, 8000u);
    KT_EXPECT_EQ(parts[15].sector_count, 8000u);
    KT_EXPECT(reads < 40);
    teardown();
}

namespace {

void atari_entry(u32 n, unsigned offset, u8 flag, const char* id, u32 start, u32 size) {
    u8* e = sector(n) + offset;
    e[0] = flag;
    memcpy(e + 1, id, 3);
    put_be32(e + 4, start);
    put_be32(e + 8, size);
}

}  // namespace

KTEST(partitions, atari_ahdi_with_extension_and_icd) {
    setup();
    atari_entry(0, 454, 1, "GEM", 10, 100);
    atari_entry(0, 454 + 12, 0, "GEM", 200, 100); // inactive: its minor stays empty
    atari_entry(0, 454 + 24, 1, "XGM", 1000, 3000);
    atari_entry(1000, 454, 1, "BGM", 5, 300);     // 1005
    atari_entry(1000, 466, 1, "XGM", 500, 1000);  // next at 1500
    atari_entry(1500, 454, 1, "GEM", 5, 400);     // 1505
    grok_partitions(&disk, 0, 16, 8000);
    const expect want[] = {{1, 10, 100}, {3, 1005, 300}, {4, 1505, 400}};
    check(kt, want, 3);
    // An extension chain that loops ends at the disk's last minor.
    setup();
    atari_entry(0, 454, 1, "XGM", 100, 100);
    atari_entry(100, 454, 1, "GEM", 1, 10);
    atari_entry(100, 466, 1, "XGM", 0, 100);
    grok_partitions(&disk, 0, 16, 8000);
    KT_EXPECT_EQ(parts[15].start_sector, 101u);
    // ICD entries when the AHDI ones hold no extension; an entry past the disk is no
    // valid AHDI entry, and the root sector alone then is no Atari table.
    setup();
    atari_entry(0, 454, 1, "GEM", 10, 100);
    atari_entry(0, 342, 1, "GEM", 500, 100);
    atari_entry(0, 342 + 12, 1, "LNX", 700, 100); // not a recognised id: skipped
    atari_entry(0, 342 + 24, 1, "RAW", 900, 100);
    grok_partitions(&disk, 0, 16, 8000);
    const expect icd[] = {{1, 10, 100}, {5, 500, 100}, {7, 900, 100}};
    check(kt, icd, 3);
    setup();
    atari_entry(0, 454, 1, "GEM", 7990, 100);
    grok_partitions(&disk, 0, 16, 8000);
    check(kt, nullptr, 0);
    teardown();
}

KTEST(partitions, bsd_and_solaris_sub_labels) {
    setup();
    pc_entry(0, 0, 0xa5, 100, 2000);             // BSD: its label in sector 101
    pc_entry(0, 1, 0x82, 3000, 1000);            // Solaris: its VTOC in sector 3001
    u8* l = sector(101);
    put_le32(l, 0x82564557);
    l[138] = 4;
    put_le32(l + 148, 2000);                     // slice a: the whole PC partition (repeats it)
    put_le32(l + 148 + 4, 100);
    l[148 + 12] = 7;
    put_le32(l + 164, 500);                      // slice b: inside
    put_le32(l + 164 + 4, 200);
    l[164 + 12] = 7;
    put_le32(l + 180, 500);                      // slice c: crosses into the Solaris one
    put_le32(l + 180 + 4, 2900);
    l[180 + 12] = 7;
    put_le32(l + 196, 50);                       // slice d: empty type
    put_le32(l + 196 + 4, 900);
    u8* v = sector(3001);
    put_le32(v + 12, 0x600ddeee);
    put_le32(v + 16, 1);
    put_le32(v + 72 + 4, 10);                    // slice 0 at 3010
    put_le32(v + 72 + 8, 90);
    put_le32(v + 72 + 24 + 4, 200);              // slice 2 at 3200
    put_le32(v + 72 + 24 + 8, 50);
    grok_partitions(&disk, 0, 16, 8000);
    const expect want[] = {{1, 100, 2000}, {2, 3000, 1000}, {5, 200, 500}, {6, 3010, 90}, {7, 3200, 50}};
    check(kt, want, 5);
    teardown();
}

KTEST(partitions, proc_partitions_text) {
    setup();
    pc_entry(0, 0, 0x83, 63, 1000);
    pc_entry(0, 1, 0x05, 2000, 3000);
    pc_entry(2000, 0, 0x83, 63, 401);
    grok_partitions(&disk, 0, 16, 8000);
    add_gendisk(&disk);
    static char text[1024];
    seq_file m = {};
    m.buf = text;
    m.size = sizeof text;
    loff_t pos = 0;
    // The newest disk comes first, with the heading.
    void* v = partitions_seq_ops.start(&m, &pos);
    KT_EXPECT(v == &disk);
    if (v == &disk) partitions_seq_ops.show(&m, v);
    partitions_seq_ops.stop(&m, v);
    text[m.count < sizeof text ? m.count : sizeof text - 1] = 0;
    KT_EXPECT_STREQ(text, "major minor  #blocks  name\n\n"
                          "  61     0       4000 mema\n"
                          "  61     1        500 mema1\n"
                          "  61     2          1 mema2\n"
                          "  61     5        200 mema5\n");
    loff_t past = 1;
    KT_EXPECT(partitions_seq_ops.start(&m, &past) == disk.next);
    del_gendisk(&disk);
    teardown();
}

KTEST(partitions, disk_names) {
    char b[32];
    gendisk g = {};
    g.major_name = "xx";
    g.minor_shift = 6;
    struct name_case { int major; int minor; const char* want; };
    const name_case cases[] = {
        {3, 0, "hda"}, {3, 65, "hdb1"}, {22, 0, "hdc"}, {33, 64, "hdf"}, {91, 70, "hdt6"},
        {9, 128, "xx2"}, {114, 0, "xx/d0"}, {114, 65, "xx/d1p1"}, {61, 3, "xxa3"},
    };
    for (const name_case& c : cases) {
        g.major = c.major;
        KT_EXPECT_STREQ(disk_name(&g, c.minor, b), c.want);
    }
    g.minor_shift = 4;
    struct scsi_case { int major; int minor; const char* want; };
    const scsi_case scsi[] = {
        {8, 17, "xxb1"}, {65, 0, "xxq"}, {65, 160, "sdaa"}, {65, 161, "sdaa1"}, {72, 18, "xx/c0d1p2"}, {105, 0, "xx/c1d0"},
    };
    for (const scsi_case& c : scsi) {
        g.major = c.major;
        KT_EXPECT_STREQ(disk_name(&g, c.minor, b), c.want);
    }
}

// Start and length products or sums taken from a label must not wrap to the disk's start.
KTEST(partitions, rdb_and_atari_sums_that_wrap) {
    setup();
    put_be32(sector(0) + 28, 4);
    amiga_block(0, 0x5244534b, 64);
    amiga_part(4, 5, 0x80000000u, 0x80000000u, 4, 4);   // 4 x 2^62 = 2^64: start 0 in 64 bits
    amiga_part(5, u32(-1), 1, 10, 20, 29);                // 200..299, still read
    grok_partitions(&disk, 0, 16, 8000);
    const expect rdb[] = {{1, 200, 100}};
    check(kt, rdb, 1);
    setup();
    atari_entry(0, 454, 1, "XGM", 100, 100);
    atari_entry(100, 454, 1, "GEM", 0xffffffa0u, 10);     // 100 + it wraps to 4
    atari_entry(100, 466, 1, "XGM", 0xffffffa0u, 100);    // the next link wraps too
    atari_entry(4, 454, 1, "GEM", 1, 10);
    grok_partitions(&disk, 0, 16, 8000);
    check(kt, nullptr, 0);
    teardown();
}
