// Loop devices, the control side: open and release, attaching a backing file or device,
// detaching, the status records, the transfer table and the set-up at boot.
#include <tavek/loop.h>
#include <tavek/blkdev.h>
#include <tavek/block_dev.h>
#include <tavek/buffer_head.h>
#include <tavek/capability.h>
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/pagemap.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/super.h>
#include <tavek/errno.h>
#include <tavek/init.h>
#include <tavek/initcalls.h>
#include <tavek/boot_options.h>
#include <tavek/export.h>
#include <asm/thread.h>
#include <asm/system.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include "loop_internal.h"

// Binds loop devices to a backing file or block device and manages them until they are released.
// lo_ioctl is the centre: it takes the device's control_sem, then attaches, detaches, or reads and
// sets the status record. loop_attach fills in the device and starts loop_thread, which marks it
// LO_BOUND; loop_detach moves it to LO_RUNDOWN, waits for the thread to end, then clears it to
// LO_UNBOUND. loop_init must have allocated the shared arrays before any of this can work.
int max_loop = 8;

namespace {

constexpr unsigned long THREAD_FLAGS = 0xe00;   // shares file system, files, signal handlers

// One attach at a time, so two cannot each close half of a ring of loop devices.
constinit semaphore attach_sem = SEMAPHORE_INIT(attach_sem, 1);

// Whether `backing`, followed through the bound loop devices it names, comes back to `dev`:
// every request would then go round the ring for ever.
bool backs_onto(dev_t backing, dev_t dev) {
    // The count bounds the walk, so it ends even if the devices form a ring that does not include
    // dev.
    for (int n = 0; n <= max_loop && major_of(backing) == LOOP_MAJOR; ++n) {
        if (backing == dev) return true;
        unsigned minor = minor_of(backing);
        // An unbound device leads nowhere, so the chain ends without reaching dev.
        if (minor >= unsigned(max_loop) || loop_devices[minor].state != LO_BOUND) return false;
        backing = loop_devices[minor].backing_device;
    }
    return false;
}

// Each block-backed loop device resubmits from inside the one above it, and its write
// completions run inside those below: a chain is bounded by what one kernel stack holds.
constexpr int LOOP_MAX_DEPTH = 8;

// Loop devices a request to `backing` passes through while still nested: a file-backed one
// hands it to its thread, which starts afresh.
int depth_below(dev_t backing) {
    int n = 0;
    while (major_of(backing) == LOOP_MAJOR && n <= max_loop) {
        // The device is counted before its kind is looked at, so a file-backed one adds itself and
        // then ends the chain. For loop1 on loop0 on a disk, the depth below something backed by
        // loop1 is 2.
        ++n;
        unsigned minor = minor_of(backing);
        if (minor >= unsigned(max_loop) || loop_devices[minor].state != LO_BOUND ||
            (loop_devices[minor].flags & LO_FLAGS_FILE_BACKED))
            break;
        backing = loop_devices[minor].backing_device;
    }
    return n;
}

// The most loop devices already stacked, nested, on top of `dev`.
int depth_above(dev_t dev) {
    int most = 0;
    // Tries each bound device as the top of a chain and walks down to dev. With loop2 on loop1 on
    // loop0, loop1 reaches loop0 in 1 step and loop2 in 2, so the answer for loop0 is 2.
    for (int m = 0; m < max_loop; ++m) {
        const loop_device& top = loop_devices[m];
        if (top.state != LO_BOUND || (top.flags & LO_FLAGS_FILE_BACKED)) continue;
        dev_t backing = top.backing_device;
        for (int n = 1; n <= max_loop && major_of(backing) == LOOP_MAJOR; ++n) {
            if (backing == dev) {
                if (n > most) most = n;
                break;
            }
            unsigned minor = minor_of(backing);
            if (minor >= unsigned(max_loop) || loop_devices[minor].state != LO_BOUND ||
                (loop_devices[minor].flags & LO_FLAGS_FILE_BACKED))
                break;
            backing = loop_devices[minor].backing_device;
        }
    }
    return most;
}

loop_device* device_of(inode* i, const char* who) {
    if (!i) return nullptr;
    if (major_of(i->i_rdev) != LOOP_MAJOR) {
        printk("<4>%s: pseudo-major != %d\n", who, LOOP_MAJOR);
        return nullptr;
    }
    unsigned minor = minor_of(i->i_rdev);
    // The array is null until loop_init succeeds, so that is tested before the minor is used as an
    // index.
    return loop_devices && minor < unsigned(max_loop) ? &loop_devices[minor] : nullptr;
}

// KB the device serves: what the backing object holds past the offset.
int backing_size(loop_device* lo) {
    s64 kb;
    if (lo->flags & LO_FLAGS_FILE_BACKED) {
        // A 10240-byte file with an offset of 4096 serves 6 KB. The subtraction is signed, so an
        // offset past the end gives a negative number, not a huge one.
        kb = (lo->backing_file->f_dentry->d_inode->i_size - lo->offset) / 1024;
    } else {
        int* sizes = blk_table_row(blk_size, lo->backing_device);
        // A backing device without a size row counts as 1 << 30 KB, which is 1 TB, before the
        // limit below.
        kb = sizes ? s64(sizes[minor_of(lo->backing_device)]) - lo->offset / 1024 : s64(1) << 30;
    }
    // An offset past the end serves nothing rather than a size that wraps.
    if (kb < 0) kb = 0;
    return kb > 0x7fffffff ? 0x7fffffff : int(kb);
}

// Ends the use of the current type: its release hook runs before unlock, while the type is still
// held. Type 0 has nothing to undo, so a second call does no harm.
int loop_release_transfer(loop_device* lo) {
    int error = 0;
    if (lo->transfer_type) {
        loop_transfer* t = loop_transfers[lo->transfer_type];
        if (t && t->release) error = t->release(lo);
        if (t && t->unlock) t->unlock(lo);
        lo->transfer_type = 0;
    }
    return error;
}

// Runs under the device's control_sem and attach_sem. The second keeps the other devices' bindings
// still while the ring and depth checks walk them.
int loop_attach(loop_device* lo, file* loop_file, dev_t dev, unsigned fd) {
    if (lo->state != LO_UNBOUND) return -EBUSY;
    // Every early return and jump to out gives the file back through this object; only hand_over
    // on success keeps it.
    file_ref ref(fd);
    file* f = ref.f;
    if (!f) return -EBADF;
    inode* i = f->f_dentry->d_inode;
    int flags = (f->f_mode & FMODE_WRITE) ? 0 : LO_FLAGS_READ_ONLY;
    dev_t backing;
    int error = -EINVAL;
    if (S_ISBLK(i->i_mode)) {
        backing = i->i_rdev;
        if (backs_onto(backing, dev)) {
            error = -EBUSY;
            goto out;
        }
    } else if (S_ISREG(i->i_mode)) {
        const address_space_operations* aops = i->i_mapping->a_ops;
        if (!aops || !aops->readpage) goto out;
        // A file that can be read but has no write operations is still usable, as a read-only
        // device.
        if (!aops->prepare_write || !aops->commit_write) flags |= LO_FLAGS_READ_ONLY;
        // For a file this is the device its file system is on, used for the block size and the
        // read-only test, not for sending requests.
        backing = i->i_dev;
        flags |= LO_FLAGS_FILE_BACKED;
    } else {
        goto out;
    }
    // Counts the devices above, this one, and those below unless a file cuts the chain. Two above
    // and five below make 8, which is allowed; one more is refused.
    if (int depth = depth_above(dev) + 1 + (flags & LO_FLAGS_FILE_BACKED ? 0 : depth_below(backing));
        depth > LOOP_MAX_DEPTH) {
        printk("<4>loop%d: %d loop devices stacked, at most %d\n", lo->number, depth, LOOP_MAX_DEPTH);
        error = -EBUSY;
        goto out;
    }
    if ((i->i_sb && (i->i_sb->sb_flags & SB_RDONLY)) || is_read_only(backing) ||
        (loop_file && !(loop_file->f_mode & FMODE_WRITE)))
        flags |= LO_FLAGS_READ_ONLY;
    // Recorded twice: the mark is what is_read_only reports, and the flag is what
    // loop_make_request tests.
    set_device_ro(dev, (flags & LO_FLAGS_READ_ONLY) != 0);
    lo->backing_device = backing;
    lo->flags = flags;
    lo->backing_file = f;
    lo->transfer = nullptr;
    lo->transfer_ioctl = nullptr;
    // backing_size reads the flags, the file and the backing device, so they are set before it is
    // called.
    loop_sizes[lo->number] = backing_size(lo);
    lo->saved_alloc_mask = i->i_mapping->gfp_mask;
    // Page cache allocations for the backing object must not start I/O, which could come back to
    // this device and wait on itself. The old mask is put back on detach.
    i->i_mapping->gfp_mask = gfp_noio;
    set_blocksize(dev, loop_block_size(backing));
    lo->queue_head = lo->queue_tail = nullptr;
    // Started last, because the thread uses the fields above as soon as it runs. On failure they
    // are undone, and the state was never changed from LO_UNBOUND.
    if (int pid = kernel_thread(loop_thread, lo, THREAD_FLAGS); pid < 0) {
        i->i_mapping->gfp_mask = lo->saved_alloc_mask;
        loop_sizes[lo->number] = 0;
        lo->backing_file = nullptr;
        lo->flags = 0;
        lo->backing_device = 0;
        error = pid;
        goto out;
    }
    // Waits until the thread has set LO_BOUND, so the device takes requests by the time the ioctl
    // returns.
    down(&lo->thread_sem);
    // The device holds the reference until detach.
    ref.hand_over();
    return 0;
out:
    return error;
}

// What the device cached was made with the old offset and transfer: written out with them,
// then dropped.
void flush_and_drop(inode* i, bool drop) {
    // An inode without a block device attached borrows one for this call, and it is put back at
    // the end.
    bdev* b = i->i_bdev ? i->i_bdev : bdget(i->i_rdev);
    if (!b) return;
    blkdev_fsync_inode(b);
    if (drop) {
        // Both caches are emptied, buffers and pages, since either could answer a later read with
        // old contents.
        invalidate_bdev(b, 0);
        truncate_inode_pages(b->bd_inode->i_mapping, 0);
    }
    if (!i->i_bdev) bdput(b);
}

// The order matters: write out, refuse new requests, wait for the thread, and only then take the
// binding apart.
int loop_detach(loop_device* lo, inode* i) {
    if (lo->state != LO_BOUND) return -ENXIO;
    // The caller's own open accounts for one, so more means that somebody else is using the
    // device.
    if (lo->open_count > 1) return -EBUSY;
    file* f = lo->backing_file;
    if (!f) return -EINVAL;
    // Writes still cached for the device reach the backing object while it is bound.
    flush_and_drop(i, false);
    {
        irq_save_guard guard;
        // Interrupts stay off so that the change of state and the drop of the count go together,
        // as in loop_make_request. After this no new request is counted.
        lo->state = LO_RUNDOWN;
        // Drops the count that loop_thread took for the binding. If no requests remain the thread
        // is woken to exit; otherwise the last request to finish brings the count to zero.
        if (__atomic_sub_fetch(&lo->pending, 1, __ATOMIC_SEQ_CST) == 0) up(&lo->work_sem);
    }
    // Held until the thread ends, after which nothing else uses the backing file or the transfer
    // for this device.
    down(&lo->thread_sem);
    lo->backing_file = nullptr;
    loop_release_transfer(lo);
    lo->transfer = nullptr;
    lo->transfer_ioctl = nullptr;
    lo->backing_device = 0;
    lo->offset = 0;
    lo->key_size = 0;
    lo->flags = 0;
    memset(lo->key, 0, sizeof lo->key);
    memset(lo->name, 0, sizeof lo->name);
    loop_sizes[lo->number] = 0;
    // Data still cached came from the old backing object and must not show through after the next
    // attach.
    if (bdev* b = i->i_bdev ? i->i_bdev : bdget(i->i_rdev)) {
        invalidate_bdev(b, 0);
        if (!i->i_bdev) bdput(b);
    }
    f->f_dentry->d_inode->i_mapping->gfp_mask = lo->saved_alloc_mask;
    lo->state = LO_UNBOUND;
    // Gives back the reference kept by loop_attach. It comes last because the mask above is
    // reached through the file.
    fput(f);
    return 0;
}

int loop_set_info(loop_device* lo, inode* i, unsigned long argument) {
    // Once a key is set, only the user who set it or an administrator may change the status.
    if (lo->key_size && lo->key_owner != current->uid && !capable(CAP_SYS_ADMIN)) return -EPERM;
    if (lo->state != LO_BOUND) return -ENXIO;
    loop_status info;
    if (user_read_block(&info, reinterpret_cast<const void*>(argument), sizeof info)) return -EFAULT;
    // A negative offset would reach before the start of the backing object.
    if (info.key_size < 0 || info.key_size > LOOP_KEY_SIZE || info.offset < 0) return -EINVAL;
    if (info.transfer_type < 0 || info.transfer_type >= MAX_LOOP_TRANSFERS ||
        !loop_transfers[info.transfer_type])
        return -EINVAL;
    // The XOR transfer takes an index modulo the key size, so an empty key would divide by zero.
    if (info.transfer_type == LO_TRANSFER_XOR && !info.key_size) return -EINVAL;
    // A device is reached in whole sectors: a byte part of the offset would be lost.
    if (lo->backing_device && info.offset % blk_hardsect_size(lo->backing_device)) return -EINVAL;
    loop_transfer* t = loop_transfers[info.transfer_type];
    flush_and_drop(i, false);
    // The old type is released before the new one starts, so a failed init cannot bring it back:
    // the device then has type 0 and copies data unchanged.
    loop_release_transfer(lo);
    if (info.transfer_type) {
        if (t->init)
            if (int error = t->init(lo, &info)) {
                // The old type was released: its transfer must not run on.
                lo->transfer = nullptr;
                lo->transfer_ioctl = nullptr;
                return error;
            }
        // Set only after init has succeeded, so loop_release_transfer is not called for a type
        // that never started.
        lo->transfer_type = info.transfer_type;
        if (t->lock) t->lock(lo);
    }
    lo->offset = info.offset;
    memcpy(lo->name, info.name, LOOP_NAME_SIZE);
    // The name comes from user space and may fill the whole field, so the end is forced.
    lo->name[LOOP_NAME_SIZE - 1] = 0;
    lo->transfer = t->transfer;
    lo->transfer_ioctl = t->ioctl;
    lo->key_size = info.key_size;
    lo->init_words[0] = info.init_words[0];
    lo->init_words[1] = info.init_words[1];
    if (info.key_size) {
        // The size was checked against LOOP_KEY_SIZE above, so the copy stays within the field.
        memcpy(lo->key, info.key, size_t(info.key_size));
        lo->key_owner = current->uid;
    }
    // The offset has changed, and with it the size left for the device.
    loop_sizes[lo->number] = backing_size(lo);
    flush_and_drop(i, true);
    return 0;
}

int loop_get_info(loop_device* lo, unsigned long argument) {
    if (lo->state != LO_BOUND) return -ENXIO;
    if (!argument) return -EINVAL;
    loop_status info;
    // Clearing the record keeps old stack contents from reaching user space and leaves the key
    // fields at zero for callers who may not see them.
    memset(&info, 0, sizeof info);
    inode* i = lo->backing_file->f_dentry->d_inode;
    info.number = lo->number;
    info.device = i->i_dev;
    info.inode = i->i_ino;
    info.rdevice = lo->backing_device;
    info.offset = lo->offset;
    info.flags = lo->flags;
    memcpy(info.name, lo->name, LOOP_NAME_SIZE);
    info.transfer_type = lo->transfer_type;
    // The key itself is shown only to an administrator; others get the rest of the record.
    if (lo->key_size && capable(CAP_SYS_ADMIN)) {
        info.key_size = lo->key_size;
        memcpy(info.key, lo->key, size_t(lo->key_size));
    }
    return user_write_block(reinterpret_cast<void*>(argument), &info, sizeof info) ? -EFAULT : 0;
}

int lo_ioctl(inode* i, file* f, unsigned int command, unsigned long argument) {
    if (!i) return -EINVAL;
    if (major_of(i->i_rdev) != LOOP_MAJOR) {
        printk("<4>lo_ioctl: pseudo-major != %d\n", LOOP_MAJOR);
        return -ENODEV;
    }
    unsigned minor = minor_of(i->i_rdev);
    if (!loop_devices || minor >= unsigned(max_loop)) return -ENODEV;
    loop_device* lo = &loop_devices[minor];
    // Keeps ioctl, open and release on one device from overlapping, so the state and open count
    // tested by a command hold until it ends.
    semaphore_guard held(&lo->control_sem);
    int error;
    switch (command) {
    case LOOP_ATTACH: {
        // Taken after control_sem, and only for attaching; any other user of both must keep that
        // order.
        semaphore_guard attaching(&attach_sem);
        error = loop_attach(lo, f, i->i_rdev, unsigned(argument));
        break;
    }
    case LOOP_DETACH: error = loop_detach(lo, i); break;
    case LOOP_SET_INFO: error = loop_set_info(lo, i, argument); break;
    case LOOP_GET_INFO: error = loop_get_info(lo, argument); break;
    case BLK_GET_SIZE:
        // The size is kept in KB, and a KB is two sectors: 1440 KB are reported as 2880.
        error = lo->state != LO_BOUND ? -ENXIO
                : user_write_value(long(loop_sizes[minor]) << 1, reinterpret_cast<long*>(argument)) ? -EFAULT : 0;
        break;
    case BLK_GET_SIZE64: {
        // Widened before the shift: 4194304 KB are 4 GiB, which does not fit in 32 bits.
        u64 bytes = u64(u32(loop_sizes[minor])) << 10;
        error = lo->state != LO_BOUND ? -ENXIO
                : user_write_block(reinterpret_cast<void*>(argument), &bytes, sizeof bytes) ? -EFAULT : 0;
        break;
    }
    case BLK_GET_BLOCK_SIZE:
    case BLK_SET_BLOCK_SIZE: error = blk_ioctl(i->i_rdev, command, argument); break;
    // Commands not known here go to the ioctl hook of the transfer in use; without one the answer
    // is -EINVAL.
    default: error = lo->transfer_ioctl ? lo->transfer_ioctl(lo, int(command), argument) : -EINVAL;
    }
    return error;
}

int lo_open(inode* i, file*) {
    if (!i) return -EINVAL;
    loop_device* lo = device_of(i, "lo_open");
    if (!lo) return -ENODEV;
    semaphore_guard held(&lo->control_sem);
    if (lo->transfer_type)
        if (loop_transfer* t = loop_transfers[lo->transfer_type]; t && t->lock) t->lock(lo);
    ++lo->open_count;
    return 0;
}

int lo_release(inode* i, file*) {
    loop_device* lo = device_of(i, "lo_release");
    if (!lo) return 0;
    semaphore_guard held(&lo->control_sem);
    --lo->open_count;
    if (lo->transfer_type)
        if (loop_transfer* t = loop_transfers[lo->transfer_type]; t && t->unlock) t->unlock(lo);
    return 0;
}

const block_device_operations loop_ops = {
    .open = lo_open,
    .release = lo_release,
    .ioctl = lo_ioctl,
    .check_media_change = nullptr,
    .revalidate = nullptr,
    .owner = nullptr,
};

}  // namespace

