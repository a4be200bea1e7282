// What the partition readers share: reading one sector of the disk, recording a partition,
// the field decoders and the readers themselves, tried in order by check.cpp.
#pragma once
#include <tavek/types.h>
#include <tavek/blkdev.h>
#include <tavek/byteorder.h>
#include <tavek/string.h>

struct bdev;
struct page;

namespace partitions {

// The 512 bytes of sector n through the device's page cache, the page held in `*held`;
// none when the sector cannot be read.
const u8* read_disk_sector(bdev* b, u32 n, page** held);
void put_sector(page* held);

// Records start and length at `minor` (bounded by the disk) and prints the partition's name.
void add_partition_entry(gendisk* hd, int minor, u32 start, u32 length);

// True while `minor` is still one of the disk's minors; `first_part_minor` is the disk's
// first minor plus one.
inline bool minor_inside(const gendisk* hd, int minor, int first_part_minor) {
    return minor < first_part_minor - 1 + hd->max_partitions;
}

inline u16 get_le16(const u8* p) {
    u16 v;
    memcpy(&v, p, 2);
    return le16_to_cpu(v);
}
inline u32 get_le32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return le32_to_cpu(v);
}
inline u32 get_be32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return be32_to_cpu(v);
}

// Whether the warnings of unreadable tables are printed (on by default).
extern int warn_no_part;

// The readers: 1 recognised, 0 not this format, negative when a sector was unreadable.
int msdos_partition(gendisk* hd, bdev* b, u32 first_sector, int first_part_minor);
int amiga_partition(gendisk* hd, bdev* b, u32 first_sector, int first_part_minor);
int atari_partition(gendisk* hd, bdev* b, u32 first_sector, int first_part_minor);

// Sub-labels inside a PC partition at `minor`; new partitions go to `*next` onwards.
void parse_bsd(gendisk* hd, bdev* b, int minor, int first_part_minor, int* next, const char* family,
               int max_entries);
void parse_solaris_x86(gendisk* hd, bdev* b, int minor, int first_part_minor, int* next);
void parse_unixware(gendisk* hd, bdev* b, int minor, int first_part_minor, int* next);

}  // namespace partitions
