// The IDE layer: interfaces, drives and the hardware groups that serialise them, the records
// through which the media subdrivers plug in, and the routines of the core they call.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>
#include <tavek/blkdev.h>
#include <tavek/timer.h>
#include <tavek/wait.h>

struct inode;
struct file;
struct gendisk;
struct proc_entry;
struct notifier_block;
struct block_device_operations;
struct exception_frame;
// These three records point at one another, so they are declared before any is defined. The order
// of the definitions below matters too: a hwif holds its ide_hw_regs and ide_drive records by
// value, so both must be complete before it.
struct hwif;
struct ide_drive;
struct hwgroup;
struct ide_subdriver;

// The size of ide_hwifs. With MAX_DRIVES records inside each interface this makes 8 × 2 = 16 drive
// records in static storage, present or not.
constexpr int MAX_HWIFS = 8;
constexpr int MAX_DRIVES = 2;
constexpr int PARTN_BITS = 6;
// A 512-byte sector counted in 32-bit words: 128 × 4 = 512. The identification block is counted in
// 16-bit words instead, 256 of them for the same 512 bytes.
constexpr int SECTOR_WORDS = 128;

// Jiffies.
constexpr unsigned long WAIT_WORSTCASE = 3000, WAIT_CMD = 1000, WAIT_READY = 3,
                        WAIT_MIN_SLEEP = 2;

// Media codes.
enum : u8 { ide_disk = 0x20, ide_cdrom = 5, ide_tape = 1, ide_floppy = 0, ide_optical = 7,
            // The codes up to 7 are SCSI peripheral device types, a field of five bits (0 to 31).
            // The two codes from 0x20 up lie outside that range, so they cannot collide with a
            // type reported by a packet device.
            ide_scsi = 0x21 };

// Register slots of io_ports.
enum : int { IDE_DATA = 0, IDE_ERROR = 1, IDE_NSECTOR = 2, IDE_SECTOR = 3, IDE_LCYL = 4,
             IDE_HCYL = 5, IDE_SELECT = 6, IDE_STATUS = 7, IDE_CONTROL = 8, IDE_IRQ = 9,
             // The count of the slots above, not a slot itself; it sizes io_ports. A slot number
             // is an index and not an address offset, so an interface may place its registers at
             // whatever spacing its wiring gives.
             IDE_NR_PORTS = 10 };
// One port has two roles depending on direction: slot 1 reads as error and writes as features,
// slot 7 reads as status and writes as command, slot 8 reads as alternate status and writes as
// device control. Reading the status register also clears the drive's pending interrupt, while
// reading the alternate status leaves it pending.
constexpr int IDE_FEATURE = IDE_ERROR, IDE_COMMAND = IDE_STATUS, IDE_ALTSTATUS = IDE_CONTROL;

// Status and error register bits.
enum : u8 { ERR_STAT = 0x01, INDEX_STAT = 0x02, ECC_STAT = 0x04, DRQ_STAT = 0x08,
            SEEK_STAT = 0x10, WRERR_STAT = 0x20, READY_STAT = 0x40, BUSY_STAT = 0x80,
            // Masks of bits that must be clear: BAD_R_STAT is 0x81, BAD_W_STAT adds the write
            // fault for 0xa1, and BAD_STAT is 0x89. The last counts DRQ as bad, so it suits
            // moments when no data should be waiting.
            BAD_R_STAT = BUSY_STAT | ERR_STAT, BAD_W_STAT = BAD_R_STAT | WRERR_STAT,
            BAD_STAT = BAD_R_STAT | DRQ_STAT, DRIVE_READY = READY_STAT | SEEK_STAT };
// ICRC_ERR and BBD_ERR are the same bit, 0x80. On Ultra DMA transfers it reports a CRC error on
// the cable, usually together with ABRT_ERR as 0x84; on old drives it marked a bad block. The
// command that failed has to decide which reading applies.
enum : u8 { MARK_ERR = 0x01, TRK0_ERR = 0x02, ABRT_ERR = 0x04, ICRC_ERR = 0x80,
            ID_ERR = 0x10, ECC_ERR = 0x40, BBD_ERR = 0x80 };

