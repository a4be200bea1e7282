// File locks and leases: what the open-file layer asks when a file is closed.
#pragma once
#include <tavek/types.h>

struct file;
struct files_struct;

extern "C" {
// The flock locks and leases of the file go at its last close.
void locks_remove_flock(file* f);
// The POSIX locks that owner holds on the file go at each close.
void locks_remove_posix(file* f, files_struct* owner);
}
