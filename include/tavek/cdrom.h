// The uniform CD-ROM layer: the drive record and operations table through which CD-ROM
// drivers plug in, the records of the CD-ROM ioctls, and the layer's entry points.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>

// Puts one set of CD-ROM ioctls in front of many drive drivers. A driver fills a cdrom_device,
// points it at its cdrom_device_ops and registers it; open, release and ioctl calls then reach the
// drive through that table or as a cdrom_packet handed to generic_packet. What a drive may be
// asked to do is its driver's capability set less the bits masked for that drive. The plain
// records are shared with user programs, so their sizes and padding are fixed.
struct inode;
struct file;
struct cdrom_device;
struct cdrom_packet;

// Drive status codes.
enum : int { DRIVE_NO_INFO = 0, DRIVE_NO_DISC = 1, DRIVE_TRAY_OPEN = 2, DRIVE_NOT_READY = 3,
             DRIVE_DISC_OK = 4 };
// Disc status codes.
enum : int { DISC_AUDIO = 100, DISC_DATA = 101, DISC_XA_FORM1 = 103, DISC_XA_FORM2 = 104,
             DISC_MIXED = 105 };

// Both markers sit at the top of the int range, where no real slot number will reach, so one int
// argument can carry either a slot or a marker.
constexpr int SLOT_CURRENT = 0x7fffffff;
constexpr int SLOT_NONE = 0x7ffffffe;

enum : u8 { ADDR_LBA = 1, ADDR_MSF = 2 };
// Stands in for a track number when asking for the lead-out. Real tracks run from 1 to 99, so 170
// cannot clash with one.
constexpr u8 CDROM_LEADOUT = 0xaa;

// Data directions of a packet command.
enum : u8 { CGC_DATA_UNKNOWN = 0, CGC_DATA_WRITE = 1, CGC_DATA_READ = 2, CGC_DATA_NONE = 3 };

// Capability bits.
enum : u32 {
    CDC_CAN_CLOSE_TRAY = 0x1, CDC_CAN_OPEN_TRAY = 0x2, CDC_CAN_LOCK_TRAY = 0x4,
    CDC_CAN_CHANGE_SPEED = 0x8, CDC_CAN_SELECT_DISK = 0x10, CDC_CAN_READ_MULTISESSION = 0x20,
    CDC_CAN_READ_MCN = 0x40, CDC_REPORTS_MEDIA_CHANGED = 0x80, CDC_CAN_PLAY_AUDIO = 0x100,
    CDC_CAN_RESET = 0x200, CDC_HAS_DEVICE_IOCTLS = 0x400, CDC_HAS_DRIVE_STATUS = 0x800,
    CDC_HAS_GENERIC_PACKET = 0x1000, CDC_CAN_WRITE_CDR = 0x2000, CDC_CAN_WRITE_CDRW = 0x4000,
    CDC_CAN_READ_DVD = 0x8000, CDC_CAN_WRITE_DVDR = 0x10000, CDC_CAN_WRITE_DVDRAM = 0x20000,
};

// Option bits.
enum : u32 { CDO_AUTOCLOSE = 0x1, CDO_AUTOEJECT = 0x2, CDO_NONBLOCK_OPEN = 0x4, CDO_LOCK = 0x8,
             CDO_CHECK_TYPE = 0x10 };

// Ioctl numbers.
enum : u32 {
    CDROMPAUSE = 0x5301, CDROMRESUME = 0x5302, CDROMPLAYMSF = 0x5303, CDROMPLAYTRKIND = 0x5304,
    CDROM_READ_TOC_HEADER = 0x5305, CDROM_READ_TOC_ENTRY = 0x5306, CDROMSTOP = 0x5307,
    CDROMSTART = 0x5308, CDROMEJECT = 0x5309, CDROMVOLCTRL = 0x530a,
    CDROM_READ_SUBCHANNEL = 0x530b, CDROM_READ_MODE2 = 0x530c, CDROM_READ_MODE1 = 0x530d,
    CDROM_READ_AUDIO = 0x530e, CDROMEJECT_SW = 0x530f, CDROMMULTISESSION = 0x5310,
    CDROM_GET_MCN = 0x5311, CDROM_RESET = 0x5312, CDROMVOLREAD = 0x5313, CDROM_READ_RAW = 0x5314,
    CDROMPLAYBLK = 0x5317, CDROMCLOSETRAY = 0x5319, CDROM_GET_SPINDOWN = 0x531d,
    CDROM_SET_SPINDOWN = 0x531e, CDROM_SET_OPTIONS = 0x5320, CDROM_CLEAR_OPTIONS = 0x5321,
    CDROM_SELECT_SPEED = 0x5322, CDROM_SELECT_DISC = 0x5323, CDROM_MEDIA_CHANGED = 0x5325,
    CDROM_DRIVE_STATUS = 0x5326, CDROM_DISC_STATUS = 0x5327, CDROM_CHANGER_NSLOTS = 0x5328,
    CDROM_DOOR_LOCK = 0x5329, CDROM_SET_DEBUG = 0x5330, CDROM_GET_CAPABILITY = 0x5331,
    DVD_READ_STRUCT = 0x5390, CDROM_SEND_PACKET = 0x5393, CDROM_NEXT_WRITABLE = 0x5394,
    CDROM_LAST_WRITTEN = 0x5395,
};