// ATA commands the core and the disk driver name.
enum : u8 {
    WIN_NOP = 0x00, WIN_SRST = 0x08, WIN_RESTORE = 0x10, WIN_READ = 0x20, WIN_READ_EXT = 0x24,
    // The _EXT commands carry 48-bit addresses. The registers stay eight bits wide, so the address
    // and count registers are written twice, high-order bytes first; this is why tasks carry a
    // second register image.
    WIN_READ_NATIVE_MAX_EXT = 0x27, WIN_MULTREAD_EXT = 0x29, WIN_WRITE = 0x30,
    WIN_WRITE_EXT = 0x34, WIN_MULTWRITE_EXT = 0x39, WIN_SPECIFY = 0x91, WIN_PIDENTIFY = 0xa1,
    // The multiple commands move a block of several sectors per interrupt. A drive aborts them
    // until WIN_SETMULT has given it a block size, so that command must succeed first, and again
    // after a reset that loses the setting.
    WIN_SMART = 0xb0, WIN_MULTREAD = 0xc4, WIN_MULTWRITE = 0xc5, WIN_SETMULT = 0xc6,
    WIN_DOORLOCK = 0xde, WIN_DOORUNLOCK = 0xdf, WIN_STANDBYNOW1 = 0xe0, WIN_IDLEIMMEDIATE = 0xe1,
    WIN_FLUSH_CACHE = 0xe7, WIN_FLUSH_CACHE_EXT = 0xea, WIN_IDENTIFY = 0xec,
    WIN_SETFEATURES = 0xef, EXABYTE_ENABLE_NEST = 0xf0, WIN_READ_NATIVE_MAX = 0xf8,
};

// Start/stop results of starters and handlers.
enum : int { ide_stopped = 0, ide_started = 1 };

// Special request commands.
enum : int { IDE_DRIVE_CMD = 0x63, IDE_DRIVE_TASK = 0x62, IDE_DRIVE_TASKFILE = 0x61 };

// Queue actions of ide_do_drive_cmd.
enum : int { ide_wait = 0, ide_next = 1, ide_preempt = 2, ide_end = 3 };

// Chip-set codes.
enum : u32 { ide_unknown = 0, ide_generic = 1, ide_pci = 2, ide_cmd640 = 3, ide_dtc2278 = 4,
             ide_ali14xx = 5, ide_qd65xx = 6, ide_umc8672 = 7, ide_ht6560b = 8,
             ide_pdc4030 = 9, ide_rz1000 = 10, ide_trm290 = 11, ide_cmd646 = 12,
             ide_cy82c693 = 13, ide_4drives = 14, ide_pmac = 15 };

// Actions of an interface's dmaproc.
enum : int { ide_dma_read = 0, ide_dma_write, ide_dma_begin, ide_dma_end, ide_dma_check,
             // Only the first action has a written value and the rest count up from it: ide_dma_on
             // is 5, ide_dma_timeout 14. An action inserted in the middle shifts those after it,
             // which matters to anything that indexes a table by action.
             ide_dma_on, ide_dma_off, ide_dma_off_quietly, ide_dma_test_irq,
             ide_dma_bad_drive, ide_dma_good_drive, ide_dma_verbose, ide_dma_retune,
             ide_dma_lostirq, ide_dma_timeout };

// Bits of a drive's special word (first byte, most significant first).
enum : u32 { SPECIAL_SET_GEOMETRY = 0x80000000, SPECIAL_RECALIBRATE = 0x40000000,
             // Plain masks on a u32 rather than bit-fields, so several pending actions combine:
             // geometry, recalibrate and multiple mode together are 0xe0000000. SPECIAL_ALL covers
             // the whole top byte, including the four bits that have no name here.
             SPECIAL_SET_MULTMODE = 0x20000000, SPECIAL_SET_TUNE = 0x10000000,
             SPECIAL_ALL = 0xff000000 };

typedef int (*ide_handler_fn)(ide_drive* drive);
typedef unsigned long (*ide_expiry_fn)(ide_drive* drive);
// The board routines buddha_ack, xsurf_ack, gayle_ack_a4000 and gayle_ack_a1200 have this
// signature. They take the interface rather than a drive, because the interrupt line belongs to
// the interface and both of its drives share it.
typedef int (*ide_ack_intr_fn)(hwif* h);

// What a caller fills in to describe an interface before ide_register_hw. A hwif holds one of
// these as well as an io_ports array of its own, so the port addresses exist there twice and a
// change to one copy does not reach the other.
struct ide_hw_regs {
    u32 io_ports[IDE_NR_PORTS];
    s32 irq;
    s32 dma;
    ide_ack_intr_fn ack_intr;
    void* priv;
    u32 chipset;
};

// One tunable value of a drive, linked through next from ide_drive::settings. The object behind
// data must have the width data_type names, for example TYPE_BYTE for a u8 such as io_32bit, and
// must outlive the setting. A bit-field such as removable has no address, so data cannot point at
// one.
struct ide_setting {
    char* name;
    u32 rw;
    // Both ioctl numbers are stored because neither can be computed from the other: the unmask
    // pair is 0x302 and 0x322, the 32-bit pair 0x309 and 0x324.
    s32 read_ioctl;
    s32 write_ioctl;
    s32 data_type;
    s32 min, max, mul_factor, div_factor;
    void* data;
    int (*set)(ide_drive* drive, int value);
    s32 auto_remove;
    ide_setting* next;
};
// The values are bits: SETTING_RW is SETTING_READ | SETTING_WRITE, so a permission is tested with
// a mask and not by equality.
enum : u32 { SETTING_READ = 1, SETTING_WRITE = 2, SETTING_RW = 3 };
enum : s32 { TYPE_INT = 0, TYPE_INTA = 1, TYPE_BYTE = 2, TYPE_SHORT = 3 };

