// What the RAM disk's two files share.
#pragma once
#include <tavek/types.h>

struct bdev;

extern "C" {
// Whole tables of 256 minors: the block layer indexes them by any minor, 250 included.
extern int ramdisk_hardsec[256];
extern int ramdisk_blocksizes[256];
extern int ramdisk_kbytes[256];

// The disk's record, taken at first use and held from then on; none without memory.
bdev* ramdisk_hold_device(int minor);
// Forgets a held record and drops every buffer of the disk.
void ramdisk_release_device(int minor);
}
