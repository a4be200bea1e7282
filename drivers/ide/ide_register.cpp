// Placing a described interface in a slot, and taking a present one away again.
#include <tavek/ide.h>
#include <tavek/errno.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/inode.h>
#include <tavek/block_dev.h>
#include <tavek/export.h>
#include <asm/system.h>

extern "C" {

// While nonzero, ide_register_hw picks free slots by their port alone and leaves out probing,
// since presence is not yet known.
constinit int initializing = 0;

// An offset of -1 means the register does not lie relative to base: control and interrupt then
// take ctrl and intr, and others become 0. With base 0x1f0, an offset of 2 gives 0x1f2. The
// chipset field is not written here, yet ide_register_hw copies it, so the caller must fill it in.
void ide_setup_ports(ide_hw_regs* hw, u32 base, const int* offsets, u32 ctrl, u32 intr,
                     ide_ack_intr_fn ack_intr, int irq) {
    for (int i = 0; i < IDE_NR_PORTS; ++i) {
        if (offsets[i] == -1)
            hw->io_ports[i] = i == IDE_CONTROL ? ctrl : i == IDE_IRQ ? intr : 0;
        else
            hw->io_ports[i] = base + u32(offsets[i]);
    }
    hw->irq = irq;
    hw->dma = 0xff;
    hw->ack_intr = ack_intr;
}

// Prefers the slot that already has this data port, then a free one, and failing both empties what
// it can and searches once more. Returns the slot index or -1.
int ide_register_hw(ide_hw_regs* hw, hwif** result) {
    for (int round = 0; round < 2; ++round) {
        hwif* h = nullptr;
        for (hwif& slot : ide_hwifs)
            if (slot.hw.io_ports[IDE_DATA] == hw->io_ports[IDE_DATA]) {
                h = &slot;
                break;
            }
        if (!h)
            for (hwif& slot : ide_hwifs)
                if (initializing ? !slot.hw.io_ports[IDE_DATA] : (!slot.present && !slot.mate)) {
                    h = &slot;
                    break;
                }
        if (!h) {
            // Only privileged callers reach here outside start-up (the registration ioctl
            // needs the administrator), so freeing idle slots is theirs to ask for.
            for (unsigned i = 0; i < MAX_HWIFS; ++i) ide_unregister(i);
            continue;
        }
        // A present interface must be torn down before its record is overwritten. If it is busy,
        // ide_unregister leaves present set, and the registration gives up with the slot
        // untouched.
        if (h->present) {
            ide_unregister(h->index);
            if (h->present) return -1;
        }
        memcpy(&h->hw, hw, sizeof(*hw));
        memcpy(h->io_ports, hw->io_ports, sizeof(h->io_ports));
        h->irq = hw->irq;
        h->chipset = hw->chipset;
        h->noprobe = 0;
        // Probing comes first because it settles whether the interface is present, which the check
        // below relies on; the proc entries and drivers follow from what it found.
        if (!initializing) {
            ide_run_probe_module();
            create_proc_ide_interfaces();
            ide_run_driver_modules();
        }
        // Filled in even when -1 follows. The slot then keeps its ports, so a later attempt with
        // the same data port lands on it again.
        if (result) *result = h;
        if (!initializing && !h->present) return -1;
        return h->index;
    }
    return -1;
}

int ide_register(u32 data_port, u32 ctl_port, int irq) {
    ide_hw_regs hw;
    memset(&hw, 0, sizeof(hw));
    // The platform has no hook that turns port numbers into register addresses.
    (void)data_port;
    (void)ctl_port;
    hw.irq = irq;
    return ide_register_hw(&hw, nullptr);
}

void hwif_unregister(hwif*) {
    // The platform's region hooks are empty: there is nothing to give back.
}

// Works in stages: refuse if in use, mark absent, flush the partitions, unlink from the group,
// free what the slot owns, then reset the record while carrying over its hooks and hardware
// settings. Returns -EINVAL for a bad or absent slot and -EBUSY when a drive is in use or its
// driver declines.
int ide_unregister(unsigned index) {
    if (index >= MAX_HWIFS) return -EINVAL;
    hwif* h = &ide_hwifs[index];
    {
        // The use checks and the clearing of present share one guarded block. It closes before the
        // invalidation and proc removal below, which run outside the guard.
        irq_save_guard guard;
        if (!h->present) return -EINVAL;
        for (ide_drive& d : h->drives) {
            if (!d.present) continue;
            if (d.busy || d.usage) return -EBUSY;
            if (d.driver && d.driver->cleanup(&d)) return -EBUSY;
        }
        h->present = 0;
    }
    for (int unit = 0; unit < MAX_DRIVES; ++unit) {
        ide_drive* d = &h->drives[unit];
        if (!d->present) continue;
        unsigned first = unsigned(unit) << PARTN_BITS;
        // Entry 0 is the whole drive. Entries with no sectors are skipped, and first moves unit 1
        // past all of unit 0's minors.
        for (unsigned p = 0; p < (1u << PARTN_BITS); ++p)
            if (d->part && d->part[p].sector_count)
                invalidate_device(make_dev(h->major, first + p), 0);
        destroy_proc_ide_device(h, d);
    }
    // This second guard lasts until the function returns, so the unlinking, freeing and reset of
    // the record all happen under it.
    irq_save_guard guard;
    hwgroup* group = h->group;
    if (group) {
        hwif* g = h;
        bool irq_shared = false;
        // Interfaces in a group form a closed ring, so the walk starts and ends at h. The
        // interrupt is released only if no other member uses the same number.
        do {
            if (g != h && g->irq == h->irq) irq_shared = true;
        } while ((g = g->next) != h);
        if (!irq_shared) free_irq(unsigned(h->irq), group);
    }
    hwif_unregister(h);
    for (int unit = 0; unit < MAX_DRIVES; ++unit) {
        ide_drive* d = &h->drives[unit];
        d->de = nullptr;
        if (!d->present) continue;
        if (group) {
            // The group must not keep pointing at a drive that is leaving. In a ring a, b, c,
            // removing b links a to c, and a becomes the current drive if b was; a lone drive
            // leaves the group with none.
            if (group->drive == d) group->drive = nullptr;
            if (d->next == d) {
                group->drive = nullptr;
            } else {
                ide_drive* prev = d;
                while (prev->next != d) prev = prev->next;
                prev->next = d->next;
                if (!group->drive) group->drive = prev;
            }
        }
        kfree(d->id);
        d->id = nullptr;
        d->present = 0;
        // The whole list goes, not just the entries marked auto_remove, because the reset below
        // would lose its head.
        while (d->settings) {
            ide_setting* s = d->settings;
            d->settings = s->next;
            kfree(s->name);
            kfree(s);
        }
        blk_cleanup_queue(&d->queue);
    }
    bool group_freed = false;
    if (group) {
        // The last interface takes the group with it. The timer has to be deleted before the
        // memory is freed, or it could fire on a dead group.
        if (h->next == h) {
            group_freed = true;
            del_timer(&group->timer);
            kfree(group);
        } else {
            hwif* prev = h;
            while (prev->next != h) prev = prev->next;
            prev->next = h->next;
            // This slot's drives are already unlinked, so a remaining current drive belongs to
            // another interface; without one, the ring predecessor takes over.
            group->hwif = group->drive ? group->drive->hwif : prev;
        }
    }
    unregister_blkdev(h->major, h->name);
    kfree(max_readahead[h->major]);
    kfree(max_sectors[h->major]);
    kfree(blksize_size[h->major]);
    max_readahead[h->major] = max_sectors[h->major] = blksize_size[h->major] = nullptr;
    blk_size[h->major] = nullptr;
    blk_dev[h->major].data = nullptr;
    blk_dev[h->major].queue = nullptr;
    // The gendisk is withdrawn before its arrays are freed, so it is no longer listed while they
    // disappear.
    if (gendisk* gd = h->gd) {
        del_gendisk(gd);
        kfree(gd->sizes);
        kfree(gd->partitions);
        kfree(gd->device_handles);
        kfree(gd->unit_flags);
        kfree(gd);
    }
    // A plain copy that outlives the wipe. Ports, drives and the gendisk pointer are deliberately
    // absent from the fields copied back, so the slot counts as free again.
    hwif old = *h;
    ide_hwif_defaults(int(index));
    // A group freed above must not find its way back into the record.
    h->group = group_freed ? nullptr : old.group;
    h->tuneproc = old.tuneproc;
    h->speedproc = old.speedproc;
    h->selectproc = old.selectproc;
    h->resetproc = old.resetproc;
    h->intrproc = old.intrproc;
    h->maskproc = old.maskproc;
    h->quirkproc = old.quirkproc;
    h->rwproc = old.rwproc;
    h->ideproc = old.ideproc;
    h->dmaproc = old.dmaproc;
    h->busproc = old.busproc;
    h->bus_state = old.bus_state;
    h->dma_base = old.dma_base;
    h->dma_extra = old.dma_extra;
    h->config_data = old.config_data;
    h->select_data = old.select_data;
    h->proc = old.proc;
    h->irq = old.irq;
    h->major = old.major;
    h->chipset = old.chipset;
    h->autodma = old.autodma;
    h->udma_four = old.udma_four;
    h->ports_contiguous = old.ports_contiguous;
    h->board_data = old.board_data;
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(ide_register_hw);
EXPORT_SYMBOL(ide_register);
EXPORT_SYMBOL(ide_unregister);
EXPORT_SYMBOL(ide_setup_ports);
