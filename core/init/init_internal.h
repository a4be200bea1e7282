// Shared by the files of the init thread: the root settings and the steps of the root road.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>
#include <tavek/kernel.h>
#include <tavek/kdev_t.h>

struct kmem_cache;

enum : unsigned long {
    MOUNT_READ_ONLY = 0x1,
    MOUNT_MOVE = 0x2000,
    MOUNT_VERBOSE = 0x8000,
    ROOT_MOUNT_FLAGS_DEFAULT = MOUNT_READ_ONLY | MOUNT_VERBOSE,
};

enum : int {
    OPEN_READ_ONLY = 0,
    OPEN_READ_WRITE = 2,
    OPEN_READ_WRITE_NO_DELAY = 0x802,
};

constexpr dev_t RAMDISK0_DEV = 0x100;

extern "C" {
extern dev_t ROOT_DEV;
extern char root_device_name[64];
extern unsigned long root_mount_flags;
extern int real_root_dev;
extern int initrd_enabled;
extern int ramdisk_load_mode;
extern int ramdisk_prompt;
extern int ramdisk_image_block;
extern char* root_mount_data;
extern char* root_fs_names;
extern int initrd_root_fd;
extern int initrd_old_fd;

dev_t root_name_to_dev(const char* text);
int boot_dev_node_create(const char* path, dev_t dev);
void root_block_mount(const char* device_path, unsigned long flags);
void root_namespace_prepare();
int ramdisk_image_identify(int fd, int start_block);
int ramdisk_image_load(const char* from);
int ramdisk_floppy_load(int minor);
int initrd_load();
void floppy_change_prompt(const char* fmt, ...) __printf(1, 2);
void initrd_handle();
int initrd_rc_run(void* path);
void init_basic_setup();
void initcalls_run();

// Boot options of the root road: each takes the rest of its word, 1 when it is consumed.
int root_option(char* rest);
int noinitrd_option(char* rest);
int load_ramdisk_option(char* rest);
int prompt_ramdisk_option(char* rest);
int ramdisk_start_option(char* rest);
int ro_option(char* rest);
int rw_option(char* rest);
int rootflags_option(char* rest);
int rootfstype_option(char* rest);

}
