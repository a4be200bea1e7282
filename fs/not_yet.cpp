// Stand-ins for routines of the file layer whose owners are not built yet. Each does what the
// kernel without that piece honestly can; the piece that builds a routine deletes its stand-in
// here (the link checks that no routine has both).
#include <tavek/errno.h>
#include <tavek/initcalls.h>

extern "C" {
// Boot-time set-up of pieces not built yet: there is nothing to set up.
int bdflush_boot_init() { return -ENODEV; }
int pipefs_boot_init() { return -ENODEV; }
int fasync_cache_init() { return -ENODEV; }
int filelock_boot_init() { return -ENODEV; }
int dnotify_cache_init() { return -ENODEV; }
int script_format_boot_init() { return -ENODEV; }
int elf_format_boot_init() { return -ENODEV; }
int ext3_boot_init() { return -ENODEV; }
int journal_boot_init() { return -ENODEV; }
int ext2_boot_init() { return -ENODEV; }
int cramfs_boot_init() { return -ENODEV; }
int ramfs_boot_init() { return -ENODEV; }
int minix_boot_init() { return -ENODEV; }
int fat_boot_init() { return -ENODEV; }
int msdos_boot_init() { return -ENODEV; }
int vfat_boot_init() { return -ENODEV; }
int isofs_boot_init() { return -ENODEV; }
int hfs_boot_init() { return -ENODEV; }
int nfs_boot_init() { return -ENODEV; }
int affs_boot_init() { return -ENODEV; }
int romfs_boot_init() { return -ENODEV; }
int devpts_boot_init() { return -ENODEV; }
}
