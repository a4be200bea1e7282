// The SCSI disk: every direct-access and optical unit becomes a partitioned block device
// on majors 8 and 65-71, sixteen minors a disk.
#include "sd_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/inode.h>
#include <tavek/init.h>

extern "C" {
// The table through which the SCSI core and the scan reach this driver. The scan calls detect, and
// for a single new unit then init, attach and finish in that order; the counters dev_noticed,
// nr_dev and dev_max are shared by all of them.
scsi_device_template sd_template = {
    .next = nullptr, .name = "disk", .tag = "sd", .module = nullptr, .scsi_type = 0,
    .major = SD_MAJOR, .min_major = 65, .max_major = 71, .nr_dev = 0, .dev_noticed = 0,
    .dev_max = 0, .blk = 1, .detect = sd_detect, .init = sd_init, .finish = sd_finish,
    .attach = sd_attach, .detach = sd_detach, .init_command = sd_init_command,
};

// Tables sized by sd_init. sd_disks has one entry a disk, the four int arrays one entry a minor,
// so disk i owns entries i * 16 to i * 16 + 15; sd_gendisks has one entry a major.
sd_disk* sd_disks;
int* sd_sizes;
int* sd_blocksizes;
int* sd_hardsizes;
int* sd_max_sectors;
gendisk* sd_gendisks;
}

namespace {

int sd_registered;

// Frees the per-major arrays of the first majors_done entries, then the shared tables. The
// pointers are cleared because a null sd_disks is what tells the other functions that no tables
// exist.
void free_tables(int majors_done) {
    for (int k = majors_done - 1; k >= 0; --k) {
        kfree(sd_gendisks[k].device_handles);
        kfree(sd_gendisks[k].unit_flags);
        kfree(sd_gendisks[k].partitions);
    }
    kfree(sd_gendisks);
    kfree(sd_max_sectors);
    kfree(sd_hardsizes);
    kfree(sd_blocksizes);
    kfree(sd_sizes);
    kfree(sd_disks);
    sd_gendisks = nullptr;
    sd_max_sectors = sd_hardsizes = sd_blocksizes = sd_sizes = nullptr;
    sd_disks = nullptr;
}

void unregister_majors() {
    for (int k = 0; k < sd_majors(); ++k) unregister_blkdev(unsigned(sd_major(k)), "sd");
}

// Returns an array of n ints all set to value, or null when memory runs out.
int* filled(unsigned n, int value) {
    int* a = static_cast<int*>(kmalloc(n * sizeof(int), gfp_atomic));
    if (a)
        for (unsigned i = 0; i < n; ++i) a[i] = value;
    return a;
}

}  // namespace

