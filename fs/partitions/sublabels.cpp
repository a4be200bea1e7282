// Labels inside a PC partition: BSD disk labels (three families), the Solaris x86 table of
// slices and the UnixWare one. Each adds its slices behind the partitions already found.
#include <tavek/genhd.h>
#include <tavek/kernel.h>
#include "check.h"

namespace partitions {

namespace {

constexpr u32 bsd_magic = 0x82564557, vtoc_sane = 0x600ddeee, unixware_magic = 0xca5e600d;

// A BSD slice is added unless it repeats or crosses a partition already found; one lying
// inside a partition (as BSD slices lie inside their PC partition) is what is expected.
void check_and_add_bsd_partition(gendisk* hd, int first_part_minor, int* next, u32 offset, u32 size) {
    u64 end = u64(offset) + size;
    for (int m = first_part_minor; m < *next; ++m) {
        const disk_partition& p = hd->partitions[m];
        if (!p.sector_count) continue;
        u64 p_end = u64(p.start_sector) + p.sector_count;
        if (end <= p.start_sector || offset >= p_end) continue;
        if (offset == p.start_sector && size == p.sector_count) return;
        if (offset >= p.start_sector && end <= p_end) break;
        printk("???");
        return;
    }
    add_partition_entry(hd, (*next)++, offset, size);
}

}  // namespace

void parse_bsd(gendisk* hd, bdev* b, int minor, int first_part_minor, int* next, const char* family,
               int max_entries) {
    page* held;
    const u8* s = read_disk_sector(b, hd->partitions[minor].start_sector + 1, &held);
    if (!s) return;
    if (get_le32(s) != bsd_magic) {
        put_sector(held);
        return;
    }
    char name[32];
    printk(" %s: <%s:", disk_name(hd, minor, name), family);
    int count = get_le16(s + 138);
    if (count > max_entries) count = max_entries;
    for (int i = 0; i < count && minor_inside(hd, *next, first_part_minor); ++i) {
        const u8* e = s + 148 + 16 * i;
        if (!e[12]) continue;   // an empty slot
        check_and_add_bsd_partition(hd, first_part_minor, next, get_le32(e + 4), get_le32(e));
    }
    put_sector(held);
    printk(" >\n");
}

void parse_solaris_x86(gendisk* hd, bdev* b, int minor, int first_part_minor, int* next) {
    u32 base = hd->partitions[minor].start_sector;
    page* held;
    const u8* s = read_disk_sector(b, base + 1, &held);
    if (!s) return;
    if (get_le32(s + 12) != vtoc_sane) {
        put_sector(held);
        return;
    }
    char name[32];
    printk(" %s: <solaris:", disk_name(hd, minor, name));
    u32 version = get_le32(s + 16);
    if (version != 1) {
        printk("  cannot handle version %d vtoc>\n", int(version));
        put_sector(held);
        return;
    }
    for (int i = 0; i < 8 && minor_inside(hd, *next, first_part_minor); ++i) {
        const u8* e = s + 72 + 12 * i;
        u32 size = get_le32(e + 8);
        if (!size) continue;
        u64 start = u64(get_le32(e + 4)) + base;
        if (start > 0xffffffffull) continue;
        printk(" [s%d]", i);
        add_partition_entry(hd, (*next)++, u32(start), size);
    }
    put_sector(held);
    printk(" >\n");
}

void parse_unixware(gendisk* hd, bdev* b, int minor, int first_part_minor, int* next) {
    page* held;
    const u8* s = read_disk_sector(b, hd->partitions[minor].start_sector + 29, &held);
    if (!s) return;
    if (get_le32(s + 4) != unixware_magic || get_le32(s + 156) != vtoc_sane) {
        put_sector(held);
        return;
    }
    char name[32];
    printk(" %s: <unixware:", disk_name(hd, minor, name));
    // Slice 0 is the whole disk.
    for (int i = 1; i < 16 && minor_inside(hd, *next, first_part_minor); ++i) {
        const u8* e = s + 216 + 12 * i;
        if (!get_le16(e)) continue;
        add_partition_entry(hd, (*next)++, get_le32(e + 4), get_le32(e + 8));
    }
    put_sector(held);
    printk(" >\n");
}

}  // namespace partitions