// A row of a table of /proc files. ide_add_proc_entries and ide_remove_proc_entries take such a
// table without a length, so the table itself has to mark its end.
struct ide_proc_entry {
    const char* name;
    u32 mode;
    int (*read_proc)(char* page, char** start, long offset, int count, int* eof, void* data);
    int (*write_proc)(file* f, const char* buffer, unsigned long count, void* data);
};

// A drive is not allocated on its own: it lies inside its interface's drives array, so its address
// stays the same for as long as the hwif record does. What a media subdriver needs per drive hangs
// from driver_data.
struct ide_drive {
    request_queue queue;
    ide_drive* next;
    unsigned long sleep;
    unsigned long service_start;
    unsigned long service_time;
    u32 timeout;
    // Holds the SPECIAL_ bits, the actions still owed to the drive.
    u32 special;
    u8 keep_settings, using_dma, retry_pio, state, waiting_for_dma, unmask, slow, bswap,
        dsc_overlap, nice1;
    u16 present : 1, noprobe : 1, busy : 1, removable : 1, forced_geom : 1, no_unmask : 1,
        no_io_32bit : 1, nobios : 1, revalidate : 1, atapi_overlap : 1, nice0 : 1, nice2 : 1,
        doorlocking : 1, autotune : 2;
    // nest: IDENTIFY named a tape NEST, which must be enabled before the drive behind it answers.
    u32 remap_sector0 : 2, ata_flash : 1, nest : 1;
    u32 addressing;
    u8 scsi;
    u8 media;
    u8 select;
    u8 ctl, ready_stat, mult_count, mult_req, tune_req, io_32bit, bad_wstat, nowerr,
        sector_offset;
    s32 usage;
    u8 head, sect, bios_head, bios_sect;
    u32 bios_cyl;
    u32 cyl;
    u32 capacity;
    // Kept in 64 bits because a 32-bit count of 512-byte sectors ends at 2 TiB, while 48-bit
    // addressing goes far beyond that.
    u64 capacity48;
    u32 tune_data;
    // The way back to the enclosing interface. The inline register helpers and drive_group follow
    // it without a test, so it has to be set before any of them is used on the drive.
    hwif* hwif;
    wait_queue_head wqueue;
    // The 256-word identification block. It can be null, which ide_id_lba48 checks for; the other
    // ide_id_ helpers do not, so their callers must.
    u16* id;
    disk_partition* part;
    // Room for three characters and the terminating zero, as in hda.
    char name[4];
    ide_subdriver* driver;
    void* driver_data;
    void* de;
    proc_entry* proc;
    ide_setting* settings;
    char driver_req[10];
    s32 last_lun, forced_lun, lun;
    s32 crc_count;
    u8 quirk, suspend_reset, init_speed, current_speed, drive_number, wcache, acoustic;
    u32 failures, max_failures;
};

struct hwif {
    hwif* next;
    hwgroup* group;
    u32 io_ports[IDE_NR_PORTS];
    ide_hw_regs hw;
    // By value, not by pointer: copying or clearing a hwif copies or clears both drives with it,
    // including the back pointers and embedded queues that refer to their own location.
    ide_drive drives[MAX_DRIVES];
    gendisk* gd;
    void (*tuneproc)(ide_drive* drive, u8 pio);
    int (*speedproc)(ide_drive* drive, u8 speed);
    void (*selectproc)(ide_drive* drive);
    void (*resetproc)(ide_drive* drive);
    void (*intrproc)(ide_drive* drive);
    void (*maskproc)(ide_drive* drive, int mask);
    u8 (*quirkproc)(ide_drive* drive);
    void (*rwproc)(ide_drive* drive, int direction);
    void (*ideproc)(int action, ide_drive* drive, void* buffer, unsigned count);
    int (*dmaproc)(int action, ide_drive* drive);
    u32* dmatable_cpu;
    u32 dmatable_dma;
    void* sg_table;
    int sg_nents;
    int sg_dma_direction;
    u32 dma_spare;
    hwif* mate;
    u32 dma_base, dma_extra, config_data, select_data;
    proc_entry* proc;
    s32 irq;
    u8 major;
    char name[6];
    u8 index;
    u32 chipset;
    u32 noprobe : 1, present : 1, serialized : 1, sharing_irq : 1, reset : 1, autodma : 1,
        udma_four : 1, no_highio : 1;
    u8 channel;
    u8 ports_contiguous;
    void* board_data;
    void (*busproc)(ide_drive* drive, int state);
    u8 bus_state;
};

