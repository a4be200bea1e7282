// Packet commands the layer prepares for its drivers, address conversion and track counting.
#include "cdrom_internal.h"
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/export.h>

extern "C" {

void init_cdrom_command(cdrom_packet* pc, void* buffer, int length, int direction) {
    memset(pc, 0, sizeof *pc);
    if (buffer && length > 0) memset(buffer, 0, size_t(length));
    pc->buffer = static_cast<u8*>(buffer);
    pc->buffer_length = u32(length);
    pc->data_direction = u8(direction);
    pc->timeout = 500;
}

int cdrom_mode_sense(cdrom_device* cdi, cdrom_packet* pc, int page_code, int page_control) {
    memset(pc->command, 0, sizeof pc->command);
    pc->command[0] = 0x5a;
    pc->command[2] = u8(page_code | page_control << 6);
    pc->command[7] = u8(pc->buffer_length >> 8);
    pc->command[8] = u8(pc->buffer_length);
    pc->data_direction = CGC_DATA_READ;
    return cdi->operations->generic_packet(cdi, pc);
}

int cdrom_mode_select(cdrom_device* cdi, cdrom_packet* pc) {
    memset(pc->command, 0, sizeof pc->command);
    if (pc->buffer && pc->buffer_length >= 2) pc->buffer[0] = pc->buffer[1] = 0;
    pc->command[0] = 0x55;
    pc->command[1] = 0x10;
    pc->command[7] = u8(pc->buffer_length >> 8);
    pc->command[8] = u8(pc->buffer_length);
    pc->data_direction = CGC_DATA_WRITE;
    return cdi->operations->generic_packet(cdi, pc);
}

s32 cdrom_msf_to_lba(u8 minute, u8 second, u8 frame) {
    return (s32(minute) * 60 + second) * 75 + frame - 150;
}

void convert_address_format(cdrom_addr* addr, u8* format, u8 wanted) {
    if (*format == wanted) return;
    if (wanted == ADDR_LBA) {
        addr->lba = cdrom_msf_to_lba(addr->msf.minute, addr->msf.second, addr->msf.frame);
    } else {
        s32 lba = addr->lba;
        s32 n = lba / 75;
        u8 frame = u8(lba % 75);
        addr->msf.frame = frame;
        addr->msf.second = u8((n + 2) % 60);
        addr->msf.minute = u8((n + 2) / 60);
        addr->msf.pad = 0;
    }
    *format = wanted;
}

void cdrom_count_tracks(cdrom_device* cdi, cdrom_tracks* tracks) {
    memset(tracks, 0, sizeof *tracks);
    cdinfo("<6>cdrom: entering cdrom_count_tracks\n");
    if (!(cdrom_can(cdi) & CDC_CAN_PLAY_AUDIO)) {
        tracks->error = DRIVE_NO_INFO;
        return;
    }
    cdrom_tochdr header;
    int ret = cdi->operations->audio_ioctl(cdi, CDROM_READ_TOC_HEADER, &header);
    if (ret) {
        tracks->error = ret == -ENOMEDIUM ? DRIVE_NO_DISC : DRIVE_NO_INFO;
        return;
    }
    for (int track = header.first_track; track <= header.last_track; ++track) {
        cdrom_tocentry entry;
        memset(&entry, 0, sizeof entry);
        entry.track = u8(track);
        entry.format = ADDR_MSF;
        if (cdi->operations->audio_ioctl(cdi, CDROM_READ_TOC_ENTRY, &entry)) {
            tracks->error = DRIVE_NO_INFO;
            return;
        }
        if (cd_control(entry.adr_ctrl) & 0x4) {
            if (entry.format == 0x10)
                ++tracks->cdi;
            else if (entry.format == 0x20)
                ++tracks->xa;
            else
                ++tracks->data;
        } else {
            ++tracks->audio;
        }
        cdinfo("<6>cdrom: track %d: format=%d, ctrl=%d\n", track, entry.format,
               cd_control(entry.adr_ctrl));
    }
    cdinfo("<6>cdrom: disc has %d tracks: %d=audio %d=data %d=Cd-I %d=XA\n", header.last_track,
           tracks->audio, tracks->data, tracks->cdi, tracks->xa);
}

}  // extern "C"

EXPORT_SYMBOL(init_cdrom_command);
EXPORT_SYMBOL(cdrom_mode_sense);
EXPORT_SYMBOL(cdrom_mode_select);
EXPORT_SYMBOL(cdrom_count_tracks);
