// The generic block ioctls that drivers hand on for the commands they do not handle.
#include <tavek/blkdev.h>
#include <tavek/block_dev.h>
#include <tavek/buffer_head.h>
#include <tavek/capability.h>
#include <tavek/super.h>
#include <tavek/swap.h>
#include <tavek/writeback.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/uaccess.h>
#include "blk_internal.h"

namespace {

// Answers block ioctls from the shared per-major tables, the disk list and the device's queue.
// blk_ioctl checks the device number once, then copies values to or from user space, or hands the
// command to the partition or elevator code. Commands that change state here check CAP_SYS_ADMIN
// before they read the caller's data or touch a table. The elevator calls work on the elevator
// embedded in the queue, so what they set lasts as long as the queue does.
u32 disk_sectors(dev_t dev) {
    gendisk* disk = get_gendisk(dev);
    return disk ? disk->partitions[minor_of(dev)].sector_count : 0;
}

// A missing row and a zero entry both mean that the driver set nothing, so both give the fallback.
int table_entry(int** table, dev_t dev, int fallback) {
    int* row = blk_table_row(table, dev);
    int value = row ? row[minor_of(dev)] : 0;
    return value ? value : fallback;
}

bool device_busy(dev_t dev) {
    // The super block is looked up only to learn that it exists, so the reference is given back at
    // once.
    if (super_block* sb = get_super(dev)) {
        drop_super(sb);
        return true;
    }
    return is_active_swap_device(dev);
}

}  // namespace

// The argument is a user pointer for most commands, but BLK_SET_READAHEAD takes the value itself.
extern "C" int blk_ioctl(dev_t dev, unsigned int command, unsigned long argument) {
    // Major 255 has no row in any table.
    if (!dev || major_of(dev) >= MAX_BLKDEV) return -EINVAL;
    void* user = reinterpret_cast<void*>(argument);
    switch (command) {
    case BLK_SET_READONLY: {
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        int value;
        if (user_read_value(value, static_cast<int*>(user))) return -EFAULT;
        set_device_ro(dev, value);
        return 0;
    }
    case BLK_GET_READONLY:
        return user_write_value(is_read_only(dev) ? 1 : 0, static_cast<int*>(user)) ? -EFAULT : 0;
    case BLK_GET_SIZE:
        return user_write_value(long(disk_sectors(dev)), static_cast<long*>(user)) ? -EFAULT : 0;
    case BLK_GET_SIZE64: {
        // Widened before the shift: 8388608 sectors are 4 GiB, which would wrap to 0 in 32 bits.
        u64 bytes = u64(disk_sectors(dev)) << 9;
        return user_write_block(user, &bytes, sizeof bytes) ? -EFAULT : 0;
    }
    case BLK_FLUSH:
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        // Dirty buffers are written out before the cached ones are dropped; the other order could
        // lose data.
        fsync_dev(dev);
        __invalidate_buffers(dev, 0);
        return 0;
    case BLK_SET_READAHEAD:
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        if (argument > 255) return -EINVAL;
        // There is one value per major, so this changes read-ahead for all its disks.
        read_ahead[major_of(dev)] = int(argument);
        return 0;
    case BLK_GET_READAHEAD:
        if (!argument) return -EINVAL;
        return user_write_value(long(read_ahead[major_of(dev)]), static_cast<long*>(user))
                   ? -EFAULT
                   : 0;
    case BLK_GET_SECTOR_SIZE:
        return user_write_value(table_entry(hardsect_size, dev, 512), static_cast<int*>(user))
                   ? -EFAULT
                   : 0;
    case BLK_PARTITION:
        return partition_ioctl(dev, argument);
    case BLK_GET_ELEVATOR:
    case BLK_SET_ELEVATOR: {
        // The queue serves every disk of the major, not only the caller's.
        if (command == BLK_SET_ELEVATOR && !capable(CAP_SYS_ADMIN)) return -EACCES;
        request_queue* q = blk_get_queue(dev);
        if (!q) return -EINVAL;
        return command == BLK_GET_ELEVATOR ? elevator_get_ioctl(&q->elevator, argument)
                                           : elevator_set_ioctl(&q->elevator, argument);
    }
    case BLK_GET_BLOCK_SIZE:
        return user_write_value(table_entry(blksize_size, dev, 1024), static_cast<int*>(user))
                   ? -EFAULT
                   : 0;
    case BLK_SET_BLOCK_SIZE: {
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        if (!argument) return -EINVAL;
        int size;
        if (user_read_value(size, static_cast<int*>(user))) return -EFAULT;
        // A power of two has no bit in common with itself less one: 1024 & 1023 is 0 and passes,
        // while 1536 & 1535 is 1024 and is refused.
        if (size < 512 || size > 4096 || (size & (size - 1))) return -EINVAL;
        // A mounted file system or swap area relies on the present block size.
        if (device_busy(dev)) return -EBUSY;
        int error = set_blocksize(dev, size);
        return error < 0 ? error : 0;
    }
    default:
        return -EINVAL;
    }
}

extern "C" int elevator_get_ioctl(elevator* e, unsigned long argument) {
    elevator_ioctl_arg out = {e->queue_id, e->read_latency, e->write_latency, 0};
    return user_write_block(reinterpret_cast<void*>(argument), &out, sizeof out) ? -EFAULT : 0;
}

extern "C" int elevator_set_ioctl(elevator* e, unsigned long argument) {
    elevator_ioctl_arg in;
    // Read into a local copy and checked first, so a fault or a negative latency leaves the
    // elevator as it was. The queue_id passed in is ignored.
    if (user_read_block(&in, reinterpret_cast<const void*>(argument), sizeof in)) return -EFAULT;
    if (in.read_latency < 0 || in.write_latency < 0) return -EINVAL;
    e->read_latency = in.read_latency;
    e->write_latency = in.write_latency;
    return 0;
}

extern "C" bool partition_device_busy(dev_t dev) { return device_busy(dev); }

EXPORT_SYMBOL(blk_ioctl);
