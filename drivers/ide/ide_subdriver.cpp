// Subdrivers attach to drives of their media, get the core's defaults for the slots they
// leave empty, and are called again through module records when new interfaces appear.
#include <tavek/ide.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/notifier.h>
#include <tavek/export.h>
#include <asm/system.h>
#include <tavek/errno.h>

namespace {

// Binds subdrivers to drives and keeps the list of modules that supply them. A subdriver finds
// candidates with ide_scan_devices and attaches through ide_register_subdriver, which fills its
// empty slots with the defaults here, so that later callers need not test for null. Attaching only
// flags the drive for revalidation; ide_revalidate_pending does the work when a module is
// registered or the modules are run. ide_replace_subdriver detaches the old subdriver and runs the
// module list again with a name filter set on the drive.
int default_cleanup(ide_drive* drive) { return ide_unregister_subdriver(drive); }
// A drive without a subdriver has nothing to put to sleep and no cache to write: done at once.
int default_standby(ide_drive*) { return 0; }
int default_flushcache(ide_drive*) { return 0; }
// Ends the current request as failed, so that it does not stay at the head of the queue with
// nobody to serve it.
int default_do_request(ide_drive* drive, blkdev_request*, unsigned long) {
    ide_end_request(0, drive_group(drive));
    return ide_stopped;
}
int default_end_request(int uptodate, hwgroup* group) {
    ide_end_request(uptodate, group);
    return 0;
}
int default_ioctl(ide_drive*, inode*, file*, unsigned, unsigned long) { return -EIO; }
// Refuses the open and gives back one use count, so the count must have been raised before this is
// called.
int default_open(inode*, file*, ide_drive* drive) {
    --drive->usage;
    return -EIO;
}
void default_release(inode*, file*, ide_drive*) {}
// Reports a change every time, as nothing here can tell whether the medium is the same.
int default_media_change(ide_drive*) { return 1; }
void default_pre_reset(ide_drive*) {}
unsigned long default_capacity(ide_drive*) { return 0x7fffffff; }
// Drops all pending special work and the requested multiple count, so the same work is not found
// waiting again.
int default_special(ide_drive* drive) {
    drive->special &= ~SPECIAL_ALL;
    drive->mult_req = 0;
    return ide_stopped;
}
int default_reinit(ide_drive* drive) {
    printk("<3>%s: does not support hotswap of device class !\n", drive->name);
    return 0;
}

// Writes into the subdriver's own table, so the slots stay filled for the next drive it attaches
// to and a second call changes nothing.
void fill_defaults(ide_subdriver* d) {
    if (!d->cleanup) d->cleanup = default_cleanup;
    if (!d->standby) d->standby = default_standby;
    if (!d->flushcache) d->flushcache = default_flushcache;
    if (!d->do_request) d->do_request = default_do_request;
    if (!d->end_request) d->end_request = default_end_request;
    if (!d->ioctl) d->ioctl = default_ioctl;
    if (!d->open) d->open = default_open;
    if (!d->release) d->release = default_release;
    if (!d->media_change) d->media_change = default_media_change;
    if (!d->pre_reset) d->pre_reset = default_pre_reset;
    if (!d->capacity) d->capacity = default_capacity;
    if (!d->special) d->special = default_special;
    if (!d->reinit) d->reinit = default_reinit;
}

}  // namespace

