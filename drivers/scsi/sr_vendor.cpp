// What differs between drive makers: the vendor code of each drive, the switch of the
// logical block length by MODE SELECT, and where the last session of a disc starts.
#include "sr_internal.h"
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/string.h>

// Works out where a disc's last session starts and whether the disc is XA, using commands that
// depend on the drive's vendor code. sr_identify_vendor must run first, since
// sr_multisession_check and sr_select_block_length choose by that code. sr_multisession_check
// stores ms_offset, then may probe a raw sector behind it, and finally puts the block length back
// to 2048. The probe runs only if this switch is nonzero.
extern "C" int sr_xa_probe = 0;

namespace {

u8 lun_bits(int drive) {
    scsi_device* dev = sr_drives[drive].device;
    return scsi_lun_bits(dev, dev->lun);
}

// Packed decimal, one digit per half byte: 0x59 gives 59.
unsigned from_bcd(u8 v) { return (v >> 4) * 10 + (v & 0x0F); }

u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// Minutes, seconds and frames at 75 frames a second: 45:10:20 gives 202500 + 750 + 20 = 203270.
// The two-second lead-in is still included.
u32 bcd_msf(const u8* p) { return from_bcd(p[0]) * 60 * 75 + from_bcd(p[1]) * 75 + from_bcd(p[2]); }

}  // namespace

