// Raw devices: character major 162, minors 1-255 bound to block devices for sector-sized
// transfers straight between user memory and the disk; minor 0 makes the bindings.
#pragma once
#include <tavek/types.h>
#include <asm/semaphore.h>

struct bdev;
struct inode;
struct file;

constexpr unsigned RAW_MAJOR = 162;
constexpr int RAW_MINORS = 256;

enum : u32 { RAW_BIND = 0x2000ac00, RAW_QUERY_BIND = 0x2000ac01 };

// The control ioctls' user record.
struct raw_bind_request {
    int raw_minor;
    u32 padding;
    u64 block_major;
    u64 block_minor;
};
static_assert(sizeof(raw_bind_request) == 24);
static_assert(__builtin_offsetof(raw_bind_request, block_major) == 8);

struct raw_binding {
    bdev* binding;
    int users;
    int sector_size;
    int sector_bits;
    semaphore mutex;
};

extern "C" {
int raw_dev_open(inode* i, file* f);
int raw_dev_release(inode* i, file* f);
ssize_t raw_dev_read(file* f, char* buffer, size_t size, loff_t* pos);
ssize_t raw_dev_write(file* f, const char* buffer, size_t size, loff_t* pos);
int raw_dev_ioctl(inode* i, file* f, unsigned int command, unsigned long argument);
int raw_control_ioctl(inode* i, file* f, unsigned int command, unsigned long argument);
}
