// Adding and removing partitions of a disk at run time.
#include <tavek/blkdev.h>
#include <tavek/buffer_head.h>
#include <tavek/block_dev.h>
#include <tavek/capability.h>
#include <tavek/genhd.h>
#include <tavek/writeback.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>
#include "blk_internal.h"

namespace {

// Changes a disk's partition table in place on request from user space. partition_ioctl copies in
// the request, then the descriptor it points to, and hands that copy to partition_add or
// partition_delete. Both accept only the minor of the whole disk, treat a slot with a sector_count
// of zero as free, and refresh sizes and devfs after the table.
bool fits_int(s64 v) { return v >= 0 && v <= 0x7fffffff; }

}  // namespace

extern "C" int partition_add(dev_t dev, const blk_partition_desc* desc) {
    // Bytes become whole 512-byte sectors and a remainder is dropped: 1049000 bytes give 2048
    // sectors.
    s64 start = desc->start >> 9, count = desc->length >> 9;
    if (!fits_int(start) || !fits_int(count)) return -EINVAL;
    gendisk* disk = get_gendisk(dev);
    if (!disk) return -ENXIO;
    int minor = minor_of(dev);
    int unit = minor >> disk->minor_shift;
    // With a minor_shift of 4, minor 17 is unit 1 and first is 16; the two differ, so the call is
    // refused below.
    int first = unit << disk->minor_shift;
    int end = first + disk->max_partitions;
    if (unit >= disk->unit_count) return -ENXIO;
    if (first != minor || desc->pno <= 0 || desc->pno >= disk->max_partitions) return -EINVAL;
    int target = first + desc->pno;
    if (disk->partitions[target].sector_count) return -EBUSY;
    u32 s = u32(start), c = u32(count);
    for (int i = first + 1; i < end; ++i) {
        // A range may start at the sector where another ends. A free slot of {0, 0} never
        // collides, since s < 0 cannot hold.
        const disk_partition& p = disk->partitions[i];
        // 64-bit sums: two ranges near 2 TB must not wrap into an overlap or out of one.
        if (u64(s) + c > p.start_sector && s < u64(p.start_sector) + p.sector_count)
            return -EBUSY;
    }
    disk->partitions[target] = {s, c, nullptr};
    if (disk->sizes) disk->sizes[target] = int(c >> 1);
    devfs_register_partitions(disk, first, 0);
    return 0;
}

extern "C" int partition_delete(dev_t dev, const blk_partition_desc* desc) {
    gendisk* disk = get_gendisk(dev);
    if (!disk) return -ENXIO;
    int minor = minor_of(dev);
    int unit = minor >> disk->minor_shift;
    int first = unit << disk->minor_shift;
    if (first != minor || desc->pno <= 0 || desc->pno >= disk->max_partitions) return -EINVAL;
    if (unit >= disk->unit_count) return -ENXIO;
    int target = first + desc->pno;
    if (!disk->partitions[target].sector_count) return -ENXIO;
    dev_t part = make_dev(major_of(dev), target);
    if (partition_device_busy(part)) return -EBUSY;
    // Dirty buffers must be written while the table still says where the partition lies;
    // afterwards the cached ones are dropped.
    fsync_dev(part);
    __invalidate_buffers(part, 0);
    disk->partitions[target] = {0, 0, nullptr};
    if (disk->sizes) disk->sizes[target] = 0;
    devfs_register_partitions(disk, first, 0);
    return 0;
}

extern "C" int partition_ioctl(dev_t dev, unsigned long argument) {
    blk_partition_request request;
    if (user_read_block(&request, reinterpret_cast<const void*>(argument), sizeof request))
        return -EFAULT;
    if (request.op != BLK_PART_ADD && request.op != BLK_PART_DELETE) return -EINVAL;
    if (request.datalen < int(sizeof(blk_partition_desc))) return -EINVAL;
    blk_partition_desc desc;
    if (user_read_block(&desc, reinterpret_cast<const void*>(uintptr_t(request.data)),
                        sizeof desc))
        return -EFAULT;
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    return request.op == BLK_PART_ADD ? partition_add(dev, &desc) : partition_delete(dev, &desc);
}
