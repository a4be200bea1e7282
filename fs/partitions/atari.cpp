// Atari root sectors: four AHDI entries with extension chains ("XGM"), or the eight ICD
// entries of the older layout.
#include <tavek/ctype.h>
#include <tavek/kernel.h>
#include "check.h"

namespace partitions {

namespace {

// Both tables fit in one 512-byte sector without overlapping: eight entries from 342 end at 438,
// four from 454 end at 502.
constexpr unsigned icd_offset = 342, ahdi_offset = 454, entry_size = 12;

struct atari_entry {
    u8 flag;
    char id[3];
    u32 start, size;
    bool active() const { return flag & 1; }
    bool is(const char* name) const { return !memcmp(id, name, 3); }
};

// The fields are copied out, so an entry stays usable after put_sector releases the page.
atari_entry entry_at(const u8* s, unsigned offset) {
    const u8* e = s + offset;
    return {e[0], {char(e[1]), char(e[2]), char(e[3])}, get_be32(e + 4), get_be32(e + 8)};
}

constexpr const char* recognised_ids[] = {"GEM", "BGM", "TVK", "SWP", "RAW"};

bool recognised(const atari_entry& e) {
    for (const char* id : recognised_ids)
        if (e.is(id)) return true;
    return false;
}

// The sum is taken in 64 bits: on a disk of 0xfffffff8 sectors, start 0xfffffff0 with size 0x20
// would wrap to 0x10 and pass.
bool valid(const atari_entry& e, u32 disk) {
    return e.active() && isalnum(e.id[0]) && isalnum(e.id[1]) && isalnum(e.id[2]) && e.start <= disk &&
           u64(e.start) + e.size <= disk;
}

}  // namespace

int atari_partition(gendisk* hd, bdev* b, u32 first_sector, int first_part_minor) {
    page* held;
    const u8* s = read_disk_sector(b, first_sector, &held);
    if (!s) return -1;
    u32 disk = hd->partitions[first_part_minor - 1].sector_count;
    atari_entry ahdi[4];
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        ahdi[i] = entry_at(s, ahdi_offset + entry_size * i);
        any |= valid(ahdi[i], disk);
    }
    // One valid entry is enough to accept the sector. The loop below goes by the active bit alone
    // and leaves it to add_partition_entry to cut lengths to the disk.
    if (!any) {
        put_sector(held);
        return 0;
    }
    atari_entry icd[8];
    for (int i = 0; i < 8; ++i) icd[i] = entry_at(s, icd_offset + entry_size * i);
    put_sector(held);
    printk(" AHDI");
    int minor = first_part_minor;
    bool extended = false;
    // An inactive slot still uses up its minor. A chain takes extra ones: an XGM in slot 1 with
    // three sub-partitions fills first_part_minor + 1 to + 3, and slot 2 gets + 4.
    for (int i = 0; i < 4 && minor_inside(hd, minor, first_part_minor); ++i, ++minor) {
        const atari_entry& e = ahdi[i];
        if (!e.active()) continue;
        if (!e.is("XGM")) {
            add_partition_entry(hd, minor, e.start, e.size);
            continue;
        }
        extended = true;
        printk(" XGM<");
        // A data entry counts from the sector that holds it, a link from the start of the whole
        // extension. With extension 1000, a link of 500 leads to sector 1500, whose data entry at
        // 1 starts at 1501.
        u32 extension = e.start, sector = e.start;
        for (;;) {
            s = read_disk_sector(b, sector, &held);
            if (!s) {
                printk(" block %ld read failed\n", long(sector));
                return 0;
            }
            atari_entry data = entry_at(s, ahdi_offset), link = entry_at(s, ahdi_offset + entry_size);
            put_sector(held);
            if (!data.active()) {
                printk("\nFirst sub-partition in extended partition is not valid!\n");
                break;
            }
            // Sums past 32 bits would wrap to the start of the disk.
            u64 start = u64(sector) + data.start;
            if (start <= 0xffffffffull) add_partition_entry(hd, minor, u32(start), data.size);
            if (!link.active()) break;
            if (!link.is("XGM")) {
                printk("\nID of extended partition is not XGM!\n");
                break;
            }
            u64 next = u64(link.start) + extension;
            if (next > 0xffffffffull) break;
            sector = u32(next);
            // The chain may loop; the disk's minors bound it.
            if (!minor_inside(hd, ++minor, first_part_minor)) {
                printk("\nMaximum number of partitions reached!\n");
                break;
            }
        }
        printk(" >");
    }
    // ICD entries are used only if no XGM was met and the first id is known. They continue behind
    // the four AHDI slots, icd[0] at first_part_minor + 4.
    if (!extended && recognised(icd[0])) {
        printk(" ICD<");
        for (int i = 0; i < 8 && minor_inside(hd, minor, first_part_minor); ++i, ++minor)
            if (icd[i].active() && recognised(icd[i])) add_partition_entry(hd, minor, icd[i].start, icd[i].size);
        printk(" >");
    }
    printk("\n");
    return 1;
}

}  // namespace partitions
