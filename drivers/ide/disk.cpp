// The IDE disk subdriver: attach-time capacity and geometry, the special commands that
// follow a reset, the write cache, door locking, SMART texts and the disk's settings.
#include <tavek/ide.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/genhd.h>
#include <tavek/block_dev.h>
#include <tavek/buffer_head.h>
#include <tavek/inode.h>
#include <tavek/stat.h>
#include <asm/system.h>
#include "disk_internal.h"
#include <tavek/errno.h>

namespace {

bool has_flush(const u16* id) { return id && (id[86] & 0x3000); }

int disk_no_data(ide_drive* drive, u8 cmd, u8 feature, u8 nsect) {
    u8 regs[8] = {}, hob[8] = {};
    regs[TF_FEATURE] = feature;
    regs[TF_NSECTOR] = nsect;
    regs[TF_COMMAND] = cmd;
    return ide_wait_taskfile(drive, regs, hob, nullptr);
}

int disk_flush_cache(ide_drive* drive) {
    const u16* id = drive->id;
    bool ext = id && (id[86] & 0x2400);
    return disk_no_data(drive, ext ? WIN_FLUSH_CACHE_EXT : WIN_FLUSH_CACHE, 0, 0);
}

int disk_standby(ide_drive* drive) { return disk_no_data(drive, WIN_STANDBYNOW1, 0, 0); }

void flush_at_release(ide_drive* drive) {
    if (drive->wcache && has_flush(drive->id) && disk_flush_cache(drive))
        printk("<6>%s: Write Cache FAILED Flushing!\n", drive->name);
}

int disk_cleanup(ide_drive* drive) {
    flush_at_release(drive);
    return ide_unregister_subdriver(drive);
}

unsigned long disk_capacity(ide_drive* drive) {
    // Without 48-bit commands only the first 2^28 sectors can be addressed.
    bool lba48 = drive->id && (drive->id[86] & 0x0400) && drive->addressing == 1;
    u32 cap = lba48 ? u32(drive->capacity48) : drive->capacity;
    if (!lba48 && cap > IDE_LBA28_SECTORS - 1) cap = u32(IDE_LBA28_SECTORS - 1);
    // An overlay table on a disk no larger than the overlay leaves nothing.
    return cap > drive->sector_offset ? cap - drive->sector_offset : 0;
}

int disk_media_change(ide_drive* drive) { return drive->removable ? 1 : 0; }

void disk_revalidate(ide_drive* drive) {
    hwif* h = drive->hwif;
    int unit = drive == &h->drives[0] ? 0 : 1;
    grok_partitions(h->gd, unit, 1 << PARTN_BITS, long(current_capacity(drive)));
}

int disk_special(ide_drive* drive) {
    u8 regs[8] = {}, hob[8] = {};
    if (drive->special & SPECIAL_SET_GEOMETRY) {
        drive->special &= ~SPECIAL_SET_GEOMETRY;
        regs[TF_NSECTOR] = drive->sect;
        regs[TF_SECTOR] = drive->sect;
        regs[TF_LCYL] = u8(drive->cyl);
        regs[TF_HCYL] = u8(drive->cyl >> 8);
        regs[TF_SELECT] = u8((((drive->head - 1) & 0x0f) | drive->select) & ~0x40);
        regs[TF_COMMAND] = WIN_SPECIFY;
    } else if (drive->special & SPECIAL_RECALIBRATE) {
        drive->special &= ~SPECIAL_RECALIBRATE;
        regs[TF_NSECTOR] = drive->sect;
        regs[TF_COMMAND] = WIN_RESTORE;
    } else if (drive->special & SPECIAL_SET_MULTMODE) {
        drive->special &= ~SPECIAL_SET_MULTMODE;
        if (drive->id && drive->mult_req > ide_id_max_multsect(drive->id))
            drive->mult_req = ide_id_max_multsect(drive->id);
        regs[TF_NSECTOR] = drive->mult_req;
        regs[TF_COMMAND] = WIN_SETMULT;
    } else if (drive->special & SPECIAL_ALL) {
        u32 s = drive->special;
        drive->special &= ~SPECIAL_ALL;
        printk("<3>%s: bad special flag: 0x%02x\n", drive->name, s >> 24);
        return ide_stopped;
    } else {
        return ide_started;
    }
    do_taskfile(drive, regs, hob, ide_handler_parser(regs, hob));
    return ide_started;
}

void disk_pre_reset(ide_drive* drive) {
    drive->special &= ~SPECIAL_ALL;
    if (!(drive->id && (drive->id[86] & 0x0400)))
        drive->special |= SPECIAL_SET_GEOMETRY | SPECIAL_RECALIBRATE;
    drive->mult_count = 0;
    if (!drive->keep_settings && !drive->using_dma) drive->mult_req = 0;
    if (drive->mult_req != drive->mult_count) drive->special |= SPECIAL_SET_MULTMODE;
}

int disk_open(inode* i, file*, ide_drive* drive) {
    if (drive->removable && drive->usage == 1) {
        check_disk_change(i->i_rdev);
        if (drive->doorlocking && disk_no_data(drive, WIN_DOORLOCK, 0, 0)) drive->doorlocking = 0;
    }
    return 0;
}

void disk_release(inode* i, file*, ide_drive* drive) {
    if (drive->removable && !drive->usage) {
        if (i) {
            if (bdev* b = bdget(i->i_rdev)) {
                invalidate_bdev(b, 0);
                bdput(b);
            }
        }
        if (drive->doorlocking && disk_no_data(drive, WIN_DOORUNLOCK, 0, 0))
            drive->doorlocking = 0;
    }
    flush_at_release(drive);
}

int smart_text(ide_drive* drive, u8 feature, char* page) {
    u8* buf = reinterpret_cast<u8*>(page);
    if (ide_wait_cmd(drive, WIN_SMART, 0, 0xd8, 0, nullptr) ||
        ide_wait_cmd(drive, WIN_SMART, 1, feature, 1, buf))
        return 0;
    const u8* raw = buf + 4;
    char* out = page + 1024;
    for (int k = 0; k < 256; ++k) {
        u16 w = u16(raw[2 * k] << 8 | raw[2 * k + 1]);
        w = u16(w << 8 | w >> 8);
        out += sprintf(out, "%04x%c", w, (k & 7) == 7 ? '\n' : ' ');
    }
    int len = int(out - (page + 1024));
    memmove(page, page + 1024, size_t(len));
    return len;
}

int read_smart_values(char* page, char** start, long off, int count, int* eof, void* data) {
    int len = smart_text(static_cast<ide_drive*>(data), 0xd0, page);
    return proc_ide_finish(page, start, off, count, eof, len);
}

int read_smart_thresholds(char* page, char** start, long off, int count, int* eof, void* data) {
    int len = smart_text(static_cast<ide_drive*>(data), 0xd1, page);
    return proc_ide_finish(page, start, off, count, eof, len);
}

int read_cache(char* page, char** start, long off, int count, int* eof, void* data) {
    ide_drive* drive = static_cast<ide_drive*>(data);
    int len = drive->id ? sprintf(page, "%i\n", drive->id[21] / 2) : sprintf(page, "(none)\n");
    return proc_ide_finish(page, start, off, count, eof, len);
}

const ide_proc_entry disk_proc[] = {
    {"cache", S_IFREG | 0444, read_cache, nullptr},
    {"geometry", S_IFREG | 0444, proc_ide_read_geometry, nullptr},
    {"smart_values", S_IFREG | 0400, read_smart_values, nullptr},
    {"smart_thresholds", S_IFREG | 0400, read_smart_thresholds, nullptr},
    {nullptr, 0, nullptr, nullptr},
};

int disk_set_multcount(ide_drive* drive, int count) {
    if (drive->special & SPECIAL_SET_MULTMODE) return -EBUSY;
    blkdev_request rq;
    ide_init_drive_cmd(&rq);
    drive->mult_req = u8(count);
    drive->special |= SPECIAL_SET_MULTMODE;
    ide_do_drive_cmd(drive, &rq, ide_wait);
    return drive->mult_count == count ? 0 : -EIO;
}

int disk_set_nowerr(ide_drive* drive, int value) {
    if (ide_spin_wait_hwgroup(drive)) return -EBUSY;
    drive->nowerr = u8(value);
    drive->bad_wstat = value ? BAD_R_STAT : BAD_W_STAT;
    __sti();
    return 0;
}

int disk_set_write_cache(ide_drive* drive, int value) {
    if (!has_flush(drive->id)) return 1;
    if (disk_no_data(drive, WIN_SETFEATURES, value ? 0x02 : 0x82, 0)) return -EIO;
    drive->wcache = u8(value);
    return 0;
}

int disk_set_acoustic(ide_drive* drive, int level) {
    disk_no_data(drive, WIN_SETFEATURES, level ? 0x42 : 0xc2, u8(level));
    drive->acoustic = u8(level);
    return 0;
}

int disk_set_addressing(ide_drive* drive, int value) {
    drive->addressing = 0;
    if (!(drive->id && (drive->id[86] & 0x0400))) return -EIO;
    drive->addressing = u32(value);
    return 0;
}

void disk_add_settings(ide_drive* drive) {
    hwif* h = drive->hwif;
    int major = h->major;
    int first = (drive == &h->drives[0] ? 0 : 1) << PARTN_BITS;
    const u16* id = drive->id;
    ide_add_setting(drive, "bios_cyl", SETTING_RW, -1, -1, TYPE_INT, 0, 65535, 1, 1,
                    &drive->bios_cyl, nullptr);
    ide_add_setting(drive, "bios_head", SETTING_RW, -1, -1, TYPE_BYTE, 0, 255, 1, 1,
                    &drive->bios_head, nullptr);
    ide_add_setting(drive, "bios_sect", SETTING_RW, -1, -1, TYPE_BYTE, 0, 63, 1, 1,
                    &drive->bios_sect, nullptr);
    ide_add_setting(drive, "address", SETTING_RW, HDIO_GET_ADDRESS, HDIO_SET_ADDRESS, TYPE_INTA,
                    0, 1, 1, 1, &drive->addressing, disk_set_addressing);
    ide_add_setting(drive, "bswap", SETTING_READ, -1, -1, TYPE_BYTE, 0, 1, 1, 1, &drive->bswap,
                    nullptr);
    ide_add_setting(drive, "multcount", id ? SETTING_RW : SETTING_READ, HDIO_GET_MULTCOUNT,
                    HDIO_SET_MULTCOUNT, TYPE_BYTE, 0, id ? ide_id_max_multsect(id) : 0, 1, 1,
                    &drive->mult_count, disk_set_multcount);
    ide_add_setting(drive, "nowerr", SETTING_RW, HDIO_GET_NOWERR, HDIO_SET_NOWERR, TYPE_BYTE, 0,
                    1, 1, 1, &drive->nowerr, disk_set_nowerr);
    ide_add_setting(drive, "breada_readahead", SETTING_RW, int(0x20001263), int(0x20001262),
                    TYPE_INT, 0, 255, 1, 1, &read_ahead[major], nullptr);
    if (max_readahead[major])
        ide_add_setting(drive, "file_readahead", SETTING_RW, int(0x20001265), int(0x20001264),
                        TYPE_INTA, 0, 4096, 4096, 1024, &max_readahead[major][first], nullptr);
    if (max_sectors[major])
        ide_add_setting(drive, "max_kb_per_request", SETTING_RW, int(0x20001267),
                        int(0x20001266), TYPE_INTA, 1, 255, 1, 1, &max_sectors[major][first],
                        nullptr);
    ide_add_setting(drive, "lun", SETTING_RW, -1, -1, TYPE_INT, 0, 7, 1, 1, &drive->lun, nullptr);
    ide_add_setting(drive, "wcache", SETTING_RW, HDIO_GET_WCACHE, HDIO_SET_WCACHE, TYPE_BYTE, 0, 1,
                    1, 1, &drive->wcache, disk_set_write_cache);
    ide_add_setting(drive, "acoustic", SETTING_RW, HDIO_GET_ACOUSTIC, HDIO_SET_ACOUSTIC, TYPE_BYTE,
                    0, 254, 1, 1, &drive->acoustic, disk_set_acoustic);
    ide_add_setting(drive, "failures", SETTING_RW, -1, -1, TYPE_INT, 0, 65535, 1, 1,
                    &drive->failures, nullptr);
    ide_add_setting(drive, "max_failures", SETTING_RW, -1, -1, TYPE_INT, 0, 65535, 1, 1,
                    &drive->max_failures, nullptr);
}

// READ NATIVE MAX ADDRESS (EXT): false when the drive refused it.
bool read_native(ide_drive* drive, u8 cmd, ide_task* task) {
    memset(task, 0, sizeof *task);
    task->tf_register[TF_SELECT] = 0x40;
    task->tf_register[TF_COMMAND] = cmd;
    task->handler = task_no_data_intr;
    task->command_type = IDE_CMD_NODATA;
    ide_raw_taskfile(drive, task, nullptr);
    return !(task->tf_register[TF_COMMAND] & ERR_STAT);
}

u32 native_max(ide_drive* drive) {
    const u16* id = drive->id;
    if (!(id[82] & 0x0400) && !(id[86] & 0x0100)) return 0;
    ide_task task;
    if (!read_native(drive, WIN_READ_NATIVE_MAX, &task)) return 1;
    return ((u32(task.tf_register[TF_SELECT]) & 0x0f) << 24 | u32(task.tf_register[TF_HCYL]) << 16 |
            u32(task.tf_register[TF_LCYL]) << 8 | task.tf_register[TF_SECTOR]) + 1;
}

u64 native_max_ext(ide_drive* drive) {
    ide_task task;
    // The high-order bytes are read back only in 48-bit addressing.
    u32 addressing = drive->addressing;
    drive->addressing = 1;
    bool ok = read_native(drive, WIN_READ_NATIVE_MAX_EXT, &task);
    drive->addressing = addressing;
    if (!ok) return 1;
    u64 high = u64(task.hob_register[TF_HCYL]) << 16 | u64(task.hob_register[TF_LCYL]) << 8 |
               task.hob_register[TF_SECTOR];
    u64 low = u64(task.tf_register[TF_HCYL]) << 16 | u64(task.tf_register[TF_LCYL]) << 8 |
              task.tf_register[TF_SECTOR];
    return (high << 24 | low) + 1;
}

bool lba_capacity_ok(u16* id) {
    if ((id[83] & 0x0400) && (id[86] & 0x0400)) {
        printk("48-bit Drive: %llu \n", (unsigned long long)ide_id_capacity48(id));
        return true;
    }
    u32 lba = ide_id_lba_capacity(id);
    if (id[1] == 16383 || (id[1] == 4092 && id[54] == 16383))
        return id[6] == 63 && (id[3] == 15 || id[3] == 16) && lba >= u32(id[3]) * 16383u * 63u;
    u32 chs = u32(id[6]) * id[3] * id[1];
    if (lba - chs < chs / 10) return true;
    u32 swapped = lba << 16 | lba >> 16;
    if (swapped - chs < chs / 10) {
        ide_id_set_lba_capacity(id, swapped);
        return true;
    }
    return false;
}

// Sizes reach the block layer in 1 KB units held in an int: a larger disk is used up to here.
constexpr u64 IDE_ADDRESSABLE_SECTORS = 0xfffffffeull;

void disk_init_capacity(ide_drive* drive) {
    u16* id = drive->id;
    // A geometry from the command line can be far larger than 32 bits hold.
    u64 chs = u64(drive->cyl) * drive->head * drive->sect;
    u32 capacity = chs > 0xffffffffull ? 0xffffffffu : u32(chs);
    u32 native = native_max(drive);
    drive->capacity48 = 0;
    drive->select &= ~0x40;
    if (!(id[86] & 0x0400)) {
        if ((ide_id_capability(id) & 2) && lba_capacity_ok(id)) {
            capacity = ide_id_lba_capacity(id);
            if (drive->head && drive->sect) drive->cyl = capacity / (drive->head * drive->sect);
            drive->select |= 0x40;
        }
        if (capacity < native)
            printk("%s: setmax LBA %lu, native  %lu\n", drive->name, (unsigned long)capacity,
                   (unsigned long)native);
        drive->capacity = capacity;
        return;
    }
    u64 cap48 = ide_id_capacity48(id);
    drive->head = 255;
    drive->sect = 63;
    drive->cyl = u32(cap48) / 16065;
    drive->select |= 0x40;
    drive->bios_head = 255;
    drive->bios_sect = 63;
    u64 native48 = native_max_ext(drive);
    if (cap48 < native48)
        printk("%s: setmax_ext LBA %llu, native  %llu\n", drive->name, (unsigned long long)cap48,
               (unsigned long long)native48);
    if (cap48 > IDE_ADDRESSABLE_SECTORS) {
        printk("<4>%s: %llu sectors, more than the block layer addresses: using the first %llu\n",
               drive->name, (unsigned long long)cap48, (unsigned long long)IDE_ADDRESSABLE_SECTORS);
        cap48 = IDE_ADDRESSABLE_SECTORS;
        drive->cyl = u32(cap48 / 16065);
    }
    drive->capacity = u32(cap48);
    drive->bios_cyl = drive->cyl;
    drive->capacity48 = cap48;
}

void disk_setup(ide_drive* drive) {
    disk_add_settings(drive);
    u16* id = drive->id;
    if (!id) return;
    hwif* h = drive->hwif;
    int unit = drive == &h->drives[0] ? 0 : 1;
    if (drive->removable && !drive_is_flashcard(drive) &&
        !(ide_id_model(id)[0] == 'W' && ide_id_model(id)[1] == 'D'))
        drive->doorlocking = 1;
    if (h->gd) {
        if (h->gd->device_handles) h->gd->device_handles[unit] = drive->de;
        if (drive->removable && h->gd->unit_flags) h->gd->unit_flags[unit] |= 1;
    }
    if (!drive->cyl || !drive->head || !drive->sect) {
        drive->cyl = drive->bios_cyl = id[1];
        drive->head = drive->bios_head = u8(id[3]);
        drive->sect = drive->bios_sect = u8(id[6]);
    }
    if ((id[53] & 1) && id[54] && id[55] && id[56] && id[55] <= 16) {
        drive->cyl = id[54];
        drive->head = u8(id[55]);
        drive->sect = u8(id[56]);
    }
    if (drive->head > 16 && id[3] >= 1 && id[3] <= 16) {
        drive->cyl = id[1];
        drive->head = u8(id[3]);
        drive->sect = u8(id[6]);
    }
    disk_set_addressing(drive, 1);
    disk_init_capacity(drive);
    u32 capacity = u32(disk_capacity(drive));
    if (!drive->forced_geom && drive->bios_sect && drive->bios_head &&
        u64(drive->bios_cyl) * drive->bios_sect * drive->bios_head <= capacity)
        drive->bios_cyl = capacity / drive->bios_sect / drive->bios_head;
    printk("<6>%s: %lu sectors", drive->name, (unsigned long)capacity);
    printk(" (%lu MB)", (unsigned long)((u64(capacity) - capacity / 625 + 974) / 1950));
    if (id[21]) printk(" w/%dKiB Cache", id[21] / 2);
    printk(", CHS=%d/%d/%d\n", drive->bios_cyl, drive->bios_head, drive->bios_sect);
    drive->mult_count = 0;
    if (ide_id_max_multsect(id)) {
        drive->mult_req = 0;
        if ((ide_id_multsect_valid(id) & 1) && ide_id_multsect(id))
            drive->special |= SPECIAL_SET_MULTMODE;
    }
    drive->no_io_32bit = id[48] ? 1 : 0;
    if (has_flush(id)) disk_set_write_cache(drive, 1);
}

int disk_reinit(ide_drive* drive);
int disk_init();

ide_subdriver disk_driver = {
    .name = "ide-disk",
    .version = "1.12",
    .media = ide_disk,
    .busy = 0,
    .supports_dma = 1,
    .supports_dsc_overlap = 0,
    .cleanup = disk_cleanup,
    .standby = disk_standby,
    .flushcache = disk_flush_cache,
    .do_request = disk_do_request,
    .end_request = nullptr,
    .ioctl = nullptr,
    .open = disk_open,
    .release = disk_release,
    .media_change = disk_media_change,
    .revalidate = disk_revalidate,
    .pre_reset = disk_pre_reset,
    .capacity = disk_capacity,
    .special = disk_special,
    .proc = disk_proc,
    .reinit = disk_reinit,
    .spare1 = nullptr,
    .spare2 = nullptr,
};

ide_module disk_module = {IDE_DRIVER_MODULE, disk_init, &disk_driver, nullptr};

// 0 attached, 1 refused or given up.
int disk_attach(ide_drive* drive) {
    if (ide_register_subdriver(drive, &disk_driver, 1)) {
        printk("<3>ide-disk: %s: Failed to register the driver with ide\n", drive->name);
        return 1;
    }
    disk_driver.busy = 1;
    disk_setup(drive);
    int rc = 0;
    if ((!drive->head || drive->head > 16) && !(drive->select & 0x40)) {
        printk("<3>%s: INVALID GEOMETRY: %d PHYSICAL HEADS?\n", drive->name, drive->head);
        disk_driver.busy = 0;
        disk_cleanup(drive);
        rc = 1;
    }
    disk_driver.busy = 0;
    return rc;
}

int disk_init() {
    int failed = 0;
    while (ide_drive* drive = ide_scan_devices(ide_disk, disk_driver.name, nullptr, failed++))
        if (!disk_attach(drive)) --failed;
    ide_register_module(&disk_module);
    return 0;
}

int disk_reinit(ide_drive* drive) {
    if (disk_attach(drive)) return 1;
    ide_register_module(&disk_module);
    return 0;
}

}  // namespace

extern "C" {
int ide_disk_boot_init() { return disk_init(); }
int idedisk_reinit(ide_drive* drive) { return disk_reinit(drive); }
}
