// Block-device files: what the super-block code needs of an opened block device.
#pragma once
#include <tavek/types.h>

struct inode;
struct bdev;

// Kinds of a block-device open.
enum : int { BDEV_FILE = 0, BDEV_SWAP = 1, BDEV_FS = 2, BDEV_RAW = 3 };

extern "C" {
// The `bdev` of a block-special inode, bound to it; none without memory.
bdev* bdev_attach_inode(inode* i);
int blkdev_get(bdev* b, int mode, unsigned flags, int kind);
int blkdev_put(bdev* b, int kind);
int check_disk_change(dev_t dev);
int is_read_only(dev_t dev);
}