// The unit of serialisation. There is one handler, one current request and one timer here, so
// interfaces that share a group have a single command in progress between them, and a drive on one
// waits while a drive on another is served.
struct hwgroup {
    // The routine the next interrupt is meant for. ide_set_handler takes it together with its
    // timeout and expiry routine, so that an interrupt that does not arrive is still noticed by
    // the timer.
    ide_handler_fn handler;
    s32 busy;
    s32 sleeping;
    ide_drive* drive;
    hwif* hwif;
    blkdev_request* rq;
    kernel_timer timer;
    // A whole request record, where rq is a pointer. Changes made to this one leave the queued
    // request untouched.
    blkdev_request wrq;
    unsigned long poll_timeout;
    ide_expiry_fn expiry;
    // Lost interrupts recovered in a row while the request in service moved no data, and its
    // sectors left at the last one.
    u32 lost_irqs;
    // Comparing the sectors left now with this value tells a stuck request from a slow one. With
    // 16 left at the last lost interrupt, 16 again means nothing moved, while 8 means data did
    // flow and the run without progress is broken.
    u32 lost_irq_left;
};

// Lost interrupts in a row with no progress before the request takes the error road.
constexpr u32 IDE_MAX_LOST_IRQS = 8;

// The operations one media driver supplies. Drives refer to the record through their driver
// pointer and several may share it, so it should hold nothing that belongs to a single drive.
struct ide_subdriver {
    const char* name;
    const char* version;
    u8 media;
    u8 busy : 1, supports_dma : 1, supports_dsc_overlap : 1;
    int (*cleanup)(ide_drive* drive);
    int (*standby)(ide_drive* drive);
    int (*flushcache)(ide_drive* drive);
    int (*do_request)(ide_drive* drive, blkdev_request* rq, unsigned long block);
    // Takes the hardware group, not the drive. The core's ide_end_request has the same parameters
    // but returns void, so it cannot be stored here directly; a subdriver needs a routine of its
    // own that returns an int.
    int (*end_request)(int uptodate, hwgroup* group);
    int (*ioctl)(ide_drive* drive, inode* i, file* f, unsigned int cmd, unsigned long arg);
    int (*open)(inode* i, file* f, ide_drive* drive);
    void (*release)(inode* i, file* f, ide_drive* drive);
    int (*media_change)(ide_drive* drive);
    void (*revalidate)(ide_drive* drive);
    void (*pre_reset)(ide_drive* drive);
    unsigned long (*capacity)(ide_drive* drive);
    int (*special)(ide_drive* drive);
    const ide_proc_entry* proc;
    int (*reinit)(ide_drive* drive);
    void (*spare1)(ide_drive* drive);
    void (*spare2)(ide_drive* drive);
};

// The list link is inside the record, so a registered module must stay in place until it is
// unregistered and can be on one list at a time.
struct ide_module {
    s32 type;
    int (*init)();
    ide_subdriver* info;
    ide_module* next;
};
enum : s32 { IDE_PROBE_MODULE = 1, IDE_DRIVER_MODULE = 2 };

typedef int (*ide_prehandler_fn)(ide_drive* drive, blkdev_request* rq);

struct ide_task {
    // Indexed by the TF_ slots. For a 48-bit command hob_register holds the high-order bytes of
    // the same registers: sector 0x0123456789ab puts 0xab, 0x89, 0x67 into sector, lcyl and hcyl
    // here, and 0x45, 0x23, 0x01 into those slots of hob_register.
    u8 tf_register[8];
    u8 hob_register[8];
    u32 tf_out_flags;
    u32 tf_in_flags;
    s32 data_phase;
    s32 command_type;
    // Called with the request itself, which an interrupt handler does not get. In a PIO write the
    // drive asks for the first block without raising an interrupt, so that block has to be sent
    // from here; later blocks follow from the handler.
    ide_prehandler_fn prehandler;
    ide_handler_fn handler;
    ide_handler_fn posthandler;
    void* special;
    blkdev_request* rq;
    u32 block;
};
// The invalid value is negative, so command_type has to stay signed for a comparison with it to
// work.
enum : int { IDE_CMD_INVALID = -1, IDE_CMD_NODATA = 0, IDE_CMD_SET_XFER = 1, IDE_CMD_IN = 2,
             IDE_CMD_OUT = 3, IDE_CMD_RAW_WRITE = 4 };
enum : int { TASKFILE_NO_DATA = 0, TASKFILE_IN = 1, TASKFILE_MULTI_IN = 2, TASKFILE_OUT = 4,
             TASKFILE_MULTI_OUT = 8, TASKFILE_IN_OUT = 0x10, TASKFILE_IN_DMA = 0x20,
             TASKFILE_OUT_DMA = 0x40, TASKFILE_IN_DMAQ = 0x80, TASKFILE_OUT_DMAQ = 0x100 };
constexpr u32 IDE_TASKFILE_READ_DATA = 0x80000000;

