// The RAM disks as devices: start-up, open, ioctls, and the initial RAM disk at minor 250,
// read as a plain file and freed when its last opener closes it.
#include <tavek/ramdisk.h>
#include <tavek/blkdev.h>
#include <tavek/block_dev.h>
#include <tavek/buffer_head.h>
#include <tavek/genhd.h>
#include <tavek/inode.h>
#include <tavek/file_table.h>
#include <tavek/pagemap.h>
#include <tavek/capability.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/init.h>
#include <asm/setup.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include "ramdisk_internal.h"

namespace {

// Serves two kinds of disk under one major. Opening INITRD_MINOR gives the file its own
// operations, which read the image straight from memory, and raises initrd_users; the last release
// frees the image and later opens fail. The other minors get their page-cache storage at the first
// open and keep it after a close. ramdisk_init must settle size and block size first, because the
// tables and the registered disks take their values from them.
int initrd_users;

ssize_t initial_ramdisk_read(file* f, char* buffer, size_t count, loff_t* pos) {
    u64 size = initrd_image_end - initrd_image_start;
    // A position at or past the end reads as end of file, not as an error.
    if (*pos < 0 || u64(*pos) >= size) return 0;
    u64 left = size - u64(*pos);
    // With an image of 10000 bytes and a position of 8192, a read of 4096 is cut to 1808.
    if (count > left) count = size_t(left);
    if (!count) return 0;
    const char* from = reinterpret_cast<const char*>(initrd_image_start) + *pos;
    if (user_write_block(buffer, from, count)) return -EFAULT;
    *pos += loff_t(count);
    (void)f;
    return ssize_t(count);
}

int initial_ramdisk_release(inode* i, file*) {
    if (!--initrd_users) {
        initrd_mem_free(initrd_image_start, initrd_image_end);
        // The zero start address marks the image as gone; ramdisk_open tests it.
        initrd_image_start = 0;
    }
    // This release takes the place of the block device file's own, so it has to drop the device
    // reference itself.
    blkdev_put(i->i_bdev, BDEV_FILE);
    return 0;
}

const file_operations initial_ramdisk_fops = {
    .owner = nullptr,
    .llseek = nullptr,
    .read = initial_ramdisk_read,
    .write = nullptr,
    .readdir = nullptr,
    .poll = nullptr,
    .ioctl = nullptr,
    .mmap = nullptr,
    .open = nullptr,
    .flush = nullptr,
    .release = initial_ramdisk_release,
};

// There is no release method: closing a disk leaves the hold from ramdisk_hold_device, and with it
// the contents.
const block_device_operations ramdisk_ops = {
    .open = ramdisk_open,
    .release = nullptr,
    .ioctl = ramdisk_ioctl,
    .check_media_change = nullptr,
    .revalidate = nullptr,
    .owner = nullptr,
};

}  // namespace

extern "C" int ramdisk_open(inode* i, file* f) {
    int minor = minor_of(i->i_rdev);
    if (minor == INITRD_MINOR) {
        if (!initrd_image_start) return -ENODEV;
        ++initrd_users;
        // From here on, reads and the final close of this file go to the initial RAM disk's
        // functions.
        if (f) f->f_ops = &initial_ramdisk_fops;
        return 0;
    }
    if (minor >= RAMDISK_COUNT) return -ENXIO;
    return ramdisk_hold_device(minor) ? 0 : -ENOMEM;
}

