// The disc as the CD-ROM subdriver sees it: the table of contents with the multisession start
// and the capacity, and the small drive commands built on the packet road.
#include "cd_internal.h"
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/genhd.h>
#include <tavek/errno.h>

namespace {

// The packet is cleared first, so whatever is not set here is zero. It lives on this stack frame,
// so its address must not be kept once cd_queue_packet has returned. sense may be null, as
// cd_play_audio shows.
int simple_packet(ide_drive* drive, const u8 (&cmd)[12], u8* sense, u8* buffer = nullptr,
                  int length = 0, int quiet = 0) {
    atapi_packet pc;
    memset(&pc, 0, sizeof pc);
    memcpy(pc.command, cmd, 12);
    pc.sense = sense;
    pc.buffer = buffer;
    pc.length = length;
    pc.quiet = quiet;
    return cd_queue_packet(drive, &pc);
}

// Gives the capacity, counted in 2048-byte frames, in two other units: 1 KiB blocks for sizes and
// 512-byte sectors for the partition entry. 1000 frames become 2000 and 4000. Either table may be
// absent.
void publish_size(ide_drive* drive, u32 capacity) {
    hwif* h = drive->hwif;
    int first = cd_unit(drive) << PARTN_BITS;
    if (h->gd && h->gd->sizes) h->gd->sizes[first] = int(capacity * 2);
    if (drive->part) drive->part[0].sector_count = capacity * 4;
}

}  // namespace

// There are 75 frames to a second, and block 0 lies 150 frames in, at 0:02:00. 1:00:00 is 4500 -
// 150 = 4350, and an address below 0:02:00 gives a negative result.
s32 cd_msf_to_lba(u8 minute, u8 second, u8 frame) {
    return (s32(minute) * 60 + second) * 75 + frame - 150;
}

// The reverse of cd_msf_to_lba: 4350 becomes 4500 and so 1:00:00. Block -1 is still valid and
// gives 0:01:74.
void cd_lba_to_msf(s32 lba, u8* minute, u8* second, u8* frame) {
    u32 n = u32(lba + 150) & 0xffffff;
    *minute = u8(n / 4500);
    *second = u8((n % 4500) / 75);
    *frame = u8(n % 75);
}

int cd_check_status(ide_drive* drive, u8* sense) {
    cd_drive_info* info = cd_info(drive);
    u8 cmd[12] = {0x00};
    cmd[7] = u8(info->cdrom.changer_slot % 3);
    return simple_packet(drive, cmd, sense);
}

// Success means that the caller may go on, not that the door has moved. A drive that refuses the
// command is remembered through CD_NO_DOOR_LOCK and not asked again, and an empty drive counts as
// success. In each of these cases CD_DOOR_LOCKED still follows the request, and cd_eject consults
// it.
int cd_lock_door_cmd(ide_drive* drive, int lock, u8* sense) {
    cd_drive_info* info = cd_info(drive);
    u8 local[CD_SENSE_SIZE];
    // The sense data is examined below, so a caller that wants none still needs a buffer here.
    if (!sense) sense = local;
    int ret = 0;
    if (!cd_has(info, CD_NO_DOOR_LOCK)) {
        u8 cmd[12] = {0x1e};
        cmd[4] = u8(lock ? 1 : 0);
        ret = simple_packet(drive, cmd, sense);
    }
    if (ret && sense_key(sense) == 5 && (sense_asc(sense) == 0x24 || sense_asc(sense) == 0x20)) {
        printk("%s: door locking not supported\n", drive->name);
        cd_set(info, CD_NO_DOOR_LOCK, true);
        ret = 0;
    }
    if (ret && sense_key(sense) == 2 && sense_asc(sense) == 0x3a) ret = 0;
    if (!ret)
        info->state_flags = lock ? u16(info->state_flags | CD_DOOR_LOCKED)
                                 : u16(info->state_flags & ~CD_DOOR_LOCKED);
    return ret;
}

int cd_eject(ide_drive* drive, int load, u8* sense) {
    cd_drive_info* info = cd_info(drive);
    if (cd_has(info, no_eject) && !load) return -EOPNOTSUPP;
    // Loading with the door marked as locked is reported as done without a command being sent.
    if (load && (info->state_flags & CD_DOOR_LOCKED)) return 0;
    u8 cmd[12] = {0x1b};
    // Bit 1 selects moving the tray and bit 0 starts the disc, so 3 loads and 2 ejects.
    cmd[4] = u8(load ? 3 : 2);
    return simple_packet(drive, cmd, sense);
}

int cd_read_capacity(ide_drive* drive, u32* capacity, u8* sense) {
    u8 reply[8];
    u8 cmd[12] = {0x25};
    int ret = simple_packet(drive, cmd, sense, reply, sizeof reply);
    // The drive reports its last block, so the count is one more: 4095 means 4096 frames. On
    // failure *capacity is not written, and the caller has to supply a value.
    if (!ret) *capacity = get_be32(reply) + 1;
    return ret;
}

