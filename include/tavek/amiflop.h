// The Amiga floppy driver's start-up, run by the block layer's boot set-up, and its two track
// layouts: a whole track's image built from the track buffer for a write, and a raw track read
// back into the track buffer's sectors.
#pragma once
#include <tavek/types.h>

// One track's worth of work for a layout's reader or writer.
struct amiflop_track {
    u8* raw;              // the raw buffer, longword aligned
    unsigned raw_bytes;   // what a read captured there (read_bytes)
    u8* track_buffer;     // `sectors` x 512 bytes
    unsigned sectors;     // sectors per track (layout sectors x sector_factor)
    unsigned sector_factor;
    int track;            // the drive's current track, cylinder x 2 + head
    int drive;            // for messages only
};

constexpr unsigned AMIFLOP_TRACK_BUFFER = 22 * 512;

extern "C" {
int amiflop_init();
// The "floppy=" word of the Amiga set-up: the type of drive 0.
void amiflop_df0_type_setup(char* text, int* ints);
// Readers return 0, or 1 (no sync), 2 (header), 3 (data) or 4 (wrong track).
int amiga_track_decode(const amiflop_track* t);
// Writers return the bytes of the image they built at the start of the raw buffer.
unsigned amiga_track_encode(const amiflop_track* t);
int dos_read(const amiflop_track* t);
unsigned dos_track_encode(const amiflop_track* t);
// The MS-DOS layout's nibble decoding table; built once at start-up.
void dos_decode_table_init();
// CRC-CCITT (0x1021, most significant bit first) of `n` bytes, continuing from `crc`.
u16 dos_crc(u16 crc, const u8* data, unsigned n);
// The Amiga layout's checksum of `n` decoded longwords.
u32 amiga_checksum(const u32* longs, unsigned n);
}
