// Device inodes: how file systems make the inodes of device nodes, FIFOs and sockets.
#pragma once
#include <tavek/types.h>

struct inode;

extern "C" {
void init_special_inode(inode* i, u32 mode, int dev);
}
