// The disk's block operations: open and release with the door lock of removable media,
// the geometry and partition ioctls, media-change checks and revalidation.
#include "sd_internal.h"
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/inode.h>
#include <tavek/file_table.h>
#include <tavek/module.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <asm/uaccess.h>

namespace {

// Serves open, release, ioctl and media checks for a disk, each starting from disk_of, which turns
// a device number into an sd_disk or null when no device is attached there. sd_open and sd_release
// keep access_count and the module references in step and issue door commands at the first open
// and the last close. Revalidation rereads size and partitions; it holds off new opens through
// busy and is refused while others use the disk, unless sd_open has set allow_revalidate.
sd_disk* disk_of(dev_t dev) {
    int i = sd_index(dev);
    if (!sd_disks || unsigned(i) >= sd_template.dev_max || !sd_disks[i].device) return nullptr;
    return &sd_disks[i];
}

void take_modules(scsi_device* dev) {
    if (dev->host->hostt->module) module_ref_take(dev->host->hostt->module);
    if (sd_template.module) module_ref_take(sd_template.module);
}

void drop_modules(scsi_device* dev) {
    if (dev->host->hostt->module) module_ref_drop(dev->host->hostt->module);
    if (sd_template.module) module_ref_drop(sd_template.module);
}

int geometry(sd_disk* d, dev_t dev, unsigned command, unsigned long argument) {
    if (!argument) return -EINVAL;
    // The default of 64 heads and 32 sectors makes 2048 sectors a cylinder, hence the shift by 11;
    // bios_param or scsicam_bios_param may overwrite all three.
    int g[3] = {64, 32, int(d->capacity >> 11)};
    scsi_host_template* t = d->device->host->hostt;
    if (t->bios_param) t->bios_param(d, dev, g);
    else scsicam_bios_param(d, dev, g);
    int mi = sd_minor_index(dev);
    u32 start = sd_gendisks[mi >> 8].partitions[mi & 0xFF].start_sector;
    u8* user = reinterpret_cast<u8*>(argument);
    u8 hs[2] = {u8(g[0]), u8(g[1])};
    if (user_write_block(user, hs, 2)) return -EFAULT;
    // The two commands differ in layout: 0x301 has a 16-bit cylinder count at offset 2 and the
    // start at 4, the other a 32-bit count at 4 and the start at 8.
    if (command == 0x301) {
        u16 cyl = u16(g[2]);
        if (user_write_block(user + 2, &cyl, 2) || user_write_block(user + 4, &start, 4)) return -EFAULT;
    } else {
        u32 cyl = u32(g[2]);
        if (user_write_block(user + 4, &cyl, 4) || user_write_block(user + 8, &start, 4)) return -EFAULT;
    }
    return 0;
}

bool generic_block_ioctl(unsigned command) {
    switch (command) {
    case BLK_SET_READONLY: case BLK_GET_READONLY: case BLK_GET_SIZE: case BLK_FLUSH:
    case BLK_SET_READAHEAD: case BLK_GET_READAHEAD: case BLK_GET_SECTOR_SIZE: case BLK_PARTITION:
    case BLK_GET_ELEVATOR: case BLK_SET_ELEVATOR: case BLK_GET_BLOCK_SIZE: case BLK_SET_BLOCK_SIZE:
    case BLK_GET_SIZE64:
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" {

block_device_operations sd_block_ops = {
    .open = sd_open, .release = sd_release, .ioctl = sd_ioctl,
    .check_media_change = sd_media_changed, .revalidate = sd_revalidate_op, .owner = nullptr,
};

int sd_open(inode* ino, file* f) {
    dev_t devno = ino->i_rdev;
    int i = sd_index(devno);
    if (scsi_log(SCSI_LOG_HLQUEUE_SHIFT, 1)) printk("target=%d, max=%d\n", i, sd_template.dev_max);
    sd_disk* d = disk_of(devno);
    if (!d || !scsi_block_when_processing_errors(d->device)) return -ENXIO;
    scsi_device* dev = d->device;
    while (dev->busy) {
        // A revalidation runs in another task: let it.
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule_timeout(1);
    }
    take_modules(dev);
    dev->access_count++;
    // From here on a failed open must give back both the count and the module references, as no
    // release will follow it.
    auto fail = [dev](int e) {
        dev->access_count--;
        drop_modules(dev);
        return e;
    };
    if (dev->removable) {
        // This open is already in access_count, so without the flag sd_revalidate would return
        // -EBUSY when check_disk_change calls it for a new medium.
        dev->allow_revalidate = 1;
        check_disk_change(devno);
        dev->allow_revalidate = 0;
        if (!d->ready && !(f && (f->f_flags & 0x800))) return fail(-ENOMEDIUM);
        if (d->write_prot && f && (f->f_mode & 2)) return fail(-EROFS);
    }
    if (!dev->online || sd_sizes[sd_minor_index(devno)] == 0) return fail(-ENXIO);
    // Only the first opener issues this; sd_release issues the counterpart when the count is back
    // to zero.
    if (dev->removable && dev->access_count == 1 && scsi_block_when_processing_errors(dev))
        scsi_ioctl(dev, 0x5380, nullptr);
    return 0;
}

int sd_release(inode* ino, file*) {
    sd_disk* d = disk_of(ino->i_rdev);
    if (!d) return -ENODEV;
    scsi_device* dev = d->device;
    dev->access_count--;
    if (dev->removable && dev->access_count == 0 && scsi_block_when_processing_errors(dev))
        scsi_ioctl(dev, 0x5381, nullptr);
    // Last, because the references keep the code behind dev->host->hostt loaded for the command
    // above.
    drop_modules(dev);
    return 0;
}

int sd_ioctl(inode* ino, file*, unsigned int command, unsigned long argument) {
    dev_t devno = ino->i_rdev;
    sd_disk* d = disk_of(devno);
    if (!d || !scsi_block_when_processing_errors(d->device)) return -ENODEV;
    switch (command) {
    case 0x301:
    case 0x330:
        return geometry(d, devno, command, argument);
    case 0x2000125F:
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        // Allows a usage of one, the caller's own open; a second opener makes it fail with -EBUSY.
        return sd_revalidate(devno, 1);
    default:
        if (generic_block_ioctl(command)) return blk_ioctl(devno, command, argument);
        return scsi_ioctl(d->device, int(command), reinterpret_cast<void*>(argument));
    }
}

int sd_media_changed(dev_t devno) {
    sd_disk* d = disk_of(devno);
    if (!d) {
        printk("SCSI disk request error: invalid device.\n");
        return 0;
    }
    scsi_device* dev = d->device;
    if (!dev->removable) return 0;
    if (!dev->online) {
        d->ready = 0;
        dev->changed = 1;
        return 1;
    }
    int r = scsi_block_when_processing_errors(dev) ? scsi_ioctl(dev, 5, nullptr) : -ENODEV;
    if (r) {
        // changed stays set after a failed check, so sd_init_command refuses requests until a
        // later check succeeds and clears it.
        d->ready = 0;
        dev->changed = 1;
        return 1;
    }
    d->ready = 1;
    int changed = dev->changed;
    dev->changed = 0;
    return changed;
}

int sd_revalidate_op(dev_t devno) { return sd_revalidate(devno, 0); }

int sd_revalidate(dev_t devno, int max_usage) {
    sd_disk* d = disk_of(devno);
    if (!d) return -ENODEV;
    scsi_device* dev = d->device;
    if (dev->busy || (!dev->allow_revalidate && dev->access_count > max_usage)) {
        printk("Device busy for revalidation (usage=%d)\n", dev->access_count);
        return -EBUSY;
    }
    // Set before anything is torn down: sd_open waits while it is set, so new opens hold off until
    // the partitions are rebuilt.
    dev->busy = 1;
    int i = sd_index(devno);
    gendisk* g = sd_gendisk_of(i);
    int first = (i & 15) << 4;
    // Partitions are invalidated first and the whole disk, part 0, last; their table entries are
    // zeroed so old extents do not survive if the new table has fewer.
    for (int m = 15; m >= 0; --m) {
        invalidate_device(sd_device_number(i, m), 1);
        g->partitions[first + m].start_sector = 0;
        g->partitions[first + m].sector_count = 0;
        sd_blocksizes[i * 16 + m] = dev->sector_size == 2048 ? 2048 : 1024;
    }
    sd_init_onedisk(i);
    grok_partitions(g, i & 15, 16, long(d->capacity));
    dev->busy = 0;
    return 0;
}
}
