// The packet path of the CD-ROM ioctls: audio play and volume, the current position, single
// sectors and audio frames, and user pass-through packets, as MMC commands.
#include "cdrom_internal.h"
#include <tavek/file_table.h>
#include <tavek/capability.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/errno.h>
#include <tavek/timer.h>

namespace {

// Requests arrive in cdrom_packet_ioctl, which builds the short audio commands in place and hands
// the larger jobs to a helper. A helper copies its argument in, checks the ranges, points a
// cdrom_packet at kernel memory and sends it to the drive, mostly straight through generic_packet.
// Results are copied out once the command has succeeded; the sense data of a pass-through packet
// is the exception. The helpers share no variables, but some change state inside the drive, such
// as its block size or its audio-control page.
constexpr int CD_FRAMESIZE_RAW = 2352;
// Larger audio reads are refused before any size is computed from the count.
constexpr s64 MAX_AUDIO_BYTES = 0x10000000;
// The longest a pass-through packet may keep the drive: five minutes, more than the slowest
// command a drive finishes in one go (format, blank and reserve get their own extensions).
constexpr s32 CD_PACKET_MAX_TIMEOUT = 300 * HZ;

// Stores the most significant byte first, the order packet commands use for addresses: 0x00012345
// becomes 00 01 23 45.
void put_be32(u8* p, u32 v) { p[0] = u8(v >> 24), p[1] = u8(v >> 16), p[2] = u8(v >> 8), p[3] = u8(v); }

// The caller fills in the command bytes only; with no data phase the buffer of its zeroed packet
// stays null.
int send_none(cdrom_device* cdi, cdrom_packet* pc) {
    pc->data_direction = CGC_DATA_NONE;
    return cdi->operations->generic_packet(cdi, pc);
}

// The audio-control page, sized to what the drive says it holds; its length and the offset
// of the page inside it.
struct audio_page {
    // The longest read volume_ioctl asks for is 129 bytes, from a length byte of 127, so both of
    // its reads fit.
    u8 data[256 + 2];
    // Input to read_audio_page: it sets the transfer size, so it must be assigned before the call.
    int length;
    // Set for the page of current values only; the mask page is indexed with the same offset.
    int offset;
};

// Page control 0 fetches the current values, and 1 fetches a mask of the bits the drive lets the
// host change.
int read_audio_page(cdrom_device* cdi, audio_page* page, int page_control) {
    cdrom_packet pc;
    init_cdrom_command(&pc, page->data, page->length, CGC_DATA_READ);
    int ret = cdrom_mode_sense(cdi, &pc, 0x0e, page_control);
    if (ret) return ret;
    return 0;
}

// Both volume commands read the current page first. CDROMVOLREAD returns its four channel bytes;
// CDROMVOLCTRL also reads the mask, merges the wanted volumes into the page and writes it back.
int volume_ioctl(cdrom_device* cdi, unsigned cmd, unsigned long arg) {
    cdinfo("<6>cdrom: entering CDROMVOLUME\n");
    cdrom_volctrl volume;
    int ret = cd_copy_in(&volume, arg, sizeof volume);
    if (ret) return ret;
    // One allocation holds two pages, the current values and then the mask, so the single kfree at
    // the end releases both.
    audio_page* page = static_cast<audio_page*>(kmalloc(2 * sizeof(audio_page), gfp_kernel));
    if (!page) return -ENOMEM;
    audio_page* mask = page + 1;
    page->length = 24;
    if ((ret = read_audio_page(cdi, page, 0))) goto out;
    // The length byte counts neither itself nor the byte before it, hence the + 2. A value of 30
    // exceeds 24, so 32 bytes are read again. A byte of 128 or more is negative as s8 and causes
    // no second read, but the offset check then refuses it: 200 gives offset 186, far beyond 24.
    if (s8(page->data[1]) > page->length) {
        page->length = page->data[1] + 2;
        if ((ret = read_audio_page(cdi, page, 0))) goto out;
    }
    // The audio page is taken to be the last 16 bytes of the reply: the total, data[1] + 2, less
    // 16. With 22 in the length byte the page starts at 8 and ends at 24, exactly what the first
    // read fetched.
    page->offset = s16(page->data[1] - 14);
    // The channel bytes must lie inside what the drive returned.
    if (page->offset < 0 || page->offset + 16 > page->length) {
        ret = -EIO;
        goto out;
    }
    if (cmd == CDROMVOLREAD) {
        // The volumes are every second byte of the page, at 9, 11, 13 and 15. For a page at offset
        // 8 that means bytes 17, 19, 21 and 23.
        for (int c = 0; c < 4; ++c) volume.channel[c] = page->data[page->offset + 9 + 2 * c];
        ret = cd_copy_out(arg, &volume, sizeof volume);
        goto out;
    }
    // Both pages must be read at the same length, so that one index addresses the same byte in
    // each.
    mask->length = page->length;
    if ((ret = read_audio_page(cdi, mask, 1))) goto out;
    for (int c = 0; c < 4; ++c) {
        int at = page->offset + 9 + 2 * c;
        // Bits outside the mask are sent as 0: a volume of 0xff under a mask of 0xf0 becomes 0xf0.
        page->data[at] = volume.channel[c] & mask->data[at];
    }
    {
        cdrom_packet pc;
        init_cdrom_command(&pc, nullptr, 0, CGC_DATA_WRITE);
        pc.buffer = page->data;
        pc.buffer_length = u32(page->length);
        ret = cdrom_mode_select(cdi, &pc);
    }
out:
    kfree(page);
    return ret;
}

// The drive is always asked for minute, second and frame; the caller's preferred format is
// produced afterwards by conversion.
int subchannel_ioctl(cdrom_device* cdi, unsigned long arg) {
    cdrom_subchnl q;
    int ret = cd_copy_in(&q, arg, sizeof q);
    if (ret) return ret;
    // Kept aside because q.format is overwritten below, and checked before the drive is bothered.
    u8 requested = q.format;
    if (requested != ADDR_MSF && requested != ADDR_LBA) return -EINVAL;
    u8 buffer[16];
    cdrom_packet pc;
    init_cdrom_command(&pc, buffer, 16, CGC_DATA_READ);
    pc.command[0] = 0x42;
    // Byte 1 asks for MSF addresses, byte 2 for the Q sub-channel data and byte 3 for the current
    // position.
    pc.command[1] = 0x02;
    pc.command[2] = 0x40;
    pc.command[3] = 1;
    pc.command[8] = 16;
    if ((ret = cdi->operations->generic_packet(cdi, &pc))) return ret;
    q.format = ADDR_MSF;
    q.audiostatus = buffer[1];
    // Only the low four bits come from the drive; the upper four go back as the caller sent them.
    q.adr_ctrl = u8((q.adr_ctrl & 0xf0) | (buffer[5] & 0x0f));
    q.track = buffer[6];
    q.index = buffer[7];
    q.absaddr.msf = {buffer[9], buffer[10], buffer[11], 0};
    q.reladdr.msf = {buffer[13], buffer[14], buffer[15], 0};
    u8 format = ADDR_MSF;
    convert_address_format(&q.absaddr, &format, requested);
    // The format is passed by address and may be changed by the call, so it is set to MSF again
    // for the second address.
    format = ADDR_MSF;
    convert_address_format(&q.reladdr, &format, requested);
    q.format = requested;
    return cd_copy_out(arg, &q, sizeof q);
}

// Chooses which parts of a sector READ CD returns: 0x10 is user data, 0x08 the error-correction
// bytes, 0x40 the sub-header, 0x20 the header and 0x80 the sync pattern. So 2336 needs 0x58, and a
// full 2352 adds header and sync to make 0xf8. A size not listed gets user data alone.
u8 read_cd_flags(int blocksize) {
    switch (blocksize) {
    case 2336: return 0x58;
    case 2352: return 0xf8;
    case 2340: return 0x78;
    default: return 0x10;
    }
}

// Rewrites the command, length and direction but leaves the buffer and sense pointers, so one
// packet can serve a series of reads. The block count must fit in 24 bits and the byte count in an
// int.
int read_cd(cdrom_device* cdi, cdrom_packet* pc, s32 lba, int blocksize, int nblocks, int type) {
    memset(pc->command, 0, sizeof pc->command);
    pc->command[0] = 0xbe;
    // The expected sector type starts at bit 2: 1, audio, gives 0x04; 2, mode 1, gives 0x08; 0
    // accepts any type.
    pc->command[1] = u8(type << 2);
    put_be32(&pc->command[2], u32(lba));
    pc->command[6] = u8(nblocks >> 16);
    pc->command[7] = u8(nblocks >> 8);
    pc->command[8] = u8(nblocks);
    pc->command[9] = read_cd_flags(blocksize);
    pc->buffer_length = u32(blocksize * nblocks);
    pc->data_direction = CGC_DATA_READ;
    return cdi->operations->generic_packet(cdi, pc);
}

// Sends a MODE SELECT that changes the drive's block size for later reads too, not just for the
// next one.
int select_block_size(cdrom_device* cdi, int size) {
    u8 list[12] = {};
    cdrom_packet pc;
    init_cdrom_command(&pc, list, 12, CGC_DATA_WRITE);
    // The 4-byte header announces one 8-byte block descriptor, which together make the 12 bytes
    // sent.
    list[3] = 8;
    // 2352 is 0x0930, so these two bytes become 0x09 and 0x30. The size must fit in 16 bits, as
    // the byte above them stays 0.
    list[10] = u8(size >> 8);
    list[11] = u8(size);
    pc.command[0] = 0x15;
    pc.command[1] = 0x10;
    pc.command[4] = 12;
    return cdi->operations->generic_packet(cdi, &pc);
}

// The address is read from arg and the sector is written back to the same place, so the caller's
// memory must hold a whole block, not just a cdrom_msf.
int read_sector_ioctl(cdrom_device* cdi, unsigned cmd, unsigned long arg) {
    int blocksize = cmd == CDROM_READ_MODE1 ? 2048 : cmd == CDROM_READ_MODE2 ? 2336 : 2352;
    int type = cmd == CDROM_READ_MODE1 ? 2 : 0;
    cdrom_msf msf;
    int ret = cd_copy_in(&msf, arg, sizeof msf);
    if (ret) return ret;
    // There are 75 frames to a second, and block 0 lies at 0:02:00: (0 * 60 + 2) * 75 - 150 = 0.
    // Anything earlier is negative and refused.
    s32 lba = (s32(s8(msf.start_minute)) * 60 + s8(msf.start_second)) * 75 +
              s8(msf.start_frame) - 150;
    if (lba < 0) return -EINVAL;
    u8* block = static_cast<u8*>(kmalloc(size_t(blocksize), gfp_kernel));
    if (!block) return -ENOMEM;
    // Zeroed so that a failure which leaves no sense data cannot match the test for a missing
    // command.
    u8 sense[CD_SENSE_SIZE] = {};
    cdrom_packet pc;
    init_cdrom_command(&pc, block, blocksize, CGC_DATA_READ);
    pc.sense = sense;
    ret = read_cd(cdi, &pc, lba, blocksize, 1, type);
    if (ret && sense_key(sense) == 0x05 && sense_asc(sense) == 0x20 && sense_ascq(sense) == 0) {
        // The drive has no READ CD: read at that block size instead.
        if ((ret = select_block_size(cdi, blocksize))) goto out;
        init_cdrom_command(&pc, block, blocksize, CGC_DATA_READ);
        pc.command[0] = 0x28;
        put_be32(&pc.command[2], u32(lba));
        pc.command[8] = 1;
        ret = cdi->operations->generic_packet(cdi, &pc);
        int again = select_block_size(cdi, blocksize);
        if (!ret) ret = again;
    }
    if (!ret) ret = cd_copy_out(arg, block, size_t(blocksize));
out:
    kfree(block);
    return ret;
}

// Reads the frames in chunks through one kernel buffer, advancing the user address, the block
// address and the count together.
int read_audio_ioctl(cdrom_device* cdi, unsigned long arg) {
    cdrom_read_audio ra;
    int ret = cd_copy_in(&ra, arg, sizeof ra);
    if (ret) return ret;
    s32 lba;
    if (ra.addr_format == ADDR_MSF)
        lba = (s32(s8(ra.addr.msf.minute)) * 60 + s8(ra.addr.msf.second)) * 75 +
              s8(ra.addr.msf.frame) - 150;
    else if (ra.addr_format == ADDR_LBA)
        lba = ra.addr.lba;
    else
        return -EINVAL;
    if (lba < 0 || ra.nframes <= 0) return -EINVAL;
    // Counted in 64 bits: nframes x 2352 wraps in 32.
    s64 total = s64(ra.nframes) * CD_FRAMESIZE_RAW;
    // The limit allows 114130 frames, which fits the 24-bit count in read_cd and lets the total be
    // cast to u32 below.
    if (total > MAX_AUDIO_BYTES) return -EINVAL;
    int chunk = ra.nframes;
    u8* buffer;
    // The chunk is halved until memory is found: 75 frames would try 75, 37, 18, 9, 4, 2 and 1. A
    // smaller chunk only costs more commands, so the call gives up only when a single frame cannot
    // be had.
    while (!(buffer = static_cast<u8*>(kmalloc(size_t(chunk) * CD_FRAMESIZE_RAW, gfp_kernel)))) {
        chunk /= 2;
        if (!chunk) return -ENOMEM;
    }
    // A drive that sends short must not hand the caller what the block held before.
    memset(buffer, 0, size_t(chunk) * CD_FRAMESIZE_RAW);
    // The whole destination is checked up front, so a bad address is refused before the drive
    // starts reading.
    if (!user_range_ok(reinterpret_cast<void*>(uintptr_t(ra.buf)), u32(total))) {
        kfree(buffer);
        return -EFAULT;
    }
    cdrom_packet pc;
    // The length is 0 here because read_cd sets it for each chunk.
    init_cdrom_command(&pc, buffer, 0, CGC_DATA_READ);
    unsigned long user = ra.buf;
    int remaining = ra.nframes;
    ret = 0;
    while (remaining > 0) {
        // The last chunk may be short: 100 frames in chunks of 37 are read as 37, 37 and 26.
        int n = remaining < chunk ? remaining : chunk;
        if ((ret = read_cd(cdi, &pc, lba, CD_FRAMESIZE_RAW, n, 1))) break;
        if ((ret = cd_copy_out(user, buffer, size_t(n) * CD_FRAMESIZE_RAW))) break;
        user += unsigned(n) * CD_FRAMESIZE_RAW;
        lba += n;
        remaining -= n;
    }
    kfree(buffer);
    return ret;
}

u32 be24(const u8* p) { return u32(p[0]) << 16 | u32(p[1]) << 8 | p[2]; }

// Layer n has its record at s + 4 + 20 * n, so layer 3 ends at byte 83. The reply is a 4-byte
// header and 16 descriptor bytes, and the last field read, d + 13 to d + 15, ends exactly with it.
int dvd_physical(cdrom_device* cdi, u8* s) {
    int layer = s[1];
    if (layer >= 4) return -EINVAL;
    u8 reply[20];
    cdrom_packet pc;
    init_cdrom_command(&pc, reply, sizeof reply, CGC_DATA_READ);
    pc.command[0] = 0xad;
    pc.command[6] = u8(layer);
    pc.command[7] = 0;
    pc.command[9] = sizeof reply;
    pc.quiet = 1;
    int ret = cdi->operations->generic_packet(cdi, &pc);
    if (ret) return ret;
    const u8* d = reply + 4;
    u8* rec = s + 4 + 20 * layer;
    memset(rec, 0, 20);
    // Swaps the two halves of the byte, as the record keeps the drive's low field in the high
    // bits: 0x12 becomes 0x21.
    rec[0] = u8((d[0] & 0x0f) << 4 | d[0] >> 4);
    rec[1] = u8((d[1] & 0x0f) << 4 | d[1] >> 4);
    // Three fields trade places here. For 0x31 the low four bits give 0x10, bit 4 gives 0x08 and
    // bits 5 and 6 give 0x02, making 0x1a.
    rec[2] = u8((d[2] & 0x0f) << 4 | ((d[2] >> 4) & 1) << 3 | ((d[2] >> 5) & 3) << 1);
    rec[3] = u8((d[3] & 0x0f) << 4 | d[3] >> 4);
    // The BCA flag lies past the 20 bytes asked for; it stays 0.
    put_be32(rec + 8, be24(d + 5));
    put_be32(rec + 12, be24(d + 9));
    put_be32(rec + 16, be24(d + 13));
    return 0;
}

// The area's length first, then exactly that much: a drive sends no more than it holds, and
// a reply shorter than the transfer asked for counts as failed.
int dvd_bca(cdrom_device* cdi, u8* s) {
    u8 reply[4 + 188];
    cdrom_packet pc;
    init_cdrom_command(&pc, reply, 4, CGC_DATA_READ);
    pc.command[0] = 0xad;
    pc.command[7] = 3;
    pc.command[9] = 4;
    int ret = cdi->operations->generic_packet(cdi, &pc);
    if (ret) return ret;
    int length = reply[0] << 8 | reply[1];
    // Stored before it is checked, but dvd_read_struct_ioctl copies nothing out when the check
    // fails.
    put_be32(s + 4, u32(length));
    // This must come before the second read, which puts 4 + length bytes into reply: 188 fills its
    // 192 bytes exactly.
    if (length < 12 || length > 188) {
        printk("<6>cdrom: Received invalid BCA length (%d)\n", length);
        return -EIO;
    }
    init_cdrom_command(&pc, reply, 4 + length, CGC_DATA_READ);
    pc.command[0] = 0xad;
    pc.command[7] = 3;
    pc.command[8] = u8((4 + length) >> 8);
    pc.command[9] = u8(4 + length);
    if ((ret = cdi->operations->generic_packet(cdi, &pc))) return ret;
    // The second answer must say the same.
    if ((reply[0] << 8 | reply[1]) != length) return -EIO;
    memcpy(s + 8, reply + 4, size_t(length));
    return 0;
}

int dvd_manufacturer(cdrom_device* cdi, u8* s) {
    u8* reply = static_cast<u8*>(kmalloc(2052, gfp_kernel));
    if (!reply) return -ENOMEM;
    cdrom_packet pc;
    init_cdrom_command(&pc, reply, 2052, CGC_DATA_READ);
    pc.command[0] = 0xad;
    pc.command[7] = 4;
    // 0x08 and 0x04 spell 2052: the 4-byte header and up to 2048 bytes of data.
    pc.command[8] = 0x08;
    pc.command[9] = 0x04;
    int ret = cdi->operations->generic_packet(cdi, &pc);
    if (!ret) {
        int length = reply[0] << 8 | reply[1];
        put_be32(s + 4, u32(length));
        if (length > 2048) {
            printk("<6>cdrom: Received invalid manufacture info length (%d)\n", length);
            ret = -EIO;
        } else {
            memcpy(s + 8, reply + 4, size_t(length));
        }
    }
    kfree(reply);
    return ret;
}

int dvd_read_struct_ioctl(cdrom_device* cdi, unsigned long arg) {
    cdinfo("<6>cdrom: entering DVD_READ_STRUCT\n");
    // The helpers work on a kernel copy of the whole structure, so bytes they do not fill go back
    // as the caller sent them.
    u8* s = static_cast<u8*>(kmalloc(DVD_STRUCT_SIZE, gfp_kernel));
    if (!s) return -ENOMEM;
    int ret = cd_copy_in(s, arg, DVD_STRUCT_SIZE);
    if (!ret) {
        switch (s[0]) {
        case 0: ret = dvd_physical(cdi, s); break;
        case 3: ret = dvd_bca(cdi, s); break;
        case 4: ret = dvd_manufacturer(cdi, s); break;
        default:
            printk("<6>cdrom: : Invalid DVD structure read requested (%d)\n", s[0]);
            ret = -EINVAL;
        }
        if (!ret) ret = cd_copy_out(arg, s, DVD_STRUCT_SIZE);
    }
    kfree(s);
    return ret;
}

int send_packet_ioctl(cdrom_device* cdi, file* f, unsigned long arg) {
    cdinfo("<6>cdrom: entering CDROM_SEND_PACKET\n");
    // Any command goes to the drive as given, writes and firmware commands included.
    if (!capable(CAP_SYS_RAWIO) && !(f && (f->f_mode & FMODE_WRITE))) return -EPERM;
    cdrom_packet pc;
    int ret = cd_copy_in(&pc, arg, sizeof pc);
    if (ret) return ret;
    u8 dir = pc.data_direction;
    if (dir == CGC_DATA_UNKNOWN || dir > CGC_DATA_NONE || pc.buffer_length > 0x1ffff)
        return -EINVAL;
    // The packet's pointers are user addresses. They are set aside here and replaced below by
    // kernel buffers before the driver sees the packet.
    unsigned long user_buffer = reinterpret_cast<unsigned long>(pc.buffer);
    unsigned long user_sense = reinterpret_cast<unsigned long>(pc.sense);
    if (dir == CGC_DATA_NONE) {
        pc.buffer_length = 0;
        user_buffer = 0;
    } else if (!user_buffer || !pc.buffer_length) {
        // A data phase needs somewhere to go.
        return -EINVAL;
    }
    u8 sense[CD_SENSE_SIZE] = {};
    u8* kbuf = nullptr;
    if (user_buffer) {
        kbuf = static_cast<u8*>(kmalloc(pc.buffer_length, gfp_kernel));
        if (!kbuf) return -ENOMEM;
        memset(kbuf, 0, pc.buffer_length);
    }
    pc.buffer = kbuf;
    pc.sense = sense;
    pc.reserved = nullptr;
    // The drive is held for as long as the command may take: a caller cannot make that
    // forever. Zero or less leaves the driver its default.
    if (pc.timeout < 0) pc.timeout = 0;
    if (pc.timeout > CD_PACKET_MAX_TIMEOUT) pc.timeout = CD_PACKET_MAX_TIMEOUT;
    // Addresses are checked before the command is sent, because a command that has run cannot be
    // taken back.
    if (user_sense && !user_range_ok(reinterpret_cast<void*>(user_sense), CD_SENSE_SIZE)) {
        ret = -EFAULT;
    } else if (dir == CGC_DATA_READ) {
        if (!user_range_ok(reinterpret_cast<void*>(user_buffer), pc.buffer_length)) ret = -EFAULT;
    } else if (dir == CGC_DATA_WRITE) {
        ret = cd_copy_in(kbuf, user_buffer, pc.buffer_length);
    }
    if (!ret) {
        ret = cdi->operations->generic_packet(cdi, &pc);
        // Sense data is copied out even after a failure, since it says why the command failed;
        // read data only after success. If the sense copy fails, -EFAULT replaces the command's
        // own result.
        if (user_sense && cd_copy_out(user_sense, sense, CD_SENSE_SIZE)) ret = -EFAULT;
        if (!ret && dir == CGC_DATA_READ) ret = cd_copy_out(user_buffer, kbuf, pc.buffer_length);
    }
    kfree(kbuf);
    return ret;
}

}  // namespace

