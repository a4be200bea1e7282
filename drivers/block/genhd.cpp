// The list of generic disks, newest first, with a per-major shortcut.
#include <tavek/blkdev.h>
#include <tavek/export.h>

gendisk* gendisk_head;
gendisk* gendisk_by_major[MAX_BLKDEV];

extern "C" void add_gendisk(gendisk* disk) {
    for (gendisk* d = gendisk_head; d; d = d->next)
        if (d == disk) return;
    gendisk_by_major[disk->major] = disk;
    disk->next = gendisk_head;
    gendisk_head = disk;
}

extern "C" void del_gendisk(gendisk* disk) {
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

extern "C" int for_each_gendisk(int (*fn)(gendisk* disk, void* data), void* data) {
    for (gendisk* d = gendisk_head; d; d = d->next)
        if (int result = fn(d, data)) return result;
    return 0;
}

EXPORT_SYMBOL(gendisk_head);
EXPORT_SYMBOL(add_gendisk);
EXPORT_SYMBOL(del_gendisk);
EXPORT_SYMBOL(get_gendisk);
