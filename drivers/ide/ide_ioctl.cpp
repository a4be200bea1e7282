// The generic ioctls of the IDE device files: settings by number, geometry, identity, drive
// commands and tasks, reset, interface registration and bus state.
#include <tavek/ide.h>
#include <tavek/kernel.h>
#include <tavek/inode.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/capability.h>
#include <tavek/sched.h>
#include <asm/uaccess.h>
#include <asm/system.h>
#include <tavek/errno.h>

namespace {


// Answers the ioctls of IDE device files. The command is first looked up among the drive's
// numbered settings, then in the switch, and what neither knows goes to the attached driver.
// Geometry and raw drive commands have helpers of their own; the rest is done in place or passed
// to the block layer and the IDE core. Data crosses to and from the caller through the user copy
// routines, and a failed copy gives -EFAULT. Commands that change the drive or the interfaces
// check capabilities first, while settings are left to their own routines.
int get_geometry(ide_drive* drive, dev_t dev, unsigned cmd, unsigned long arg) {
    if (!arg) return -EINVAL;
    if (drive->media != ide_disk && drive->media != ide_floppy) return -EINVAL;
    // The low minor bits pick the partition; entry 0 stands for the whole disk.
    u32 start = drive->part[minor_of(dev) & ((1 << PARTN_BITS) - 1)].start_sector;
    void* user = reinterpret_cast<void*>(arg);
    if (cmd == HDIO_GETGEO) {
        // This older structure has 16 bits for the cylinders, so 70000 comes out as 4464. The big
        // forms pass the number on without that cut.
        hd_geometry g = {drive->bios_head, drive->bios_sect, u16(drive->bios_cyl), start};
        return user_write_block(user, &g, sizeof g) ? -EFAULT : 0;
    }
    hd_big_geometry g;
    if (cmd == HDIO_GETGEO_BIG)
        g = {drive->bios_head, drive->bios_sect, drive->bios_cyl, start};
    else
        g = {drive->head, drive->sect, drive->cyl, start};
    return user_write_block(user, &g, sizeof g) ? -EFAULT : 0;
}

// Runs one command from four bytes: command, sector number, feature and sector count. The same
// buffer carries them in and the results out, behind those four bytes.
int drive_cmd_ioctl(ide_drive* drive, unsigned long arg) {
    if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) return -EACCES;
    void* user = reinterpret_cast<void*>(arg);
    u8 args[4];
    if (user_read_block(args, user, 4)) return -EFAULT;
    // The last byte also sizes the reply: 1 sector needs 516 bytes, and the largest value, 255,
    // needs 130564.
    unsigned size = 4 + 512u * args[3];
    u8* buf = static_cast<u8*>(kmalloc(size, gfp_kernel));
    if (!buf) return -ENOMEM;
    memcpy(buf, args, 4);
    // Every byte goes back to the caller, even when the command is refused before it runs.
    memset(buf + 4, 0, size - 4);
    ide_task tfargs;
    memset(&tfargs, 0, sizeof tfargs);
    tfargs.tf_register[TF_FEATURE] = args[2];
    tfargs.tf_register[TF_NSECTOR] = args[3];
    tfargs.tf_register[TF_SECTOR] = args[1];
    tfargs.tf_register[TF_COMMAND] = args[0];
    int xfer_rate = 0;
    int err = 0;
    if (set_transfer(drive, &tfargs)) {
        xfer_rate = args[1];
        // A transfer mode that fails this check is refused before the drive sees the command, so
        // drive and interface stay at their old speed.
        if (ide_ata66_check(drive, &tfargs)) {
            err = -EIO;
            goto abort;
        }
    }
    err = ide_wait_cmd(drive, args[0], args[1], args[2], args[3], buf);
    // The interface is switched only after the drive has accepted the new mode; the identity data
    // is then read again to match.
    if (!err && xfer_rate) {
        if (drive->hwif->speedproc) drive->hwif->speedproc(drive, u8(xfer_rate));
        ide_driveid_update(drive);
    }
abort:
    // Reached on failure too, so the caller gets the buffer back either way. A failed copy
    // replaces the earlier error.
    if (user_write_block(user, buf, size)) err = -EFAULT;
    kfree(buf);
    return err;
}

}  // namespace

