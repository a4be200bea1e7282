// The set-up routines of the boot-time initialisation table, in the table's fixed order. Each
// returns 0 or a negative error, which the boot does not act on.
#pragma once

// Holds the boot set-up routines as macro lists in which each X(name) stands for one table entry,
// in table order. The user passes its own macro as X, so the same list can yield declarations or
// table entries. This first list fills entries 1 to 53, the SCSI hosts follow, and the late list
// takes 65 to 74, so adding or removing a name shifts the numbers of all later entries.
#define BOOT_INITCALLS(X)                                                                    \
    X(abi_sysctl_register) X(spawn_ksoftirqd) X(uid_cache_boot_init) X(memory_boot_hook)     \
    X(kswapd_init) X(tmpfs_init) X(bdflush_boot_init) X(pipefs_boot_init)                    \
    X(fasync_cache_init) X(filelock_boot_init) X(dnotify_cache_init)                         \
    X(script_format_boot_init) X(elf_format_boot_init) X(ext3_boot_init)                     \
    X(journal_boot_init) X(ext2_boot_init) X(init_cramfs_fs) X(ramfs_boot_init)             \
    X(minix_boot_init) X(fat_boot_init) X(msdos_boot_init) X(vfat_boot_init)                 \
    X(init_iso9660_fs) X(hfs_boot_init) X(nfs_client_init) X(affs_boot_init)                 \
    X(init_romfs_fs) X(init_devpts_fs)   X(parport_boot_init) X(chrdev_boot_init)           \
    X(raw_boot_init) X(amiserial_boot_init) X(ioblix_setup)     X(amimouse_boot_init)        \
    X(rtc_boot_init) X(device_boot_init) X(ramdisk_init)      X(loop_init)              \
    X(ppp_generic_init) X(async_ldisc_init) X(sync_ldisc_init) X(deflate_boot_init)   \
    X(bsd_boot_init) X(pppox_boot_init) X(pppoe_boot_init) X(ariadne2_boot_probe)    \
    X(a2065_boot_probe) X(hydra_boot_probe) X(ariadne_boot_probe) X(ide_disk_boot_init)         \
    X(ide_cdrom_boot_init) X(ide_floppy_boot_init) X(scsi_init)

// Entries 54 to 64: one per SCSI host adapter.
#define SCSI_HOST_INITCALLS(X)                                                               \
    X(amiga7xx_init) X(ncr53c770_init) X(a3000_scsi_init)                                    \
    X(a2091_scsi_init) X(gvp11_scsi_init) X(cyberstorm_boot_init)                            \
    X(cyberstorm2_boot_init) X(blz2060_boot_init) X(blz1230_boot_init)                       \
    X(fastlane_boot_init) X(oktagon_boot_init)

// The disk and CD-ROM entries sd_boot_init and sr_boot_init stand here so that they come after
// scsi_init, the last name of the first list, and after the host adapters.
#define LATE_INITCALLS(X)                                                                    \
    X(sd_boot_init) X(sr_boot_init) X(cdrom_boot_init) X(sound_boot_init)                    \
    X(zorro_proc_init) X(netlink_family_init) X(inet_family_init) X(unix_boot_init)              \
    X(pkt_init) X(rpc_layer_init)

// The expansion brings its own semicolon, so the lists need no separators between their items.
#define DECLARE_INITCALL(name) int name();
extern "C" {
BOOT_INITCALLS(DECLARE_INITCALL)
LATE_INITCALLS(DECLARE_INITCALL)
int ncr53c770_init();
// Host routines are declared by hand rather than through SCSI_HOST_INITCALLS, so a host added to
// that list needs a declaration here too. The order of these lines has no effect.
int amiga7xx_init();
int a3000_scsi_init();
int a2091_scsi_init();
int gvp11_scsi_init();
int cyberstorm_boot_init();
int cyberstorm2_boot_init();
int blz2060_boot_init();
int blz1230_boot_init();
int fastlane_boot_init();
int oktagon_boot_init();
}
#undef DECLARE_INITCALL
