// Sizing one disk: spin it up, read its capacity and sector size, and whether it is write
// protected.
#include "sd_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <tavek/timer.h>

namespace {

// Brings one disk to a known state for the rest of the driver: sd_init_onedisk tests the unit,
// starts a fixed disk that is not ready, reads its capacity, and fills the sd_disk, the per-minor
// size tables and the device's sector_size, ten and remap fields. The commands go synchronously
// through one scsi_request and one 512-byte buffer, so each step judges the result and sense of
// the command before it. The steps sleep, so a caller needs a context that may block.
void sleep_ticks(long ticks) {
    unsigned long end = jiffies + (unsigned long)ticks;
    // schedule_timeout may return early, so the wait is recomputed against a fixed end;
    // time_before keeps the test right when jiffies wraps.
    while (time_before(jiffies, end)) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule_timeout(long(end - jiffies));
    }
}

void six(u8* cdb, u8 opcode, scsi_device* dev) {
    memset(cdb, 0, MAX_COMMAND_SIZE);
    cdb[0] = opcode;
    cdb[1] = scsi_lun_bits(dev, dev->lun);
}

// Sixteen entries, since the disk and its partitions each have a minor: disk 2 fills 32 to 47.
void set_minors(int* table, int i, int value) {
    for (int m = 0; m < 16; ++m) table[i * 16 + m] = value;
}

}  // namespace

