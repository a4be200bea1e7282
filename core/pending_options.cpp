// The boot-option table entries of the root road, the memory set-up and the drivers, file
// systems and protocols: every word they name is taken and never reaches the first program's
// arguments or environment, also while its subsystem is a stand-in that only reports it.
#include <tavek/compiler.h>
#include <tavek/init.h>
#include <tavek/string.h>
#include <tavek/ioport.h>
#include <asm/l2cache.h>
#include "core/init/init_internal.h"
#include <tavek/boot_options.h>
#include <tavek/ide.h>
#include <tavek/scsi.h>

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
BOOT_OPTION(25, "", ide_setup);
BOOT_OPTION(26, "scsi_logging=", scsi_logging_setup);
BOOT_OPTION(27, "scsihosts=", scsihosts_setup);
BOOT_OPTION(28, "max_scsi_luns=", scsi_luns_setup);
BOOT_OPTION(29, "wd33c93", wd33c93_option);
BOOT_OPTION(30, "video=", video_option);
BOOT_OPTION(31, "netdev=", netdev_option);
BOOT_OPTION(32, "ether=", netdev_option);
BOOT_OPTION(40, "53c7xx=", ncr53c7xx_option);
