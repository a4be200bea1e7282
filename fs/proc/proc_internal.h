// What the files of /proc share among themselves: the slice rule of whole-page texts, the
// producers of the system files and the operation tables of the special ones.
#pragma once
#include <tavek/proc_fs.h>

struct file_operations;

// Emits "." and ".." at listing positions 0 and 1; false when the caller's buffer refused one.
bool proc_fill_dots(file* f, void* buffer, readdir_callback fill, u32 self_ino, u32 parent_ino);

// Ends a text written whole from the page's start: the reader's slice, at most count.
int proc_calc_metrics(char* page, char** start, off_t off, int count, int* eof, int len);

int loadavg_read_proc(char* page, char** start, off_t off, int count, int* eof, void* data);
int uptime_read_proc(char* page, char** start, off_t off, int count, int* eof, void* data);
int meminfo_read_proc(char* page, char** start, off_t off, int count, int* eof, void* data);
int version_read_proc(char* page, char** start, off_t off, int count, int* eof, void* data);
int hardware_read_proc(char* page, char** start, off_t off, int count, int* eof, void* data);
int kstat_read_proc(char* page, char** start, off_t off, int count, int* eof, void* data);
int devices_read_proc(char* page, char** start, off_t off, int count, int* eof, void* data);
int interrupts_read_proc(char* page, char** start, off_t off, int count, int* eof, void* data);
int filesystems_read_proc(char* page, char** start, off_t off, int count, int* eof, void* data);
int dma_read_proc(char* page, char** start, off_t off, int count, int* eof, void* data);
int ioports_read_proc(char* page, char** start, off_t off, int count, int* eof, void* data);
int cmdline_read_proc(char* page, char** start, off_t off, int count, int* eof, void* data);
int memory_read_proc(char* page, char** start, off_t off, int count, int* eof, void* data);
int execdomains_read_proc(char* page, char** start, off_t off, int count, int* eof, void* data);

extern const file_operations proc_kmsg_operations;
extern const file_operations proc_kcore_operations;
extern const file_operations proc_profile_operations;
