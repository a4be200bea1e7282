// Reading, writing and seeking through open files: the generic operations that file systems
// put into their file operations.
#pragma once
#include <tavek/types.h>

struct file;

extern "C" {
// The read operation of directories.
ssize_t generic_read_dir(file* f, char* buffer, size_t count, loff_t* pos);
}