extern "C" int ide_dev_ioctl(inode* i, file* f, unsigned int cmd, unsigned long arg) {
    if (!i || !i->i_rdev) return -EINVAL;
    dev_t dev = i->i_rdev;
    ide_drive* drive = get_info_ptr(dev);
    if (!drive) return -ENODEV;
    bool whole = !(minor_of(dev) & ((1 << PARTN_BITS) - 1));
    void* user = reinterpret_cast<void*>(arg);
    // Looked up before the switch, so a setting that uses one of the numbers below takes
    // precedence.
    if (ide_setting* s = ide_setting_by_ioctl(drive, int(cmd))) {
        if (int(cmd) == s->read_ioctl) {
            int v = ide_setting_read(drive, s);
            // A negative value is returned as an error, so it never reaches the caller's memory.
            if (v < 0) return v;
            return user_write_value(long(v), static_cast<long*>(user)) ? -EFAULT : 0;
        }
        if (int(cmd) == s->write_ioctl) {
            // Settings belong to the drive, so they can be written only through the whole-disk
            // device, though read through any partition.
            if (!whole) return -EINVAL;
            return ide_setting_write(drive, s, int(arg));
        }
    }
    hwif* h = drive->hwif;
    switch (cmd) {
    case HDIO_GETGEO:
    case HDIO_GETGEO_BIG:
    case HDIO_GETGEO_BIG_RAW:
        return get_geometry(drive, dev, cmd, arg);
    case BLK_RRPART:
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        // Gives -EBUSY if anyone besides the caller has the drive open.
        return ide_revalidate_disk(dev);
    case BLK_GET_SIZE: {
        long n = long(drive->part[minor_of(dev) & 63].sector_count);
        return user_write_value(n, static_cast<long*>(user)) ? -EFAULT : 0;
    }
    case BLK_GET_SIZE64: {
        // Widened before the shift: 8,388,608 sectors make 4,294,967,296 bytes, which no longer
        // fits in 32 bits.
        u64 bytes = u64(drive->part[minor_of(dev) & 63].sector_count) << 9;
        return user_write_block(user, &bytes, sizeof bytes) ? -EFAULT : 0;
    }
    case BLK_SET_READONLY: case BLK_GET_READONLY: case BLK_FLUSH: case BLK_GET_SECTOR_SIZE:
    case BLK_PARTITION: case BLK_GET_ELEVATOR: case BLK_SET_ELEVATOR: case BLK_GET_BLOCK_SIZE:
    case BLK_SET_BLOCK_SIZE:
        return blk_ioctl(dev, cmd, arg);
    case HDIO_OBSOLETE_IDENTITY:
    case HDIO_GET_IDENTITY:
        if (!whole) return -EINVAL;
        if (!drive->id) return -ENOMSG;
        // The obsolete form copies only the first 142 bytes of the identity data.
        return user_write_block(user, drive->id, cmd == HDIO_GET_IDENTITY ? 512 : 142) ? -EFAULT
                                                                                      : 0;
    case HDIO_GET_NICE: {
        // Packs one flag per bit: dsc_overlap and nice1 alone give 1 + 8 = 9.
        long v = drive->dsc_overlap | drive->atapi_overlap << 1 | drive->nice0 << 2 |
                 drive->nice1 << 3 | drive->nice2 << 4;
        return user_write_value(v, static_cast<long*>(user)) ? -EFAULT : 0;
    }
    case HDIO_SET_NICE:
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        // Only bits 0 and 3 may be set from outside; an argument of 4, for example, is refused.
        if (!drive->driver || (arg & ~0x9ul)) return -EPERM;
        drive->dsc_overlap = arg & 1;
        // The flag is taken back if the driver cannot do overlap, and nice1 then keeps its old
        // value.
        if (drive->dsc_overlap && !drive->driver->supports_dsc_overlap) {
            drive->dsc_overlap = 0;
            return -EPERM;
        }
        drive->nice1 = (arg >> 3) & 1;
        return 0;
    case HDIO_DRIVE_CMD:
        // With no argument there are no bytes to copy; the request is queued just as
        // ide_init_drive_cmd leaves it. It can live on the stack because ide_wait holds this call
        // until it is done.
        if (!arg) {
            if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) return -EACCES;
            blkdev_request rq;
            ide_init_drive_cmd(&rq);
            return ide_do_drive_cmd(drive, &rq, ide_wait);
        }
        return drive_cmd_ioctl(drive, arg);
    case HDIO_DRIVE_TASK: {
        if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) return -EACCES;
        u8 args[7];
        if (user_read_block(args, user, 7)) return -EFAULT;
        int err = ide_wait_cmd_task(drive, args);
        // The seven bytes go back even when the task failed, so the caller can look at them.
        if (user_write_block(user, args, 7)) err = -EFAULT;
        return err;
    }
    case HDIO_DRIVE_RESET: {
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        hwgroup* group = h->group;
        {
            // With interrupts masked, ide_intr cannot take the handler between the test and the
            // clearing.
            irq_save_guard guard;
            if (group->handler) {
                ide_handler_fn handler = group->handler;
                printk("%s: ide_set_handler: handler not null; %p\n", drive->name,
                       reinterpret_cast<void*>(handler));
                group->handler = nullptr;
                handler(drive);
                group->timer.expires = jiffies;
                del_timer(&group->timer);
            }
        }
        ide_do_reset(drive);
        // For these drives the partitions are read anew after a reset, and the caller gets that
        // result, which may be -EBUSY.
        if (drive->suspend_reset) return ide_revalidate_disk(dev);
        return 0;
    }
    case HDIO_SCAN_HWIF: {
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        u32 args[3];
        if (user_read_block(args, user, sizeof args)) return -EFAULT;
        // The index of the new interface is not passed on; success is plain 0.
        return ide_register(args[0], args[1], int(args[2])) == -1 ? -EIO : 0;
    }
    case HDIO_UNREGISTER_HWIF:
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        return ide_unregister(unsigned(arg));
    case HDIO_GET_BUSSTATE:
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        return user_write_value(long(h->bus_state), static_cast<long*>(user)) ? -EFAULT : 0;
    case HDIO_SET_BUSSTATE:
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        // An interface without a busproc ignores the request, and the call still returns 0.
        if (h->busproc) h->busproc(drive, int(arg));
        return 0;
    default:
        // Commands not known here are left to the driver; without one they end in -EPERM.
        if (drive->driver) return drive->driver->ioctl(drive, i, f, cmd, arg);
        return -EPERM;
    }
}
