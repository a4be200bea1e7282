// Shared between the IDE disk driver's files.
#pragma once
#include <tavek/ide.h>

int disk_do_request(ide_drive* drive, blkdev_request* rq, unsigned long block);
int disk_multwrite(ide_drive* drive, unsigned mcount);

// The sectors a 28-bit command can address.
constexpr u64 IDE_LBA28_SECTORS = 0x10000000;
