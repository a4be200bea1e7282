// The generic seek operations and the read operation of directories that file systems put
// into their file operations.
#pragma once
#include <tavek/types.h>
#include <tavek/file_table.h>

struct file;
struct file_operations;

extern "C" {
loff_t generic_file_llseek(file* f, loff_t offset, int origin);
loff_t default_llseek(file* f, loff_t offset, int origin);
loff_t no_llseek(file* f, loff_t offset, int origin);
ssize_t generic_read_dir(file* f, char* buffer, size_t count, loff_t* pos);
// Read-only regular files: seek, read and map through the page cache.
extern const file_operations generic_ro_fops;
}
