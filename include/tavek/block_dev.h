// Block devices seen from the file-system side: the driver operations of a major, the
// registry of majors, and the one record per device in use with its own inode and cache.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>
#include <asm/semaphore.h>

struct inode;
struct file;
struct loaded_module;

struct block_device_operations {
    int (*open)(inode* i, file* f);
    int (*release)(inode* i, file* f);
    int (*ioctl)(inode* i, file* f, unsigned int command, unsigned long argument);
    int (*check_media_change)(dev_t dev);
    int (*revalidate)(dev_t dev);
    loaded_module* owner;
};

struct bdev {
    list_link bd_hash_link;
    int bd_count;  // atomic
    inode* bd_inode;
    u32 bd_dev;
    int bd_open_count;
    const block_device_operations* bd_ops;
    semaphore bd_sem;
    list_link bd_inode_list;
};

// Kinds of opener of a block device.
enum : int { BDEV_FILE = 0, BDEV_SWAP = 1, BDEV_FS = 2, BDEV_RAW = 3 };

extern "C" {
int register_blkdev(unsigned int major, const char* name, const block_device_operations* ops);
int unregister_blkdev(unsigned int major, const char* name);
const block_device_operations* get_blkdev_ops(unsigned int major);
const char* bdevname(dev_t dev);
// The block majors' lines that fit whole in room bytes (the terminator included).
int blkdev_list_text(char* page, int room);
// The `bdev` of a block-special inode, bound to it; none without memory.
bdev* bdev_attach_inode(inode* i);
int blkdev_get(bdev* b, int mode, unsigned flags, int kind);
int blkdev_put(bdev* b, int kind);
int check_disk_change(dev_t dev);
}

struct super_block;
struct address_space_operations;
struct file_operations;

extern "C" {
extern const file_operations def_blk_fops;
extern const address_space_operations blkdev_aops;

bdev* bdget(u32 dev);
void bdput(bdev* b);
bdev* bdev_attach_inode(inode* i);
void bdev_detach_inode(inode* i);
int blkdev_get(bdev* b, int mode, unsigned flags, int kind);
int blkdev_put(bdev* b, int kind);
int blkdev_open(inode* i, file* f);
int blkdev_close(inode* i, file* f);
int blkdev_ioctl(inode* i, file* f, unsigned int command, unsigned long argument);
int ioctl_by_bdev(bdev* b, unsigned int command, unsigned long argument);
int check_disk_change(dev_t dev);
int set_blocksize(dev_t dev, int size);
int sb_set_blocksize(super_block* sb, int size);
int sb_min_blocksize(super_block* sb, int size);
// Writes the device's dirty pages and buffers and waits for both; the first error.
int blkdev_fsync_inode(bdev* b);
u32 blkdev_max_block(dev_t dev);
u64 blkdev_size_bytes(dev_t dev);
void bdev_cache_boot_init();
}
