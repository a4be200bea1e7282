// The IDE layer's start-up at boot: the banner, the Amiga boards, the probe, /proc/ide, the
// built-in subdrivers, the disks' partitions and the reboot notifier.
#include <tavek/ide.h>
#include <tavek/kernel.h>
#include <tavek/init.h>
#include <tavek/notifier.h>
#include <tavek/export.h>

namespace {
constinit bool banner_printed = false;
constinit notifier_block ide_reboot_notifier = {
    .notifier_call = ide_notify_reboot, .next = nullptr, .priority = 5};
}  // namespace

extern "C" {

constinit u32 ide_data_ready = 0x12345678;
constinit int ide_noautodma = 0;
constinit void* ide_devfs_handle = nullptr;

void ide_data_init() {
    if (ide_data_ready != 0x12345678) return;
    ide_data_ready = 0;
    for (int i = 0; i < MAX_HWIFS; ++i) ide_hwif_defaults(i);
    // The platform names no default interfaces, so none is registered here.
    idebus_speed = 0;
    bus_speed_mhz = 0;
}

int ide_boot_init() {
    if (!banner_printed) {
        banner_printed = true;
        printk("<6>Uniform Multi-Platform E-IDE driver Revision: 6.31\n");
        ide_devfs_handle = nullptr;
        bus_speed_mhz = ide_bus_speed();
    }
    ide_data_init();
    initializing = 1;
    gayle_probe();
    buddha_probe();
    ide_probe_init();
    proc_ide_create();
    ide_disk_boot_init();
    ide_cdrom_boot_init();
    ide_floppy_boot_init();
    initializing = 0;
    for (hwif& h : ide_hwifs)
        if (h.present) hwif_register_disks(&h);
    register_reboot_notifier(&ide_reboot_notifier);
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(ide_devfs_handle);
