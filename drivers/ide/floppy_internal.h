// Shared by the files of the ATAPI floppy subdriver: its packet and per-drive records.
#pragma once
#include <tavek/ide.h>
#include <tavek/kernel.h>

// Defines the record of one packet command and the state kept for each drive. A packet can live on
// a caller's stack or in the state's ring, and carries its command, buffer and result together.
// The state is reached through the drive's driver_data, and its flag word is handled through the
// atomic helpers.
constexpr int AFLOPPY_RING = 13;
constexpr int AFLOPPY_INLINE = 256;
constexpr int AFLOPPY_ERR_FAILED = 101;
constexpr int AFLOPPY_PACKET_REQUEST = 0x5a;
constexpr unsigned long AFLOPPY_WAIT_CMD = 5000;
constexpr int AFLOPPY_MAX_BYTES = 0xfc00;

// Ioctls.
enum : u32 { AFLOPPY_FORMAT_QUERY = 0x4600, AFLOPPY_FORMAT_CAPACITIES = 0x4601,
             AFLOPPY_FORMAT_BEGIN = 0x4602, AFLOPPY_FORMAT_STATUS = 0x4603 };

// Packet flags and state flags.
enum : u32 { PC_WRITING = 0x20, PC_QUIET = 0x40 };
// These bits belong to afloppy_state::flags; the PC_ bits above belong to a packet's own flags.
enum : u32 { AF_DRQ_INTERRUPT = 0x1, AF_MEDIA_CHANGED = 0x2, AF_FORMAT_IN_PROGRESS = 0x8,
             AF_CLIK_DRIVE = 0x10, AF_ZIP_DRIVE = 0x20 };

struct afloppy_packet {
    u8 command_bytes[12];
    s32 retries;
    s32 error;
    s32 expected_bytes;
    s32 transferred;
    // Set to 12 for the format command's parameter list, while commands that read set
    // expected_bytes.
    s32 buffer_size;
    u8* chunk_pointer;
    s32 chunk_bytes;
    blkdev_request* request;
    u8* buffer;
    u8* position;
    void (*done)(ide_drive* drive);
    u8 inline_buffer[AFLOPPY_INLINE];
    u32 flags;
};

struct afloppy_state {
    ide_drive* drive;
    afloppy_packet* current_packet;
    afloppy_packet* failed_packet;
    afloppy_packet packet_ring[AFLOPPY_RING];
    s32 packet_ring_next;
    blkdev_request request_ring[AFLOPPY_RING];
    s32 request_ring_next;
    u8 sense_key, asc, ascq;
    u8 ticks;
    // On the scale of afloppy_format_status, where 0x10000 is finished.
    s32 progress;
    s32 blocks;
    s32 block_size;
    // In 512-byte sectors; zero while no disk has been accepted.
    s32 sectors_per_block;
    // This and flexible_page hold the last values printed, so that a message appears only on a
    // change.
    u8 capacity_descriptor[8];
    u8 flexible_page[32];
    s32 write_protected;
    s32 progress_by_sense;
    u32 flags;
};

inline afloppy_state* af_state(ide_drive* drive) {
    return static_cast<afloppy_state*>(drive->driver_data);
}
inline bool af_test(afloppy_state* s, u32 bit) { return __atomic_load_n(&s->flags, __ATOMIC_SEQ_CST) & bit; }
// Atomic, so that two changes to different bits at the same moment do not undo each other.
inline void af_set(afloppy_state* s, u32 bit) { __atomic_fetch_or(&s->flags, bit, __ATOMIC_SEQ_CST); }
inline void af_clear(afloppy_state* s, u32 bit) { __atomic_fetch_and(&s->flags, ~bit, __ATOMIC_SEQ_CST); }
// The old word comes back from the same step that clears the bit, so of two callers only one sees
// it set.
inline bool af_test_and_clear(afloppy_state* s, u32 bit) {
    return __atomic_fetch_and(&s->flags, ~bit, __ATOMIC_SEQ_CST) & bit;
}

// The packet road (floppy_io.cpp).
void afloppy_init_packet(afloppy_packet* pc);
afloppy_packet* afloppy_next_packet(ide_drive* drive);
blkdev_request* afloppy_next_request(ide_drive* drive);
int afloppy_issue_packet(ide_drive* drive, afloppy_packet* pc);
int afloppy_queue_wait(ide_drive* drive, afloppy_packet* pc);
int afloppy_end_request(int uptodate, hwgroup* group);
int afloppy_do_request(ide_drive* drive, blkdev_request* rq, unsigned long block);
void afloppy_make_sense(afloppy_packet* pc);
void afloppy_take_sense(afloppy_state* s, const u8* sense);
