// Boot options of subsystems that are not built yet. Their table entries exist so that the
// words are taken and never reach the first program's arguments or environment; each
// handler here is weak and gives way to its subsystem's own when that is linked in.
#include <tavek/compiler.h>
#include <tavek/init.h>
#include <tavek/string.h>
#include <tavek/ramdisk.h>
#include <tavek/ioport.h>
#include <asm/l2cache.h>
#include "init_internal.h"

#define PENDING_OPTION(name)                                                                 \
    extern "C" [[gnu::weak]] int __init name(char*) { return 1; }

// Exact words: longer words must reach the entries after them ("ro" before "root=").
#define PENDING_WORD_OPTION(name)                                                            \
    extern "C" [[gnu::weak]] int __init name(char* rest) { return *rest == 0; }

PENDING_OPTION(lockd_udpport_option)
PENDING_OPTION(lockd_tcpport_option)
PENDING_OPTION(parport_option)
PENDING_OPTION(max_loop_option)
PENDING_OPTION(scsi_logging_option)
PENDING_OPTION(scsihosts_option)
PENDING_OPTION(max_scsi_luns_option)
PENDING_OPTION(wd33c93_option)
PENDING_OPTION(video_option)
PENDING_OPTION(netdev_option)

// Offered every word that reaches it, so it must take only the IDE ones.
extern "C" [[gnu::weak]] int __init ide_option(char* word) {
    if (!strncmp(word, "ide", 3)) return 1;
    return word[0] == 'h' && word[1] == 'd' && word[2] >= 'a' && word[2] <= 'z';
}

extern "C" int setup_mem_frac(char* str);

BOOT_OPTION(04, "noinitrd", noinitrd_option);
BOOT_OPTION(05, "load_ramdisk=", load_ramdisk_option);
BOOT_OPTION(06, "ro", ro_option);
BOOT_OPTION(07, "rw", rw_option);
BOOT_OPTION(08, "root=", root_option);
BOOT_OPTION(09, "rootflags=", rootflags_option);
BOOT_OPTION(10, "rootfstype=", rootfstype_option);
BOOT_OPTION(11, "prompt_ramdisk=", prompt_ramdisk_option);
BOOT_OPTION(12, "ramdisk_start=", ramdisk_start_option);
BOOT_OPTION(13, "l2cr=", l2cr_option);
BOOT_OPTION(16, "reserve=", reserve_option);
BOOT_OPTION(17, "memfrac=", setup_mem_frac);
BOOT_OPTION(18, "lockd.udpport=", lockd_udpport_option);
BOOT_OPTION(19, "lockd.tcpport=", lockd_tcpport_option);
BOOT_OPTION(20, "parport=", parport_option);
BOOT_OPTION(21, "ramdisk=", ramdisk_option);
BOOT_OPTION(22, "ramdisk_size=", ramdisk_size_option);
BOOT_OPTION(23, "ramdisk_blocksize=", ramdisk_blocksize_option);
BOOT_OPTION(24, "max_loop=", max_loop_option);
BOOT_OPTION(25, "", ide_option);
BOOT_OPTION(26, "scsi_logging=", scsi_logging_option);
BOOT_OPTION(27, "scsihosts=", scsihosts_option);
BOOT_OPTION(28, "max_scsi_luns=", max_scsi_luns_option);
BOOT_OPTION(29, "wd33c93", wd33c93_option);
BOOT_OPTION(30, "video=", video_option);
BOOT_OPTION(31, "netdev=", netdev_option);
BOOT_OPTION(32, "ether=", netdev_option);