// The 4-byte address: LBA, or minute, second and frame in its first three bytes.
union cdrom_addr {
    struct {
        u8 minute, second, frame, pad;
    } msf;
    // Overlays the MSF bytes without converting them. On this big-endian processor 00:02:00 with a
    // zero pad reads as 0x00020000, or 131072, though its logical address is 0. The format byte
    // kept beside the union tells which member holds.
    s32 lba;
};
static_assert(sizeof(cdrom_addr) == 4);

struct cdrom_msf {
    u8 start_minute, start_second, start_frame, end_minute, end_second, end_frame;
};
struct cdrom_ti {
    u8 start_track, start_index, end_track, end_index;
};
struct cdrom_tochdr {
    u8 first_track, last_track;
};
struct cdrom_tocentry {
    u8 track;
    u8 adr_ctrl;  // ADR high nibble, control low nibble
    u8 format;
    // Puts addr at offset 4 whatever alignment the compiler gives the union; pad1 likewise rounds
    // the record up to 12 bytes.
    u8 pad0;
    cdrom_addr addr;
    u8 datamode;
    u8 pad1[3];
};
static_assert(sizeof(cdrom_tocentry) == 12);
struct cdrom_subchnl {
    u8 format;
    u8 audiostatus;
    u8 adr_ctrl;
    u8 track;
    u8 index;
    // Fills bytes 5 to 7, so absaddr starts at 8 and reladdr at 12.
    u8 pad[3];
    cdrom_addr absaddr;
    cdrom_addr reladdr;
};
static_assert(sizeof(cdrom_subchnl) == 16);
struct cdrom_volctrl {
    u8 channel[4];
};
struct cdrom_multisession {
    cdrom_addr addr;
    u8 xa_flag;
    u8 addr_format;
    u8 pad[2];
};
static_assert(sizeof(cdrom_multisession) == 8);
struct cdrom_mcn {
    // Room for the 13 digits of a catalogue number and a terminating zero.
    u8 number[14];
};
struct cdrom_blk {
    u32 from;
    u16 len;
    u16 pad;
};
static_assert(sizeof(cdrom_blk) == 8);
struct cdrom_read_audio {
    cdrom_addr addr;
    u8 addr_format;
    u8 pad[3];
    // Signed and set by the caller, so zero and negative counts can arrive. At 2352 bytes per
    // audio frame, a signed 32-bit byte count overflows above 913045 frames.
    s32 nframes;
    u32 buf;  // user address
};
static_assert(sizeof(cdrom_read_audio) == 16);

// The two nibbles of an adr_ctrl byte: 0x14 gives control 4, the bit that marks a data track, and
// ADR 1.
inline u8 cd_control(u8 adr_ctrl) { return adr_ctrl & 0x0f; }
inline u8 cd_adr(u8 adr_ctrl) { return adr_ctrl >> 4; }

// A packet command built by the layer (or copied from a caller) for generic_packet.
struct cdrom_packet {
    u8 command[12];
    // In a packet copied from a caller, this and sense hold the caller's addresses, and have to be
    // replaced by kernel buffers before a driver uses them.
    u8* buffer;
    u32 buffer_length;
    s32 status;
    u8* sense;  // request-sense record of up to 64 bytes, or null
    u8 data_direction;
    u8 pad[3];
    s32 quiet;
    s32 timeout;
    void* reserved;
};
static_assert(sizeof(cdrom_packet) == 44);
constexpr int CD_SENSE_SIZE = 64;

// Offsets of fixed-format sense data. The upper bits of byte 2 are flags, so 0x22 still yields key
// 2. The three readers need at least 14 valid bytes and do not check for null.
inline u8 sense_key(const u8* s) { return s[2] & 0x0f; }
inline u8 sense_asc(const u8* s) { return s[12]; }
inline u8 sense_ascq(const u8* s) { return s[13]; }

constexpr int DVD_STRUCT_SIZE = 2056;

