// The SCSI disk's tables, shared by its files.
#pragma once
#include <tavek/scsi.h>
#include <tavek/genhd.h>
#include <tavek/block_dev.h>

// Ties device numbers to the disk tables: a disk owns 16 consecutive minors, 16 disks share a
// major, and the inline helpers convert between the two views. The entry points and arrays
// declared here are shared by the driver's files, with an index from sd_index selecting the
// sd_disk and one from sd_minor_index the per-minor entry.
constexpr int SD_MAJOR = 8;
constexpr int SD_MINOR_SHIFT = 4;
constexpr int SD_PARTITIONS = 16;
constexpr unsigned SD_MAX_DISKS = 128;

struct sd_disk {
    u32 capacity;  // first: scsicam_bios_param reads it
    scsi_device* device;
    u8 ready;
    u8 write_prot;
    unsigned has_part_table : 1;
};

extern "C" {
extern scsi_device_template sd_template;
extern sd_disk* sd_disks;
extern int* sd_sizes;
extern int* sd_blocksizes;
extern int* sd_hardsizes;
extern int* sd_max_sectors;
extern gendisk* sd_gendisks;
extern block_device_operations sd_block_ops;

int sd_detect(scsi_device* dev);
int sd_init();
void sd_finish();
int sd_attach(scsi_device* dev);
void sd_detach(scsi_device* dev);
int sd_init_command(Scsi_Cmnd* cmd);
void rw_intr(Scsi_Cmnd* cmd);
int sd_init_onedisk(int i);
int sd_open(inode* i, file* f);
int sd_release(inode* i, file* f);
int sd_ioctl(inode* i, file* f, unsigned int command, unsigned long argument);
int sd_media_changed(dev_t dev);
int sd_revalidate_op(dev_t dev);
int sd_revalidate(dev_t dev, int max_usage);
request_queue* sd_queue_of_device(dev_t dev);
char* sd_disk_name(char* buffer, int i);
int sd_boot_init();
void sd_exit();
}

inline int sd_majors() { return int((sd_template.dev_max + 15) / 16); }
inline int sd_major(int k) { return k == 0 ? SD_MAJOR : 64 + k; }
// Works because sd_major gives 8 or 65 to 71, whose low three bits number the major: major 65,
// minor 35 is disk 16 + 2 = 18.
inline int sd_index(dev_t dev) { return ((major_of(dev) & 7) << 4) | (minor_of(dev) >> 4); }
inline int sd_minor_index(dev_t dev) { return ((major_of(dev) & 7) << 8) | minor_of(dev); }
inline gendisk* sd_gendisk_of(int i) { return &sd_gendisks[i >> 4]; }
inline dev_t sd_device_number(int i, int part) { return make_dev(sd_major(i >> 4), ((i & 15) << 4) | part); }
