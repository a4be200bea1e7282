// Write positions of recordable discs from the disc and track information, with the table of
// contents' lead-out as the fallback for drives that know neither.
#include "cdrom_internal.h"
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/export.h>

namespace {

u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// A read that asks first for the length and then for that much, at most max bytes.
int read_info(cdrom_device* cdi, cdrom_packet* pc, u8* buffer, int max) {
    pc->buffer = buffer;
    pc->buffer_length = 2;
    pc->command[8] = 2;
    pc->quiet = 1;
    pc->data_direction = CGC_DATA_READ;
    int ret = cdi->operations->generic_packet(cdi, pc);
    if (ret) return ret;
    int length = (buffer[0] << 8 | buffer[1]) + 2;
    if (length > max) length = max;
    pc->buffer_length = u32(length);
    pc->command[8] = u8(length);
    return cdi->operations->generic_packet(cdi, pc);
}

// The track whose information tells the write positions: the last one, or the one before it
// when the last is blank.
int last_track_info(cdrom_device* cdi, u8* ti) {
    u8 di[36];
    int ret = cdrom_get_disc_info(cdi->device_number, di);
    if (ret) return ret;
    u16 track = u16(di[11] << 8 | di[6]);
    if ((ret = cdrom_get_track_info(cdi->device_number, track, 1, ti))) return ret;
    if (ti[6] & 0x40) {
        if ((ret = cdrom_get_track_info(cdi->device_number, u16(track - 1), 1, ti))) return ret;
    }
    return 0;
}

}  // namespace

extern "C" {

int cdrom_get_disc_info(u16 dev, u8* buffer) {
    cdrom_device* cdi = cdrom_find_device(dev);
    if (!cdi) return -ENODEV;
    cdrom_packet pc;
    init_cdrom_command(&pc, buffer, 36, CGC_DATA_READ);
    pc.command[0] = 0x51;
    return read_info(cdi, &pc, buffer, 36);
}

int cdrom_get_track_info(u16 dev, u16 track, u8 type, u8* buffer) {
    cdrom_device* cdi = cdrom_find_device(dev);
    if (!cdi) return -ENODEV;
    cdrom_packet pc;
    init_cdrom_command(&pc, buffer, 32, CGC_DATA_READ);
    pc.command[0] = 0x52;
    pc.command[1] = type & 3;
    pc.command[4] = u8(track >> 8);
    pc.command[5] = u8(track);
    int ret = read_info(cdi, &pc, buffer, 32);
    return ret;
}

int cdrom_get_last_written(u16 dev, long* last) {
    cdrom_device* cdi = cdrom_find_device(dev);
    if (!cdi) return -ENODEV;
    int ret = -1;
    if (cdrom_can(cdi) & CDC_HAS_GENERIC_PACKET) {
        u8 ti[32];
        ret = last_track_info(cdi, ti);
        if (!ret) {
            if (ti[7] & 0x02) {
                *last = long(be32(ti + 28));
            } else {
                u32 free_blocks = be32(ti + 16);
                *last = long(be32(ti + 8) + be32(ti + 24));
                if (free_blocks) *last -= long(free_blocks + 7);
            }
            return 0;
        }
    }
    if (!(cdrom_can(cdi) & CDC_CAN_PLAY_AUDIO)) return ret;
    cdrom_tocentry entry;
    memset(&entry, 0, sizeof entry);
    entry.track = CDROM_LEADOUT;
    entry.format = ADDR_MSF;
    if (cdi->operations->audio_ioctl(cdi, CDROM_READ_TOC_ENTRY, &entry)) return ret;
    convert_address_format(&entry.addr, &entry.format, ADDR_LBA);
    *last = entry.addr.lba;
    return 0;
}

int cdrom_get_next_writable(u16 dev, long* next) {
    cdrom_device* cdi = cdrom_find_device(dev);
    if (!cdi) return -ENODEV;
    if (cdrom_can(cdi) & CDC_HAS_GENERIC_PACKET) {
        u8 ti[32];
        if (!last_track_info(cdi, ti) && (ti[7] & 0x01)) {
            *next = long(be32(ti + 12));
            return 0;
        }
    }
    int ret = cdrom_get_last_written(dev, next);
    if (ret) {
        *next = 0;
        return ret;
    }
    *next += 7;
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(cdrom_get_disc_info);
EXPORT_SYMBOL(cdrom_get_track_info);
EXPORT_SYMBOL(cdrom_get_last_written);
EXPORT_SYMBOL(cdrom_get_next_writable);
