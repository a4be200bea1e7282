// Raw devices: a minor bound to a block device moves whole sectors between pinned user
// pages and the disk, bypassing the buffer cache; minor 0 binds and queries.
#include <tavek/raw.h>
#include <tavek/blkdev.h>
#include <tavek/block_dev.h>
#include <tavek/capability.h>
#include <tavek/chrdev.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>
#include <tavek/iobuf.h>
#include <tavek/kernel.h>
#include <tavek/page_io.h>
#include <tavek/super.h>
#include <tavek/init.h>
#include <tavek/initcalls.h>
#include "ioctl_arg.h"

namespace {

// Binds character minors to block devices and moves whole sectors straight between a caller's
// pages and the disk. Opening minor 0 switches the file to its own operations, whose ioctl fills
// or reports the entries of this table. Opening another minor takes the bound device, fixes the
// sector size on the first open and counts the user; reads and writes then share raw_transfer,
// which relies on that size. Open, release and bind take the entry's mutex, and binding is refused
// while users remain, so the device cannot change under an open file.
raw_binding raw_devices[RAW_MINORS];

constexpr int chunk_bytes = 1024 * 512;   // at most 1024 sectors of 512 bytes a transfer

const file_operations raw_fops = {
    .owner = nullptr,
    .llseek = nullptr,
    .read = raw_dev_read,
    .write = raw_dev_write,
    .readdir = nullptr,
    .poll = nullptr,
    .ioctl = raw_dev_ioctl,
    .mmap = nullptr,
    .open = raw_dev_open,
    .flush = nullptr,
    .release = raw_dev_release,
};

// Release is null because opening minor 0 returns before any user is counted or device taken, so
// there is nothing to give back.
const file_operations raw_control_fops = {
    .owner = nullptr,
    .llseek = nullptr,
    .read = nullptr,
    .write = nullptr,
    .readdir = nullptr,
    .poll = nullptr,
    .ioctl = raw_control_ioctl,
    .mmap = nullptr,
    .open = raw_dev_open,
    .flush = nullptr,
    .release = nullptr,
};

int trailing_zeros(u32 v) {
    int n = 0;
    while (v && !(v & 1)) v >>= 1, ++n;
    return n;
}

// The transfer unit of a device: a mounted file system's block size, else the sector size.
int raw_sector_size(dev_t dev) {
    int* table = nullptr;
    // The superblock is looked up only to learn whether the device is mounted, so its reference is
    // dropped at once.
    if (super_block* sb = get_super(dev)) {
        drop_super(sb);
        table = blk_table_row(blksize_size, dev);
    } else {
        table = blk_table_row(hardsect_size, dev);
    }
    int size = table ? table[minor_of(dev)] : 0;
    // A missing table and a zero entry both mean that no size was recorded.
    return size ? size : 512;
}

ssize_t raw_transfer(int direction, file* f, char* buffer, size_t size, loff_t* pos) {
    int minor = minor_of(f->f_dentry->d_inode->i_rdev);
    raw_binding& r = raw_devices[minor];
    kiobuf* iobuf = f->f_iobuf;
    bool temporary = false;
    if (__atomic_test_and_set(&f->f_iobuf_busy, __ATOMIC_SEQ_CST)) {
        // Another transfer of this file holds its buffer: use one of our own.
        int error = alloc_kiovec(1, &iobuf);
        // The busy flag belongs to the other transfer here, so this exit must leave it set.
        if (error) return error;
        temporary = true;
    }
    dev_t dev = dev_t(r.binding->bd_dev);
    int* sizes = blk_table_row(blk_size, dev);
    // The size table counts units of 1024 bytes: an entry of 1440 with 512-byte sectors (9 bits)
    // gives 2880 sectors. Without a table the limit is simply very large.
    u64 limit = sizes ? (u64(u32(sizes[minor_of(dev)])) * 1024) >> r.sector_bits : 0x7fffffffull;
    ssize_t transferred = 0;
    int error = 0;
    u64 position = u64(*pos);
    // The masks work because the sector size is a power of two: position 1000 with 512-byte
    // sectors leaves 1000 & 511 = 488 and is refused.
    if (*pos < 0 || (position & u64(r.sector_size - 1)) || (size & size_t(r.sector_size - 1))) {
        error = -EINVAL;
    } else if ((position >> r.sector_bits) >= limit) {
        // A transfer starting at or past the end fails with ENXIO, reads included; an empty one
        // returns 0.
        if (size) error = -ENXIO;
    } else {
        u64 block = position >> r.sector_bits;
        size_t per_chunk = size_t(chunk_bytes >> r.sector_bits);
        while (size > 0) {
            u64 blocks = size >> r.sector_bits;
            if (blocks > per_chunk) blocks = per_chunk;
            // Cuts the chunk at the device's end. With limit 2880, block 2878 and 4096 bytes
            // wanted, 8 sectors become 2; the next round gets 0 and stops, so the caller sees
            // 1024. The subtraction cannot wrap, since block starts below limit and advances by no
            // more than was asked.
            if (blocks > limit - block) blocks = limit - block;
            if (!blocks) break;
            size_t bytes = size_t(blocks << r.sector_bits);
            error = map_user_kiobuf(direction, iobuf, reinterpret_cast<unsigned long>(buffer), bytes);
            if (error) break;
            for (u64 k = 0; k < blocks; ++k) iobuf->kio_blocks[k] = u32(block + k);
            int done = brw_kiovec(direction, 1, &iobuf, dev, iobuf->kio_blocks, r.sector_size);
            // The disk filled these pages without the processor writing through the user's
            // mapping, so they must be marked dirty or the data could be lost when they are
            // reclaimed.
            if (direction == READ && done > 0) dirty_kiobuf_pages(iobuf, unsigned(done));
            if (done >= 0) {
                transferred += done;
                buffer += done;
                size -= size_t(done);
                block += u64(done) >> r.sector_bits;
            } else {
                error = done;
            }
            unmap_kiobuf(iobuf);
            // A short count or an error ends the loop after the unmap, so the pages of the failed
            // chunk are released too.
            if (done != ssize_t(bytes)) break;
        }
    }
    if (temporary) free_kiovec(1, &iobuf);
    else __atomic_clear(&f->f_iobuf_busy, __ATOMIC_SEQ_CST);
    // Bytes already moved take precedence over a later error: the caller gets the short count, and
    // the position advances by just that much.
    if (transferred) {
        *pos += transferred;
        return transferred;
    }
    return error;
}

}  // namespace

