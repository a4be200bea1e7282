// Setting up a probed interface: its block major, the hardware group it joins, the
// interrupt, the drives' queues and the generic disk with its per-minor tables.
#include <tavek/ide.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/pagemap.h>
#include <tavek/block_dev.h>
#include <tavek/genhd.h>
#include <asm/system.h>

namespace {

// Takes an interface that probing found and makes its drives reachable through the block layer.
// ide_hwif_setup leads: it claims the major number, has ide_hwgroup_join find or create a group
// and request the interrupt, has ide_hwif_gendisk build the per-minor tables, and only then marks
// the interface present. The group must be in place before a drive's queue is initialised, because
// the queue carries the group as its data. hwif_register_disks is a separate step that needs the
// generic disk built here.
bool pci_chipset(u32 c) { return c == ide_pci || c == ide_ali14xx || c == ide_cmd646; }

// Keeps the best interface to share a group with while the caller walks the table. The first offer
// is taken, and a later one replaces it only while the held one is on another interrupt than self.
// With self on irq 14 and a held match on 15, an offer on 14 wins and then stays.
void hwgroup_match(hwif* self, hwif* offered, hwif** match) {
    hwif* current = *match;
    if (current && current->group != offered->group) {
        if (!offered->group) return;
        printk("%s: potential irq problem with %s and %s\n", self->name, offered->name,
               current->name);
    }
    if (!current || current->irq != self->irq) *match = offered;
}

void ide_hwif_gendisk(hwif* h) {
    unsigned units = MAX_DRIVES;
    // Each table below has one entry per minor: with 2 drives and 6 partition bits that would be
    // 128 entries.
    unsigned minors = units << PARTN_BITS;
    gendisk* gd = static_cast<gendisk*>(kmalloc(sizeof(gendisk), gfp_kernel));
    int* sizes = static_cast<int*>(kmalloc(minors * sizeof(int), gfp_kernel));
    disk_partition* part =
        static_cast<disk_partition*>(kmalloc(minors * sizeof(disk_partition), gfp_kernel));
    int* bs = static_cast<int*>(kmalloc(minors * sizeof(int), gfp_kernel));
    int* max_sect = static_cast<int*>(kmalloc(minors * sizeof(int), gfp_kernel));
    int* max_ra = static_cast<int*>(kmalloc(minors * sizeof(int), gfp_kernel));
    // The tables are all or nothing. On failure h->gd is not assigned, and a null h->gd is what
    // ide_hwif_setup tests for.
    if (!gd || !sizes || !part || !bs || !max_sect || !max_ra) {
        kfree(gd), kfree(sizes), kfree(part), kfree(bs), kfree(max_sect), kfree(max_ra);
        printk("<4>(ide::init_gendisk) Out of memory\n");
        return;
    }
    memset(gd, 0, sizeof(*gd));
    memset(sizes, 0, minors * sizeof(int));
    memset(part, 0, minors * sizeof(disk_partition));
    for (unsigned i = 0; i < minors; ++i) {
        bs[i] = 1024;
        max_sect[i] = h->chipset == ide_pdc4030 ? 127 : 128;
        max_ra[i] = vm_max_readahead;
    }
    blk_size[h->major] = sizes;
    blksize_size[h->major] = bs;
    max_sectors[h->major] = max_sect;
    max_readahead[h->major] = max_ra;
    // One partition array serves the whole interface, and each drive points at its own slice,
    // starting at the minor of its whole-disk entry.
    for (unsigned unit = 0; unit < units; ++unit) h->drives[unit].part = &part[unit << PARTN_BITS];
    gd->major = h->major;
    gd->major_name = "hd";
    gd->minor_shift = PARTN_BITS;
    gd->max_partitions = 1 << PARTN_BITS;
    gd->partitions = part;
    gd->sizes = sizes;
    gd->unit_count = int(units);
    gd->driver_data = h;
    gd->next = nullptr;
    gd->fops = const_cast<block_device_operations*>(&ide_fops);
    gd->device_handles = static_cast<void**>(kmalloc(units * sizeof(void*), gfp_kernel));
    // These last two arrays are optional: if either allocation fails its pointer stays null and
    // the disk is added all the same.
    if (gd->device_handles) memset(gd->device_handles, 0, units * sizeof(void*));
    gd->unit_flags = static_cast<u8*>(kmalloc(units, gfp_kernel));
    if (gd->unit_flags) memset(gd->unit_flags, 0, units);
    h->gd = gd;
    // The disk joins the global list only after its fields and the tables indexed by major are
    // filled in.
    add_gendisk(gd);
    for (unsigned unit = 0; unit < units; ++unit) {
        ide_drive* d = &h->drives[unit];
        ide_add_generic_settings(d);
        // Numbers run on across the channels: unit 1 is drive 1 on the first channel and drive 3
        // on the second.
        d->drive_number = u8(unit + (h->channel ? 2 : 0));
    }
}

}  // namespace

