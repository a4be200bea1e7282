// The lock manager as the NFS client sees it: its service started and stopped per mount, and
// the client call that takes a file lock from the server.
#pragma once
#include <tavek/types.h>

struct inode;
struct file_lock;

extern "C" {
int lockd_up();
void lockd_down();
int nlmclnt_proc(inode* i, int cmd, file_lock* fl);
}
