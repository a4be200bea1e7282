// Changing a file's size by name.
#pragma once
#include <tavek/types.h>

struct dentry;

extern "C" {
// Sets the size of the dentry's inode through an attribute change; 0 or an error.
int do_truncate(dentry* d, loff_t length);
}