// Slots of a task's register images.
enum : int { TF_DATA = 0, TF_FEATURE = 1, TF_NSECTOR = 2, TF_SECTOR = 3, TF_LCYL = 4,
             // The slots have the same numbers as the register slots 0 to 7 of io_ports,
             // TF_COMMAND being 7 like IDE_COMMAND. Keep the two lists in step; the register
             // images have exactly eight bytes.
             TF_HCYL = 5, TF_SELECT = 6, TF_COMMAND = 7 };

struct ide_task_request {
    u8 io_ports[8];
    u8 hob_ports[8];
    u32 out_flags;
    u32 in_flags;
    s32 data_phase;
    s32 req_cmd;
    u32 out_size;
    u32 in_size;
};
// 8 + 8 register bytes and six 32-bit fields make 40. Programs pass this record to the taskfile
// ioctl, so neither its size nor the order of its fields can change.
static_assert(sizeof(ide_task_request) == 40);

// The geometry records of the geometry ioctls.
struct hd_geometry {
    u8 heads;
    u8 sectors;
    // Sixteen bits end at 65535 cylinders. With 255 heads and 63 sectors a cylinder is 16065
    // sectors, so larger drives than about 539 GB do not fit, which is what the big record with
    // its 32-bit count is for.
    u16 cylinders;
    u32 start;
};
static_assert(sizeof(hd_geometry) == 8);
struct hd_big_geometry {
    u8 heads;
    u8 sectors;
    u32 cylinders;
    u32 start;
};
// The fields add up to 10 bytes; two bytes of padding before cylinders bring it to 12. No field
// assignment sets the padding, so the record has to be cleared as a whole before it is filled and
// copied out.
static_assert(sizeof(hd_big_geometry) == 12);

// IDE ioctl numbers.
enum : u32 {
    // Programs are built with these numbers, so existing ones must not be renumbered.
    HDIO_GETGEO = 0x301, HDIO_GET_UNMASKINTR = 0x302, HDIO_GET_MULTCOUNT = 0x304,
    HDIO_OBSOLETE_IDENTITY = 0x307, HDIO_GET_KEEPSETTINGS = 0x308, HDIO_GET_32BIT = 0x309,
    HDIO_GET_NOWERR = 0x30a, HDIO_GET_DMA = 0x30b, HDIO_GET_NICE = 0x30c,
    HDIO_GET_IDENTITY = 0x30d, HDIO_GET_WCACHE = 0x30e, HDIO_GET_ACOUSTIC = 0x30f,
    HDIO_GET_ADDRESS = 0x310, HDIO_GET_BUSSTATE = 0x31a, HDIO_DRIVE_RESET = 0x31c,
    HDIO_DRIVE_TASKFILE = 0x31d, HDIO_DRIVE_TASK = 0x31e, HDIO_DRIVE_CMD = 0x31f,
    HDIO_SET_MULTCOUNT = 0x321, HDIO_SET_UNMASKINTR = 0x322, HDIO_SET_KEEPSETTINGS = 0x323,
    HDIO_SET_32BIT = 0x324, HDIO_SET_NOWERR = 0x325, HDIO_SET_DMA = 0x326,
    HDIO_SET_PIO_MODE = 0x327, HDIO_SCAN_HWIF = 0x328, HDIO_SET_NICE = 0x329,
    HDIO_UNREGISTER_HWIF = 0x32a, HDIO_SET_WCACHE = 0x32b, HDIO_SET_ACOUSTIC = 0x32c,
    HDIO_SET_BUSSTATE = 0x32d, HDIO_SET_ADDRESS = 0x32f, HDIO_GETGEO_BIG = 0x330,
    HDIO_GETGEO_BIG_RAW = 0x331, BLK_RRPART = 0x2000125f,
};

