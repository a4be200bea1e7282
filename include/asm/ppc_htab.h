// /proc/ppc_htab's file operations and the report they read.
#pragma once
#include <tavek/types.h>

struct file;

extern "C" {
long htab_proc_read(file* f, char* buffer, size_t count, long long* position);
long htab_proc_write(file* f, const char* buffer, size_t count, long long* position);
long long htab_proc_seek(file* f, long long offset, int origin);
// The whole report as it stands now; returns its length.
int htab_report(char* buf, int size);
}
