// PC partition tables: the master boot record with its extended chain, the disk-manager
// overlays the IDE layer remaps for, an old disk manager's further entries, and the
// sub-labels of BSD, Solaris and UnixWare partitions.
#include <tavek/blkdev.h>
#include <tavek/block_dev.h>
#include <tavek/buffer_head.h>
#include <tavek/inode.h>
#include <tavek/pagemap.h>
#include <tavek/ide.h>
#include <tavek/kernel.h>
#include "check.h"

namespace partitions {

namespace {

// One 16-byte entry of a boot record.
struct pc_entry {
    u8 boot, start_head, start_sector, start_cyl, type, end_head, end_sector, end_cyl;
    u32 first, count;   // little-endian on disk
};

constexpr unsigned table_offset = 446;

pc_entry entry_at(const u8* sector, unsigned offset) {
    const u8* e = sector + offset;
    return {e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], get_le32(e + 8), get_le32(e + 12)};
}

bool has_signature(const u8* s) { return s[510] == 0x55 && s[511] == 0xaa; }

bool is_extended(u8 type) { return type == 0x05 || type == 0x0f || type == 0x85; }

// Sector values of a table are in hardware sectors; the partition entries count 512 bytes.
u32 sector_factor(dev_t dev) {
    int size = blk_hardsect_size(dev);
    return size > 512 ? u32(size / 512) : 1;
}

// A 64-bit sector that no 32-bit entry can hold ends the walk.
constexpr u64 sector_limit = 0xffffffffull;

void drop_cache(bdev* b) {
    invalidate_bdev(b, 1);
    truncate_inode_pages(b->bd_inode->i_mapping, 0);
}

// Sector 0 when it holds a boot record: -1 unreadable, 0 no signature (nothing held), 1.
int read_boot_record(bdev* b, const u8** s, page** held) {
    *s = read_disk_sector(b, 0, held);
    if (!*s) return -1;
    if (has_signature(*s)) return 1;
    put_sector(*held);
    return 0;
}

// Disk-manager overlays and translated geometries: the IDE layer moves or remaps sectors
// before the table is read for good. -1 unreadable, 0 no PC table, 1 go on.
int handle_ide_mess(bdev* b) {
    page* held;
    const u8* s;
    if (int found = read_boot_record(b, &s, &held); found <= 0) return found;
    int heads = 0;
    for (int i = 0; i < 4; ++i) {
        pc_entry e = entry_at(s, table_offset + 16 * i);
        if (!e.count) continue;
        if ((e.start_sector & 0x3f) == 1 && (e.end_sector & 0x3f) == 63) heads = e.end_head + 1;
        break;
    }
    u8 type = entry_at(s, table_offset).type;
    unsigned sig = get_le16(s + 2);
    dev_t dev = dev_t(b->bd_dev);
    put_sector(held);
    if (type == 0x55) {
        if (ide_remap_bios_geometry(dev, -1, heads, " [EZD]")) drop_cache(b);
    } else if (type == 0x54) {
        if (ide_remap_bios_geometry(dev, 1, heads, " [DM6:DDO]")) drop_cache(b);
    } else {
        // The signature test needs the sector again; the remap above did not touch it.
        s = read_disk_sector(b, 0, &held);
        if (!s) return -1;
        bool dm6_mbr = sig <= 430 && s[sig] == 0xaa && s[sig + 1] == 0x55 && (s[sig + 2] & 1);
        put_sector(held);
        if (dm6_mbr) ide_remap_bios_geometry(dev, 0, heads, " [DM6:MBR]");
        else if (type == 0x51 || type == 0x53) ide_remap_bios_geometry(dev, 0, heads, " [DM6:AUX]");
        else ide_remap_bios_geometry(dev, 2, heads, " [PTBL]");
    }
    return 1;
}

void scan_extended_partitions(gendisk* hd, bdev* b, int ext_minor, u32 ext_length, int first_part_minor,
                              int* next) {
    u32 factor = sector_factor(dev_t(b->bd_dev));
    u64 first = hd->partitions[ext_minor].start_sector;
    u64 this_sector = first, this_size = ext_length;
    int links = 0;
    for (;;) {
        // A chain of links that never reaches a data partition (a loop) ends here.
        if (++links > 100 || !minor_inside(hd, *next, first_part_minor)) return;
        if (this_sector > sector_limit) return;
        page* held;
        const u8* s = read_disk_sector(b, u32(this_sector), &held);
        if (!s) return;
        if (!has_signature(s)) {
            put_sector(held);
            return;
        }
        for (int i = 0; i < 4; ++i) {
            pc_entry e = entry_at(s, table_offset + 16 * i);
            if (!e.count || is_extended(e.type)) continue;
            u64 offset = u64(e.first) * factor, size = u64(e.count) * factor;
            u64 start = this_sector + offset;
            if (i >= 2 && !(offset + size <= this_size && start >= first && start + size <= first + ext_length))
                continue;
            if (start > sector_limit) continue;
            add_partition_entry(hd, *next, u32(start), u32(size > sector_limit ? sector_limit : size));
            ++*next;
            links = 0;
            if (!minor_inside(hd, *next, first_part_minor)) {
                put_sector(held);
                return;
            }
        }
        bool linked = false;
        for (int i = 0; i < 4; ++i) {
            pc_entry e = entry_at(s, table_offset + 16 * i);
            if (!e.count || !is_extended(e.type)) continue;
            this_sector = first + u64(e.first) * factor;
            this_size = u64(e.count) * factor;
            linked = true;
            break;
        }
        put_sector(held);
        if (!linked) return;
    }
}

struct subtype { u8 type; void (*parse)(gendisk*, bdev*, int, int, int*); };

void parse_freebsd(gendisk* hd, bdev* b, int minor, int first, int* next) { parse_bsd(hd, b, minor, first, next, "bsd", 8); }
void parse_netbsd(gendisk* hd, bdev* b, int minor, int first, int* next) { parse_bsd(hd, b, minor, first, next, "netbsd", 8); }
void parse_openbsd(gendisk* hd, bdev* b, int minor, int first, int* next) { parse_bsd(hd, b, minor, first, next, "openbsd", 16); }
// Minix sub-partitions have no reader in this system.
void parse_minix(gendisk*, bdev*, int, int, int*) {}

constexpr subtype subtypes[] = {
    {0xa5, parse_freebsd}, {0xa9, parse_netbsd}, {0xa6, parse_openbsd}, {0x81, parse_minix},
    {0x63, parse_unixware}, {0x82, parse_solaris_x86},
};

}  // namespace