// The identification block after ppc_generic_ide_fix_driveid: 256 host-order words, except
// the words that hold two single-byte fields (47, 49, 51, 52, 59), whose bytes stay in the
// drive's order (low ATA byte first), and the capacities, which read as one big-endian value.
inline u8 ide_id_byte(const u16* id, int word, int high) {
    // Word w starts at byte 2 × w, and high picks the byte after it: word 59 gives byte 118 for
    // low and 119 for high. Reading bytes keeps the result independent of the host's byte order,
    // which a shift of the 16-bit word would not.
    return reinterpret_cast<const u8*>(id)[2 * word + (high ? 1 : 0)];
}
inline u8 ide_id_max_multsect(const u16* id) { return ide_id_byte(id, 47, 0); }
// The upper byte of word 49, so the standard's bits 8 and 9 appear here as 0x01 (DMA) and 0x02
// (LBA).
inline u8 ide_id_capability(const u16* id) { return ide_id_byte(id, 49, 1); }
inline u8 ide_id_multsect(const u16* id) { return ide_id_byte(id, 59, 0); }
// Bit 0 of this byte, bit 8 of word 59, says whether ide_id_multsect holds a real setting. Test
// that bit and not the whole byte, since the other bits do not carry this meaning.
inline u8 ide_id_multsect_valid(const u16* id) { return ide_id_byte(id, 59, 1); }
// The more significant word comes first here, the reverse of the ATA order: 0x00123456 sectors are
// id[60] = 0x0012 and id[61] = 0x3456. The setter below splits a value the same way, so the two
// must change together.
inline u32 ide_id_lba_capacity(const u16* id) { return u32(id[60]) << 16 | id[61]; }
inline void ide_id_set_lba_capacity(u16* id, u32 v) { id[60] = u16(v >> 16), id[61] = u16(v); }
inline u64 ide_id_capacity48(const u16* id) {
    // Each shifted word is widened first; without that it would be shifted as an int, too narrow
    // for shifts of 32 and 48. A block with id[101] = 1 and the other three zero gives 2^32
    // sectors, or 2 TiB.
    return u64(id[100]) << 48 | u64(id[101]) << 32 | u64(id[102]) << 16 | id[103];
}
// Points into the block at byte 54. The model is 40 characters padded with blanks and has no
// terminating zero, so it must not be used as a C string; ide_id_string(id, 27, 40, out) makes
// one, with 41 bytes in out.
inline const char* ide_id_model(const u16* id) { return reinterpret_cast<const char*>(&id[27]); }
inline bool ide_id_lba48(const u16* id) {
    // Bit 10 of word 83 says the drive supports 48-bit addressing, the same bit of word 86 that it
    // is enabled; both are required. With no identification block the answer is false.
    return id && (id[83] & 0x0400) && (id[86] & 0x0400);
}

