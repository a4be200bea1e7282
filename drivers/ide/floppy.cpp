// The ATAPI floppy subdriver (ZIP, Clik! and high-capacity floppy drives): capacity and
// geometry, open and release with the door lock, formatting, eject, the settings, attach
// and detach.
#include "floppy_internal.h"
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/genhd.h>
#include <tavek/block_dev.h>
#include <tavek/buffer_head.h>
#include <tavek/inode.h>
#include <tavek/file_table.h>
#include <tavek/stat.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>
#include <asm/system.h>

namespace {

// Runs removable ATAPI disks by building command packets and sending them through
// afloppy_queue_wait, whose nonzero return counts as failure. Loading scans for matching drives,
// gives each an afloppy_state and registers a table of hooks through which open, ioctl, release
// and capacity calls arrive. The first open probes the disk and locks the door, and the release
// that brings the use count to zero unlocks it. The probe fills the block count and block size,
// from which capacity and partition sizes are worked out. A format flag in the state links the
// ioctl to open, so that nobody joins while a format runs.
u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u16 be16(const u8* p) { return u16(p[0] << 8 | p[1]); }
void put_be32(u8* p, u32 v) { p[0] = u8(v >> 24), p[1] = u8(v >> 16), p[2] = u8(v >> 8), p[3] = u8(v); }

void make_simple(afloppy_packet* pc, u8 op, u8 byte4) {
    afloppy_init_packet(pc);
    pc->command_bytes[0] = op;
    pc->command_bytes[4] = byte4;
}

int wait_simple(ide_drive* drive, u8 op, u8 byte4) {
    afloppy_packet pc;
    make_simple(&pc, op, byte4);
    return afloppy_queue_wait(drive, &pc);
}

void make_format_capacities(afloppy_packet* pc) {
    afloppy_init_packet(pc);
    pc->command_bytes[0] = 0x23;
    pc->command_bytes[7] = 255;
    pc->command_bytes[8] = 255;
    pc->expected_bytes = 255;
}

// Callers find the page at buffer + 8, since the lengths count an 8-byte header first: 40 is 8 +
// 32 for page 0x05, and 20 is 8 + 12 for page 0x1b.
void create_mode_sense_cmd(afloppy_packet* pc, u8 page, u8 control) {
    afloppy_init_packet(pc);
    int length;
    switch (page) {
    case 0x05: length = 40; break;
    case 0x1b: length = 20; break;
    default:
        printk("<3>ide-floppy: unsupported page code in create_mode_sense_cmd\n");
        length = 8;
    }
    pc->command_bytes[0] = 0x5a;
    // The control value takes the top two bits of the byte and the page code the low six, so
    // control 0 leaves the page number unchanged.
    pc->command_bytes[2] = u8(page + control * 64);
    pc->command_bytes[7] = u8(length >> 8);
    pc->command_bytes[8] = u8(length);
    pc->expected_bytes = length;
}

// Needs blocks and block_size already set by afloppy_get_capacity, because it may lower the block
// count to what the drive's geometry can reach. After a failed probe blocks is 0, so nothing is
// lowered.
int afloppy_read_flexible_page(ide_drive* drive) {
    afloppy_state* s = af_state(drive);
    afloppy_packet pc;
    create_mode_sense_cmd(&pc, 0x05, 0);
    if (afloppy_queue_wait(drive, &pc)) {
        printk("<3>ide-floppy: Can't get flexible disk page parameters\n");
        return 1;
    }
    const u8* header = pc.buffer;
    const u8* page = pc.buffer + 8;
    // Bit 7 of the header's fourth byte is the write protection that afloppy_open checks. Clik
    // drives never get here, so theirs stays at the 0 set at attach.
    s->write_protected = (header[3] & 0x80) ? 1 : 0;
    int rate = be16(page + 2), heads = page[4], sectors = page[5], sector_bytes = be16(page + 6);
    int cyls = be16(page + 8), rpm = be16(page + 28);
    // Counted wide: the page's fields multiply past 32 bits.
    s64 capacity = s64(cyls) * heads * sectors * sector_bytes;
    // The saved page serves to print the geometry once per change instead of at each open.
    if (memcmp(page, s->flexible_page, 32)) {
        printk("<6>%s: %dkB, %d/%d/%d CHS, %d kBps, %d sector size, %d rpm\n", drive->name,
               int(capacity / 1024), cyls, heads, sectors, rate / 8, sector_bytes, rpm);
        memcpy(s->flexible_page, page, 32);
    }
    drive->bios_cyl = u32(cyls);
    drive->bios_head = u8(heads);
    drive->bios_sect = u8(sectors);
    // Example: 96 cylinders, 64 heads and 32 sectors of 512 bytes give 100663296 bytes. A disk
    // claiming 200000 blocks of 512 bytes claims 102400000, so blocks drops to 196608.
    s64 claimed = s64(s->blocks) * s->block_size;
    if (capacity < claimed) {
        printk("<5>%s: The disk reports a capacity of %d bytes, but the drive only handles %d\n",
               drive->name, int(claimed), int(capacity));
        s->blocks = s->block_size ? int(capacity / s->block_size) : 0;
    }
    return 0;
}

int afloppy_read_capabilities_page(ide_drive* drive) {
    afloppy_state* s = af_state(drive);
    afloppy_packet pc;
    // Cleared before asking, so that a drive that refuses the page leaves afloppy_format_status on
    // the status register instead of on an answer from an earlier query.
    s->progress_by_sense = 0;
    create_mode_sense_cmd(&pc, 0x1b, 0);
    pc.flags |= PC_QUIET;
    if (afloppy_queue_wait(drive, &pc)) return 1;
    s->progress_by_sense = (pc.buffer[8 + 2] & 0x40) ? 1 : 0;
    return 0;
}

// Clears the old size first, so a failed probe leaves a capacity of zero and not the last disk's.
// Returns 0 only when the first descriptor has type 2, or type 1 on a Clik drive, and a usable
// block size.
int afloppy_get_capacity(ide_drive* drive) {
    afloppy_state* s = af_state(drive);
    drive->bios_cyl = 0;
    drive->bios_head = drive->bios_sect = 0;
    s->blocks = 0;
    s->sectors_per_block = 0;
    if (drive->part) drive->part[0].sector_count = 0;
    afloppy_packet pc;
    make_format_capacities(&pc);
    if (afloppy_queue_wait(drive, &pc)) {
        printk("<3>ide-floppy: Can't get floppy parameters\n");
        return 1;
    }
    int rc = 1;
    const u8* list = pc.buffer;
    // The fourth byte is the length of the descriptor list in bytes. Below 8 there is no whole
    // descriptor to read, and rc stays 1.
    if (list[3] >= 8) {
        const u8* d = list + 4;
        u32 blocks = be32(d);
        u32 length = be16(d + 6);
        int type = d[4] & 3;
        // On other drives type 1 matches no case below, so the probe fails without a message and
        // the size stays zero.
        if (type == 1 && af_test(s, AF_CLIK_DRIVE)) type = 2;
        switch (type) {
        case 2:
            // Compared only to keep the message from repeating for an unchanged disk; the size
            // fields are set either way.
            if (memcmp(d, s->capacity_descriptor, 8)) {
                printk("<6>%s: %dkB, %d blocks, %d sector size\n", drive->name,
                       int(u64(blocks) * length / 1024), int(blocks), int(length));
                memcpy(s->capacity_descriptor, d, 8);
            }
            // A block count whose sectors do not fit the 32-bit partition table is refused.
            if (!length || length % 512 || blocks > 0x7fffffffu / (length / 512)) {
                printk("<5>%s: %d bytes block size not supported\n", drive->name, int(length));
            } else {
                s->blocks = int(blocks);
                s->block_size = int(length);
                // With 2048-byte blocks this is 4, and the check above lets through at most
                // 536870911 blocks, so the product with blocks stays below 2^31.
                s->sectors_per_block = int(length / 512);
                if (s->sectors_per_block != 1)
                    printk("<5>%s: warning: non 512 bytes block size not fully supported\n",
                           drive->name);
                rc = 0;
            }
            break;
        case 3: printk("<3>%s: No disk in drive\n", drive->name); break;
        case 0: printk("<3>%s: Invalid capacity for disk in drive\n", drive->name); break;
        }
    }
    // Has to run between taking the descriptor and storing the partition size, because it can
    // reduce s->blocks. Its result is ignored: without the page, the descriptor's size stands.
    if (!af_test(s, AF_CLIK_DRIVE)) afloppy_read_flexible_page(drive);
    if (drive->part) drive->part[0].sector_count = u32(s->blocks) * u32(s->sectors_per_block);
    return rc;
}

// The first int at user is the room for pairs on entry and the number of pairs stored on return;
// the block count and length pairs follow it. A fault part way returns -EFAULT with some pairs
// already written.
int afloppy_format_capacities(ide_drive* drive, int* user) {
    int n;
    if (user_read_value(n, user)) return -EFAULT;
    if (n <= 0) return -EINVAL;
    afloppy_packet pc;
    make_format_capacities(&pc);
    if (afloppy_queue_wait(drive, &pc)) {
        printk("<3>ide-floppy: Can't get floppy parameters\n");
        return -EIO;
    }
    const u8* list = pc.buffer;
    int descriptors = list[3] / 8;
    // The reply holds at most what the buffer took.
    if (descriptors > (AFLOPPY_INLINE - 4) / 8) descriptors = (AFLOPPY_INLINE - 4) / 8;
    int stored = 0;
    // Starts at 1 because descriptor 0 is the current capacity that afloppy_get_capacity reads. A
    // list length of 24 holds 3 descriptors, so at most 2 pairs are stored, or 1 if the caller
    // gave n as 1.
    for (int i = 1; i < descriptors && stored < n; ++i, ++stored) {
        const u8* d = list + 4 + 8 * i;
        int blocks = int(be32(d)), length = be16(d + 6);
        if (user_write_value(blocks, user + 1 + 2 * stored) ||
            user_write_value(length, user + 2 + 2 * stored))
            return -EFAULT;
    }
    return user_write_value(stored, user) ? -EFAULT : 0;
}

int afloppy_format_begin(ide_drive* drive, int* user) {
    int blocks, length, flags;
    if (user_read_value(blocks, user) || user_read_value(length, user + 1) ||
        user_read_value(flags, user + 2))
        return -EFAULT;
    // Asked before the format starts, since the answer decides how afloppy_format_status will
    // follow it. A failure does not stop the format.
    afloppy_read_capabilities_page(drive);
    afloppy_packet pc;
    afloppy_init_packet(&pc);
    pc.command_bytes[0] = 0x04;
    pc.command_bytes[1] = 0x17;
    u8* list = pc.buffer;
    memset(list, 0, 12);
    // Bit 0 of the caller's flags drops bit 0x20 from the header; the other bits are the same in
    // both values.
    list[1] = (flags & 1) ? 0x82 : 0xa2;
    // Eight bytes of descriptor follow the 4-byte header, block count then block length, which
    // makes the 12 bytes sent.
    list[3] = 8;
    put_be32(list + 4, u32(blocks));
    put_be32(list + 8, u32(length));
    pc.buffer_size = 12;
    pc.flags |= PC_WRITING;
    return afloppy_queue_wait(drive, &pc) ? -EIO : 0;
}

// Reports progress on a scale where 0x10000 means finished. The sense road can give values in
// between; the status register only tells finished from not finished.
int afloppy_format_status(ide_drive* drive, int* user) {
    afloppy_state* s = af_state(drive);
    int value = 0x10000;
    if (s->progress_by_sense) {
        afloppy_packet pc;
        afloppy_make_sense(&pc);
        if (afloppy_queue_wait(drive, &pc)) return -EIO;
        // The sense values are read from the drive's state and not from pc. Key 2 with codes 4 and
        // 4 means not ready, format in progress; any other sense leaves the value at finished.
        if (s->sense_key == 2 && s->asc == 4 && s->ascq == 4) value = s->progress;
    } else {
        u8 stat;
        {
            // The inner block ends the guard before the value is copied to user space, where a
            // page fault could sleep.
            irq_save_guard guard;
            stat = ide_in(drive->hwif, IDE_STATUS);
        }
        value = (stat & SEEK_STAT) ? 0x10000 : 0;
    }
    return user_write_value(value, user) ? -EFAULT : 0;
}

int afloppy_ioctl(ide_drive* drive, inode*, file* f, unsigned cmd, unsigned long arg) {
    afloppy_state* s = af_state(drive);
    // Only the format commands treat arg as a pointer. The door lock command takes it as a plain
    // number: nonzero locks, zero unlocks.
    int* user = reinterpret_cast<int*>(arg);
    switch (cmd) {
    case AFLOPPY_FORMAT_QUERY: return 0;
    case AFLOPPY_FORMAT_CAPACITIES: return afloppy_format_capacities(drive, user);
    case AFLOPPY_FORMAT_BEGIN: {
        if (!f || !(f->f_mode & FMODE_WRITE)) return -EPERM;
        if (drive->usage > 1) {
            af_clear(s, AF_FORMAT_IN_PROGRESS);
            return -EBUSY;
        }
        // Set before the command goes out, so an open arriving meanwhile gets -EBUSY. After a
        // successful start it stays set past this call, because the drive may still be formatting.
        af_set(s, AF_FORMAT_IN_PROGRESS);
        int ret = afloppy_format_begin(drive, user);
        if (ret) af_clear(s, AF_FORMAT_IN_PROGRESS);
        return ret;
    }
    case AFLOPPY_FORMAT_STATUS: return afloppy_format_status(drive, user);
    case 0x5309:  // eject
        if (drive->usage > 1) return -EBUSY;
        if (!af_test(s, AF_CLIK_DRIVE)) {
            // The door was locked at open, so it is unlocked before the eject. This result is not
            // checked; the eject's own result decides.
            wait_simple(drive, 0x1e, 0);
            // A drive that keeps the disk (formatting, held) must not be reported as ejected,
            // nor be left unlocked under the user who still holds it: the open locked it.
            if (wait_simple(drive, 0x1b, 2)) {
                wait_simple(drive, 0x1e, 1);
                return -EIO;
            }
        }
        return 0;
    case 0x5329:  // door lock
        if (drive->usage > 1) return -EBUSY;
        // A lock the drive refused must not be reported as holding the disk in.
        if (!af_test(s, AF_CLIK_DRIVE)) return wait_simple(drive, 0x1e, arg ? 1 : 0);
        return 0;
    }
    return -EIO;
}

// Expects the caller to have counted this open in drive->usage already, so 1 means the first
// opener. Each refusal takes that count back before returning.
int afloppy_open(inode* i, file* f, ide_drive* drive) {
    afloppy_state* s = af_state(drive);
    if (drive->usage == 1) {
        af_clear(s, AF_FORMAT_IN_PROGRESS);
        // If the drive is not ready, it is told to start. Neither result decides the open; the
        // capacity probe that follows does.
        if (wait_simple(drive, 0x00, 0)) wait_simple(drive, 0x1b, 1);
        // With O_NONBLOCK the open succeeds without a readable capacity, so a disk that still
        // needs formatting can be reached by the format ioctls.
        if (afloppy_get_capacity(drive) && !(f && (f->f_flags & O_NONBLOCK))) {
            --drive->usage;
            return -EIO;
        }
        // Checked after the probe, which refreshes write_protected, and before the door lock, so a
        // refused writer does not leave the disk locked in.
        if (s->write_protected && f && (f->f_mode & FMODE_WRITE)) {
            --drive->usage;
            return -EROFS;
        }
        // Has to come before check_disk_change, because afloppy_media_change reports this flag and
        // clears it. Each successful first open thus counts as a new disk.
        af_set(s, AF_MEDIA_CHANGED);
        if (!af_test(s, AF_CLIK_DRIVE)) wait_simple(drive, 0x1e, 1);
        check_disk_change(i->i_rdev);
    } else if (af_test(s, AF_FORMAT_IN_PROGRESS)) {
        --drive->usage;
        return -EBUSY;
    } else if (s->write_protected && f && (f->f_mode & FMODE_WRITE)) {
        // A disk already open for reading is no less protected.
        --drive->usage;
        return -EROFS;
    }
    return 0;
}

void afloppy_release(inode* i, file*, ide_drive* drive) {
    afloppy_state* s = af_state(drive);
    if (drive->usage) return;
    if (i) {
        if (bdev* b = bdget(i->i_rdev)) {
            // Cached blocks are dropped while the door is still locked; once it opens, another
            // disk could be inserted and the old blocks would be taken for its contents.
            invalidate_bdev(b, 0);
            bdput(b);
        }
    }
    if (!af_test(s, AF_CLIK_DRIVE)) wait_simple(drive, 0x1e, 0);
    af_clear(s, AF_FORMAT_IN_PROGRESS);
}

// Test and clear are one atomic step, so a change is reported to one caller only.
int afloppy_media_change(ide_drive* drive) {
    return af_test_and_clear(af_state(drive), AF_MEDIA_CHANGED) ? 1 : 0;
}

void afloppy_revalidate(ide_drive* drive) {
    hwif* h = drive->hwif;
    int unit = drive == &h->drives[0] ? 0 : 1;
    grok_partitions(h->gd, unit, 1 << PARTN_BITS, long(current_capacity(drive)));
}

// Counted in 512-byte sectors, and zero until a probe has accepted a disk.
unsigned long afloppy_capacity(ide_drive* drive) {
    afloppy_state* s = af_state(drive);
    return (unsigned long)(u32(s->blocks) * u32(s->sectors_per_block));
}

const ide_proc_entry afloppy_proc[] = {
    {"geometry", S_IFREG | 0444, proc_ide_read_geometry, nullptr},
    {nullptr, 0, nullptr, nullptr},
};

// The state is freed only once the subdriver is unregistered. If that is refused, the drive keeps
// its state and goes on working.
int afloppy_cleanup(ide_drive* drive) {
    afloppy_state* s = af_state(drive);
    if (ide_unregister_subdriver(drive)) return 1;
    drive->driver_data = nullptr;
    kfree(s);
    return 0;
}

// Declared ahead because the two tables below hold pointers to these functions.
int afloppy_init();
int afloppy_reinit(ide_drive* drive);

ide_subdriver afloppy_driver = {
    .name = "ide-floppy",
    .version = "0.99.newide",
    .media = ide_floppy,
    .busy = 0,
    .supports_dma = 1,
    .supports_dsc_overlap = 0,
    .cleanup = afloppy_cleanup,
    .standby = nullptr,
    .flushcache = nullptr,
    .do_request = afloppy_do_request,
    .end_request = afloppy_end_request,
    .ioctl = afloppy_ioctl,
    .open = afloppy_open,
    .release = afloppy_release,
    .media_change = afloppy_media_change,
    .revalidate = afloppy_revalidate,
    .pre_reset = nullptr,
    .capacity = afloppy_capacity,
    .special = nullptr,
    .proc = afloppy_proc,
    .reinit = afloppy_reinit,
    .spare1 = nullptr,
    .spare2 = nullptr,
};

ide_module afloppy_module = {IDE_DRIVER_MODULE, afloppy_init, &afloppy_driver, nullptr};

// Judges the drive by identify word 0: protocol in bits 14-15, type in bits 8-12, removable in bit
// 7, DRQ type in bits 5-6, packet size in bits 0-1. For example 0x80a0 passes, with protocol 2,
// type 0, removable set, DRQ type 1 and 12-byte packets.
int afloppy_identify_ok(ide_drive* drive, const u16* id) {
    if (!id) return 0;
    u16 word = id[0];
    int type = (word >> 8) & 0x1f;
    char model[41];
    ide_id_string(id, 27, 40, model);
    // A ZIP drive may report type 5, the CD-ROM type. It is turned into type 0 here, before the
    // type check would reject it.
    if (type == 5 && strstr(model, "ZIP") && !strstr(model, "CD-ROM")) type = 0;
    (void)drive;
    if ((word >> 14) != 2) {
        printk("<3>ide-floppy: Protocol is not ATAPI\n");
        return 0;
    }
    if (type != 0) {
        printk("<3>ide-floppy: Device type is not set to floppy\n");
        return 0;
    }
    if (!(word & 0x80)) {
        printk("<3>ide-floppy: The removable flag is not set\n");
        return 0;
    }
    if (((word >> 5) & 3) == 3) {
        printk("<3>ide-floppy: Sorry, DRQ type %d not supported\n", 3);
        return 0;
    }
    if (word & 3) {
        printk("<3>ide-floppy: Packet size is not 12 bytes long\n");
        return 0;
    }
    return 1;
}

// Each unit owns 1 << PARTN_BITS consecutive minors, and the limit is written to all of them so
// that every partition obeys it.
void set_unit_max_sectors(ide_drive* drive, int value) {
    hwif* h = drive->hwif;
    int first = (drive == &h->drives[0] ? 0 : 1) << PARTN_BITS;
    if (max_sectors[h->major])
        for (int m = 0; m < (1 << PARTN_BITS); ++m) max_sectors[h->major][first + m] = value;
}

void afloppy_setup(ide_drive* drive, afloppy_state* s) {
    hwif* h = drive->hwif;
    int unit = drive == &h->drives[0] ? 0 : 1;
    drive->ready_stat = 0;
    memset(s, 0, sizeof *s);
    // Stored before the probe below, which finds the state through af_state and therefore through
    // this pointer.
    drive->driver_data = s;
    s->current_packet = &s->packet_ring[0];
    s->drive = drive;
    if (drive->id && ((drive->id[0] >> 5) & 3) == 1) af_set(s, AF_DRQ_INTERRUPT);
    char model[41] = {};
    if (drive->id) ide_id_string(drive->id, 27, 40, model);
    if (!strcmp(model, "IOMEGA ZIP 100 ATAPI")) {
        af_set(s, AF_ZIP_DRIVE);
        s->ticks = 3;
        set_unit_max_sectors(drive, 64);
    }
    // A prefix match, unlike the whole-string ZIP test above, so text after the prefix does not
    // matter.
    if (!strncmp(model, "IOMEGA Clik!", 11)) {
        set_unit_max_sectors(drive, 64);
        af_set(s, AF_CLIK_DRIVE);
    }
    // Comes after the model tests because the probe handles a drive marked AF_CLIK_DRIVE
    // differently.
    afloppy_get_capacity(drive);
    // These three settings point at the fields the flexible disk page fills in, so a value set by
    // hand lasts until the next successful read of that page.
    ide_add_setting(drive, "bios_cyl", SETTING_RW, -1, -1, TYPE_INT, 0, 1023, 1, 1,
                    &drive->bios_cyl, nullptr);
    ide_add_setting(drive, "bios_head", SETTING_RW, -1, -1, TYPE_BYTE, 0, 255, 1, 1,
                    &drive->bios_head, nullptr);
    ide_add_setting(drive, "bios_sect", SETTING_RW, -1, -1, TYPE_BYTE, 0, 63, 1, 1,
                    &drive->bios_sect, nullptr);
    atapi_add_request_settings(drive);
    ide_add_setting(drive, "ticks", SETTING_RW, -1, -1, TYPE_BYTE, 0, 255, 1, 1, &s->ticks,
                    nullptr);
    if (h->gd) {
        if (h->gd->device_handles) h->gd->device_handles[unit] = drive->de;
        if (drive->removable && h->gd->unit_flags) h->gd->unit_flags[unit] |= 1;
    }
}

// Attaches every unclaimed direct-access ATAPI drive.
void afloppy_scan() {
    // Counts the matches to pass over. With a rejected drive A and a good drive B, the calls pass
    // 0 and find A, then 1 and find B; attaching B takes the count back to 1, because a claimed
    // drive no longer appears in the scan.
    int failed = 0;
    while (ide_drive* drive = ide_scan_devices(ide_floppy, afloppy_driver.name, nullptr, failed++)) {
        if (!afloppy_identify_ok(drive, drive->id)) {
            printk("<3>ide-floppy: %s: not supported by this version of ide-floppy\n", drive->name);
            continue;
        }
        if (drive->scsi) {
            printk("ide-floppy: passing drive %s to ide-scsi emulation.\n", drive->name);
            continue;
        }
        auto* s = static_cast<afloppy_state*>(kmalloc(sizeof(afloppy_state), gfp_kernel));
        if (!s) {
            printk("<3>ide-floppy: %s: Can't allocate a floppy structure\n", drive->name);
            continue;
        }
        // The state is allocated first, so running out of memory leaves nothing to unregister; a
        // refused registration only has to free it.
        if (ide_register_subdriver(drive, &afloppy_driver, 1)) {
            printk("<3>ide-floppy: %s: Failed to register the driver with ide\n", drive->name);
            kfree(s);
            continue;
        }
        // Held during setup, which already sends packets to the drive.
        afloppy_driver.busy = 1;
        afloppy_setup(drive, s);
        afloppy_driver.busy = 0;
        --failed;
    }
}

int afloppy_init() {
    printk("ide-floppy driver 0.99.newide\n");
    afloppy_scan();
    ide_register_module(&afloppy_module);
    return 0;
}

// Ignores the drive it is given and scans for all unclaimed ones; drives attached earlier are not
// found again.
int afloppy_reinit(ide_drive*) {
    afloppy_scan();
    ide_register_module(&afloppy_module);
    return 0;
}

}  // namespace

extern "C" {
// The functions above are local to this file, so these two give the rest of the kernel C names to
// call.
int ide_floppy_boot_init() { return afloppy_init(); }
int idefloppy_reinit(ide_drive* drive) { return afloppy_reinit(drive); }
}