extern "C" {

// n is the number of matches to skip: 0 returns the first and 1 the second. A null driver finds
// drives that have no subdriver yet. Returns null when the matches run out.
ide_drive* ide_scan_devices(u8 media, const char* name, ide_subdriver* driver, int n) {
    for (hwif& h : ide_hwifs) {
        if (!h.present) continue;
        for (ide_drive& d : h.drives) {
            // While a drive asks for a particular subdriver, only a name containing that text may
            // see it. The skip comes before n is counted down, so hidden drives do not use up the
            // count.
            if (d.driver_req[0] && !strstr(name, d.driver_req)) continue;
            if (d.present && d.media == media && d.driver == driver && --n < 0) return &d;
        }
    }
    return nullptr;
}

int ide_register_subdriver(ide_drive* drive, ide_subdriver* driver, int version) {
    {
        // The tests and the assignment run with interrupts off, so nothing can come between
        // finding the drive free and claiming it.
        irq_save_guard guard;
        if (version != 1 || !drive->present || drive->driver || drive->busy || drive->usage)
            return 1;
        fill_defaults(driver);
        drive->driver = driver;
    }
    hwif* h = drive->hwif;
    // An autotune of 2 leaves the DMA and overlap settings as they are.
    if (drive->autotune != 2) {
        if (driver->supports_dma && h->dmaproc) {
            h->dmaproc(ide_dma_off_quietly, drive);
            h->dmaproc(ide_dma_check, drive);
        }
        // Overlap is useful only with a second drive in the group: a drive whose next is itself is
        // alone in the ring.
        drive->dsc_overlap = (drive->next != drive && driver->supports_dsc_overlap) ? 1 : 0;
        drive->nice1 = 1;
    }
    drive->revalidate = 1;
    drive->suspend_reset = 0;
    ide_add_driver_proc(drive);
    return 0;
}

// Returns 1 and changes nothing while the drive or its subdriver is in use, or if none is
// attached. The proc entries and settings go first, while drive->driver is still set.
int ide_unregister_subdriver(ide_drive* drive) {
    irq_save_guard guard;
    if (drive->usage || drive->busy || !drive->driver || drive->driver->busy) return 1;
    ide_remove_driver_proc(drive);
    ide_remove_auto_settings(drive);
    drive->driver = nullptr;
    return 0;
}

// A module already listed is refused. Linking the head a second time would make it point to
// itself, and ide_run_driver_modules would never finish.
int ide_register_module(ide_module* module) {
    for (ide_module* m = ide_modules; m; m = m->next)
        if (m == module) return 1;
    module->next = ide_modules;
    ide_modules = module;
    ide_revalidate_pending();
    return 0;
}

void ide_unregister_module(ide_module* module) {
    // Walks the links rather than the modules, so removing the head needs no special case. An
    // unknown module is ignored.
    for (ide_module** p = &ide_modules; *p; p = &(*p)->next)
        if (*p == module) {
            *p = module->next;
            return;
        }
}

int ide_replace_subdriver(ide_drive* drive, const char* name) {
    if (!drive->present || drive->busy || drive->usage) return 1;
    // A cleanup that fails means the old subdriver is still attached, so the swap stops here.
    if (drive->driver && drive->driver->cleanup(drive)) return 1;
    // At most 9 characters are kept. "ide-floppy" becomes "ide-flopp", which the substring test in
    // ide_scan_devices still finds in the full name.
    strncpy(drive->driver_req, name, 9);
    drive->driver_req[9] = 0;
    // The first run lets only the named subdriver take the drive. The second, with the filter
    // cleared, gives any other a chance if it did not. The return value is 0 only when the full
    // name matches in the end.
    ide_run_driver_modules();
    drive->driver_req[0] = 0;
    ide_run_driver_modules();
    return drive->driver && !strcmp(drive->driver->name, name) ? 0 : 1;
}

int ide_reinit_drive(ide_drive* drive) {
    switch (drive->media) {
    case ide_disk: return idedisk_reinit(drive) ? 1 : 0;
    case ide_cdrom: return idecd_reinit(drive) ? 1 : 0;
    case ide_floppy: return idefloppy_reinit(drive) ? 1 : 0;
    default: return 1;
    }
}

void ide_run_probe_module() {
    if (ide_probe) ide_probe->init();
    ide_revalidate_pending();
}

void ide_run_driver_modules() {
    bool any = false;
    for (hwif& h : ide_hwifs) any |= h.present;
    // With no interface present the modules would find no drives, so probing comes first.
    if (!any) ide_run_probe_module();
    for (ide_module* m = ide_modules; m; m = m->next) m->init();
    ide_revalidate_pending();
}

void ide_revalidate_pending() {
    for (hwif& h : ide_hwifs)
        for (int unit = 0; unit < MAX_DRIVES; ++unit) {
            ide_drive* d = &h.drives[unit];
            if (!d->revalidate) continue;
            // Cleared before the call, so a request raised during revalidation is kept for a later
            // pass. During initialisation the flag is dropped without revalidating.
            d->revalidate = 0;
            if (!initializing) ide_revalidate_disk(make_dev(h.major, unit << PARTN_BITS));
        }
}

int ide_notify_reboot(notifier_block*, unsigned long event, void*) {
    if (event < 1 || event > 3) return 0;
    printk("flushing ide devices: ");
    for (hwif& h : ide_hwifs) {
        if (!h.present) continue;
        for (ide_drive& d : h.drives) {
            if (!d.present) continue;
            printk("%s ", d.name);
            if (!d.driver) continue;
            // Event 1 goes straight to cleanup. Events 2 and 3 try standby first and clean up only
            // if that returned 0.
            if (event == 1) {
                d.driver->cleanup(&d);
            } else if (!d.driver->standby(&d)) {
                d.driver->cleanup(&d);
            }
        }
    }
    printk("\n");
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(ide_scan_devices);
EXPORT_SYMBOL(ide_register_subdriver);
EXPORT_SYMBOL(ide_unregister_subdriver);
EXPORT_SYMBOL(ide_register_module);
EXPORT_SYMBOL(ide_unregister_module);