// Needs sd_disks[i].device set. It returns i whether or not the disk answered, so results are read
// from the tables; the early returns leave the old values in place.
extern "C" int sd_init_onedisk(int i) {
    sd_disk& d = sd_disks[i];
    scsi_device* dev = d.device;
    char name[6];
    sd_disk_name(name, i);
    if (!dev->online) return i;
    scsi_request* req = scsi_allocate_request(dev);
    if (!req) {
        printk("<4>(sd_init_onedisk:) Request allocation failure.\n");
        return i;
    }
    u8* buffer = static_cast<u8*>(scsi_malloc(512));
    if (!buffer) {
        printk("<4>(sd_init_onedisk:) Memory allocation failure.\n");
        scsi_release_request(req);
        return i;
    }
    u8 cdb[MAX_COMMAND_SIZE];
    const u8* sense = req->sense_buffer;
    int spintime = 0;
    unsigned long spintime_start = 0;
    auto sense_key = [&] { return sense[2] & 0x0F; };
    do {
        for (int retries = 0; retries < 3; ++retries) {
            six(cdb, TEST_UNIT_READY, dev);
            // Clears the bytes tested below, so a sense key left by an earlier command is not
            // taken for this one's.
            req->sense_buffer[0] = req->sense_buffer[2] = 0;
            req->cmd_len = 0;
            req->data_direction = SCSI_DATA_NONE;
            scsi_wait_req(req, cdb, buffer, 0, 3000, 5);
            if (!req->result || sense_key() != UNIT_ATTENTION) break;
        }
        if (req->result && (driver_byte(req->result) & DRIVER_SENSE) && sense_key() == UNIT_ATTENTION &&
            sense[12] == 0x3A) {
            // A provisional size; the capacity read below still runs, and if it succeeds it
            // replaces this and sets ready again.
            d.capacity = 0x1FFFFF;
            dev->changed = 1;
            d.ready = 0;
            break;
        }
        if (req->result && !dev->removable && sense_key() == NOT_READY) {
            // spintime is zero only on the first pass, so the start command goes out once and the
            // 10000-tick limit counts from it; later passes just wait and test again.
            if (!spintime) {
                printk("%s: Spinning up disk...", name);
                six(cdb, START_STOP, dev);
                cdb[1] |= 1;
                cdb[4] = 1;
                req->cmd_len = 0;
                req->data_direction = SCSI_DATA_READ;
                scsi_wait_req(req, cdb, buffer, 0, 3000, 5);
                spintime_start = jiffies;
            }
            spintime = 1;
            sleep_ticks(100);
            printk(".");
        }
    } while (req->result && spintime && long(jiffies - spintime_start - 10000) < 0);
    if (spintime) printk(req->result ? "not responding...\n" : "ready\n");

    for (int retries = 0; retries < 3; ++retries) {
        memset(cdb, 0, sizeof cdb);
        cdb[0] = READ_CAPACITY;
        cdb[1] = scsi_lun_bits(dev, dev->lun);
        memset(buffer, 0, 8);
        req->cmd_len = 0;
        req->data_direction = SCSI_DATA_READ;
        scsi_wait_req(req, cdb, buffer, 8, 3000, 5);
        if (!req->result) break;
    }
    u32 sector_size = 512;
    if (req->result) {
        u32 r = req->result;
        printk("%s : READ CAPACITY failed.\n%s : status = %x, message = %02x, host = %d, driver = %02x \n",
               name, name, status_byte(r), msg_byte(r), host_byte(r), driver_byte(r));
        if (driver_byte(r) & DRIVER_SENSE) print_req_sense("sd", req);
        else printk("%s : sense not available. \n", name);
        printk("%s : block size assumed to be 512 bytes, disk size 1GB.  \n", name);
        d.capacity = 0x1FFFFF;
        if (dev->removable && sense_key() == NOT_READY) dev->changed = 1;
    } else {
        d.ready = 1;
        u32 last = u32(buffer[0]) << 24 | u32(buffer[1]) << 16 | u32(buffer[2]) << 8 | buffer[3];
        sector_size = u32(buffer[4]) << 24 | u32(buffer[5]) << 16 | u32(buffer[6]) << 8 | buffer[7];
        d.capacity = last + 1;
        if (sector_size == 0) {
            printk("%s : sector size 0 reported, assuming 512.\n", name);
            sector_size = 512;
        }
        bool supported = sector_size == 512 || sector_size == 1024 || sector_size == 2048 ||
                         sector_size == 4096 || sector_size == 256;
        if (!supported) {
            printk("%s : unsupported sector size %d.\n", name, int(sector_size));
            d.capacity = 0;
        } else {
            // A size the block layer cannot divide by stays out of its tables.
            if (sector_size > 1024) set_minors(sd_blocksizes, i, int(sector_size));
            set_minors(sd_hardsizes, i, int(sector_size));
        }
        long long sz = (long long)d.capacity * (sector_size / 256);
        // sz counts 256-byte units, and the integer arithmetic approximates decimal megabytes:
        // 4194304 sectors of 512 bytes give sz 8388608, then (4194304 - 6710 + 974) / 1950 = 2147.
        long long mb = (sz / 2 - sz / 1250 + 974) / 1950;
        printk("SCSI device %s: %d %d-byte hdwr sectors (%d MB)\n", name, int(d.capacity),
               int(sector_size), int(mb));
        // In 512-byte sectors, clamped: a wrapped size would put the end of the disk near
        // its start.
        unsigned long long cap = d.capacity;
        // For 4096-byte sectors, 0x20000000 of them become 0x100000000, which only the 64-bit cap
        // can hold before the clamp to 0xFFFFFFFF.
        switch (sector_size) {
        case 4096: cap *= 8; break;
        case 2048: cap *= 4; break;
        case 1024: cap *= 2; break;
        case 256: cap /= 2; break;
        default: break;
        }
        d.capacity = cap > 0xFFFFFFFFull ? 0xFFFFFFFFu : u32(cap);
    }
    d.write_prot = 0;
    if (dev->removable && d.ready) {
        memset(cdb, 0, sizeof cdb);
        cdb[0] = MODE_SENSE;
        cdb[1] = scsi_lun_bits(dev, dev->lun);
        cdb[2] = 0x3F;
        cdb[4] = 255;
        req->cmd_len = 0;
        req->data_direction = SCSI_DATA_READ;
        scsi_wait_req(req, cdb, buffer, 512, 3000, 5);
        if (req->result) {
            printk("%s: test WP failed, assume Write Enabled\n", name);
        } else {
            d.write_prot = (buffer[2] & 0x80) != 0;
            printk("%s: Write Protect is %s\n", name, d.write_prot ? "on" : "off");
        }
    }
    // Each sizing starts again with 10-byte commands; rw_intr clears ten when the disk refuses
    // them.
    dev->ten = 1;
    dev->remap = 1;
    // sd_init_command and rw_intr scale by this value, so it stays in hardware bytes while
    // d.capacity is in 512-byte sectors.
    dev->sector_size = sector_size;
    scsi_release_request(req);
    scsi_free(buffer, 512);
    return i;
}
