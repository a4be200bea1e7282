// RAM disks (block major 1): sixteen disks kept in their own page cache, and the initial
// RAM disk at minor 250.
#pragma once
#include <tavek/types.h>

struct request_queue;
struct buffer_head;
struct inode;
struct file;

constexpr int RAMDISK_MAJOR = 1;
constexpr int RAMDISK_COUNT = 16;
constexpr int INITRD_MINOR = 250;

extern "C" {
extern int ramdisk_size;
extern int ramdisk_blocksize;

int ramdisk_init();
void ramdisk_exit();
int ramdisk_make_request(request_queue* q, int direction, buffer_head* bh);
int ramdisk_open(inode* i, file* f);
int ramdisk_ioctl(inode* i, file* f, unsigned int command, unsigned long argument);
}
