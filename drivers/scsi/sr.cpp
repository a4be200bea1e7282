// The SCSI CD-ROM: every CD-ROM and write-once unit becomes a drive of the uniform CD-ROM
// layer on major 11, one minor a drive; its capacity, sector size and capabilities page.
#include "sr_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/inode.h>
#include <tavek/init.h>
#include <tavek/errno.h>

extern "C" {
// Runs the CD-ROM units through a sequence of template hooks: sr_detect counts units, sr_init
// sizes the tables from that count, sr_attach puts each unit in a free slot, and sr_finish sets up
// slots whose capacity is still zero and registers them with the CD-ROM layer. sr_detach zeroes
// the slot's device and capacity, so a later attach and finish can reuse it. sr_read_capacity and
// sr_read_capabilities fill in a drive by asking it, with defaults when it does not answer. A null
// sr_drives means there are no tables, which sr_finish, sr_attach and sr_detach test.
scsi_device_template sr_template = {
    .next = nullptr, .name = "cdrom", .tag = "sr", .module = nullptr, .scsi_type = 5,
    .major = SR_MAJOR, .min_major = 0, .max_major = 0, .nr_dev = 0, .dev_noticed = 0,
    .dev_max = 0, .blk = 1, .detect = sr_detect, .init = sr_init, .finish = sr_finish,
    .attach = sr_attach, .detach = sr_detach, .init_command = sr_init_command,
};

sr_drive* sr_drives;
int* sr_sizes;
}

namespace {

int* sr_blocksizes;
int* sr_hardsizes;
int sr_registered;

// Takes partly built tables too, since kfree ignores null, and clears the pointers so the tests of
// sr_drives see that nothing is left.
void free_tables() {
    kfree(sr_hardsizes);
    kfree(sr_blocksizes);
    kfree(sr_sizes);
    kfree(sr_drives);
    sr_hardsizes = sr_blocksizes = sr_sizes = nullptr;
    sr_drives = nullptr;
}

const char* const loading_mechanism[8] = {"caddy", "tray", "pop-up", "", "changer", "cartridge changer", "", ""};

u8 lun_bits(const scsi_device* dev) { return scsi_lun_bits(dev, dev->lun); }

}  // namespace