int cd_read_toc_entry(ide_drive* drive, int track, int msf, int format, u8* buffer, int length,
                      u8* sense) {
    u8 cmd[12] = {0x43};
    if (msf) cmd[1] = 2;
    cmd[6] = u8(track);
    put_be16(&cmd[7], u32(length));
    // The format sits in the top two bits of byte 9, so format 1 is sent as 0x40.
    cmd[9] = u8(format << 6);
    return simple_packet(drive, cmd, sense, buffer, length, 1);
}

int cd_read_subchannel(ide_drive* drive, int format, u8* buffer, int length, u8* sense) {
    u8 cmd[12] = {0x42, 2, 0x40};
    cmd[3] = u8(format);
    put_be16(&cmd[7], u32(length));
    return simple_packet(drive, cmd, sense, buffer, length);
}

int cd_select_speed_cmd(ide_drive* drive, int speed, u8* sense) {
    cd_drive_info* info = cd_info(drive);
    // Counted wide: a large speed times 177 wraps in 32 bits to a small rate.
    u64 rate = speed ? u64(u32(speed)) * 177 : 0xffff;
    // The field has 16 bits: speed 4 is sent as 708, while speed 400 would be 70800 and is held at
    // 65535. Speed 0 asks for the same highest value.
    if (rate > 0xffff) rate = 0xffff;
    u8 cmd[12] = {0xbb};
    put_be16(&cmd[2], u32(rate));
    if (cd_has(info, can_write_cdr | can_write_cdrw | can_write_dvdr)) put_be16(&cmd[4], u32(rate));
    return simple_packet(drive, cmd, sense);
}

// end is exclusive, and the packet names the frame before it. Blocks 0 to 4350 are sent as 0:02:00
// and 0:59:74.
int cd_play_audio(ide_drive* drive, s32 first, s32 end) {
    u8 cmd[12] = {0x47};
    cd_lba_to_msf(first, &cmd[3], &cmd[4], &cmd[5]);
    cd_lba_to_msf(end - 1, &cmd[6], &cmd[7], &cmd[8]);
    return simple_packet(drive, cmd, nullptr);
}

// Fills the entries from a READ TOC reply (4-byte header, then 8-byte entries) and converts
// their addresses to LBA; the number of entries taken.
int cd_parse_toc(cd_toc* toc, u32 config, const u8* reply, int ntracks) {
    // The lead-out follows the tracks as one more entry, so ntracks of 0 still takes one.
    int entries = ntracks + 1;
    if (entries > MAX_TOC_TRACKS + 1) entries = MAX_TOC_TRACKS + 1;
    // A raw copy, so cd_toc_entry must keep the layout of the reply's 8-byte entries.
    memcpy(toc->entries, reply + 4, size_t(entries) * sizeof(cd_toc_entry));
    for (int i = 0; i < entries; ++i) {
        cd_toc_entry* e = &toc->entries[i];
        if (config & toc_addr_bcd) {
            if (config & toc_tracks_bcd) e->track = bcd2bin(e->track);
            for (int b = 1; b < 4; ++b) e->addr.msf[b] = bcd2bin(e->addr.msf[b]);
        }
        e->addr.lba = cd_msf_to_lba(e->addr.msf[1], e->addr.msf[2], e->addr.msf[3]);
    }
    return entries;
}

