// Shared by the files of the ATAPI CD-ROM subdriver: its per-drive record, its own packet
// record, and the routines its files call in one another.
#pragma once
#include <tavek/ide.h>
#include <tavek/cdrom.h>
#include <tavek/kernel.h>
#include <tavek/timer.h>

constexpr int CD_FRAMESIZE = 2048;
constexpr int SECTORS_PER_FRAME = 4;
constexpr int SECTOR_SIZE = 512;
constexpr int SECTOR_BUFFER_SIZE = 65536;
constexpr int CD_SENSE_BYTES = 18;
// The longest a BLANK, FORMAT UNIT or RESERVE TRACK may run: a full blank at single speed.
constexpr unsigned long CD_LONG_COMMAND_TICKS = 7200ul * HZ;
constexpr int MAX_TOC_TRACKS = 99;

// Request codes served besides read and write.
enum : int { CD_PACKET_REQUEST = 4315, CD_SENSE_REQUEST = 4316, CD_RESET_REQUEST = 4317 };

// config_flags.
enum : u32 {
    interrupt_drq = 0x80000000, CD_NO_DOOR_LOCK = 0x40000000, no_eject = 0x20000000,
    nec260_quirk = 0x10000000, play_msf_bcd = 0x08000000, toc_addr_bcd = 0x04000000,
    toc_tracks_bcd = 0x02000000, subchannel_bcd = 0x01000000, is_changer = 0x00800000,
    can_write_cdr = 0x00400000, can_write_cdrw = 0x00200000, is_dvd = 0x00100000,
    can_write_dvdr = 0x00080000, can_write_dvdram = 0x00040000, test_write = 0x00020000,
    reports_disc_present = 0x00010000, limit_frames = 0x00008000, seek_pending = 0x00004000,
    can_play_audio = 0x00002000, can_close_tray = 0x00001000, CD_MAX_SPEED = 0x000000ff,
};
// state_flags.
enum : u16 { CD_MEDIA_CHANGED = 0x8000, toc_valid = 0x4000, CD_DOOR_LOCKED = 0x2000,
             CD_CURRENT_SPEED = 0x00ff };

struct atapi_packet {
    u8* buffer;
    s32 length;
    s32 status;
    s32 quiet;
    s32 timeout;
    // The sense record; for the automatic REQUEST SENSE, the packet whose failure it analyses.
    void* sense;
    u8 command[12];
};

struct cd_toc_entry {
    u8 reserved1;
    u8 adr_ctrl;
    u8 track;
    u8 reserved2;
    union {
        u8 msf[4];  // reserved, minute, second, frame
        s32 lba;
    } addr;
};
static_assert(sizeof(cd_toc_entry) == 8);

struct cd_toc {
    s32 last_session_lba;
    s32 xa_flag;
    u32 capacity;
    u16 toc_length;
    u8 first_track;
    u8 last_track;
    cd_toc_entry entries[MAX_TOC_TRACKS + 1];
};

struct cd_drive_info {
    cd_toc* toc;
    u32 sector_buffered;
    s32 nsectors_buffered;
    u8* buffer;
    u8 sense_data[CD_SENSE_SIZE];
    blkdev_request sense_request;
    atapi_packet sense_packet;
    s32 dma;
    s32 direction;
    u32 last_block;
    unsigned long start_seek;
    unsigned long packet_sent;   // when the current packet's command bytes went out
    void* changer_info;
    u32 config_flags;
    u16 state_flags;
    cdrom_device cdrom;
};

inline cd_drive_info* cd_info(ide_drive* drive) {
    return static_cast<cd_drive_info*>(drive->driver_data);
}
inline ide_drive* cd_drive_of(cdrom_device* cdi) { return static_cast<ide_drive*>(cdi->driver_data); }
inline bool cd_has(const cd_drive_info* info, u32 flag) { return info->config_flags & flag; }
inline void cd_set(cd_drive_info* info, u32 flag, bool on) {
    info->config_flags = on ? (info->config_flags | flag) : (info->config_flags & ~flag);
}
inline dev_t cd_whole_disc(ide_drive* drive) {
    int unit = drive == &drive->hwif->drives[0] ? 0 : 1;
    return make_dev(drive->hwif->major, unit << PARTN_BITS);
}
inline int cd_unit(ide_drive* drive) { return drive == &drive->hwif->drives[0] ? 0 : 1; }

inline void put_be16(u8* p, u32 v) { p[0] = u8(v >> 8), p[1] = u8(v); }
inline void put_be32(u8* p, u32 v) {
    p[0] = u8(v >> 24), p[1] = u8(v >> 16), p[2] = u8(v >> 8), p[3] = u8(v);
}
inline u32 get_be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
inline u8 bcd2bin(u8 v) { return u8((v >> 4) * 10 + (v & 0x0f)); }

// Transport (cd_transport.cpp).
int cd_start_packet(ide_drive* drive, int xferlen, ide_handler_fn handler);
int cd_transmit_packet(ide_drive* drive, const u8* command, unsigned long timeout,
                       ide_handler_fn handler);
unsigned long cd_timer_expiry(ide_drive* drive);
int cdrom_decode_status(int* startstop, ide_drive* drive, u8 good, u8* stat_out);
int cd_do_packet(ide_drive* drive);
int cd_queue_packet(ide_drive* drive, atapi_packet* pc);
// Sleeps the given ticks while a drive becomes ready: 0, or -EINTR when a signal came first.
int cd_wait_becoming_ready(unsigned long ticks);
void cd_saw_media_change(ide_drive* drive);
void cd_end_request(int uptodate, ide_drive* drive);

// Sense analysis (cd_sense.cpp).
const char* cd_sense_key_name(u8 key);
const char* cd_command_name(u8 opcode);
const char* cd_asc_text(u8 key, u8 asc, u8 ascq);
bool cd_log_sense(ide_drive* drive, const atapi_packet* failed, const u8* sense);
void cd_analyze_sense(ide_drive* drive, const atapi_packet* failed, const u8* sense);

// Block road (cd_read.cpp).
int cd_do_request(ide_drive* drive, blkdev_request* rq, unsigned long block);

// Table of contents and drive commands (cd_toc.cpp).
s32 cd_msf_to_lba(u8 minute, u8 second, u8 frame);
void cd_lba_to_msf(s32 lba, u8* minute, u8* second, u8* frame);
int cd_parse_toc(cd_toc* toc, u32 config, const u8* reply, int ntracks);
int cd_read_toc(ide_drive* drive, u8* sense);
int cd_get_toc_entry(ide_drive* drive, int track, cd_toc_entry** entry);
int cd_check_status(ide_drive* drive, u8* sense);
int cd_lock_door_cmd(ide_drive* drive, int lock, u8* sense);
int cd_eject(ide_drive* drive, int load, u8* sense);
int cd_read_capacity(ide_drive* drive, u32* capacity, u8* sense);
int cd_read_toc_entry(ide_drive* drive, int track, int msf, int format, u8* buffer, int length,
                      u8* sense);
int cd_read_subchannel(ide_drive* drive, int format, u8* buffer, int length, u8* sense);
int cd_select_speed_cmd(ide_drive* drive, int speed, u8* sense);
int cd_play_audio(ide_drive* drive, s32 first, s32 end);

// Operations for the uniform layer (cd_ops.cpp).
extern cdrom_device_ops cd_dops;

// Attach (cd_attach.cpp).
int ide_cdrom_cleanup(ide_drive* drive);