extern "C" int ramdisk_ioctl(inode* i, file*, unsigned int command, unsigned long argument) {
    if (!i || !i->i_rdev) return -EINVAL;
    dev_t dev = i->i_rdev;
    switch (command) {
    case BLK_FLUSH: {
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        bdev* b = i->i_bdev;
        int error = 0;
        if (b) {
            down(&b->bd_sem);
            // One count is the driver's own hold and one is the caller's open, so more than 2
            // means another user. Dropping the pages discards the disk's contents; bd_sem is held
            // across the test and the truncation.
            if (b->bd_open_count <= 2) truncate_inode_pages(b->bd_inode->i_mapping, 0);
            else error = -EBUSY;
            up(&b->bd_sem);
        }
        __invalidate_buffers(dev, 0);
        return error;
    }
    case BLK_GET_SIZE:
        if (!argument) return -EINVAL;
        // Kilobytes become 512-byte sectors: 4096 gives 8192.
        return user_write_value(long(ramdisk_size) * 2, reinterpret_cast<long*>(argument))
                   ? -EFAULT
                   : 0;
    case BLK_GET_SIZE64: {
        // The value is widened before the shift, so the byte count is computed in 64 bits.
        u64 bytes = u64(u32(ramdisk_size)) << 10;
        return user_write_block(reinterpret_cast<void*>(argument), &bytes, sizeof bytes)
                   ? -EFAULT
                   : 0;
    }
    case BLK_SET_READONLY:
    case BLK_GET_READONLY:
    case BLK_GET_SECTOR_SIZE:
        return blk_ioctl(dev, command, argument);
    default:
        return -EINVAL;
    }
}

extern "C" int __init ramdisk_init() {
    // Sizes are kept in 32-bit sector and byte counts: 4 GB and more cannot be served.
    if (ramdisk_size <= 0 || ramdisk_size >= 0x400000) {
        printk("RAMDISK: wrong size %d, reverting to defaults\n", ramdisk_size);
        ramdisk_size = 4096;
    }
    int bs = ramdisk_blocksize;
    // A power of two shares no bit with the number below it; 3072 & 3071 leaves 2048, so 3072 is
    // rejected.
    if (bs < 512 || bs > 4096 || (bs & (bs - 1))) {
        printk("RAMDISK: wrong blocksize %d, reverting to defaults\n", bs);
        ramdisk_blocksize = 1024;
    }
    if (register_blkdev(RAMDISK_MAJOR, "ramdisk", &ramdisk_ops)) {
        printk("RAMDISK: Could not get major %d", RAMDISK_MAJOR);
        return -EIO;
    }
    // Buffers for this major go straight to ramdisk_make_request, which copies them at once with
    // no elevator or pending list.
    blk_queue_make_request(&blk_dev[RAMDISK_MAJOR].default_queue, ramdisk_make_request);
    for (int minor = 0; minor < RAMDISK_COUNT; ++minor) {
        ramdisk_hardsec[minor] = ramdisk_blocksize;
        ramdisk_blocksizes[minor] = ramdisk_blocksize;
        ramdisk_kbytes[minor] = ramdisk_size;
    }
    for (int minor = 0; minor < RAMDISK_COUNT; ++minor)
        register_disk(nullptr, make_dev(RAMDISK_MAJOR, minor), 1, &ramdisk_ops,
                      long(ramdisk_size) * 2);
    register_disk(nullptr, make_dev(RAMDISK_MAJOR, INITRD_MINOR), 1, &ramdisk_ops,
                  long(ramdisk_size) * 2);
    hardsect_size[RAMDISK_MAJOR] = ramdisk_hardsec;
    blksize_size[RAMDISK_MAJOR] = ramdisk_blocksizes;
    blk_size[RAMDISK_MAJOR] = ramdisk_kbytes;
    printk("RAMDISK driver initialized: %d RAM disks of %dK size %d blocksize\n", RAMDISK_COUNT,
           ramdisk_size, ramdisk_blocksize);
    return 0;
}

extern "C" void ramdisk_exit() {
    for (int minor = 0; minor < RAMDISK_COUNT; ++minor) ramdisk_release_device(minor);
    unregister_blkdev(RAMDISK_MAJOR, "ramdisk");
    // The global tables point into this driver's arrays, so the pointers are cleared along with
    // the registration.
    hardsect_size[RAMDISK_MAJOR] = nullptr;
    blksize_size[RAMDISK_MAJOR] = nullptr;
    blk_size[RAMDISK_MAJOR] = nullptr;
}