int cd_read_toc(ide_drive* drive, u8* sense) {
    cd_drive_info* info = cd_info(drive);
    if (!info->toc) {
        info->toc = static_cast<cd_toc*>(kmalloc(sizeof(cd_toc), gfp_kernel));
        if (!info->toc) {
            printk("%s: No cdrom TOC buffer!\n", drive->name);
            return -ENOMEM;
        }
        memset(info->toc, 0, sizeof(cd_toc));
    }
    cd_toc* toc = info->toc;
    // The result is ignored, but the order matters: toc_valid is tested after the command has run,
    // so a change to the flags made meanwhile is seen before the old table is reused.
    cd_check_status(drive, sense);
    if (info->state_flags & toc_valid) return 0;
    u8* reply = static_cast<u8*>(kmalloc(4 + (MAX_TOC_TRACKS + 1) * 8, gfp_kernel));
    if (!reply) return -ENOMEM;
    // Only the 4-byte header is read at first, to learn the track range and from it the length of
    // the full read.
    int ret = cd_read_toc_entry(drive, 0, 1, 0, reply, 4, sense);
    if (ret) goto out;
    {
        u8 first = reply[2], last = reply[3];
        if (cd_has(info, toc_tracks_bcd)) first = bcd2bin(first), last = bcd2bin(last);
        int ntracks = int(last) - int(first) + 1;
        if (ntracks <= 0) {
            ret = -EIO;
            goto out;
        }
        if (ntracks > MAX_TOC_TRACKS) ntracks = MAX_TOC_TRACKS;
        memset(reply, 0, 4 + (MAX_TOC_TRACKS + 1) * 8);
        ret = cd_read_toc_entry(drive, first, 1, 0, reply, 4 + (ntracks + 1) * 8, sense);
        if (ret) {
            // If the first track is above 1, a failed read is followed by one for the lead-out
            // alone. ntracks of 0 marks that case from here on.
            if (first <= 1) goto out;
            memset(reply, 0, 12);
            ret = cd_read_toc_entry(drive, CDROM_LEADOUT, 1, 0, reply, 12, sense);
            if (ret) goto out;
            ntracks = 0;
            // Whatever the BCD conversion makes of these, the ntracks == 0 branch below sets both
            // track numbers to CDROM_LEADOUT.
            reply[2] = reply[3] = cd_has(info, toc_tracks_bcd) ? 0x10 : CDROM_LEADOUT;
        }
        toc->toc_length = u16(reply[0] << 8 | reply[1]);
        toc->first_track = reply[2];
        toc->last_track = reply[3];
        if (cd_has(info, toc_tracks_bcd)) {
            toc->first_track = bcd2bin(toc->first_track);
            toc->last_track = bcd2bin(toc->last_track);
        }
        // The reply names the tracks it holds: they must be the ones asked for, in order.
        if (ntracks && (toc->first_track != first || toc->last_track < toc->first_track)) {
            ret = -EIO;
            goto out;
        }
        cd_parse_toc(toc, info->config_flags, reply, ntracks);
        if (toc->first_track == CDROM_LEADOUT || ntracks == 0) {
            toc->first_track = toc->last_track = CDROM_LEADOUT;
            toc->last_session_lba = 0;
            toc->xa_flag = 0;
        } else {
            u8 ms[12] = {};
            // Format 1 describes the sessions: bytes 2 and 3 are the first and last session
            // number, which differ on a multisession disc, and bytes 9 to 11 hold the start of the
            // last session.
            ret = cd_read_toc_entry(drive, 0, 1, 1, ms, sizeof ms, sense);
            if (ret) goto out;
            u8 m = ms[9], s = ms[10], f = ms[11];
            if (cd_has(info, toc_addr_bcd)) m = bcd2bin(m), s = bcd2bin(s), f = bcd2bin(f);
            toc->last_session_lba = cd_msf_to_lba(m, s, f);
            toc->xa_flag = ms[2] != ms[3];
        }
        // Derived from ntracks, which was limited above, so that the track range never reaches
        // past the stored entries.
        toc->last_track = u8(toc->first_track == CDROM_LEADOUT ? CDROM_LEADOUT
                                                               : toc->first_track + ntracks - 1);
        long written = 0;
        u32 capacity;
        // Three sources in order: the last written block, the drive's own capacity, and a fixed
        // value if both fail. When cd_read_capacity succeeds it has already filled in capacity, so
        // that case needs no branch.
        if (!cdrom_get_last_written(u16(cd_whole_disc(drive)), &written) && written > 0)
            capacity = u32(written);
        else if (cd_read_capacity(drive, &capacity, sense))
            capacity = 0x1fffff;
        toc->capacity = capacity;
        publish_size(drive, capacity);
        // Set last, so that a failure on the way leaves the flag clear and cd_get_toc_entry
        // refuses the half-filled table.
        info->state_flags |= toc_valid;
        ret = 0;
    }
out:
    kfree(reply);
    return ret;
}

// Hands out a pointer into info->toc, not a copy, so the entry changes when the table is read
// again.
int cd_get_toc_entry(ide_drive* drive, int track, cd_toc_entry** entry) {
    cd_drive_info* info = cd_info(drive);
    cd_toc* toc = info->toc;
    if (!toc || !(info->state_flags & toc_valid)) return -EINVAL;
    int ntracks = toc->first_track == CDROM_LEADOUT ? 0 : toc->last_track - toc->first_track + 1;
    if (ntracks < 0 || ntracks > MAX_TOC_TRACKS) return -EINVAL;
    // The lead-out is stored right after the tracks. With tracks 3 to 7, ntracks is 5, the
    // lead-out is entries[5] and track 5 is entries[2]. A table holding only the lead-out has it
    // in entries[0] and refuses every other track.
    if (track == CDROM_LEADOUT)
        *entry = &toc->entries[ntracks];
    else if (track < toc->first_track || track > toc->last_track || toc->first_track == CDROM_LEADOUT)
        return -EINVAL;
    else
        *entry = &toc->entries[track - toc->first_track];
    return 0;
}
