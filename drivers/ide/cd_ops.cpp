// The operations the uniform CD-ROM layer calls on an ATAPI drive.
#include "cd_internal.h"
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

int cd_open_op(cdrom_device*, int) { return 0; }
void cd_release_op(cdrom_device*) {}

// Judges by the sense data of a status check. Key 6, unit attention, still means a disc is usable.
// Under key 2, not ready, 04/04 is a format in progress and so a disc, and 3a/01 is an empty
// closed tray; anything else, 3a/02 for instance, is reported as an open tray. Other keys give
// DRIVE_NOT_READY.
int cd_drive_status(cdrom_device* cdi, int slot) {
    if (slot != SLOT_CURRENT) return -EINVAL;
    u8 sense[CD_SENSE_SIZE] = {};
    if (!cd_check_status(cd_drive_of(cdi), sense) || sense_key(sense) == 6) return DRIVE_DISC_OK;
    if (sense_key(sense) == 2) {
        if (sense_asc(sense) == 0x04 && sense_ascq(sense) == 0x04) return DRIVE_DISC_OK;
        if (sense_asc(sense) == 0x3a && sense_ascq(sense) == 0x01) return DRIVE_NO_DISC;
        return DRIVE_TRAY_OPEN;
    }
    return DRIVE_NOT_READY;
}

// Reading clears the flag, so one change is reported once. The check's own result is ignored; it
// runs first so that a change it brings to light is counted. Setup also sets the flag, so a new
// drive starts out as changed.
int cd_media_changed(cdrom_device* cdi, int slot) {
    if (slot != SLOT_CURRENT) return -EINVAL;
    ide_drive* drive = cd_drive_of(cdi);
    cd_drive_info* info = cd_info(drive);
    cd_check_status(drive, nullptr);
    int changed = (info->state_flags & CD_MEDIA_CHANGED) ? 1 : 0;
    info->state_flags = u16(info->state_flags & ~CD_MEDIA_CHANGED);
    return changed;
}

// Nonzero opens, zero closes. The door is unlocked before ejecting, because a locked drive refuses
// to eject; if unlocking fails, the tray is left alone.
int cd_tray_move(cdrom_device* cdi, int position) {
    ide_drive* drive = cd_drive_of(cdi);
    if (position) {
        int ret = cd_lock_door_cmd(drive, 0, nullptr);
        if (ret) return ret;
    }
    return cd_eject(drive, position == 0, nullptr);
}

int cd_lock_door(cdrom_device* cdi, int lock) { return cd_lock_door_cmd(cd_drive_of(cdi), lock, nullptr); }

int cd_select_speed(cdrom_device* cdi, int speed) {
    ide_drive* drive = cd_drive_of(cdi);
    cd_drive_info* info = cd_info(drive);
    int ret = cd_select_speed_cmd(drive, speed, nullptr);
    if (ret) return ret;
    // Takes the speed recorded in state_flags, which may differ from the one requested.
    cdi->speed = info->state_flags & CD_CURRENT_SPEED;
    return 0;
}

int cd_get_last_session(cdrom_device* cdi, cdrom_multisession* ms) {
    ide_drive* drive = cd_drive_of(cdi);
    cd_drive_info* info = cd_info(drive);
    // A valid cached TOC is used without touching the drive.
    if (!info->toc || !(info->state_flags & toc_valid)) {
        int ret = cd_read_toc(drive, nullptr);
        if (ret) return ret;
    }
    ms->addr.lba = info->toc->last_session_lba;
    ms->xa_flag = u8(info->toc->xa_flag);
    return 0;
}

int cd_get_mcn(cdrom_device* cdi, cdrom_mcn* mcn) {
    u8 reply[24];
    memset(reply, 0, sizeof reply);
    int ret = cd_read_subchannel(cd_drive_of(cdi), 2, reply, sizeof reply, nullptr);
    if (ret) return ret;
    // The 13 catalogue digits sit at bytes 9 to 21 of the 24-byte reply; number needs a fourteenth
    // byte for the zero.
    memcpy(mcn->number, reply + 9, 13);
    mcn->number[13] = 0;
    return 0;
}

int cd_reset(cdrom_device* cdi) {
    ide_drive* drive = cd_drive_of(cdi);
    cd_drive_info* info = cd_info(drive);
    // The request can live on the stack because ide_wait holds this call until it is finished.
    blkdev_request req;
    ide_init_drive_cmd(&req);
    req.command = CD_RESET_REQUEST;
    int ret = ide_do_drive_cmd(drive, &req, ide_wait);
    // The reset makes the drive forget its lock, so it is renewed if the record says the door was
    // locked. The return value remains that of the reset.
    if (info->state_flags & CD_DOOR_LOCKED) cd_lock_door_cmd(drive, 1, nullptr);
    return ret;
}