extern "C" {
// Records (ide_records.cpp).
extern hwif ide_hwifs[MAX_HWIFS];
extern ide_module* ide_probe;
extern ide_module* ide_modules;
extern int initializing;
// Ten entries against eight interfaces, so an index below MAX_HWIFS stays inside the table.
extern const u8 ide_hwif_majors[10];
void ide_hwif_defaults(int index);
request_queue* ide_get_queue(dev_t dev);
ide_drive* get_info_ptr(dev_t dev);
int drive_is_flashcard(ide_drive* drive);
bool ide_id_model_has(const u16* id, const char* word);
unsigned long current_capacity(ide_drive* drive);

// Register access (ide_io.cpp).
u8 ide_in(hwif* h, int reg);
void ide_out(hwif* h, int reg, u8 value);
// Both drives of an interface answer at the same ports, so this reads from whichever drive is
// selected at the moment. Call ide_select_drive first when that may be the other one.
inline u8 ide_drive_in(ide_drive* d, int reg) { return ide_in(d->hwif, reg); }
inline void ide_drive_out(ide_drive* d, int reg, u8 v) { ide_out(d->hwif, reg, v); }
u8 ide_status(ide_drive* drive);
void ide_select_drive(ide_drive* drive);
void ide_udelay(unsigned long us);
void ide_delay_50ms();
// True when each good bit is set and no other bad bit is. With good 0x50 and bad 0x89, status 0x50
// passes and 0x58 fails because DRQ is on. A bit in both masks counts as good: it has to be set.
inline bool ide_ok_stat(u8 stat, u8 good, u8 bad) { return (stat & (good | bad)) == good; }
// Gives null while the interface has not joined a group, as nothing is checked here.
inline hwgroup* drive_group(ide_drive* d) { return d->hwif->group; }

// Dispatch (ide_dispatch.cpp, ide_timer.cpp).
void do_ide_request(request_queue* q);
void ide_service_hwgroup(hwgroup* group, int masked_irq);
int ide_start_request(ide_drive* drive, blkdev_request* rq);
int ide_do_special(ide_drive* drive);
void ide_set_handler(ide_drive* drive, ide_handler_fn handler, unsigned long timeout,
                     ide_expiry_fn expiry);
void ide_cmd(ide_drive* drive, u8 command, u8 nsect, ide_handler_fn handler);
void ide_end_request(int uptodate, hwgroup* group);
void ide_intr(int irq, void* dev_id, exception_frame* regs);
void ide_timer_expiry(unsigned long data);
void ide_unexpected_intr(int irq, hwgroup* group);
void restart_request(ide_drive* drive);
void ide_stall_queue(ide_drive* drive, unsigned long timeout);
int drive_is_ready(ide_drive* drive);
int ide_spin_wait_hwgroup(ide_drive* drive);

// Drive commands (ide_drive_cmd.cpp).
int ide_execute_drive_cmd(ide_drive* drive, blkdev_request* rq);
void ide_end_drive_cmd(ide_drive* drive, u8 stat, u8 err);
int drive_cmd_intr(ide_drive* drive);
void ide_init_drive_cmd(blkdev_request* rq);
int ide_do_drive_cmd(ide_drive* drive, blkdev_request* rq, int action);
int ide_wait_cmd(ide_drive* drive, int cmd, int nsect, int feature, int sectors, u8* buf);
int ide_wait_cmd_task(ide_drive* drive, u8* buf);

// Errors and reset (ide_error.cpp, ide_reset.cpp).
int ide_wait_stat(int* startstop, ide_drive* drive, u8 good, u8 bad, unsigned long timeout);
u8 ide_dump_status(ide_drive* drive, const char* msg, u8 stat);
int ide_error(ide_drive* drive, const char* msg, u8 stat);
int ide_do_reset(ide_drive* drive);
int ide_reset_start(ide_drive* drive, int do_not_try_atapi);
void ide_pre_reset(ide_drive* drive);
void ide_dma_crc_check(ide_drive* drive);
void ide_dma_timeout_retry(ide_drive* drive);
void ide_flush_leftover_data(ide_drive* drive);
u32 task_read_24(ide_drive* drive);
// Whether an error register value comes with the failing sector's address in the task file.
bool ide_error_has_address(u8 err);
// The drive-wide sector the task file names after a failed command; false when it names none.
bool ide_failed_sector(ide_drive* drive, u64* sector);

// Data transfer and taskfiles (ide_pio.cpp, ide_taskfile.cpp, ide_task_handlers.cpp).
void ide_input_data(ide_drive* drive, void* buffer, unsigned words);
void ide_output_data(ide_drive* drive, const void* buffer, unsigned words);
void atapi_input_bytes(ide_drive* drive, void* buffer, unsigned bytes);
void atapi_output_bytes(ide_drive* drive, const void* buffer, unsigned bytes);
void ide_pio_input(ide_drive* drive, void* buffer, unsigned words);
void ide_pio_output(ide_drive* drive, const void* buffer, unsigned words);
void ide_swap_data_bytes(void* buffer, unsigned words);
// Byte-exact ATAPI moves, and the read-off or zero-fill of what the drive still wants
// (atapi_io.cpp); an IDENTIFY string without its trailing blanks (chars + 1 bytes of out).
void atapi_input_exact(ide_drive* drive, u8* buffer, unsigned bytes);
void atapi_output_exact(ide_drive* drive, const u8* buffer, unsigned bytes);
void atapi_discard(ide_drive* drive, unsigned bytes);
void atapi_pad(ide_drive* drive, unsigned bytes);
void ide_id_string(const u16* id, int word, int chars, char* out);
// "breada_readahead", "file_readahead" and "max_kb_per_request" of an ATAPI drive.
void atapi_add_request_settings(ide_drive* drive);
void do_taskfile(ide_drive* drive, const u8* regs, const u8* hob, ide_handler_fn handler);
int do_rw_taskfile(ide_drive* drive, ide_task* task);
int ide_cmd_type_parser(ide_task* task);
ide_prehandler_fn ide_pre_handler_parser(const u8* regs, const u8* hob);
ide_handler_fn ide_handler_parser(const u8* regs, const u8* hob);
void ide_init_drive_taskfile(blkdev_request* rq);
int ide_wait_taskfile(ide_drive* drive, const u8* regs, const u8* hob, u8* buf);
int ide_raw_taskfile(ide_drive* drive, ide_task* task, u8* buf);
int ide_taskfile_ioctl(ide_drive* drive, inode* i, file* f, unsigned cmd, unsigned long arg);
int task_no_data_intr(ide_drive* drive);
int task_in_intr(ide_drive* drive);
int task_mulin_intr(ide_drive* drive);
int task_out_intr(ide_drive* drive);
int task_mulout_intr(ide_drive* drive);
int set_multmode_intr(ide_drive* drive);
int set_geometry_intr(ide_drive* drive);
int recal_intr(ide_drive* drive);
int pre_task_out_intr(ide_drive* drive, blkdev_request* rq);

// Transfer modes (ide_modes.cpp).
extern int idebus_speed;
extern int bus_speed_mhz;
const char* ide_xfer_name(u8 code);
const char* ide_dma_action_name(int action);
const char* ide_media_name(ide_drive* drive);
int ide_bus_speed();
int system_bus_clock();
u8 ide_auto_reduce_xfer(ide_drive* drive);
int set_transfer(ide_drive* drive, const ide_task* task);
int ide_ata66_check(ide_drive* drive, const ide_task* task);
int ide_config_drive_speed(ide_drive* drive, u8 speed);
int ide_driveid_update(ide_drive* drive);

// Registration and probing (ide_register.cpp, ide_probe.cpp, ide_setup_hwif.cpp).
void ide_setup_ports(ide_hw_regs* hw, u32 base, const int* offsets, u32 ctrl, u32 intr,
                     ide_ack_intr_fn ack_intr, int irq);
int ide_register_hw(ide_hw_regs* hw, hwif** result);
int ide_register(u32 data_port, u32 ctl_port, int irq);
// 0, -EINVAL for no such interface, -EBUSY while a drive of it is in use.
int ide_unregister(unsigned index);
void hwif_unregister(hwif* h);
int ide_probe_init();
u8 export_probe_for_drive(ide_drive* drive);
void export_ide_init_queue(ide_drive* drive);
void hwif_register_disks(hwif* h);
void ide_probe_hwif(hwif* h);
int ide_hwif_setup(hwif* h);
int ide_hwgroup_join(hwif* h);
int ide_drive_queue_init(ide_drive* drive);

// Device files, settings and /proc/ide (ide_fops.cpp, ide_ioctl.cpp, ide_settings.cpp,
// ide_proc.cpp).
extern const block_device_operations ide_fops;
int ide_dev_open(inode* i, file* f);
int ide_dev_release(inode* i, file* f);
int ide_dev_ioctl(inode* i, file* f, unsigned int cmd, unsigned long arg);
int ide_dev_media_changed(dev_t dev);
int ide_revalidate_disk(dev_t dev);
void ide_fixstring(u8* s, int bytecount, int byteswap);
void ide_add_setting(ide_drive* drive, const char* name, u32 rw, int read_ioctl,
                     int write_ioctl, int data_type, int min, int max, int mul, int div,
                     void* data, int (*set)(ide_drive*, int));
void ide_remove_setting(ide_drive* drive, const char* name);
ide_setting* ide_setting_by_ioctl(ide_drive* drive, int cmd);
ide_setting* ide_setting_by_name(ide_drive* drive, const char* name);
void ide_remove_auto_settings(ide_drive* drive);
int ide_setting_read(ide_drive* drive, ide_setting* s);
int ide_setting_write(ide_drive* drive, ide_setting* s, int value);
void ide_add_generic_settings(ide_drive* drive);
int ide_set_io_32bit(ide_drive* drive, int value);
int ide_set_using_dma(ide_drive* drive, int value);
int ide_set_pio_mode(ide_drive* drive, int value);
int proc_ide_read_geometry(char* page, char** start, long off, int count, int* eof,
                           void* data);
void ide_add_proc_entries(proc_entry* dir, const ide_proc_entry* table, void* data);
void ide_remove_proc_entries(proc_entry* dir, const ide_proc_entry* table);
void create_proc_ide_interfaces();
void recreate_proc_ide_device(hwif* h, ide_drive* drive);
void destroy_proc_ide_device(hwif* h, ide_drive* drive);
// The "capacity" entry and the attached subdriver's own table in the drive's directory.
void ide_add_driver_proc(ide_drive* drive);
void ide_remove_driver_proc(ide_drive* drive);
void proc_ide_create();
void proc_ide_destroy();
int proc_ide_finish(char* page, char** start, long off, int count, int* eof, int len);

// Amiga interfaces (ide_gayle.cpp, ide_buddha.cpp).
extern int ide_doubler_on;
void gayle_probe();
void buddha_probe();
int buddha_ack(hwif* h);
int xsurf_ack(hwif* h);
int gayle_ack_a4000(hwif* h);
int gayle_ack_a1200(hwif* h);

// Boot options and start-up (ide_options.cpp, ide_boot.cpp).
extern u32 ide_data_ready;
extern int ide_noautodma;
extern void* ide_devfs_handle;
int ide_setup(char* word);
// No count of the keywords is passed, so the list must mark its own end; max_vals bounds what may
// be stored in vals.
int ide_match_parm(const char* s, const char* const* keywords, int* vals, int max_vals);
void ide_data_init();
int ide_boot_init();

// BIOS geometry (ide_geometry.cpp).
int ide_remap_bios_geometry(dev_t dev, int kind, int heads, const char* msg);
void ide_ontrack_geometry(ide_drive* drive, int heads, unsigned* c, unsigned* h, unsigned* s);

// Subdrivers and modules (ide_subdriver.cpp).
ide_drive* ide_scan_devices(u8 media, const char* name, ide_subdriver* driver, int n);
int ide_register_subdriver(ide_drive* drive, ide_subdriver* driver, int version);
int ide_unregister_subdriver(ide_drive* drive);
int ide_register_module(ide_module* module);
void ide_unregister_module(ide_module* module);
int ide_replace_subdriver(ide_drive* drive, const char* name);
int ide_reinit_drive(ide_drive* drive);
void ide_run_probe_module();
void ide_run_driver_modules();
void ide_revalidate_pending();
int ide_notify_reboot(notifier_block* n, unsigned long event, void* data);

// The media subdrivers' start and attach routines.
int ide_disk_boot_init();
// The three reinit routines fit ide_subdriver::reinit and the boot routines beside them fit
// ide_module::init, so their signatures are tied to those two records.
int idedisk_reinit(ide_drive* drive);
int ide_cdrom_boot_init();
int idecd_reinit(ide_drive* drive);
int ide_floppy_boot_init();
int idefloppy_reinit(ide_drive* drive);
}
