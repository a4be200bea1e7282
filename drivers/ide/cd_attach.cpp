// The ATAPI CD-ROM subdriver's attach: what the drive can do from its capabilities page and
// the models with known quirks, registration with the uniform CD-ROM layer, the IDE
// subdriver record and its slots, and detach.
#include "cd_internal.h"
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/block_dev.h>
#include <tavek/genhd.h>
#include <tavek/errno.h>
#include <tavek/inode.h>

namespace {

// Attaches ATAPI CD-ROM drives and takes them down again. A scan hands drives to cd_attach, which
// allocates the per-drive record, claims the drive from the IDE layer and runs ide_cdrom_setup.
// Setup builds config_flags in order: defaults, then the quirk entry, then the capabilities page;
// cd_register turns the outcome into a mask of missing abilities for the uniform layer. The slots
// in cd_driver later reach the same record through drive->driver_data. ide_cdrom_cleanup undoes
// the attach and also serves a failed setup.
struct cd_quirk {
    const char* model;
    const char* firmware;  // null: any; else the revision must begin with it
    // OR-ed into config_flags before the capabilities page is read. The page can add
    // can_play_audio but never clears it, so that flag given here survives a page that reports no
    // audio.
    u32 set;
    u32 mask;              // capabilities switched off
    bool changer;
    bool bcd_test;         // firmware character 5 is '1' and character 7 at most '2'
    // Asks for 28 bytes of mode data instead of 24.
    bool long_page;
};

// The first matching entry wins, so a narrow entry for a model has to stand before a wider one.
constexpr cd_quirk quirks[] = {
    {"SAMSUNG CD-ROM SCR-2430", nullptr, limit_frames, 0, false, false, false},
    {"SAMSUNG CD-ROM SCR-2432", nullptr, limit_frames, 0, false, false, false},
    {"SAMSUNG CD-ROM SCR-3231", nullptr, 0, CDC_CAN_CHANGE_SPEED, false, false, false},
    {"V003S0DS", nullptr, toc_tracks_bcd | toc_addr_bcd | play_msf_bcd | subchannel_bcd,
     0, false, true, false},
    {"V006E0DS", nullptr, toc_tracks_bcd, 0, false, true, false},
    {"NEC CD-ROM DRIVE:260", "1.01", toc_addr_bcd | play_msf_bcd | subchannel_bcd | nec260_quirk,
     0, false, false, false},
    {"WEARNES CDD-120", "A1.1", play_msf_bcd | subchannel_bcd, 0, false, false, false},
    {"CD-ROM CDR-C3 G", nullptr, 0, 0, true, false, false},
    {"CD-ROM CDR-C3G", nullptr, 0, 0, true, false, false},
    {"CD-ROM CDR_C36", nullptr, 0, 0, true, false, false},
    {"MATSHITADVD-ROM SR-8187", nullptr, can_play_audio, 0, false, false, false},
    {"MATSHITADVD-ROM SR-8186", nullptr, can_play_audio, 0, false, false, false},
    {"MATSHITADVD-ROM SR-8176", nullptr, can_play_audio, 0, false, false, false},
    {"MATSHITADVD-ROM SR-8174", nullptr, can_play_audio, 0, false, false, false},
    {"ATAPI CD ROM DRIVE 50X MAX", nullptr, 0, 0, false, false, true},
    {"WPI CDS-32X", nullptr, 0, 0, false, false, true},
};

// Returns null when the drive has no identify data or no entry fits. ide_id_string cuts trailing
// blanks, which is why the model can be compared whole; it also writes a zero behind the 40 and 8
// characters, hence the buffers of 41 and 9.
const cd_quirk* find_quirk(ide_drive* drive) {
    if (!drive->id) return nullptr;
    char model[41], fw[9];
    ide_id_string(drive->id, 27, 40, model);
    ide_id_string(drive->id, 23, 8, fw);
    for (const cd_quirk& q : quirks) {
        if (strcmp(model, q.model)) continue;
        if (q.firmware && strncmp(fw, q.firmware, strlen(q.firmware))) continue;
        // Firmware 00001020 passes, with '1' at index 4 and '2' at index 6; 00001030 does not, and
        // the search goes on.
        if (q.bcd_test && !(fw[4] == '1' && fw[6] <= '2')) continue;
        return &q;
    }
    return nullptr;
}

// Runs before cd_register, so it fills in driver_data and operations itself: the mode sense comes
// back through cd_generic_packet, which finds the drive by driver_data. The packet is set up
// afresh for each of at most three attempts, and the last error is returned if none succeeds.
int cd_get_capabilities(ide_drive* drive, u8* page, int length) {
    cd_drive_info* info = cd_info(drive);
    cdrom_device* cdi = &info->cdrom;
    cdi->driver_data = drive;
    cdi->operations = &cd_dops;
    int ret = -EIO;
    for (int attempt = 0; attempt < 3 && ret; ++attempt) {
        cdrom_packet pc;
        init_cdrom_command(&pc, page, length, CGC_DATA_UNKNOWN);
        ret = cdrom_mode_sense(cdi, &pc, 0x2a, 0);
    }
    return ret;
}

// Refines config_flags from the capabilities page and returns the slot count, or 0 when the page
// could not be read; the defaults and quirk flags then stand as they are. A drive with
// nec260_quirk is not asked at all.
int cd_probe_capabilities(ide_drive* drive, const cd_quirk* quirk) {
    cd_drive_info* info = cd_info(drive);
    if (cd_has(info, nec260_quirk)) {
        cd_set(info, no_eject, false);
        cd_set(info, can_play_audio, true);
        return 1;
    }
    // Eight bytes of mode header precede the page, so 24 bytes reach exactly to p[15], the low
    // byte of the current speed.
    int length = quirk && quirk->long_page ? 28 : 24;
    u8 buffer[28] = {};
    if (cd_get_capabilities(drive, buffer, length)) return 0;
    const u8* p = buffer + 8;
    if (p[2] & 0x38) cd_set(info, is_dvd, true);
    if (p[3] & 0x01) cd_set(info, can_write_cdr, true);
    if (p[3] & 0x02) cd_set(info, can_write_cdrw, true);
    if (p[3] & 0x04) cd_set(info, test_write, true);
    if (p[3] & 0x10) cd_set(info, can_write_dvdr, true);
    if (p[3] & 0x20) cd_set(info, can_write_dvdram, true);
    if (p[4] & 0x01) cd_set(info, can_play_audio, true);
    // The sense of this flag is reversed: it is set when the page lacks the lock bit. no_eject
    // below is reversed too, but starts set and is cleared when the page reports eject.
    if (!(p[6] & 0x01)) cd_set(info, CD_NO_DOOR_LOCK, true);
    if (p[6] & 0x08) cd_set(info, no_eject, false);
    // The top three bits give the loading mechanism: 0 is a caddy and 2 a pop-up, neither of which
    // can pull a disc in; 4 and 5 are changers.
    int mechanism = p[6] >> 5;
    if (mechanism == 0 || mechanism == 2) cd_set(info, can_close_tray, false);
    int slots = 1;
    if (info->cdrom.changer_slot) {
        slots = 3;
    } else if (mechanism == 4 || mechanism == 5) {
        slots = cdrom_number_of_slots(&info->cdrom);
        if (slots > 1) {
            cd_set(info, is_changer, true);
            cd_set(info, reports_disc_present, true);
        }
        if (slots < 1) slots = 1;
    }
    // The page gives speeds in kB/s, high byte first; single speed is about 176, and adding 88
    // rounds to the nearest multiple. 4234 gives 4322 / 176 = 24. Only the low eight bits are
    // kept, so the flags sharing the word stay intact.
    u32 current = ((u32(p[14]) << 8 | p[15]) + 88) / 176;
    u32 max = ((u32(p[8]) << 8 | p[9]) + 88) / 176;
    info->state_flags = u16((info->state_flags & ~CD_CURRENT_SPEED) | (current & 0xff));
    info->config_flags = (info->config_flags & ~CD_MAX_SPEED) | (max & 0xff);
    printk("%s: ATAPI", drive->name);
    if (info->config_flags & CD_MAX_SPEED) printk(" %dX", int(info->config_flags & CD_MAX_SPEED));
    printk(" %s", cd_has(info, is_dvd) ? "DVD-ROM" : "CD-ROM");
    if (cd_has(info, can_write_dvdr | can_write_dvdram))
        printk(" DVD%s%s", cd_has(info, can_write_dvdr) ? "-R" : "",
               cd_has(info, can_write_dvdram) ? "-RAM" : "");
    if (cd_has(info, can_write_cdr | can_write_cdrw))
        printk(" CD%s%s", cd_has(info, can_write_cdr) ? "-R" : "",
               cd_has(info, can_write_cdrw) ? "/RW" : "");
    if (cd_has(info, is_changer))
        printk(" changer w/%d slots", slots);
    else
        printk(" drive");
    printk(", %dkB Cache\n", int(u32(p[12]) << 8 | p[13]));
    return slots;
}

// Translates config_flags into capability_mask, where a set bit means the drive lacks the ability.
// The quirk's mask is the starting value, so what it switches off stays off whatever the page
// said.
int cd_register(ide_drive* drive, int slots, u32 extra_mask) {
    cd_drive_info* info = cd_info(drive);
    cdrom_device* cdi = &info->cdrom;
    cdi->operations = &cd_dops;
    cdi->device_number = u16(cd_whole_disc(drive));
    u32 mask = extra_mask;
    if (!cd_has(info, can_write_cdr)) mask |= CDC_CAN_WRITE_CDR;
    if (!cd_has(info, can_write_cdrw)) mask |= CDC_CAN_WRITE_CDRW;
    if (!cd_has(info, is_dvd)) mask |= CDC_CAN_READ_DVD;
    if (!cd_has(info, can_write_dvdr)) mask |= CDC_CAN_WRITE_DVDR;
    if (!cd_has(info, can_write_dvdram)) mask |= CDC_CAN_WRITE_DVDRAM;
    if (!cd_has(info, is_changer)) mask |= CDC_CAN_SELECT_DISK;
    if (!cd_has(info, can_play_audio)) mask |= CDC_CAN_PLAY_AUDIO;
    if (!cd_has(info, can_close_tray)) mask |= CDC_CAN_CLOSE_TRAY;
    cdi->capability_mask = mask;
    cdi->speed = int(info->config_flags & CD_MAX_SPEED);
    cdi->slot_count = slots;
    cdi->driver_data = drive;
    memset(cdi->name, 0, sizeof cdi->name);
    memcpy(cdi->name, drive->name, sizeof drive->name);
    cdi->spare = nullptr;
    return register_cdrom(cdi);
}

void cd_add_settings(ide_drive* drive) {
    atapi_add_request_settings(drive);
    ide_add_setting(drive, "dsc_overlap", SETTING_RW, -1, -1, TYPE_BYTE, 0, 1, 1, 1,
                    &drive->dsc_overlap, nullptr);
}

// Fills the zeroed record, probes the drive and registers it. The quirk flags must be in place
// before the probe, which tests nec260_quirk. Returns 1 if the uniform layer refuses the drive;
// the caller then cleans up.
int ide_cdrom_setup(ide_drive* drive) {
    cd_drive_info* info = cd_info(drive);
    dev_t dev = cd_whole_disc(drive);
    set_device_ro(dev, 1);
    set_blocksize(dev, CD_FRAMESIZE);
    drive->ready_stat = 0;
    drive->special = 0;
    info->state_flags = CD_MEDIA_CHANGED;
    // Pessimistic on eject, optimistic on closing the tray; the probe corrects both.
    u32 config = no_eject | can_close_tray;
    // Bits 5 and 6 of identify word 0 tell how the drive asks for its packet; the value 1 means by
    // interrupt. 0x85a0 gives 1 and sets the flag, 0x85c0 gives 2 and does not.
    if (drive->id && ((drive->id[0] >> 5) & 3) == 1) config |= interrupt_drq;
    info->config_flags = config;
    info->cdrom.changer_slot = 0;
    const cd_quirk* quirk = find_quirk(drive);
    u32 mask = 0;
    if (quirk) {
        info->config_flags |= quirk->set;
        mask = quirk->mask;
        if (quirk->changer) info->cdrom.changer_slot = 3;
    }
    info->toc = nullptr;
    info->buffer = nullptr;
    info->sector_buffered = 0;
    info->nsectors_buffered = 0;
    info->changer_info = nullptr;
    info->last_block = 0;
    info->start_seek = 0;
    int slots = cd_probe_capabilities(drive, quirk);
    // The device was marked read-only above; only a DVD-RAM writer is opened up for writing, and
    // this is known only after the probe.
    if (cd_has(info, can_write_dvdram)) set_device_ro(dev, 0);
    if (cd_register(drive, slots, mask)) {
        printk("%s: ide_cdrom_setup failed to register device with the cdrom driver.\n",
               drive->name);
        // ide_cdrom_cleanup takes driver_data == drive as the sign of a registered device, so it
        // must be cleared here or cleanup would unregister what was never registered.
        info->cdrom.driver_data = nullptr;
        return 1;
    }
    cd_add_settings(drive);
    return 0;
}

// The sector buffer is allocated at the first open and kept until cleanup. If the allocation or
// cdrom_open fails, the drive's usage count is lowered again.
int cd_open(inode* i, file* f, ide_drive* drive) {
    cd_drive_info* info = cd_info(drive);
    int ret = -ENOMEM;
    if (!info->buffer) info->buffer = static_cast<u8*>(kmalloc(SECTOR_BUFFER_SIZE, gfp_kernel));
    if (info->buffer) ret = cdrom_open(i, f);
    if (ret) --drive->usage;
    return ret;
}

void cd_release(inode* i, file* f, ide_drive*) { cdrom_release(i, f); }

int cd_check_media(ide_drive* drive) { return cdrom_media_changed(u16(cd_whole_disc(drive))); }

int cd_subdriver_ioctl(ide_drive*, inode* i, file* f, unsigned cmd, unsigned long arg) {
    return cdrom_ioctl(i, f, cmd, arg);
}

// The result of the TOC read is not used; toc_valid and the pointer decide whether there is a
// capacity to publish. Without them the old sizes stay.
void cd_revalidate(ide_drive* drive) {
    cd_drive_info* info = cd_info(drive);
    cd_read_toc(drive, nullptr);
    if (!(info->state_flags & toc_valid) || !info->toc) return;
    hwif* h = drive->hwif;
    u32 capacity = info->toc->capacity;
    // Capacity is in 2048-byte frames: times 4 for 512-byte sectors, times 2 for the 1 KB units of
    // blk_size. 330000 frames become 1320000 sectors and 660000 blocks.
    if (drive->part) drive->part[0].sector_count = capacity * 4;
    if (h->gd && h->gd->sizes) {
        h->gd->sizes[cd_unit(drive) << PARTN_BITS] = int(capacity * 2);
        blk_size[h->major] = h->gd->sizes;
    }
    set_blocksize(cd_whole_disc(drive), CD_FRAMESIZE);
}

unsigned long cd_capacity(ide_drive* drive) {
    u32 capacity;
    if (cd_read_capacity(drive, &capacity, nullptr)) return 0;
    return capacity * 4;
}

int ide_cdrom_init();
int cd_reinit(ide_drive* drive);

ide_subdriver cd_driver = {
    .name = "ide-cdrom",
    .version = "4.59",
    .media = ide_cdrom,
    .busy = 0,
    .supports_dma = 1,
    .supports_dsc_overlap = 1,
    .cleanup = ide_cdrom_cleanup,
    .standby = nullptr,
    .flushcache = nullptr,
    .do_request = cd_do_request,
    .end_request = nullptr,
    .ioctl = cd_subdriver_ioctl,
    .open = cd_open,
    .release = cd_release,
    .media_change = cd_check_media,
    .revalidate = cd_revalidate,
    .pre_reset = nullptr,
    .capacity = cd_capacity,
    .special = nullptr,
    .proc = nullptr,
    .reinit = cd_reinit,
    .spare1 = nullptr,
    .spare2 = nullptr,
};

ide_module cd_module = {IDE_DRIVER_MODULE, ide_cdrom_init, &cd_driver, nullptr};

// 0 attached, 1 skipped or given up.
int cd_attach(ide_drive* drive) {
    if (drive->scsi) {
        printk("ide-cd: passing drive %s to ide-scsi emulation.\n", drive->name);
        return 1;
    }
    auto* info = static_cast<cd_drive_info*>(kmalloc(sizeof(cd_drive_info), gfp_kernel));
    if (!info) {
        printk("%s: Can't allocate a cdrom structure\n", drive->name);
        return 1;
    }
    // Until this succeeds driver_data does not point at the record, so freeing it is the whole
    // undo.
    if (ide_register_subdriver(drive, &cd_driver, 1)) {
        printk("%s: Failed to register the driver with ide\n", drive->name);
        kfree(info);
        return 1;
    }
    // kmalloc does not clear memory, and cleanup frees the buffer, toc and changer_info pointers,
    // which must be null if never allocated.
    memset(info, 0, sizeof *info);
    drive->driver_data = info;
    cd_driver.busy = 1;
    int failed = ide_cdrom_setup(drive);
    cd_driver.busy = 0;
    if (failed) {
        if (ide_cdrom_cleanup(drive)) printk("%s: ide_cdrom_cleanup failed in ide_cdrom_init\n", drive->name);
        return 1;
    }
    return 0;
}

int ide_cdrom_init() {
    int failed = 0;
    // failed is the index of the match to fetch. A drive that attaches takes its increment back,
    // so the same index is scanned again; one that does not is stepped over.
    while (ide_drive* drive = ide_scan_devices(ide_cdrom, cd_driver.name, nullptr, failed++))
        if (!cd_attach(drive)) --failed;
    ide_register_module(&cd_module);
    return 0;
}

int cd_reinit(ide_drive* drive) {
    if (cd_attach(drive)) return 1;
    ide_register_module(&cd_module);
    return 0;
}

}  // namespace

// The IDE layer is asked first: if it refuses, 1 is returned with nothing freed and the drive
// still has its record.
int ide_cdrom_cleanup(ide_drive* drive) {
    cd_drive_info* info = cd_info(drive);
    if (ide_unregister_subdriver(drive)) return 1;
    if (info) {
        kfree(info->buffer);
        kfree(info->toc);
        kfree(info->changer_info);
        // The uniform layer's device is embedded in info, so it has to be unregistered before info
        // is freed.
        if (info->cdrom.driver_data == drive && unregister_cdrom(&info->cdrom))
            printk("%s: ide_cdrom_cleanup failed to unregister device from the cdrom driver.\n",
                   drive->name);
        kfree(info);
    }
    drive->driver_data = nullptr;
    return 0;
}

extern "C" {
int ide_cdrom_boot_init() { return ide_cdrom_init(); }
int idecd_reinit(ide_drive* drive) { return cd_reinit(drive); }
}