struct cdrom_device_ops {
    int (*open)(cdrom_device* cdi, int purpose);
    void (*release)(cdrom_device* cdi);
    int (*drive_status)(cdrom_device* cdi, int slot);
    int (*media_changed)(cdrom_device* cdi, int slot);
    int (*tray_move)(cdrom_device* cdi, int position);
    int (*lock_door)(cdrom_device* cdi, int lock);
    int (*select_speed)(cdrom_device* cdi, int speed);
    int (*select_disc)(cdrom_device* cdi, int slot);
    int (*get_last_session)(cdrom_device* cdi, cdrom_multisession* ms);
    int (*get_mcn)(cdrom_device* cdi, cdrom_mcn* mcn);
    int (*reset)(cdrom_device* cdi);
    int (*audio_ioctl)(cdrom_device* cdi, unsigned cmd, void* arg);
    int (*dev_ioctl)(cdrom_device* cdi, unsigned cmd, unsigned long arg);
    // Belongs to the table, which several drives can share; a feature missing on just one drive
    // goes into that drive's capability_mask instead.
    u32 capability;
    s32 minor_count;
    int (*generic_packet)(cdrom_device* cdi, cdrom_packet* pc);
};

struct cdrom_device {
    cdrom_device_ops* operations;
    cdrom_device* next;
    void* driver_data;
    void* spare;
    s32 unit_number;
    u16 device_number;
    u32 capability_mask;
    s32 speed;
    s32 slot_count;
    // Both fields share one 32-bit word, so writing one rewrites the bits of the other, and
    // concurrent updates need a common lock.
    u32 options : 30, change_flags : 2;
    s32 use_count;
    char name[20];
    // Set by the door-lock ioctl: the last release leaves the door locked, ejects are refused.
    u8 changer_slot : 2, door_held_locked : 1, reserved : 5;
};

// Track count record.
struct cdrom_tracks {
    // cdrom_count_tracks returns nothing, so a failure can show only in this record: look at error
    // before trusting the counts.
    s32 data, audio, cdi, xa, error;
};

extern "C" {
// The layer's settings.
extern int cdrom_autoclose, cdrom_autoeject, cdrom_lock, cdrom_check_media, cdrom_debug;

// Drives, open, release and media change (cdrom_register.cpp, cdrom_open.cpp).
int register_cdrom(cdrom_device* cdi);
int unregister_cdrom(cdrom_device* cdi);
cdrom_device* cdrom_find_device(u16 dev);
cdrom_device* cdrom_first_device();
int cdrom_open(inode* i, file* f);
// The block operations a driver without its own registers for its CD-ROM major.
extern const struct block_device_operations cdrom_fops;
int cdrom_release(inode* i, file* f);
int cdrom_media_changed(u16 dev);
int cdrom_queue_media_changed(cdrom_device* cdi, int queue);
int open_for_data(cdrom_device* cdi);
int check_for_audio_disc(cdrom_device* cdi);
inline u32 cdrom_can(const cdrom_device* cdi) {
    // A set mask bit removes a feature: capability 0x87 with mask 0x04 leaves 0x83, a drive that
    // no longer offers door locking. Testing operations->capability directly would miss this.
    return cdi->operations->capability & ~cdi->capability_mask;
}

// Changers, tracks and commands (cdrom_changer.cpp, cdrom_command.cpp).
int cdrom_number_of_slots(cdrom_device* cdi);
int cdrom_select_disc(cdrom_device* cdi, int slot);
int cdrom_mechanism_status(cdrom_device* cdi, u8* buffer);
int cdrom_slot_status(cdrom_device* cdi, int slot);
int cdrom_load_unload(cdrom_device* cdi, int slot);
void cdrom_count_tracks(cdrom_device* cdi, cdrom_tracks* tracks);
void init_cdrom_command(cdrom_packet* pc, void* buffer, int length, int direction);
int cdrom_mode_sense(cdrom_device* cdi, cdrom_packet* pc, int page_code, int page_control);
// Has no page or length argument, so what is written comes from pc, whose buffer a preceding
// cdrom_mode_sense can fill for the caller to modify.
int cdrom_mode_select(cdrom_device* cdi, cdrom_packet* pc);
// Address and format are passed by pointer so they can change together; updating one alone would
// make the union be read through the wrong member.
void convert_address_format(cdrom_addr* addr, u8* format, u8 wanted);
// Signed because the usual rule, (minute * 60 + second) * 75 + frame - 150, goes below zero before
// 00:02:00. 01:00:00 gives 4350.
s32 cdrom_msf_to_lba(u8 minute, u8 second, u8 frame);

// Ioctls (cdrom_ioctl.cpp, cdrom_mmc.cpp, cdrom_write_pos.cpp).
int cdrom_ioctl(inode* i, file* f, unsigned cmd, unsigned long arg);
int cdrom_packet_ioctl(cdrom_device* cdi, file* f, unsigned cmd, unsigned long arg);
int cdrom_get_track_info(u16 dev, u16 track, u8 type, u8* buffer);
int cdrom_get_disc_info(u16 dev, u8* buffer);
int cdrom_get_last_written(u16 dev, long* last);
int cdrom_get_next_writable(u16 dev, long* next);

// Sysctl entries (cdrom_sysctl.cpp).
void cdrom_settings_register();
void cdrom_settings_unregister();
int cdrom_info_text(char* text, int room);
void cdrom_apply_settings();
void cdrom_exit();
}
