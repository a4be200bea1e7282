// Boot-information records that the Amiga-side loader leaves directly behind the image.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>

struct bi_record {
    u16 tag;   // 0 ends the list
    u16 size;  // whole record, header included
    u32 data[];
};

enum bi_tag : u16 {
    BI_LAST = 0x0000, BI_MACHTYPE = 0x0001, BI_CPUTYPE = 0x0002, BI_FPUTYPE = 0x0003,
    BI_MMUTYPE = 0x0004, BI_MEMCHUNK = 0x0005, BI_RAMDISK = 0x0006, BI_COMMAND_LINE = 0x0007,
    BI_AMIGA_MODEL = 0x8000, BI_AMIGA_AUTOCON = 0x8001, BI_AMIGA_CHIP_SIZE = 0x8002,
    BI_AMIGA_VBLANK = 0x8003, BI_AMIGA_PSFREQ = 0x8004, BI_AMIGA_ECLOCK = 0x8005,
    BI_AMIGA_CHIPSET = 0x8006, BI_AMIGA_SERPER = 0x8007, BI_AMIGA_PCI_BRIDGE = 0x8008,
    BI_AMIGA_BOARD_SCSI = 0x8009,
};

constexpr int CL_SIZE = 256;

extern "C" {
// The kernel command-line buffer: the tag 7 text, at most 255 characters and a 0.
extern char cmd_line[CL_SIZE];
// Place and size of the initial RAM disk as the loader gave them (0 when none).
extern u32 bootinfo_ramdisk_addr;
extern u32 bootinfo_ramdisk_size;
}

asmlinkage void parse_bootinfo(const bi_record* first);
asmlinkage int amiga_parse_bootinfo(const bi_record* record);

// The first record: the first byte after the image's zero-initialised data.
extern "C" char _end[];
