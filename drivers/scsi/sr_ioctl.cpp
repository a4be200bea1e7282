// Control commands of a SCSI CD-ROM: the command runner every control and packet command
// goes through, the tray, door, status, speed, session and catalogue-number operations, the
// audio records and the device ioctls.
#include "sr_internal.h"
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include <tavek/mm.h>
#include <tavek/buffer_head.h>
#include <ruze/ruze.h>
#include <asm/uaccess.h>

namespace {

// Builds command blocks for one CD-ROM drive and sends them through sr_do_ioctl, which waits for
// the result, retries while a disc changes or spins up, and turns sense data into an error number.
// The small helpers add the LUN bits and the quiet flag; the operations after them pick the
// replies apart. Drives are found by index in sr_drives, and the disc state kept there (ms_offset,
// xa_flag, capacity) is read here but set elsewhere. A disc change noticed while a command runs
// stays in the device's changed flag for later callers.
u8 lun_bits(int drive) {
    scsi_device* dev = sr_drives[drive].device;
    return scsi_lun_bits(dev, dev->lun);
}

int run(int drive, u8* cdb, void* buffer, unsigned length, int quiet, int direction) {
    return sr_do_ioctl(drive, cdb, buffer, length, quiet, direction, nullptr);
}

// Reply bytes 2 and 3 hold the first and last track. The reply is cleared first, so that callers
// that copy fields out despite an error do not hand on stack contents.
int toc_header(int drive, u8* reply) {
    u8 cdb[MAX_COMMAND_SIZE] = {0x43, lun_bits(drive)};
    cdb[8] = 12;
    memset(reply, 0, 12);
    return run(drive, cdb, reply, 12, 1, SCSI_DATA_READ);
}

// With msf the address comes back as minute, second and frame in bytes 9 to 11, otherwise as a
// big-endian block number in bytes 8 to 11. Byte 5 carries the track's control bits.
int toc_entry(int drive, u8 track, bool msf, u8* reply) {
    u8 cdb[MAX_COMMAND_SIZE] = {0x43, u8(lun_bits(drive) | (msf ? 2 : 0))};
    cdb[6] = track;
    cdb[8] = 12;
    memset(reply, 0, 12);
    return run(drive, cdb, reply, 12, 0, SCSI_DATA_READ);
}

}  // namespace

