// The character-device registry, and how file systems make the inodes of device nodes,
// FIFOs and sockets.
#pragma once
#include <tavek/types.h>

struct inode;
struct file;
struct file_operations;

extern "C" {
void init_special_inode(inode* i, u32 mode, int dev);
}

constexpr int MAX_CHRDEV = 255;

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