extern "C" {

// Needs drive->hwif->group to be set already. The group is stored on both sides of the call, so it
// is there while the queue is being set up and also afterwards, whatever blk_init_queue does to
// the field.
int ide_drive_queue_init(ide_drive* drive) {
    drive->queue.queue_data = drive->hwif->group;
    int error = blk_init_queue(&drive->queue, do_ide_request);
    drive->queue.queue_data = drive->hwif->group;
    return error;
}

void export_ide_init_queue(ide_drive* drive) { ide_drive_queue_init(drive); }

// Returns 0 when the interface has a group and an interrupt, and 1 when it has neither. An
// existing group is joined if its interrupt is shared or if either side is serialized with a mate
// on the other's interrupt; otherwise a new group is made.
int ide_hwgroup_join(hwif* h) {
    // Allocated before interrupts are turned off, since a gfp_kernel allocation may sleep. It is
    // released again if a match turns up.
    hwgroup* fresh = static_cast<hwgroup*>(kmalloc(sizeof(hwgroup), gfp_kernel));
    hwif* match = nullptr;
    hwgroup* group;
    {
        irq_save_guard guard;
        h->group = nullptr;
        for (hwif& other : ide_hwifs) {
            if (&other == h || !other.group) continue;
            if (other.irq == h->irq) {
                other.sharing_irq = h->sharing_irq = 1;
                // Two plain PCI interfaces on one interrupt are marked as sharing it but do not
                // have to share a group, so both can work at the same time.
                if (!(other.chipset == ide_pci && h->chipset == ide_pci))
                    hwgroup_match(h, &other, &match);
            }
            if (h->serialized && h->mate && h->mate->irq == other.irq)
                hwgroup_match(h, &other, &match);
            if (other.serialized && other.mate && other.mate->irq == h->irq)
                hwgroup_match(h, &other, &match);
        }
        if (match) {
            group = match->group;
            kfree(fresh);
        } else {
            group = fresh;
            // A failed allocation matters only here, where no existing group can be joined.
            if (!group) return 1;
            memset(group, 0, sizeof(*group));
            // Interfaces of a group form a ring, so a lone member points to itself.
            h->next = h;
            group->hwif = h;
            init_timer(&group->timer);
            group->timer.function = ide_timer_expiry;
            group->timer.data = reinterpret_cast<unsigned long>(group);
        }
        // If the match is on the same interrupt, the handler is already registered with this group
        // as its argument, and a second request would be redundant. A serialized match on another
        // interrupt still needs one for this line.
        if (!match || match->irq != h->irq) {
            if (h->io_ports[IDE_CONTROL]) ide_out(h, IDE_CONTROL, 0x08);
            unsigned long flags = irqf_shared;
            if (pci_chipset(h->chipset)) flags |= irqf_interrupts_off;
            if (request_irq(unsigned(h->irq), ide_intr, flags, h->name, group)) {
                // Only a new group is freed; a joined one is still in use by its other interfaces.
                if (!match) kfree(group);
                return 1;
            }
        }
        h->group = group;
        if (h != group->hwif) {
            // Inserts behind the head: with A as head, the ring A, B becomes A, C, B when C joins.
            h->next = group->hwif->next;
            group->hwif->next = h;
        }
        for (ide_drive& d : h->drives) {
            if (!d.present) continue;
            if (ide_drive_queue_init(&d)) {
                printk("<3>%s: no request queue: drive ignored\n", d.name);
                // A drive without a queue is dropped before it is linked, so the group's drive
                // ring holds only drives that can take requests.
                d.present = 0;
                continue;
            }
            if (!group->drive) {
                group->drive = &d;
                d.next = &d;
            } else {
                d.next = group->drive->next;
                group->drive->next = &d;
            }
        }
        if (!group->hwif) {
            group->hwif = group->drive->hwif;
            printk("%s : Adding missed hwif to hwgroup!!\n", h->name);
        }
    }
    printk("%s at 0x%x on irq 0x%08x", h->name, h->io_ports[IDE_DATA], unsigned(h->irq));
    // The word is built from two pieces, giving "shared with" or "serialized with" and the
    // matching interface's name.
    if (match) printk(" (%sed with %s)", h->sharing_irq ? "shar" : "serializ", match->name);
    printk("\n");
    return 0;
}

// Returns 1 when the interface is ready for use and 0 otherwise.
int ide_hwif_setup(hwif* h) {
    if (!h->present) return 0;
    if (!h->irq) {
        // The platform has no default interrupt to offer.
        printk("%s: DISABLED, NO IRQ\n", h->name);
        h->present = 0;
        return 0;
    }
    // Cleared until every step has succeeded, so that the early returns below leave the interface
    // absent.
    h->present = 0;
    if (register_blkdev(h->major, h->name, &ide_fops)) {
        printk("%s: UNABLE TO GET MAJOR NUMBER %d\n", h->name, h->major);
        return 0;
    }
    if (ide_hwgroup_join(h)) {
        // No default interrupt exists on this platform to fall back on.
        printk("%s: Disabled unable to get IRQ %d.\n", h->name, h->irq);
        unregister_blkdev(h->major, h->name);
        return 0;
    }
    ide_hwif_gendisk(h);
    if (!h->gd) {
        // Without its tables the interface cannot serve a request.
        unregister_blkdev(h->major, h->name);
        return 0;
    }
    // The queue lookup and its data are installed before present is set again.
    blk_dev[h->major].data = h;
    blk_dev[h->major].queue = ide_get_queue;
    read_ahead[h->major] = 8;
    h->present = 1;
    return 1;
}

// Covers present disks and floppies only. Each gets a block of 1 << PARTN_BITS minors beginning at
// its unit number shifted left by PARTN_BITS.
void hwif_register_disks(hwif* h) {
    for (int unit = 0; unit < MAX_DRIVES; ++unit) {
        ide_drive* d = &h->drives[unit];
        if (!d->present || !h->gd) continue;
        if (d->media != ide_disk && d->media != ide_floppy) continue;
        register_disk(h->gd, make_dev(h->major, unit << PARTN_BITS), 1 << PARTN_BITS, &ide_fops,
                      long(current_capacity(d)));
    }
}

}  // extern "C"
