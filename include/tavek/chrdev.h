// The character-device registry, and how file systems make the inodes of device nodes,
// FIFOs and sockets.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>
#include <asm/semaphore.h>

struct inode;
struct file;
struct file_operations;

extern "C" {
void init_special_inode(inode* i, u32 mode, int dev);
}

constexpr int MAX_CHRDEV = 255;

// One per character device number that inodes refer to.
struct cdev {
    list_link cd_hash_link;
    int cd_count;  // atomic
    u32 cd_dev;
    int cd_openers;
    semaphore cd_sem;
};

struct chrdev_major {
    const char* name;
    const file_operations* fops;
};

extern "C" {
extern chrdev_major chrdev_majors[MAX_CHRDEV];
int register_chrdev(unsigned major, const char* name, const file_operations* fops);
int unregister_chrdev(unsigned major, const char* name);
const file_operations* get_chrfops(unsigned major, unsigned minor);
int chrdev_open(inode* node, file* f);
const char* cdevname(u16 device);
int get_device_list(char* page);
}

extern "C" {
extern const file_operations def_chr_fops;
extern const file_operations bad_sock_fops;
// Owned by the block-device and pipe layers.
extern const file_operations def_blk_fops;
extern const file_operations def_fifo_fops;
cdev* cdget(u32 dev);
void cdput(cdev* c);
void cdev_cache_init();
}
