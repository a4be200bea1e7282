// One slot of the boot table starts the devices of three layers, in this order: the block
// request layer with its IDE and floppy drivers; then interrupts are unmasked; then the
// network device core and the console's character maps.
#include <tavek/initcalls.h>
#include <tavek/blkdev.h>
#include <tavek/netdevice.h>
#include <tavek/consolemap.h>
#include <tavek/init.h>
#include <asm/system.h>

extern "C" int __init device_boot_init() {
    block_boot_init();
    __sti();
    netdev_boot_init();
    console_map_boot_init();
    return 0;
}