extern "C" int raw_dev_open(inode* i, file* f) {
    int minor = minor_of(i->i_rdev);
    if (!minor) {
        f->f_ops = &raw_control_fops;
        return 0;
    }
    if (!f->f_iobuf) {
        int error = alloc_kiovec(1, &f->f_iobuf);
        if (error) return error;
    }
    raw_binding& r = raw_devices[minor];
    semaphore_guard held(&r.mutex);
    if (!r.binding) return -ENODEV;
    bdev* b = r.binding;
    __atomic_add_fetch(&b->bd_count, 1, __ATOMIC_SEQ_CST);
    int error = blkdev_get(b, int(f->f_mode), 0, BDEV_RAW);
    if (error) return error;
    // Only the first user sets the size; later ones reuse it, so it cannot change under a transfer
    // in progress.
    if (!r.users) {
        dev_t dev = dev_t(b->bd_dev);
        int size = raw_sector_size(dev);
        // A size the block layer refuses (no power of two, below 512) cannot frame transfers.
        if (set_blocksize(dev, size) < 0) {
            blkdev_put(b, BDEV_RAW);
            return -EINVAL;
        }
        r.sector_size = size;
        // For a power of two the trailing zeros are its logarithm: 2048 gives 11.
        r.sector_bits = trailing_zeros(u32(size));
    }
    ++r.users;
    return 0;
}

extern "C" int raw_dev_release(inode* i, file*) {
    raw_binding& r = raw_devices[minor_of(i->i_rdev)];
    bdev* b;
    {
        semaphore_guard held(&r.mutex);
        // Copied before the mutex is dropped: once the count reaches zero, a bind may replace the
        // entry's device.
        b = r.binding;
        --r.users;
    }
    blkdev_put(b, BDEV_RAW);
    return 0;
}

extern "C" ssize_t raw_dev_read(file* f, char* buffer, size_t size, loff_t* pos) {
    return raw_transfer(READ, f, buffer, size, pos);
}

extern "C" ssize_t raw_dev_write(file* f, const char* buffer, size_t size, loff_t* pos) {
    return raw_transfer(WRITE, f, const_cast<char*>(buffer), size, pos);
}

extern "C" int raw_dev_ioctl(inode* i, file*, unsigned int command, unsigned long argument) {
    bdev* b = raw_devices[minor_of(i->i_rdev)].binding;
    if (!b || !b->bd_inode) return -EINVAL;
    // The device's own operations come first, then those registered for its major.
    const block_device_operations* ops = b->bd_ops ? b->bd_ops : get_blkdev_ops(major_of(dev_t(b->bd_dev)));
    if (!ops || !ops->ioctl) return -EINVAL;
    // The block driver sees its device's own inode and no file.
    return ops->ioctl(b->bd_inode, nullptr, command, argument);
}

extern "C" int raw_control_ioctl(inode*, file*, unsigned int command, unsigned long argument) {
    if (command != RAW_BIND && command != RAW_QUERY_BIND) return -EINVAL;
    raw_bind_request rq;
    if (ioctl_get(rq, argument)) return -EFAULT;
    // Minor 0 is refused as a target because it is the control device itself.
    if (rq.raw_minor <= 0 || rq.raw_minor >= RAW_MINORS) return -EINVAL;
    raw_binding& r = raw_devices[rq.raw_minor];
    if (command == RAW_BIND) {
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        if ((!rq.block_major && rq.block_minor) || rq.block_major > 255 || rq.block_minor > 255) return -EINVAL;
        semaphore_guard held(&r.mutex);
        if (r.users) return -EBUSY;
        // The old device is let go before the new one is looked up, so if bdget fails the minor
        // ends up unbound.
        if (r.binding) bdput(r.binding);
        r.binding = nullptr;
        int error = 0;
        // Major 0 minor 0 unbinds.
        if (rq.block_major && !(r.binding = bdget(u32(make_dev(int(rq.block_major), int(rq.block_minor))))))
            error = -ENOMEM;
        return error;
    }
    // An unbound minor reports 0 and 0, the same pair that unbinds it.
    rq.block_major = rq.block_minor = 0;
    if (bdev* b = r.binding) {
        rq.block_major = u64(major_of(dev_t(b->bd_dev)));
        rq.block_minor = u64(minor_of(dev_t(b->bd_dev)));
    }
    return ioctl_put(rq, argument);
}

extern "C" int __init raw_boot_init() {
    register_chrdev(RAW_MAJOR, "raw", &raw_fops);
    for (raw_binding& r : raw_devices) sema_init(&r.mutex, 1);
    return 0;
}
