// The SCSI CD-ROM's drive records and the routines its files share.
#pragma once
#include <tavek/scsi.h>
#include <tavek/cdrom.h>
#include <tavek/block_dev.h>

// Holds the record kept for each CD-ROM drive and declares the routines that work on it. A drive
// is known by its index in sr_drives, which is also its minor number, while the CD-ROM layer
// passes a cdrom_device; sr_index leads from the second back to the first. Capacity and ability
// flags are filled in by sr_finish and the two sr_read_ routines it shares them with.
constexpr int SR_MAJOR = 11;

// Vendor codes: how a drive is asked where its last session starts.
enum : u8 { VENDOR_SCSI3 = 1, VENDOR_NEC = 2, VENDOR_TOSHIBA = 3, VENDOR_WRITER = 4 };

struct sr_drive {
    u32 capacity;  // 512-byte sectors
    scsi_device* device;
    u8 vendor;
    u32 ms_offset;
    // Set while capacity and sector size are only assumed; sr_read_capacity clears it after the
    // drive answers.
    unsigned needs_sector_size : 1;
    unsigned use : 1;
    unsigned xa_flag : 1;
    // Set when the capabilities page was read, so that a zero readcd_cdda means no support rather
    // than no answer.
    unsigned readcd_known : 1;
    unsigned readcd_cdda : 1;
    cdrom_device cdi;
};

extern "C" {
extern scsi_device_template sr_template;
extern sr_drive* sr_drives;
extern int* sr_sizes;
extern cdrom_device_ops sr_cdrom_ops;
extern int sr_xa_probe;

int sr_detect(scsi_device* dev);
int sr_init();
void sr_finish();
int sr_attach(scsi_device* dev);
void sr_detach(scsi_device* dev);
int sr_init_command(Scsi_Cmnd* cmd);
void sr_rw_done(Scsi_Cmnd* cmd);
int sr_pad_to_sectors(Scsi_Cmnd* cmd, int s);
request_queue* sr_queue_of_device(dev_t dev);
void sr_read_capacity(int i);
void sr_read_capabilities(int i);
int sr_boot_init();
void sr_exit();

int sr_open(cdrom_device* cdi, int purpose);
void sr_release(cdrom_device* cdi);
int sr_media_changed(cdrom_device* cdi, int slot);
int sr_generic_packet(cdrom_device* cdi, cdrom_packet* pc);

int sr_do_ioctl(int drive, const u8* cmd, void* buffer, unsigned length, int quiet, int direction,
                u8* sense);
int sr_tray_move(cdrom_device* cdi, int position);
int sr_lock_door(cdrom_device* cdi, int lock);
int sr_drive_status(cdrom_device* cdi, int slot);
int sr_select_speed(cdrom_device* cdi, int speed);
int sr_get_last_session(cdrom_device* cdi, cdrom_multisession* ms);
int sr_get_mcn(cdrom_device* cdi, cdrom_mcn* mcn);
int sr_reset(cdrom_device* cdi);
int sr_audio_ioctl(cdrom_device* cdi, unsigned cmd, void* arg);
int sr_dev_ioctl(cdrom_device* cdi, unsigned cmd, unsigned long arg);
int sr_unit_ready_check(int drive);
int sr_disc_type(int drive);
int sr_play_msf_fallback(int drive, const cdrom_ti* ti);

void sr_identify_vendor(int drive);
int sr_select_block_length(int drive, int length);
int sr_multisession_check(int drive);
int sr_probe_xa(int drive);
int sr_read_one_sector(int drive, u32 block, int size, u8* dest);
int sr_raw_read_cd(int drive, u8* dest, u32 block, int type, int size);
}

// Valid only for a cdi whose driver_data sr_finish has pointed at an element of sr_drives; the
// pointer difference is the index.
inline int sr_index(const cdrom_device* cdi) { return int(static_cast<sr_drive*>(cdi->driver_data) - sr_drives); }