// Calls generic_packet without testing it for most commands, so the drive must have that operation
// filled in. A command not handled here gives -ENOTTY.
extern "C" int cdrom_packet_ioctl(cdrom_device* cdi, file* f, unsigned cmd, unsigned long arg) {
    cdrom_packet pc;
    // The cases set only the command bytes that matter; the rest must be 0.
    memset(&pc, 0, sizeof pc);
    int ret;
    switch (cmd) {
    case CDROMPAUSE:
    case CDROMRESUME:
        cdinfo("<6>cdrom: entering CDROMPAUSE/CDROMRESUME\n");
        pc.command[0] = 0x4b;
        pc.command[8] = cmd == CDROMRESUME ? 1 : 0;
        return send_none(cdi, &pc);
    case CDROMPLAYMSF: {
        cdinfo("<6>cdrom: entering CDROMPLAYMSF\n");
        cdrom_msf msf;
        if ((ret = cd_copy_in(&msf, arg, sizeof msf))) return ret;
        pc.command[0] = 0x47;
        // The six bytes, start and then end as minute, second and frame, land in command bytes 3
        // to 8.
        memcpy(&pc.command[3], &msf, 6);
        return send_none(cdi, &pc);
    }
    case CDROMSTOP:
    case CDROMSTART:
        cdinfo("<6>cdrom: entering CDROMSTART/CDROMSTOP\n");
        pc.command[0] = 0x1b;
        // The immediate bit: the drive answers at once instead of when the disc has spun up or
        // down.
        pc.command[1] = 1;
        pc.command[4] = cmd == CDROMSTART ? 1 : 0;
        return send_none(cdi, &pc);
    case CDROMPLAYBLK: {
        cdinfo("<6>cdrom: entering CDROMPLAYBLK\n");
        cdrom_blk blk;
        if ((ret = cd_copy_in(&blk, arg, sizeof blk))) return ret;
        pc.command[0] = 0x45;
        put_be32(&pc.command[2], blk.from);
        // The length takes 16 bits: 300 is 0x012c, sent as 0x01 and 0x2c.
        pc.command[7] = u8(blk.len >> 8);
        pc.command[8] = u8(blk.len);
        return send_none(cdi, &pc);
    }
    case CDROMVOLCTRL:
    case CDROMVOLREAD: return volume_ioctl(cdi, cmd, arg);
    case CDROM_READ_SUBCHANNEL: return subchannel_ioctl(cdi, arg);
    case CDROM_READ_MODE1:
    case CDROM_READ_MODE2:
    case CDROM_READ_RAW: return read_sector_ioctl(cdi, cmd, arg);
    case CDROM_READ_AUDIO: return read_audio_ioctl(cdi, arg);
    case DVD_READ_STRUCT:
        if (!(cdrom_can(cdi) & CDC_CAN_READ_DVD)) return -ENOSYS;
        return dvd_read_struct_ioctl(cdi, arg);
    case CDROM_SEND_PACKET:
        // register_cdrom clears this capability when the driver has no generic_packet.
        if (!(cdrom_can(cdi) & CDC_HAS_GENERIC_PACKET)) return -ENOSYS;
        return send_packet_ioctl(cdi, f, arg);
    case CDROM_NEXT_WRITABLE:
    case CDROM_LAST_WRITTEN: {
        cdinfo("<6>cdrom: entering %s\n",
               cmd == CDROM_NEXT_WRITABLE ? "CDROM_NEXT_WRITABLE" : "CDROM_LAST_WRITTEN");
        long block = 0;
        ret = cmd == CDROM_NEXT_WRITABLE ? cdrom_get_next_writable(cdi->device_number, &block)
                                         : cdrom_get_last_written(cdi->device_number, &block);
        if (ret) return ret;
        s32 value = s32(block);
        return cd_copy_out(arg, &value, sizeof value);
    }
    }
    return -ENOTTY;
}