extern "C" {

// Names run from sda to sdz, then take two letters: 26 gives sdaa and 27 gives sdab. The buffer
// needs five bytes for the longer form.
char* sd_disk_name(char* buffer, int i) {
    if (i < 26) sprintf(buffer, "sd%c", 'a' + i);
    else sprintf(buffer, "sd%c%c", 'a' + i / 26 - 1, 'a' + i % 26);
    return buffer;
}

// Claims types 0 (disk) and 7 (optical). The count it raises decides the table size in sd_init, so
// detection must come before that.
int sd_detect(scsi_device* dev) {
    if (dev->type != 0 && dev->type != 7) return 0;
    sd_template.dev_noticed++;
    return 1;
}

// Registers the majors and allocates the tables once; later calls return early and keep the
// existing ones. Returns 0 on success or when no disk was noticed, and 1 on failure.
int sd_init() {
    scsi_device_template& t = sd_template;
    if (t.dev_noticed == 0) return 0;
    // The size is fixed when the tables are first built, with 40 spare slots for disks that appear
    // later: 3 noticed disks give 43 slots, unless SD_MAX_DISKS is lower.
    if (!sd_disks) t.dev_max = t.dev_noticed + 40;
    if (t.dev_max > SD_MAX_DISKS) t.dev_max = SD_MAX_DISKS;
    if (!sd_registered) {
        for (int k = 0; k < sd_majors(); ++k)
            if (register_blkdev(unsigned(sd_major(k)), "sd", &sd_block_ops)) {
                printk("Unable to get major %d for SCSI disk\n", sd_major(k));
                // Gives back the majors obtained before the one that failed.
                for (int j = 0; j < k; ++j) unregister_blkdev(unsigned(sd_major(j)), "sd");
                t.dev_noticed = 0;
                return 1;
            }
        sd_registered++;
    }
    if (sd_disks) return 0;
    unsigned n = t.dev_max;
    int majors = sd_majors();
    sd_disks = static_cast<sd_disk*>(kmalloc(n * sizeof(sd_disk), gfp_atomic));
    sd_sizes = static_cast<int*>(kmalloc(n * 16 * sizeof(int), gfp_atomic));
    sd_blocksizes = filled(n * 16, 1024);
    sd_hardsizes = filled(n * 16, 512);
    sd_max_sectors = filled(n * 16, 1024);
    sd_gendisks = static_cast<gendisk*>(kmalloc(unsigned(majors) * sizeof(gendisk), gfp_atomic));
    int done = 0;
    bool ok = sd_disks && sd_sizes && sd_blocksizes && sd_hardsizes && sd_max_sectors && sd_gendisks;
    if (ok) {
        memset(sd_disks, 0, n * sizeof(sd_disk));
        memset(sd_sizes, 0, n * 16 * sizeof(int));
        for (int k = 0; k < majors; ++k) {
            // A major covers 16 disks of 16 minors, hence the step of 256 entries between majors.
            blksize_size[sd_major(k)] = sd_blocksizes + k * 256;
            hardsect_size[sd_major(k)] = sd_hardsizes + k * 256;
            max_sectors[sd_major(k)] = sd_max_sectors + k * 256;
        }
        for (; done < majors; ++done) {
            gendisk& g = sd_gendisks[done];
            memset(&g, 0, sizeof g);
            g.device_handles = static_cast<void**>(kmalloc(16 * sizeof(void*), gfp_atomic));
            g.unit_flags = static_cast<u8*>(kmalloc(16, gfp_atomic));
            g.partitions = static_cast<disk_partition*>(kmalloc(256 * sizeof(disk_partition), gfp_atomic));
            if (!g.device_handles || !g.unit_flags || !g.partitions) {
                // The entry that failed is counted too, so that free_tables releases whichever of
                // its three arrays were obtained; the record was zeroed and then assigned, so none
                // of its pointers is stale.
                ++done;
                ok = false;
                break;
            }
            memset(g.device_handles, 0, 16 * sizeof(void*));
            memset(g.unit_flags, 0, 16);
            memset(g.partitions, 0, 256 * sizeof(disk_partition));
            g.major = sd_major(done);
            g.major_name = "sd";
            g.minor_shift = SD_MINOR_SHIFT;
            g.max_partitions = SD_PARTITIONS;
            g.sizes = sd_sizes + done * 256;
            g.unit_count = 0;
            g.driver_data = sd_disks + 16 * done;
            g.fops = &sd_block_ops;
        }
    }
    if (!ok) {
        for (int k = 0; k < majors; ++k) {
            // The global arrays point into the tables about to be freed, so they are cleared
            // first.
            blksize_size[sd_major(k)] = hardsect_size[sd_major(k)] = max_sectors[sd_major(k)] = nullptr;
        }
        if (sd_gendisks) free_tables(done);
        else free_tables(0);
        unregister_majors();
        sd_registered--;
        t.dev_noticed = 0;
        return 1;
    }
    return 0;
}

// Runs after attach: publishes the majors, then reads the size and partitions of disks not yet set
// up.
void sd_finish() {
    for (int k = 0; k < sd_majors(); ++k) {
        blk_dev[sd_major(k)].queue = sd_queue_of_device;
        add_gendisk(&sd_gendisks[k]);
    }
    for (unsigned i = 0; i < sd_template.dev_max; ++i) {
        sd_disk& d = sd_disks[i];
        // A nonzero capacity marks a disk set up by an earlier call, so finishing again for a new
        // disk leaves it alone.
        if (d.capacity || !d.device) continue;
        sd_init_onedisk(int(i));
        if (!d.has_part_table) {
            // The whole-disk size is stored before register_disk, which is given the same
            // capacity.
            sd_sizes[i * 16] = int(d.capacity);
            register_disk(sd_gendisk_of(int(i)), sd_device_number(int(i), 0), 16, &sd_block_ops,
                          long(d.capacity));
            d.has_part_table = 1;
        }
    }
    for (int k = 0; k < sd_majors(); ++k) {
        // Read-ahead is set per major, judged by the host of its first disk: 120 if that host
        // supports scatter-gather, 4 if it does not or the slot is empty.
        scsi_device* first = sd_disks[16 * k].device;
        read_ahead[sd_major(k)] = (first && first->host->sg_table_size) ? 120 : 4;
    }
}

// Puts a claimed unit in the first free slot, which fixes its name and minors. When there is no
// room or no table, the claim from sd_detect is taken back by lowering attached.
int sd_attach(scsi_device* dev) {
    if (dev->type != 0 && dev->type != 7) return 0;
    scsi_device_template& t = sd_template;
    if (t.nr_dev >= t.dev_max || !sd_disks) {
        dev->attached--;
        return 1;
    }
    unsigned i = 0;
    while (i < t.dev_max && sd_disks[i].device) ++i;
    if (i >= t.dev_max) {
        printk("<4>scsi_devices corrupt (sd), nr_dev %d dev_max %d\n", t.nr_dev, t.dev_max);
        dev->attached--;
        return 1;
    }
    sd_disk& d = sd_disks[i];
    d.has_part_table = 0;
    d.device = dev;
    t.nr_dev++;
    gendisk* g = sd_gendisk_of(int(i));
    g->unit_count++;
    // A disk's place within its major is the low four bits of its index: disk 18 is unit 2 of the
    // second major.
    g->device_handles[i & 15] = dev->de;
    if (dev->removable) g->unit_flags[i & 15] |= 1;
    char name[6];
    printk("Attached scsi %sdisk %s at scsi%d, channel %d, id %d, lun %d\n",
           dev->removable ? "removable " : "", sd_disk_name(name, int(i)), dev->host->host_no,
           dev->channel, dev->id, dev->lun);
    return 0;
}

// Undoes sd_attach for one unit and frees its slot for reuse. A device that holds no slot changes
// nothing.
void sd_detach(scsi_device* dev) {
    if (!sd_disks) return;
    for (unsigned i = 0; i < sd_template.dev_max; ++i) {
        sd_disk& d = sd_disks[i];
        if (d.device != dev) continue;
        gendisk* g = sd_gendisk_of(int(i));
        // Partition entries are indexed within the major, while sd_sizes is indexed over all
        // disks: disk 18 starts at partition entry 32 but at size entry 288.
        int first = int(i & 15) << 4;
        // Goes from the last partition down to minor 0, the whole disk, dropping cached data
        // before the sizes are cleared.
        for (int m = 15; m >= 0; --m) {
            invalidate_device(sd_device_number(int(i), m), 1);
            g->partitions[first + m].start_sector = 0;
            g->partitions[first + m].sector_count = 0;
            sd_sizes[i * 16 + unsigned(m)] = 0;
        }
        devfs_register_partitions(g, first, 1);
        d.has_part_table = 0;
        d.device = nullptr;
        // Capacity must return to 0, or sd_finish would skip the next disk placed in this slot.
        d.capacity = 0;
        dev->attached--;
        sd_template.dev_noticed--;
        sd_template.nr_dev--;
        g->unit_count--;
        g->unit_flags[i & 15] = 0;
        return;
    }
}

// Finds the request queue for a device number, or null when the tables are absent, the index is
// beyond dev_max or the slot is empty.
request_queue* sd_queue_of_device(dev_t dev) {
    int i = sd_index(dev);
    if (!sd_disks || unsigned(i) >= sd_template.dev_max || !sd_disks[i].device) return nullptr;
    return &sd_disks[i].device->request_queue;
}

int __init sd_boot_init() {
    sd_template.module = nullptr;
    return scsi_register_module(MODULE_SCSI_DEV, &sd_template);
}

// Unregisters from the SCSI core first, then gives up the majors and tables.
void sd_exit() {
    scsi_unregister_module(MODULE_SCSI_DEV, &sd_template);
    int majors = sd_majors();
    unregister_majors();
    sd_registered--;
    if (sd_disks) {
        for (int k = 0; k < majors; ++k) {
            del_gendisk(&sd_gendisks[k]);
            blk_size[sd_major(k)] = nullptr;
            hardsect_size[sd_major(k)] = nullptr;
            read_ahead[sd_major(k)] = 0;
        }
        // Freed last, because del_gendisk above still works on the entries of sd_gendisks.
        free_tables(majors);
    }
    sd_template.dev_max = 0;
}
}
