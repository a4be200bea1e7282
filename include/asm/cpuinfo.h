// /proc/cpuinfo's sequence and its lines, and the drive-identification conversion.
#pragma once
#include <tavek/types.h>

struct seq_file;
struct seq_operations;
struct processor_spec;

extern "C" {
void* cpuinfo_start(seq_file* m, long long* position);
void* cpuinfo_next(seq_file* m, void* element, long long* position);
void cpuinfo_stop(seq_file* m, void* element);
int cpuinfo_show(seq_file* m, void* element);
extern const seq_operations cpuinfo_op;

// The processor block's lines, each into a buffer; they return the length.
int cpuinfo_cpu_line(char* buf, int size, const processor_spec* row, u32 pvr);
int cpuinfo_revision_line(char* buf, int size, u32 pvr);
int cpuinfo_bogomips_line(char* buf, int size, unsigned long loops_per_jiffy);

// An ATA IDENTIFY block of 256 little-endian words, to host order in place.
void ppc_generic_ide_fix_driveid(u16* id);
}
