// Reading a disk's partition table when its driver registers it: the whole-disk size, the
// readers tried in turn, the partitions' entries and sizes, and the names they print.
#include <tavek/genhd.h>
#include <tavek/blkdev.h>
#include <tavek/block_dev.h>
#include <tavek/buffer_head.h>
#include <tavek/inode.h>
#include <tavek/pagemap.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include "check.h"

namespace partitions {

int warn_no_part = 1;

namespace {

bool heading_printed;

int fill_by_readpage(void*, page* p) { return p->mapping->a_ops->readpage(nullptr, p); }

using reader = int (*)(gendisk* hd, bdev* b, u32 first_sector, int first_part_minor);
// Order matters: the first reader with a nonzero answer ends the search, and a negative one counts
// too, so later readers are not tried after it.
constexpr reader check_part[] = {msdos_partition, amiga_partition, atari_partition};

// Rounds down: 1024 gives 10, 1000 gives 9, and sizes below 2 give 0.
int log2_of_size(int size) {
    int shift = 0;
    while ((1 << (shift + 1)) <= size) ++shift;
    return shift;
}

void check_partition(gendisk* hd, dev_t dev, int first_part_minor) {
    if (!heading_printed) {
        printk("<6>Partition check:\n");
        heading_printed = true;
    }
    int first_minor = first_part_minor - 1;
    disk_partition& whole = hd->partitions[first_minor];
    // A driver that knows there is no table (a CD-ROM) marks its disk so.
    if (whole.start_sector == u32(-1)) {
        whole.start_sector = 0;
        return;
    }
    char name[32];
    printk("<6> %s:", disk_name(hd, first_minor, name));
    bdev* b = bdget(dev);
    if (!b) {
        if (warn_no_part) printk(" unable to read partition table\n");
        return;
    }
    // Widened before multiplying, because 0x800000 sectors are already 4 GiB and would wrap to 0
    // in 32 bits.
    b->bd_inode->i_size = s64(u64(whole.sector_count) * 512);
    int* soft = blk_table_row(blksize_size, dev);
    // Both a missing row and a zero entry fall back to 1024 bytes.
    int block_size = soft && soft[minor_of(dev)] ? soft[minor_of(dev)] : 1024;
    b->bd_inode->i_blkbits = u32(log2_of_size(block_size));
    int found = 0;
    for (reader r : check_part) {
        found = r(hd, b, whole.start_sector, first_part_minor);
        if (found) break;
    }
    if (found < 0) {
        if (warn_no_part) printk(" unable to read partition table\n");
    } else if (!found) {
        printk(" unknown partition table\n");
    }
    // The partitions' own devices must not meet what the whole disk cached here.
    invalidate_bdev(b, 1);
    truncate_inode_pages(b->bd_inode->i_mapping, 0);
    bdput(b);
    devfs_register_partitions(hd, first_minor, 0);
}

}  // namespace

// On success the caller owns one page reference and gives it back with put_sector, after its last
// use of the returned pointer. On failure nothing stays held and `*held` is not written.
const u8* read_disk_sector(bdev* b, u32 n, page** held) {
    page* p = read_cache_page(b->bd_inode->i_mapping, n >> (PAGE_SHIFT - 9), fill_by_readpage, nullptr);
    if (IS_ERR(p)) return nullptr;
    wait_on_page(p);
    if (!page_test(p, pg_uptodate) || page_test(p, pg_error)) {
        __free_page(p);
        return nullptr;
    }
    *held = p;
    // With 4096-byte pages, sector 19 lies in page 2 (19 >> 3) at index 3 (19 & 7), so at byte
    // 1536.
    return static_cast<const u8*>(page_address(p)) + (n & ((PAGE_SIZE >> 9) - 1)) * 512;
}

void put_sector(page* held) { __free_page(held); }

void add_partition_entry(gendisk* hd, int minor, u32 start, u32 length) {
    // A table may claim more than the disk has; the partition ends with the disk.
    u32 disk = hd->partitions[(minor >> hd->minor_shift) << hd->minor_shift].sector_count;
    // Testing the start first keeps disk - start from wrapping. On a disk of 1000 sectors, start
    // 900 with length 200 is cut to 100; start 1000 is recorded with length 0.
    if (start >= disk) length = 0;
    else if (length > disk - start) length = disk - start;
    hd->partitions[minor].start_sector = start;
    hd->partitions[minor].sector_count = length;
    int major = hd->major;
    if ((major >= 72 && major <= 79) || (major >= 104 && major <= 111)) {
        printk(" p%d", minor & (hd->max_partitions - 1));
    } else {
        char name[32];
        printk(" %s", disk_name(hd, minor, name));
    }
}

}  // namespace partitions

