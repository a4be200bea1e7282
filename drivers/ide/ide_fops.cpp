// The block-device operations of every IDE device file.
#include <tavek/ide.h>
#include <tavek/kernel.h>
#include <tavek/kmod.h>
#include <tavek/inode.h>
#include <tavek/sched.h>
#include <tavek/export.h>
#include <tavek/block_dev.h>
#include <asm/system.h>
#include <tavek/errno.h>

extern "C" {

// Carries out open, release, media check and revalidation for IDE device files, mostly by passing
// them to the drive's attached driver. An open may first load that driver, then waits while the
// drive is busy and raises its usage count, which release lowers. Revalidation works against these
// two fields: it refuses to start with more than one user, and holds busy so that new opens sleep
// until the partition table has been redone. The string helper tidies text from the drive's
// identity data.
int ide_dev_open(inode* i, file* f) {
    ide_drive* drive = get_info_ptr(i->i_rdev);
    if (!drive) return -ENXIO;
    if (!drive->driver) ide_run_driver_modules();
    if (!drive->driver) {
        // Reached only if the first attempt attached no driver; the module is now asked for by
        // media type. The result is judged later, by testing drive->driver.
        switch (drive->media) {
        case ide_disk: request_module("ide-disk"); break;
        case ide_cdrom: request_module("ide-cd"); break;
        case ide_tape: request_module("ide-tape"); break;
        case ide_floppy: request_module("ide-floppy"); break;
        }
    }
    while (drive->busy) sleep_on(&drive->wqueue);
    ++drive->usage;
    if (drive->driver) return drive->driver->open(i, f, drive);
    printk("%s: driver not present\n", drive->name);
    --drive->usage;
    return -ENXIO;
}

int ide_dev_release(inode* i, file* f) {
    ide_drive* drive = get_info_ptr(i->i_rdev);
    if (drive) {
        --drive->usage;
        if (drive->driver) drive->driver->release(i, f, drive);
    }
    return 0;
}

int ide_dev_media_changed(dev_t dev) {
    ide_drive* drive = get_info_ptr(dev);
    if (!drive) return -ENODEV;
    // With no driver to ask, the medium counts as unchanged.
    if (!drive->driver) return 0;
    return drive->driver->media_change(drive);
}

int ide_revalidate_disk(dev_t dev) {
    ide_drive* drive = get_info_ptr(dev);
    if (!drive) return -ENODEV;
    {
        // Testing and setting busy must be one step, or two callers could both get through. A
        // usage of 1 is allowed, as that is the caller's own open.
        irq_save_guard guard;
        if (drive->busy || drive->usage > 1) return -EBUSY;
        drive->busy = 1;
    }
    hwif* h = drive->hwif;
    // Any partition's minor leads to the whole disk: with 6 partition bits, minor 70 gives 64.
    unsigned first = minor_of(dev) & ~((1u << PARTN_BITS) - 1);
    for (unsigned p = 0; p < (1u << PARTN_BITS); ++p) {
        // This must come before the count is zeroed, since the count tells which partitions have
        // buffers to drop.
        if (drive->part[p].sector_count) invalidate_device(make_dev(h->major, first + p), 1);
        drive->part[p].start_sector = 0;
        drive->part[p].sector_count = 0;
    }
    if (drive->driver && drive->driver->revalidate) drive->driver->revalidate(drive);
    // Cleared before the wake-up, because a woken opener tests busy again and would go back to
    // sleep.
    drive->busy = 0;
    wake_up(&drive->wqueue);
    return 0;
}

// Trims and packs blanks in place and fills the rest with zeros: ten bytes "  AB  CD  " become "AB
// CD" and five zeros. An odd last byte is left alone, and text that fills the whole field gets no
// closing zero.
void ide_fixstring(u8* s, int bytecount, int byteswap) {
    u8* end = s + (bytecount & ~1);
    // Each pair already stands in host order: the drive's big-endian strings match this
    // processor's order, so the swap flag changes nothing here.
    (void)byteswap;
    u8* p = s;
    u8* q = s;
    while (q != end && *q == ' ') ++q;
    while (q != end) {
        u8 c = *q++;
        if (c == ' ' && (q == end || *q == ' ')) continue;
        *p++ = c;
    }
    // The loop keeps one blank of an inner run; a trailing one may remain.
    while (p > s && p[-1] == ' ') --p;
    while (p != end) *p++ = 0;
}

constinit const block_device_operations ide_fops = {
    .open = ide_dev_open,
    .release = ide_dev_release,
    .ioctl = ide_dev_ioctl,
    .check_media_change = ide_dev_media_changed,
    .revalidate = ide_revalidate_disk,
    .owner = nullptr,
};

}  // extern "C"

EXPORT_SYMBOL(ide_fops);
EXPORT_SYMBOL(ide_fixstring);
