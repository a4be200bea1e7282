/* The system-information record of the sysinfo call: 64 bytes; memory figures count units of
   mem_unit bytes. */
#ifndef TAVEK_ABI_SYSINFO_H
#define TAVEK_ABI_SYSINFO_H
#include <tavek/abi/abi.h>

struct sysinfo {
    long uptime;
    unsigned long loads[3];
    unsigned long totalram;
    unsigned long freeram;
    unsigned long sharedram;
    unsigned long bufferram;
    unsigned long totalswap;
    unsigned long freeswap;
    unsigned short procs;
    unsigned short pad;
    unsigned long totalhigh;
    unsigned long freehigh;
    unsigned int mem_unit;
    char reserved[8];
};
abi_pin_size(struct sysinfo, 64);
abi_pin_offset(struct sysinfo, totalram, 16);
abi_pin_offset(struct sysinfo, procs, 40);
abi_pin_offset(struct sysinfo, mem_unit, 52);

#endif