using namespace partitions;

// The buffer must have room for 32 bytes, the limit given to snprintf, and is itself the return
// value.
extern "C" char* disk_name(gendisk* hd, int minor, char* buffer) {
    int unit = minor >> hd->minor_shift;
    int part = minor & ((1 << hd->minor_shift) - 1);
    const char* name = hd->major_name;
    int major = hd->major;
    static constexpr int ide_majors[] = {3, 22, 33, 34, 56, 57, 88, 89, 90, 91};
    for (int i = 0; i < 10; ++i) {
        if (major == ide_majors[i]) {
            name = "hd";
            // Each listed major carries two drives, so its position sets the letter: major 22 is
            // at index 1, and its unit 0 becomes 2, "hdc".
            unit += 2 * i;
            break;
        }
    }
    if (major == 9) {
        snprintf(buffer, 32, "%s%d", name, unit);
        return buffer;
    }
    if (major >= 65 && major <= 71) {
        // Each of these majors adds 16 units: major 65, unit 0 is 16, which the last lines name
        // with a "q".
        unit += (major - 64) << 4;
        if (unit + 'a' > 'z') {
            // The first 26 units have single letters, so two-letter names count from zero again:
            // major 65, unit 10 is 26, then 0, giving "aa". The partition number goes behind those
            // four characters.
            unit -= 26;
            snprintf(buffer, 32, "sd%c%c", 'a' + unit / 26, 'a' + unit % 26);
            if (part) snprintf(buffer + 4, 28, "%d", part);
            return buffer;
        }
    }
    if ((major >= 72 && major <= 79) || (major >= 104 && major <= 111) || (major >= 48 && major <= 55)) {
        int controller = major >= 104 ? major - 104 : major >= 72 ? major - 72 : major - 48;
        if (part) snprintf(buffer, 32, "%s/c%dd%dp%d", name, controller, unit, part);
        else snprintf(buffer, 32, "%s/c%dd%d", name, controller, unit);
        return buffer;
    }
    if (major == 114) {
        if (part) snprintf(buffer, 32, "%s/d%dp%d", name, unit, part);
        else snprintf(buffer, 32, "%s/d%d", name, unit);
        return buffer;
    }
    if (part) snprintf(buffer, 32, "%s%c%d", name, 'a' + unit, part);
    else snprintf(buffer, 32, "%s%c", name, 'a' + unit);
    return buffer;
}

extern "C" void grok_partitions(gendisk* hd, int unit, unsigned minors, long size) {
    int first = unit << hd->minor_shift;
    int end = first + hd->max_partitions;
    if (!hd->sizes) blk_size[hd->major] = nullptr;
    // Must be set before check_partition, since the readers and add_partition_entry measure
    // entries against it.
    hd->partitions[first].sector_count = u32(size);
    if (size == 0 || minors == 1) return;
    if (hd->sizes) {
        // Sizes here are in KiB, half the sector count, so an odd last sector is dropped.
        // Partitions stay at 0 until the table has been read; the loop at the end then fills in
        // their sizes.
        hd->sizes[first] = int(u32(size) >> 1);
        for (int i = first + 1; i < end; ++i) hd->sizes[i] = 0;
        blk_size[hd->major] = hd->sizes;
    }
    check_partition(hd, make_dev(hd->major, first), first + 1);
    if (hd->sizes)
        for (int i = first; i < end; ++i) hd->sizes[i] = int(hd->partitions[i].sector_count >> 1);
}

extern "C" void register_disk(gendisk* hd, dev_t dev, unsigned minors, const block_device_operations*,
                              long size) {
    if (!hd) return;
    grok_partitions(hd, minor_of(dev) >> hd->minor_shift, minors, size);
}

extern "C" void devfs_register_partitions(gendisk*, int, int) {}

EXPORT_SYMBOL(register_disk);
EXPORT_SYMBOL(grok_partitions);
EXPORT_SYMBOL(disk_name);
EXPORT_SYMBOL(devfs_register_partitions);