extern "C" {

void sr_identify_vendor(int drive) {
    sr_drive& d = sr_drives[drive];
    scsi_device* dev = d.device;
    d.vendor = VENDOR_SCSI3;
    // A drive believed to know READ CD keeps the standard code, whatever its maker.
    if (d.readcd_known) return;
    if (dev->type == 4) {
        d.vendor = VENDOR_WRITER;
    } else if (!strncmp(dev->vendor, "NEC", 3)) {
        d.vendor = VENDOR_NEC;
        // These models get the multisession bit in the mask, and sr_multisession_check then leaves
        // them alone. The last comparison takes in the blank after 84, so a longer number does not
        // match.
        if (!strncmp(dev->model, "CD-ROM DRIVE:25", 15) || !strncmp(dev->model, "CD-ROM DRIVE:36", 15) ||
            !strncmp(dev->model, "CD-ROM DRIVE:83", 15) || !strncmp(dev->model, "CD-ROM DRIVE:84 ", 16))
            d.cdi.capability_mask |= CDC_CAN_READ_MULTISESSION;
    } else if (!strncmp(dev->vendor, "TOSHIBA", 7)) {
        d.vendor = VENDOR_TOSHIBA;
    }
}

// Sends a 4-byte mode header and one 8-byte block descriptor. The length has 16 bits here: 2340 is
// 0x0924, so bytes 10 and 11 become 0x09 and 0x24.
int sr_select_block_length(int drive, int length) {
    sr_drive& d = sr_drives[drive];
    u8 density = 0;
    if (d.vendor == VENDOR_TOSHIBA) density = length > 2048 ? 0x81 : 0x83;
    u8* buffer = static_cast<u8*>(scsi_malloc(512));
    if (!buffer) return -ENOMEM;
    memset(buffer, 0, 12);
    buffer[3] = 8;
    buffer[4] = density;
    buffer[10] = u8(length >> 8);
    buffer[11] = u8(length);
    u8 cdb[MAX_COMMAND_SIZE] = {0x15, u8(lun_bits(drive) | 0x10), 0, 0, 12};
    int r = sr_do_ioctl(drive, cdb, buffer, 12, 0, SCSI_DATA_WRITE, nullptr);
    // Updated only on success, because other code compares sector_size to decide whether a switch
    // is needed.
    if (!r) d.device->sector_size = u32(length);
    scsi_free(buffer, 512);
    return r;
}

int sr_raw_read_cd(int drive, u8* dest, u32 block, int type, int size) {
    u8 cdb[MAX_COMMAND_SIZE] = {0xBE, u8(lun_bits(drive) | ((type & 7) << 2)), u8(block >> 24), u8(block >> 16),
                                u8(block >> 8), u8(block)};
    cdb[8] = 1;
    // Chooses the parts of the raw sector that make up size: 2352 is the whole, 2340 leaves out
    // the 12 sync bytes, and 2336 the 4 header bytes as well. Other sizes get the user data
    // setting, and dest must hold size bytes.
    cdb[9] = size == 2336 ? 0x58 : size == 2340 ? 0x78 : size == 2352 ? 0xF8 : 0x10;
    return sr_do_ioctl(drive, cdb, dest, unsigned(size), 0, SCSI_DATA_READ, nullptr);
}

// Tries READ CD first, then switches the block length and uses a plain READ. The new length stays
// in force afterwards, so the caller has to put it back.
int sr_read_one_sector(int drive, u32 block, int size, u8* dest) {
    sr_drive& d = sr_drives[drive];
    if (d.readcd_known) {
        int r = sr_raw_read_cd(drive, dest, block, 0, size);
        if (r != -EOPNOTSUPP) return r;
        // Remembered for the drive, so later reads go straight to the fallback.
        d.readcd_known = 0;
        printk("CDROM does'nt support READ CD (0xbe) command\n");
    }
    if (u32(size) != d.device->sector_size) {
        int r = sr_select_block_length(drive, size);
        if (r) return r;
    }
    u8 cdb[MAX_COMMAND_SIZE] = {READ_10, lun_bits(drive), u8(block >> 24), u8(block >> 16), u8(block >> 8), u8(block)};
    cdb[8] = 1;
    return sr_do_ioctl(drive, cdb, dest, unsigned(size), 0, SCSI_DATA_READ, nullptr);
}

int sr_probe_xa(int drive) {
    if (!sr_xa_probe) return 0;
    u8* raw = static_cast<u8*>(scsi_malloc(2560));
    if (!raw) return -ENOMEM;
    int r = sr_read_one_sector(drive, sr_drives[drive].ms_offset + 16, 2340, raw);
    // Without its sync bytes the sector begins with minute, second, frame and mode, so byte 3 is
    // the mode; 2 counts as XA. A failed read gives -1, which the caller treats like "not XA".
    int result = r ? -1 : raw[3] == 2 ? 1 : 0;
    scsi_free(raw, 2560);
    return result;
}

int sr_multisession_check(int drive) {
    sr_drive& d = sr_drives[drive];
    // A set bit in the mask means the feature is absent, so nothing is sent and ms_offset stays as
    // it was.
    if (d.cdi.capability_mask & CDC_CAN_READ_MULTISESSION) return 0;
    u8* buffer = static_cast<u8*>(scsi_malloc(512));
    if (!buffer) return -ENOMEM;
    memset(buffer, 0, 512);
    u32 sector = 0;
    bool no_multi = false;
    int rc = 0;
    u8 cdb[MAX_COMMAND_SIZE] = {};
    cdb[1] = lun_bits(drive);
    switch (d.vendor) {
    case VENDOR_SCSI3:
        cdb[0] = 0x43;
        cdb[8] = 12;
        cdb[9] = 0x40;
        rc = sr_do_ioctl(drive, cdb, buffer, 12, 1, SCSI_DATA_READ, nullptr);
        if (rc) break;
        // The reply's length field counts the bytes after itself; fewer than 10 means there is no
        // track entry to read.
        if (((buffer[0] << 8) | buffer[1]) < 10) {
            printk("<6>sr%d: Hmm, seems the drive doesn't support multisession CD's\n", drive);
            no_multi = true;
            break;
        }
        sector = be32(buffer + 8);
        // If the last session begins with track 1, the disc has just one session, and the start is
        // 0.
        if (buffer[6] <= 1) sector = 0;
        break;
    case VENDOR_NEC:
        cdb[0] = 0xDE;
        cdb[1] |= 3;
        cdb[2] = 0xB0;
        rc = sr_do_ioctl(drive, cdb, buffer, 22, 1, SCSI_DATA_READ, nullptr);
        if (rc) break;
        if (buffer[14] != 0 && buffer[14] != 0xB0) {
            printk("<6>sr%d: Hmm, seems the cdrom doesn't support multisession CD's\n", drive);
            no_multi = true;
            break;
        }
        sector = bcd_msf(buffer + 15);
        break;
    case VENDOR_TOSHIBA:
        cdb[0] = 0xC7;
        cdb[1] |= 3;
        rc = sr_do_ioctl(drive, cdb, buffer, 4, 1, SCSI_DATA_READ, nullptr);
        // The command runner reports a drive that does not know the command as -EOPNOTSUPP.
        if (rc == -EINVAL || rc == -EOPNOTSUPP) {
            printk("<6>sr%d: Hmm, seems the drive doesn't support multisession CD's\n", drive);
            no_multi = true;
            break;
        }
        if (rc) break;
        sector = bcd_msf(buffer + 1);
        // Takes off the 150 frames of lead-in: 00:02:00 is 150 and becomes block 0. A reply of
        // zero stays zero instead of wrapping.
        if (sector) sector -= 150;
        sr_select_block_length(drive, 2048);
        break;
    case VENDOR_WRITER:
        cdb[0] = 0x43;
        cdb[8] = 4;
        cdb[9] = 0x40;
        rc = sr_do_ioctl(drive, cdb, buffer, 4, 1, SCSI_DATA_READ, nullptr);
        if (rc) break;
        if (buffer[2] == 0) {
            printk("<4>sr%d: No finished session\n", drive);
            break;
        }
        // The first reply gave the number of the last finished session; the same command block now
        // asks for that session's entry.
        cdb[6] = buffer[2] & 0x7F;
        cdb[8] = 12;
        rc = sr_do_ioctl(drive, cdb, buffer, 12, 1, SCSI_DATA_READ, nullptr);
        if (!rc) sector = be32(buffer + 8);
        break;
    default:
        printk("<4>sr%d: unknown vendor code (%i), not initialized ?\n", drive, d.vendor);
        no_multi = true;
        break;
    }
    // Stored before the probe, since sr_probe_xa reads sector ms_offset + 16. A failed command
    // leaves 0 here, the start of a single-session disc.
    d.ms_offset = sector;
    // Cleared before sr_disc_type looks at it, so that the previous disc's flag has no effect.
    d.xa_flag = 0;
    if (sr_disc_type(drive) != DISC_AUDIO && sr_probe_xa(drive) == 1) d.xa_flag = 1;
    // The probe may have left the drive at 2340-byte blocks, which sr_init_command does not
    // accept.
    if (d.device->sector_size != 2048) sr_select_block_length(drive, 2048);
    // Recorded in the mask, so the next disc change does not ask this drive again.
    if (no_multi) d.cdi.capability_mask |= CDC_CAN_READ_MULTISESSION;
    scsi_free(buffer, 512);
    return rc;
}
}
