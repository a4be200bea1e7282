// The boot-time initialisation table: the set-up routines of the built-in subsystems in
// their fixed order. A routine that is not linked in leaves an empty slot, which is skipped.
#include "init_internal.h"
#include <tavek/keventd.h>

#define BOOT_INITCALLS(X)                                                                    \
    X(abi_sysctl_register) X(spawn_ksoftirqd) X(uid_cache_boot_init) X(memory_boot_hook)     \
    X(kswapd_init) X(tmpfs_init) X(bdflush_boot_init) X(pipefs_boot_init)                    \
    X(fasync_cache_init) X(filelock_boot_init) X(dnotify_cache_init)                         \
    X(script_format_boot_init) X(elf_format_boot_init) X(ext3_boot_init)                     \
    X(journal_boot_init) X(ext2_boot_init) X(cramfs_boot_init) X(ramfs_boot_init)            \
    X(minix_boot_init) X(fat_boot_init) X(msdos_boot_init) X(vfat_boot_init)                 \
    X(isofs_boot_init) X(hfs_boot_init) X(nfs_boot_init) X(affs_boot_init)                   \
    X(romfs_boot_init) X(devpts_boot_init) X(parport_boot_init) X(chrdev_boot_init)          \
    X(raw_boot_init) X(amiserial_boot_init) X(ioblix_boot_init) X(amimouse_boot_init)        \
    X(rtc_boot_init) X(device_boot_init) X(ramdisk_init)     X(loop_boot_init)              \
    X(ppp_boot_init) X(ppp_async_boot_init) X(ppp_sync_boot_init) X(ppp_deflate_boot_init)   \
    X(ppp_bsdcomp_boot_init) X(pppox_boot_init) X(pppoe_boot_init) X(ariadne2_boot_init)     \
    X(a2065_boot_init) X(hydra_boot_init) X(ariadne_boot_init) X(ide_disk_boot_init)         \
    X(ide_cdrom_boot_init) X(ide_floppy_boot_init) X(scsi_boot_init)

// Entries 54 to 64: one per SCSI host adapter.
#define SCSI_HOST_INITCALLS(X)                                                               \
    X(scsi_host_boot_init) X(scsi_host_boot_init) X(scsi_host_boot_init)                     \
    X(scsi_host_boot_init) X(scsi_host_boot_init) X(scsi_host_boot_init)                     \
    X(scsi_host_boot_init) X(scsi_host_boot_init) X(scsi_host_boot_init)                     \
    X(scsi_host_boot_init) X(scsi_host_boot_init)

#define LATE_INITCALLS(X)                                                                    \
    X(sd_boot_init) X(sr_boot_init) X(cdrom_boot_init) X(sound_boot_init)                    \
    X(zorro_proc_init) X(netlink_boot_init) X(inet_boot_init) X(unix_boot_init)              \
    X(packet_boot_init) X(rpc_boot_init)

#define DECLARE_INITCALL(name) [[gnu::weak]] int name();
#define INITCALL_SLOT(name) name,

extern "C" {
BOOT_INITCALLS(DECLARE_INITCALL)
LATE_INITCALLS(DECLARE_INITCALL)
[[gnu::weak]] int scsi_host_boot_init();
}

extern "C" {
typedef int (*initcall_fn)();
extern const initcall_fn __initcall_start[], __initcall_end[];
}

// The slab allocator's hook in the table has nothing to do on one processor.
extern "C" int __init memory_boot_hook() { return 0; }

namespace {
[[gnu::used, gnu::section(".initcall.init")]] const initcall_fn boot_initcalls[] = {
    BOOT_INITCALLS(INITCALL_SLOT) SCSI_HOST_INITCALLS(INITCALL_SLOT)
        LATE_INITCALLS(INITCALL_SLOT)};
static_assert(sizeof(boot_initcalls) / sizeof(boot_initcalls[0]) == 74);
}

extern "C" void __init initcalls_run() {
    for (const initcall_fn* call = __initcall_start; call < __initcall_end; ++call)
        if (*call) (*call)();
    flush_scheduled_tasks();
}