extern "C" {

// Must accept the same types as sr_attach, because the count here fixes how many slots there will
// be.
int sr_detect(scsi_device* dev) {
    if (dev->type != 5 && dev->type != 4) return 0;
    sr_template.dev_noticed++;
    return 1;
}

int sr_init() {
    scsi_device_template& t = sr_template;
    if (!t.dev_noticed) return 0;
    if (!sr_registered) {
        if (register_blkdev(SR_MAJOR, "sr", &cdrom_fops)) {
            printk("Unable to get major %d for SCSI-CD\n", SR_MAJOR);
            t.dev_noticed = 0;
            return 1;
        }
        sr_registered++;
    }
    // A later call keeps the tables, which may hold attached drives; new units must fit the spare
    // slots.
    if (sr_drives) return 0;
    // Four spare slots for units found later: three noticed units give seven.
    t.dev_max = t.dev_noticed + 4;
    unsigned n = t.dev_max;
    sr_drives = static_cast<sr_drive*>(kmalloc(n * sizeof(sr_drive), gfp_atomic));
    sr_sizes = static_cast<int*>(kmalloc(n * sizeof(int), gfp_atomic));
    sr_blocksizes = static_cast<int*>(kmalloc(n * sizeof(int), gfp_atomic));
    sr_hardsizes = static_cast<int*>(kmalloc(n * sizeof(int), gfp_atomic));
    if (!sr_drives || !sr_sizes || !sr_blocksizes || !sr_hardsizes) {
        free_tables();
        unregister_blkdev(SR_MAJOR, "sr");
        sr_registered--;
        t.dev_noticed = 0;
        return 1;
    }
    memset(sr_drives, 0, n * sizeof(sr_drive));
    memset(sr_sizes, 0, n * sizeof(int));
    for (unsigned i = 0; i < n; ++i) sr_blocksizes[i] = sr_hardsizes[i] = 2048;
    blksize_size[SR_MAJOR] = sr_blocksizes;
    hardsect_size[SR_MAJOR] = sr_hardsizes;
    return 0;
}

void sr_finish() {
    if (!sr_drives) return;  // sr_init found nothing or could not make the tables
    blk_dev[SR_MAJOR].queue = sr_queue_of_device;
    blk_size[SR_MAJOR] = sr_sizes;
    for (unsigned i = 0; i < sr_template.nr_dev && i < sr_template.dev_max; ++i) {
        sr_drive& d = sr_drives[i];
        // A non-zero capacity marks a drive set up by an earlier call, which must not be
        // registered twice.
        if (d.capacity || !d.device) continue;
        scsi_device* dev = d.device;
        d.capacity = 0x1FFFFF;
        dev->sector_size = 2048;
        d.needs_sector_size = 1;
        dev->changed = 1;
        d.use = 1;
        dev->ten = 1;
        dev->remap = 1;
        d.readcd_known = d.readcd_cdda = 0;
        sr_sizes[i] = int(d.capacity >> 1);
        cdrom_device& c = d.cdi;
        c.operations = &sr_cdrom_ops;
        c.driver_data = &d;
        c.device_number = u16(make_dev(SR_MAJOR, int(i)));
        // Cleared first, because sr_read_capabilities only adds bits; both must be done before
        // register_cdrom hands the record to the CD-ROM layer.
        c.capability_mask = 0;
        c.slot_count = 1;
        sr_read_capabilities(int(i));
        sr_identify_vendor(int(i));
        sprintf(c.name, "sr%d", int(i));
        c.spare = nullptr;
        register_cdrom(&c);
    }
    scsi_device* first = sr_drives[0].device;
    read_ahead[SR_MAJOR] = first && first->host->sg_table_size ? 32 : 4;
}

int sr_attach(scsi_device* dev) {
    if (dev->type != 5 && dev->type != 4) return 1;
    scsi_device_template& t = sr_template;
    if (t.nr_dev >= t.dev_max || !sr_drives) {
        dev->attached--;
        return 1;
    }
    unsigned i = 0;
    while (i < t.dev_max && sr_drives[i].device) ++i;
    if (i >= t.dev_max) panic("scsi_devices corrupt (sr)");
    sr_drives[i].device = dev;
    if (++t.nr_dev > t.dev_max) panic("scsi_devices corrupt (sr)");
    printk("Attached scsi CD-ROM sr%d at scsi%d, channel %d, id %d, lun %d\n", int(i), dev->host->host_no,
           dev->channel, dev->id, dev->lun);
    return 0;
}

void sr_detach(scsi_device* dev) {
    if (!sr_drives) return;
    for (unsigned i = 0; i < sr_template.dev_max; ++i) {
        sr_drive& d = sr_drives[i];
        if (d.device != dev) continue;
        // Done while the slot still has its device: once that is null, sr_queue_of_device finds no
        // queue for the minor.
        invalidate_device(make_dev(SR_MAJOR, int(i)), 0);
        unregister_cdrom(&d.cdi);
        d.device = nullptr;
        d.capacity = 0;
        dev->attached--;
        sr_template.nr_dev--;
        sr_template.dev_noticed--;
        sr_sizes[i] = 0;
        return;
    }
}

request_queue* sr_queue_of_device(dev_t dev) {
    unsigned i = unsigned(minor_of(dev));
    if (!sr_drives || i >= sr_template.dev_max || !sr_drives[i].device) return nullptr;
    return &sr_drives[i].device->request_queue;
}

// Asks for the last block and sector size, up to three times, and stores the size in 512-byte
// sectors. Without memory or an answer it stores a provisional size and leaves needs_sector_size
// set.
void sr_read_capacity(int i) {
    sr_drive& d = sr_drives[i];
    scsi_device* dev = d.device;
    u8* buffer = static_cast<u8*>(scsi_malloc(512));
    scsi_request* req = buffer ? scsi_allocate_request(dev) : nullptr;
    if (!buffer || !req) {
        d.capacity = 0x1FFFFF;
        d.needs_sector_size = 1;
        if (buffer) scsi_free(buffer, 512);
        return;
    }
    int retries = 3;
    do {
        u8 cdb[MAX_COMMAND_SIZE] = {READ_CAPACITY, lun_bits(dev)};
        memset(buffer, 0, 8);
        req->cmd_len = 0;
        req->data_direction = SCSI_DATA_READ;
        scsi_wait_req(req, cdb, buffer, 8, 3000, 3);
    } while (req->result && --retries);
    u32 result = req->result;
    scsi_release_request(req);
    if (result) {
        d.capacity = 0x1FFFFF;
        d.needs_sector_size = 1;
    } else {
        u32 last = u32(buffer[0]) << 24 | u32(buffer[1]) << 16 | u32(buffer[2]) << 8 | buffer[3];
        u32 size = u32(buffer[4]) << 24 | u32(buffer[5]) << 16 | u32(buffer[6]) << 8 | buffer[7];
        // A last block of 0xFFFFFFFF would wrap to an empty disc; the table holds 32 bits.
        d.capacity = last == 0xFFFFFFFF ? last : last + 1;
        // Raw sector lengths and a zero answer are taken as 2048, the user data of a CD-ROM data
        // sector.
        if (size == 0 || size == 2340 || size == 2352) size = 2048;
        if (size == 2048) {
            // A disc with last block 332799 has 332800 sectors, stored as 1331200; above
            // 0x3FFFFFFF the product would overflow 32 bits, so it is held at the largest multiple
            // of four.
            d.capacity = d.capacity > 0x3FFFFFFF ? 0xFFFFFFFC : d.capacity * 4;
        } else if (size != 512) {
            printk("sr%d: unsupported sector size %d.\n", i, int(size));
            d.capacity = 0;
        }
        dev->sector_size = size;
        d.needs_sector_size = 0;
        // The block layer's size table counts in 1024-byte units: 1331200 becomes 665600.
        sr_sizes[i] = int(d.capacity >> 1);
    }
    scsi_free(buffer, 512);
}

void sr_read_capabilities(int i) {
    sr_drive& d = sr_drives[i];
    u8* buffer = static_cast<u8*>(scsi_malloc(512));
    if (!buffer) {
        printk("<3>sr: out of memory.\n");
        return;
    }
    u8 cdb[MAX_COMMAND_SIZE] = {MODE_SENSE, lun_bits(d.device), 0x2A, 0, 128, 0};
    memset(buffer, 0, 512);
    int rc = sr_do_ioctl(i, cdb, buffer, 128, 1, SCSI_DATA_READ, nullptr);
    // The page must fit in what came back, wherever its block descriptors put it.
    unsigned n = unsigned(buffer[3]) + 4;
    // n is the four-byte header plus the block descriptors: with 8 bytes of descriptors the page
    // starts at 12. Bytes up to p[15] are read, so n may be at most 112.
    if (!rc && n + 16 > 128) rc = -EIO;
    if (rc) {
        d.cdi.speed = 1;
        d.cdi.capability_mask |= 0x3E018;
        printk("sr%i: scsi-1 drive\n", i);
        scsi_free(buffer, 512);
        return;
    }
    const u8* p = buffer + n;
    // Speeds come in kilobytes per second, and one CD speed is about 176: 7056 gives 40.
    int max_speed = (p[8] << 8) | p[9], cur_speed = (p[14] << 8) | p[15];
    d.cdi.speed = max_speed / 176;
    d.readcd_known = 1;
    d.readcd_cdda = p[5] & 1;
    unsigned mechanism = p[6] >> 5;
    printk("sr%i: scsi3-mmc drive: %dx/%dx %s%s%s%s%s%s\n", i, cur_speed / 176, d.cdi.speed,
           p[3] & 1 ? "writer " : "", p[3] & 0x20 ? "dvd-ram " : "", p[2] & 2 ? "cd/rw " : "",
           p[4] & 0x20 ? "xa/form2 " : "", p[5] & 1 ? "cdda " : "", loading_mechanism[mechanism]);
    // A set bit marks a function the drive lacks, so bits are added below where the page shows no
    // support.
    u32& mask = d.cdi.capability_mask;
    if (mechanism == 0) mask |= CDC_CAN_CLOSE_TRAY;
    if (!(p[2] & 8)) mask |= CDC_CAN_READ_DVD;
    if (!(p[3] & 0x20)) mask |= CDC_CAN_WRITE_DVDRAM;
    else d.device->writeable = 1;
    if (!(p[3] & 0x10)) mask |= CDC_CAN_WRITE_DVDR;
    if (!(p[3] & 2)) mask |= CDC_CAN_WRITE_CDRW;
    if (!(p[3] & 1)) mask |= CDC_CAN_WRITE_CDR;
    if (!(p[6] & 8)) mask |= CDC_CAN_OPEN_TRAY;
    // Asked only of mechanism codes 4 and 5, the changers; other drives keep the one slot set by
    // sr_finish.
    if (mechanism == 4 || mechanism == 5) d.cdi.slot_count = cdrom_number_of_slots(&d.cdi);
    if (d.cdi.slot_count <= 1) mask |= CDC_CAN_SELECT_DISK;
    scsi_free(buffer, 512);
}

int __init sr_boot_init() {
    sr_template.module = nullptr;
    return scsi_register_module(MODULE_SCSI_DEV, &sr_template);
}

void sr_exit() {
    scsi_unregister_module(MODULE_SCSI_DEV, &sr_template);
    unregister_blkdev(SR_MAJOR, "sr");
    sr_registered--;
    if (sr_drives) free_tables();
    blksize_size[SR_MAJOR] = hardsect_size[SR_MAJOR] = blk_size[SR_MAJOR] = nullptr;
    read_ahead[SR_MAJOR] = 0;
    // Zeroed with the tables gone, so bounds checks against it admit no index.
    sr_template.dev_max = 0;
}
}