extern "C" int loop_register_transfer(loop_transfer* t) {
    // The casts to unsigned turn a negative number into a large one, so one comparison covers both
    // ends. A slot already taken is refused, not replaced.
    if (!t || unsigned(t->number) >= unsigned(MAX_LOOP_TRANSFERS) || loop_transfers[t->number]) return -EINVAL;
    loop_transfers[t->number] = t;
    return 0;
}

extern "C" int loop_unregister_transfer(int number) {
    if (unsigned(number) >= unsigned(MAX_LOOP_TRANSFERS)) return -EINVAL;
    // Devices still using the type are switched to plain copying before the slot is emptied,
    // because the release hook is found through it.
    for (int n = 0; loop_devices && n < max_loop; ++n) {
        loop_device* lo = &loop_devices[n];
        if (lo->transfer_type != number) continue;
        if (loop_transfer* t = loop_transfers[number]; t && t->release) t->release(lo);
        lo->transfer = nullptr;
        // The type's module may go: nothing of it stays reachable.
        lo->transfer_ioctl = nullptr;
        lo->transfer_type = 0;
    }
    loop_transfers[number] = nullptr;
    return 0;
}

extern "C" int __init max_loop_option(char* rest) {
    // Base 0 accepts decimal, octal and hexadecimal. The range is checked later, in loop_init.
    max_loop = int(simple_strtol(rest, nullptr, 0));
    return 1;
}
BOOT_OPTION(24, "max_loop=", max_loop_option);

