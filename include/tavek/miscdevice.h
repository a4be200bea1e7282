// Small character drivers that share major 10, one minor each.
#pragma once

// Defines the record a driver supplies and the calls that add or remove it.
struct file_operations;

constexpr int MISC_MAJOR = 10;
constexpr int MISC_DYNAMIC_MINOR = 255;

struct misc_device {
    int minor;
    const char* name;
    const file_operations* fops;
    // The links are embedded, so a record must outlive its registration.
    misc_device* next;
    misc_device* prev;
    void* devfs_handle;
};

extern "C" {
int misc_register(misc_device* misc);
int misc_deregister(misc_device* misc);
int misc_proc_read(char* page, char** start, long off, int count, int* eof, void* data);
}
