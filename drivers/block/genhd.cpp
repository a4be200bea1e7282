// The list of generic disks, newest first, with a per-major shortcut.
#include <tavek/blkdev.h>
#include <tavek/genhd.h>
#include <tavek/seq_file.h>
#include <tavek/export.h>

// Keeps the registered disks in a linked list, with an array that finds a major's disk without a
// walk. add_gendisk and del_gendisk change both, while get_gendisk tries the array and falls back
// to the list. The /proc/partitions iterator walks the same list, using the position as an index
// from the head.
gendisk* gendisk_head;
gendisk* gendisk_by_major[MAX_BLKDEV];

extern "C" void add_gendisk(gendisk* disk) {
    // Linking a disk twice would turn the list into a ring, so a second add does nothing.
    for (gendisk* d = gendisk_head; d; d = d->next)
        if (d == disk) return;
    gendisk_by_major[disk->major] = disk;
    disk->next = gendisk_head;
    gendisk_head = disk;
}

extern "C" void del_gendisk(gendisk* disk) {
    // Another disk of this major is still found, through the list walk in get_gendisk.
    gendisk_by_major[disk->major] = nullptr;
    for (gendisk** link = &gendisk_head; *link; link = &(*link)->next) {
        if (*link == disk) {
            *link = disk->next;
            return;
        }
    }
}

extern "C" gendisk* get_gendisk(dev_t dev) {
    int major = major_of(dev);
    if (major >= MAX_BLKDEV) return nullptr;
    if (gendisk_by_major[major]) return gendisk_by_major[major];
    for (gendisk* d = gendisk_head; d; d = d->next)
        if (d->major == major) return d;
    return nullptr;
}

// Stops at the first nonzero result and returns it. The next link is read after fn returns, so fn
// must not free the disk.
extern "C" int for_each_gendisk(int (*fn)(gendisk* disk, void* data), void* data) {
    for (gendisk* d = gendisk_head; d; d = d->next)
        if (int result = fn(d, data)) return result;
    return 0;
}

// /proc/partitions: one record per disk of the list, one line per minor with a size.
namespace {

gendisk* disk_at(loff_t pos) {
    // A position past the end gives null, which ends the sequence.
    gendisk* d = gendisk_head;
    for (; d && pos > 0; --pos) d = d->next;
    return pos < 0 ? nullptr : d;
}

void* partitions_seq_start(seq_file*, loff_t* pos) { return disk_at(*pos); }

void* partitions_seq_next(seq_file*, void* v, loff_t* pos) {
    // The position moves with the pointer, so a later start at it finds the same disk.
    ++*pos;
    return static_cast<gendisk*>(v)->next;
}

void partitions_seq_stop(seq_file*, void*) {}

int partitions_seq_show(seq_file* m, void* v) {
    auto* d = static_cast<gendisk*>(v);
    if (d == gendisk_head && seq_printf(m, "major minor  #blocks  name\n\n")) return 0;
    // Two units with a shift of 4 give 32 minors.
    int minors = d->unit_count << d->minor_shift;
    for (int n = 0; n < minors; ++n) {
        u32 sectors = d->partitions[n].sector_count;
        if (!sectors) continue;
        // A disk without a sizes array still has its sectors to show.
        int blocks = d->sizes ? d->sizes[n] : int(sectors >> 1);
        char name[32];
        seq_printf(m, "%4d  %4d %10d %s\n", d->major, n, blocks, disk_name(d, n, name));
    }
    return 0;
}

}  // namespace

extern "C" constinit const seq_operations partitions_seq_ops = {
    .start = partitions_seq_start,
    .stop = partitions_seq_stop,
    .next = partitions_seq_next,
    .show = partitions_seq_show,
};

EXPORT_SYMBOL(gendisk_head);
EXPORT_SYMBOL(add_gendisk);
EXPORT_SYMBOL(del_gendisk);
EXPORT_SYMBOL(get_gendisk);
