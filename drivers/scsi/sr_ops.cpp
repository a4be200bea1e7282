// The CD-ROM layer's view of a SCSI CD-ROM drive: open and release, media changes and the
// packet commands the layer builds.
#include "sr_internal.h"
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/module.h>

extern "C" {

// Connects the CD-ROM layer to the drive through this table of operations. A disc change is
// handled in two steps: sr_media_changed works out the session start again and sets
// needs_sector_size, and the next sr_open then reads the capacity. sr_open and sr_release must
// balance, as they raise and lower the device's access count and the module references.
cdrom_device_ops sr_cdrom_ops = {
    .open = sr_open, .release = sr_release, .drive_status = sr_drive_status,
    .media_changed = sr_media_changed, .tray_move = sr_tray_move, .lock_door = sr_lock_door,
    .select_speed = sr_select_speed, .select_disc = nullptr, .get_last_session = sr_get_last_session,
    .get_mcn = sr_get_mcn, .reset = sr_reset, .audio_ioctl = sr_audio_ioctl, .dev_ioctl = sr_dev_ioctl,
    .capability = 0x3FFFF, .minor_count = 0, .generic_packet = sr_generic_packet,
};

int sr_open(cdrom_device* cdi, int) {
    check_disk_change(cdi->device_number);
    unsigned i = unsigned(minor_of(cdi->device_number));
    // The unsigned index also turns a negative minor away. The failure returns come before the
    // counts are raised, so they have nothing to undo.
    if (i >= sr_template.dev_max || !sr_drives[i].device) return -ENXIO;
    sr_drive& d = sr_drives[i];
    scsi_device* dev = d.device;
    if (!scsi_block_when_processing_errors(dev)) return -ENXIO;
    dev->access_count++;
    if (dev->host->hostt->module) module_ref_take(dev->host->hostt->module);
    if (sr_template.module) module_ref_take(sr_template.module);
    if (d.needs_sector_size) sr_read_capacity(int(i));
    return 0;
}

void sr_release(cdrom_device* cdi) {
    int i = sr_index(cdi);
    scsi_device* dev = sr_drives[i].device;
    // A raw read may have left longer blocks selected. Normal length is restored while this open
    // still holds the device.
    if (dev->sector_size > 2048) sr_select_block_length(i, 2048);
    dev->access_count--;
    if (dev->host->hostt->module) module_ref_drop(dev->host->hostt->module);
    if (sr_template.module) module_ref_drop(sr_template.module);
}

int sr_media_changed(cdrom_device* cdi, int slot) {
    if (slot != SLOT_CURRENT) return -EINVAL;
    int i = sr_index(cdi);
    sr_drive& d = sr_drives[i];
    scsi_device* dev = d.device;
    if (scsi_ioctl(dev, 2, nullptr)) {
        // The flag stays set on this path, so the change is reported again once the drive answers.
        dev->changed = 1;
        return 1;
    }
    int changed = dev->changed;
    // Cleared before sr_multisession_check, whose own commands may meet a new unit attention and
    // set the flag again; clearing it afterwards would lose that change.
    dev->changed = 0;
    if (changed) {
        sr_multisession_check(i);
        d.needs_sector_size = 1;
        dev->sector_size = 2048;
    }
    return changed;
}

int sr_generic_packet(cdrom_device* cdi, cdrom_packet* pc) {
    int i = sr_index(cdi);
    scsi_device* dev = sr_drives[i].device;
    // Changes the caller's packet in place. The LUN bits are added by OR, so the other bits of
    // byte 1 are kept.
    if (dev->scsi_level <= 3) pc->command[1] |= scsi_lun_bits(dev, dev->lun);
    pc->status = sr_do_ioctl(i, pc->command, pc->buffer, pc->buffer_length, pc->quiet, pc->data_direction,
                             pc->sense);
    return pc->status;
}
}