int cd_audio_ioctl(cdrom_device* cdi, unsigned cmd, void* arg) {
    ide_drive* drive = cd_drive_of(cdi);
    cd_drive_info* info = cd_info(drive);
    switch (cmd) {
    case CDROM_READ_TOC_HEADER: {
        int ret = cd_read_toc(drive, nullptr);
        if (ret) return ret;
        auto* header = static_cast<cdrom_tochdr*>(arg);
        header->first_track = info->toc->first_track;
        header->last_track = info->toc->last_track;
        return 0;
    }
    case CDROM_READ_TOC_ENTRY: {
        auto* entry = static_cast<cdrom_tocentry*>(arg);
        cd_toc_entry* e;
        int ret = cd_get_toc_entry(drive, entry->track, &e);
        if (ret) return ret;
        entry->adr_ctrl = e->adr_ctrl;
        if (entry->format == ADDR_MSF) {
            // TOC entries are held as block addresses, so the MSF form is computed on request.
            cd_lba_to_msf(e->addr.lba, &entry->addr.msf.minute, &entry->addr.msf.second,
                          &entry->addr.msf.frame);
            entry->addr.msf.pad = 0;
        } else {
            entry->addr.lba = e->addr.lba;
        }
        return 0;
    }
    case CDROMPLAYTRKIND: {
        auto* ti = static_cast<cdrom_ti*>(arg);
        cd_toc_entry *first, *last;
        int ret = cd_get_toc_entry(drive, ti->start_track, &first);
        if (ret) return ret;
        if ((ret = cd_get_toc_entry(drive, ti->end_track, &last))) return ret;
        // Play stops where the next track starts, so the end moves on one entry: for tracks 2 to 4
        // it is the start of track 5, or the lead-out if 4 is the last track. The lead-out has no
        // successor and is used as it is.
        if (ti->end_track != CDROM_LEADOUT) ++last;
        // Catches reversed ranges: start 5 with end 4 yields the start of track 5 twice, an empty
        // range.
        if (last->addr.lba <= first->addr.lba) return -EINVAL;
        return cd_play_audio(drive, first->addr.lba, last->addr.lba);
    }
    }
    return -EINVAL;
}

int cd_dev_ioctl(cdrom_device* cdi, unsigned cmd, unsigned long arg) {
    u8 buffer[16];
    cdrom_packet pc;
    init_cdrom_command(&pc, buffer, sizeof buffer, CGC_DATA_UNKNOWN);
    u8 value;
    int ret;
    switch (cmd) {
    case CDROM_GET_SPINDOWN:
        if ((ret = cdrom_mode_sense(cdi, &pc, 0x0d, 0))) return ret;
        // Byte 3 of the page behind the 8-byte header; the spindown value is its low four bits.
        value = buffer[11] & 0x0f;
        return user_write_block(reinterpret_cast<void*>(arg), &value, 1) ? -EFAULT : 0;
    case CDROM_SET_SPINDOWN:
        if (user_read_block(&value, reinterpret_cast<const void*>(arg), 1)) return -EFAULT;
        // The page is read first so that the select sends back the other settings unchanged. With
        // 0x20 in the byte and a value of 5, 0x25 is written; bits of value above the fourth are
        // dropped.
        if ((ret = cdrom_mode_sense(cdi, &pc, 0x0d, 0))) return ret;
        buffer[11] = u8((buffer[11] & 0xf0) | (value & 0x0f));
        return cdrom_mode_select(cdi, &pc);
    }
    return -EINVAL;
}

// Converts the uniform layer's packet into the subdriver's own and queues it. The caller's sense
// buffer is cleared first so that old sense cannot pass for new, and a missing buffer forces the
// length to 0. The result is both stored in status and returned.
int cd_generic_packet(cdrom_device* cdi, cdrom_packet* cgc) {
    if (cgc->timeout <= 0) cgc->timeout = WAIT_CMD;
    if (cgc->sense) memset(cgc->sense, 0, CD_SENSE_SIZE);
    atapi_packet pc;
    memset(&pc, 0, sizeof pc);
    memcpy(pc.command, cgc->command, 12);
    pc.buffer = cgc->buffer;
    pc.length = cgc->buffer ? s32(cgc->buffer_length) : 0;
    pc.quiet = cgc->quiet;
    pc.timeout = cgc->timeout;
    pc.sense = cgc->sense;
    cgc->status = cd_queue_packet(cd_drive_of(cdi), &pc);
    return cgc->status;
}

}  // namespace

// constinit guarantees the table is filled at compile time, with no dependence on constructors
// having run. The capabilities are common to the drives; cd_register masks out per drive what is
// lacking.
constinit cdrom_device_ops cd_dops = {
    .open = cd_open_op,
    .release = cd_release_op,
    .drive_status = cd_drive_status,
    .media_changed = cd_media_changed,
    .tray_move = cd_tray_move,
    .lock_door = cd_lock_door,
    .select_speed = cd_select_speed,
    .select_disc = nullptr,
    .get_last_session = cd_get_last_session,
    .get_mcn = cd_get_mcn,
    .reset = cd_reset,
    .audio_ioctl = cd_audio_ioctl,
    .dev_ioctl = cd_dev_ioctl,
    .capability = 0x3ffff,
    .minor_count = 0,
    .generic_packet = cd_generic_packet,
};