extern "C" {

// Returns 0 or a negative errno. cmd must have 12 readable bytes, however short the command is.
// The call sleeps, so it must not be made from an interrupt. A non-null sense gets the last sense
// data, except on the -ENOMEM returns.
int sr_do_ioctl(int drive, const u8* cmd, void* buffer, unsigned length, int quiet, int direction,
                u8* sense) {
    sr_drive& d = sr_drives[drive];
    scsi_device* dev = d.device;
    scsi_request* req = scsi_allocate_request(dev);
    if (!req) {
        printk("Unable to allocate SCSI request in sr_do_ioctl");
        return -ENOMEM;
    }
    req->data_direction = u8(direction);
    u8 cdb[MAX_COMMAND_SIZE] = {};
    memcpy(cdb, cmd, 12);
    void* data = buffer;
    // Rounded up to 512-byte steps: 12 bytes become 512, 513 become 1024. scsi_free must be given
    // the same figure.
    unsigned bounce_len = (length + 511) & ~511u;
    // The last byte decides: a buffer that starts below the threshold but ends above it is still
    // out of reach for an ISA DMA host.
    if (buffer && dev->host->isa_dma_only && __pa(buffer) + length - 1 > ISA_DMA_THRESHOLD) {
        data = scsi_malloc(bounce_len);
        if (!data) {
            scsi_release_request(req);
            printk("SCSI DMA pool exhausted.");
            return -ENOMEM;
        }
        memcpy(data, buffer, length);
    }
    int retries = 0, err = 0;
    for (;;) {
        if (!scsi_block_when_processing_errors(dev)) {
            err = -ENODEV;
            break;
        }
        scsi_wait_req(req, cdb, data, length, 3000, 3);
        if (!driver_byte(req->result)) {
            err = 0;
            break;
        }
        const u8* s = req->sense_buffer;
        int key = s[2] & 0x0F;
        if (key == UNIT_ATTENTION) {
            // The retry uses up the drive's unit attention, so the change is noted here first.
            // sr_init_command refuses block requests until sr_media_changed has cleared the flag.
            dev->changed = 1;
            if (!quiet) printk("<6>sr%d: disc change detected.\n", drive);
            // The count is shared with the not-ready case below: ten retries in all, so at most
            // eleven attempts.
            if (retries++ < 10) continue;
            err = -ENOMEDIUM;
        } else if (key == NOT_READY && s[12] == 0x04 && s[13] == 0x01) {
            if (!quiet) printk("<6>sr%d: CDROM not ready yet.\n", drive);
            if (retries++ < 10) {
                scsi_sleep(200);
                continue;
            }
            err = -ENOMEDIUM;
        } else if (key == NOT_READY) {
            if (!quiet) printk("<6>sr%d: CDROM not ready.  Make sure there is a disc in the drive.\n", drive);
            err = -ENOMEDIUM;
        } else if (key == ILLEGAL_REQUEST) {
            if (!quiet) printk("<3>sr%d: CDROM (ioctl) reports ILLEGAL REQUEST.\n", drive);
            // This sense pair means an unknown opcode. Callers rely on -EOPNOTSUPP to try another
            // way: sr_audio_ioctl plays by address instead, and sr_read_one_sector turns to a
            // plain READ.
            err = s[12] == 0x20 && s[13] == 0x00 ? -EOPNOTSUPP : -EIO;
        } else {
            printk("<3>sr%d: CDROM (ioctl) error, command: ", drive);
            print_command(cdb);
            print_req_sense("sr", req);
            err = -EIO;
        }
        break;
    }
    if (data != buffer) {
        // Done whatever the direction and the result, so a bounced buffer must be writable even
        // when the command sends data.
        memcpy(buffer, data, length);
        scsi_free(data, bounce_len);
    }
    if (sense) memcpy(sense, req->sense_buffer, SCSI_SENSE_BUFFERSIZE);
    scsi_release_request(req);
    return err;
}

int sr_unit_ready_check(int drive) {
    u8 cdb[MAX_COMMAND_SIZE] = {TEST_UNIT_READY, lun_bits(drive)};
    return run(drive, cdb, nullptr, 0, 1, SCSI_DATA_NONE);
}

int sr_drive_status(cdrom_device* cdi, int slot) {
    if (slot != SLOT_CURRENT) return -EINVAL;
    return sr_unit_ready_check(sr_index(cdi)) ? DRIVE_TRAY_OPEN : DRIVE_DISC_OK;
}

int sr_tray_move(cdrom_device* cdi, int position) {
    int drive = sr_index(cdi);
    u8 cdb[MAX_COMMAND_SIZE] = {START_STOP, lun_bits(drive)};
    // Bit 1 moves the tray and bit 0 starts the disc: 3 loads it and spins it up, 2 ejects it.
    cdb[4] = position == 0 ? 3 : 2;
    return run(drive, cdb, nullptr, 0, 0, SCSI_DATA_NONE);
}

int sr_lock_door(cdrom_device* cdi, int lock) {
    return scsi_ioctl(sr_drives[sr_index(cdi)].device, lock ? 0x5380 : 0x5381, nullptr);
}

int sr_select_speed(cdrom_device* cdi, int speed) {
    int drive = sr_index(cdi);
    // A speed whose rate does not fit the command's 16 bits asks for the fastest.
    u64 rate = speed <= 0 ? 0xFFFF : u64(speed) * 177;
    // Speed 8 gives 8 * 177 = 1416, sent as 0x05, 0x88. Speed 370 still fits (65490), while 371
    // gives 65667 and is cut to 0xFFFF. The product is 64 bits wide, so a huge speed cannot wrap
    // to a small rate.
    if (rate > 0xFFFF) rate = 0xFFFF;
    u8 cdb[MAX_COMMAND_SIZE] = {0xBB, lun_bits(drive), u8(rate >> 8), u8(rate)};
    return run(drive, cdb, nullptr, 0, 0, SCSI_DATA_NONE) ? -EIO : 0;
}

int sr_reset(cdrom_device* cdi) {
    __invalidate_buffers(cdi->device_number, 0);
    return 0;
}

// Answers from what sr_multisession_check stored, without a command to the drive. A last session
// that starts past block 0 sets the XA answer even when xa_flag is clear.
int sr_get_last_session(cdrom_device* cdi, cdrom_multisession* ms) {
    sr_drive& d = sr_drives[sr_index(cdi)];
    ms->addr.lba = s32(d.ms_offset);
    ms->xa_flag = d.xa_flag || d.ms_offset ? 1 : 0;
    return 0;
}

int sr_get_mcn(cdrom_device* cdi, cdrom_mcn* mcn) {
    int drive = sr_index(cdi);
    u8 reply[24] = {};
    u8 cdb[MAX_COMMAND_SIZE] = {0x42, lun_bits(drive), 0x40, 2};
    cdb[8] = 24;
    int r = run(drive, cdb, reply, 24, 0, SCSI_DATA_READ);
    // The 13 digits start at reply byte 9, and number needs room for 14 characters with the
    // terminator. It is filled even on failure, so the caller must look at the result.
    memcpy(mcn->number, reply + 9, 13);
    mcn->number[13] = 0;
    return r;
}

// Plays whole tracks by address for a drive that refuses the track/index command; the two index
// fields of ti are not used.
int sr_play_msf_fallback(int drive, const cdrom_ti* ti) {
    u8 reply[12];
    int r = toc_header(drive, reply);
    if (r) return r;
    int n = reply[3] - reply[2] + 1;
    u8 end = ti->end_track;
    // The play stops where the following track starts. On a disc with tracks 1 to 12, end track 5
    // becomes 6, and end track 12 becomes the lead-out.
    if (end == n) end = CDROM_LEADOUT;
    else if (end != CDROM_LEADOUT) end++;
    u8 start_msf[3], end_msf[3];
    if ((r = toc_entry(drive, ti->start_track, true, reply))) return r;
    // Saved now, because the next toc_entry call overwrites reply.
    memcpy(start_msf, reply + 9, 3);
    if ((r = toc_entry(drive, end, true, reply))) return r;
    memcpy(end_msf, reply + 9, 3);
    u8 cdb[MAX_COMMAND_SIZE] = {0x47, lun_bits(drive), 0, start_msf[0], start_msf[1], start_msf[2],
                                end_msf[0], end_msf[1], end_msf[2]};
    return run(drive, cdb, nullptr, 0, 0, SCSI_DATA_NONE);
}

int sr_audio_ioctl(cdrom_device* cdi, unsigned cmd, void* arg) {
    int drive = sr_index(cdi);
    u8 reply[12];
    switch (cmd) {
    case CDROM_READ_TOC_HEADER: {
        auto* h = static_cast<cdrom_tochdr*>(arg);
        int r = toc_header(drive, reply);
        // Filled even when r is an error; toc_header cleared reply, so the fields are still
        // defined.
        h->first_track = reply[2];
        h->last_track = reply[3];
        return r;
    }
    case CDROM_READ_TOC_ENTRY: {
        auto* e = static_cast<cdrom_tocentry*>(arg);
        bool msf = e->format == ADDR_MSF;
        int r = toc_entry(drive, e->track, msf, reply);
        e->adr_ctrl = reply[5];
        e->datamode = (reply[5] & 4) ? 1 : 0;
        if (msf) {
            e->addr.msf.minute = reply[9];
            e->addr.msf.second = reply[10];
            e->addr.msf.frame = reply[11];
        } else {
            // Big-endian: bytes 00 00 02 1A give block 538.
            e->addr.lba = s32(u32(reply[8]) << 24 | u32(reply[9]) << 16 | u32(reply[10]) << 8 | reply[11]);
        }
        return r;
    }
    case CDROMPLAYTRKIND: {
        auto* ti = static_cast<cdrom_ti*>(arg);
        u8 cdb[MAX_COMMAND_SIZE] = {0x48, lun_bits(drive)};
        cdb[4] = ti->start_track;
        cdb[5] = ti->start_index;
        cdb[7] = ti->end_track;
        cdb[8] = ti->end_index;
        int r = run(drive, cdb, nullptr, 0, 0, SCSI_DATA_NONE);
        if (r == -EOPNOTSUPP) r = sr_play_msf_fallback(drive, ti);
        return r;
    }
    default:
        return -EINVAL;
    }
}

// One data track among audio tracks is enough to make it a data disc. Without a readable header
// the result is 1 for no medium and 0 for other errors.
int sr_disc_type(int drive) {
    u8 reply[12];
    int r = toc_header(drive, reply);
    if (r) return r == -ENOMEDIUM ? 1 : 0;
    u8 first = reply[2], last = reply[3];
    bool data = false;
    // The counter is wider than u8, so a last track of 255 cannot wrap it into an endless loop.
    for (unsigned t = first; t <= last && !data; ++t) {
        if (toc_entry(drive, u8(t), false, reply)) return 0;
        data = reply[5] & 4;
    }
    if (!data) return DISC_AUDIO;
    return sr_drives[drive].xa_flag ? DISC_XA_FORM1 : DISC_DATA;
}

int sr_dev_ioctl(cdrom_device* cdi, unsigned cmd, unsigned long arg) {
    sr_drive& d = sr_drives[sr_index(cdi)];
    switch (cmd) {
    case BLK_GET_SIZE: {
        u32 size = d.capacity;
        return user_write_block(reinterpret_cast<void*>(arg), &size, 4) ? -EFAULT : 0;
    }
    case BLK_GET_SIZE64: {
        // capacity counts 512-byte units; widened before the multiply, since 8388608 units already
        // make 2^32 bytes.
        u64 size = u64(d.capacity) * 512;
        return user_write_block(reinterpret_cast<void*>(arg), &size, 8) ? -EFAULT : 0;
    }
    case BLK_SET_READONLY: case BLK_GET_READONLY: case BLK_FLUSH: case BLK_SET_READAHEAD:
    case BLK_GET_READAHEAD: case BLK_GET_SECTOR_SIZE:
        return blk_ioctl(cdi->device_number, cmd, arg);
    default:
        return scsi_ioctl(d.device, int(cmd), reinterpret_cast<void*>(arg));
    }
}
}