extern "C" int __init loop_init() {
    if (max_loop < 1 || max_loop > 256) {
        printk("<4>loop: invalid max_loop (must be between 1 and 256), using default (8)\n");
        max_loop = 8;
    }
    if (register_blkdev(LOOP_MAJOR, "loop", &loop_ops)) {
        printk("<4>Unable to get major number %d for loop device\n", LOOP_MAJOR);
        return -EIO;
    }
    size_t n = size_t(max_loop);
    loop_devices = static_cast<loop_device*>(kmalloc(n * sizeof(loop_device), gfp_kernel));
    if (!loop_devices) return -ENOMEM;
    loop_sizes = static_cast<int*>(kmalloc(n * sizeof(int), gfp_kernel));
    loop_block_sizes = loop_sizes ? static_cast<int*>(kmalloc(n * sizeof(int), gfp_kernel)) : nullptr;
    // Also reached when loop_sizes failed, as the second allocation is then skipped.
    if (!loop_block_sizes) {
        kfree(loop_sizes);
        kfree(loop_devices);
        // Null pointers make device_of and loop_make_request treat each minor as having no device.
        loop_sizes = nullptr;
        loop_devices = nullptr;
        printk("<3>loop: ran out of memory\n");
        return -ENOMEM;
    }
    // Buffers for this major go straight to loop_make_request instead of being collected into
    // requests.
    blk_queue_make_request(&blk_dev[LOOP_MAJOR].default_queue, loop_make_request);
    for (int k = 0; k < max_loop; ++k) {
        loop_device* lo = &loop_devices[k];
        memset(lo, 0, sizeof *lo);
        sema_init(&lo->control_sem, 1);
        // Both start at zero because they signal events: thread_sem that the thread has started or
        // ended, work_sem that there is something for it to do.
        sema_init(&lo->thread_sem, 0);
        sema_init(&lo->work_sem, 0);
        lo->number = k;
    }
    memset(loop_sizes, 0, n * sizeof(int));
    memset(loop_block_sizes, 0, n * sizeof(int));
    // Entered in the tables only after they are zeroed, so readers see no stray values.
    blk_size[LOOP_MAJOR] = loop_sizes;
    blksize_size[LOOP_MAJOR] = loop_block_sizes;
    printk("<6>loop: loaded (max %d devices)\n", max_loop);
    return 0;
}

EXPORT_SYMBOL(loop_register_transfer);
EXPORT_SYMBOL(loop_unregister_transfer);
