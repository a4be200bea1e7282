// The system-information record of the sysinfo call (64 bytes, as user programs see it).
#pragma once
#include <tavek/types.h>

struct sysinfo {
    s32 uptime;
    u32 loads[3];
    u32 totalram;
    u32 freeram;
    u32 sharedram;
    u32 bufferram;
    u32 totalswap;
    u32 freeswap;
    u16 procs;
    u16 pad;
    u32 totalhigh;
    u32 freehigh;
    u32 mem_unit;
    char reserved[8];
};
static_assert(sizeof(sysinfo) == 64);

extern "C" {
// The memory fields of the record, in pages.
void si_meminfo(sysinfo* info);
// Scales the memory fields to bytes where they fit, else leaves them in pages with mem_unit.
void sysinfo_scale_units(sysinfo* info);
}