int msdos_partition(gendisk* hd, bdev* b, u32 first_sector, int first_part_minor) {
    int mess = handle_ide_mess(b);
    if (mess <= 0) return mess;
    page* held;
    const u8* s;
    if (int found = read_boot_record(b, &s, &held); found <= 0) return found;
    u32 factor = sector_factor(dev_t(b->bd_dev));
    int next = first_part_minor + 4;
    pc_entry entries[4];
    for (int i = 0; i < 4; ++i) {
        entries[i] = entry_at(s, table_offset + 16 * i);
        const pc_entry& e = entries[i];
        int minor = first_part_minor + i;
        // A disk with fewer than five minors has no room for all four entries.
        if (!e.count || !minor_inside(hd, minor, first_part_minor)) continue;
        u64 start = u64(first_sector) + u64(e.first) * factor, length = u64(e.count) * factor;
        if (start > sector_limit) start = sector_limit;
        if (length > sector_limit) length = sector_limit;
        add_partition_entry(hd, minor, u32(start), u32(length));
        if (is_extended(e.type)) {
            printk(" <");
            // The extended partition's own device covers only its first boot record.
            if (hd->partitions[minor].sector_count > 2) hd->partitions[minor].sector_count = 2;
            scan_extended_partitions(hd, b, minor, u32(length), first_part_minor, &next);
            printk(" >");
        }
    }
    if (s[252] == 0x55 && s[253] == 0xaa) {
        for (int k = 0; k < 12 && minor_inside(hd, next, first_part_minor); ++k) {
            pc_entry e = entry_at(s, 430 - 16 * k);
            if (e.first && e.count) add_partition_entry(hd, next++, e.first, e.count);
        }
    }
    printk("\n");
    put_sector(held);
    for (int i = 0; i < 4; ++i) {
        if (!entries[i].count || !minor_inside(hd, first_part_minor + i, first_part_minor)) continue;
        for (const subtype& t : subtypes)
            if (t.type == entries[i].type) t.parse(hd, b, first_part_minor + i, first_part_minor, &next);
    }
    return 1;
}

}  // namespace partitions
