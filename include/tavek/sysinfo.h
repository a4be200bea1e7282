// The system-information record of the sysinfo call (64 bytes, as user programs see it).
#pragma once
#include <tavek/types.h>

#include <tavek/abi/sysinfo.h>

extern "C" {
// The memory fields of the record, in pages.
void si_meminfo(sysinfo* info);
// Scales the memory fields to bytes where they fit, else leaves them in pages with mem_unit.
void sysinfo_scale_units(sysinfo* info);
}
