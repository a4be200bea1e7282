// Drivers that later work builds; until then each start-up reports that it found nothing.
#include <tavek/ide.h>
#include <tavek/amiflop.h>
#include <tavek/consolemap.h>
#include <tavek/errno.h>
#include <tavek/initcalls.h>
#include <tavek/amikeyb.h>
#include <tavek/random.h>
#include <tavek/sysctl.h>

extern "C" int ide_boot_init() { return -ENODEV; }
extern "C" int amiflop_init() { return -ENODEV; }
extern "C" int console_map_boot_init() { return -ENODEV; }

extern "C" {
// Boot-time set-up of pieces not built yet: there is nothing to set up.
int parport_boot_init() { return -ENODEV; }
int chrdev_boot_init() { return -ENODEV; }
int raw_boot_init() { return -ENODEV; }
int amiserial_boot_init() { return -ENODEV; }
int ioblix_boot_init() { return -ENODEV; }
int amimouse_boot_init() { return -ENODEV; }
int rtc_boot_init() { return -ENODEV; }
int loop_boot_init() { return -ENODEV; }
int ppp_boot_init() { return -ENODEV; }
int ppp_async_boot_init() { return -ENODEV; }
int ppp_sync_boot_init() { return -ENODEV; }
int ppp_deflate_boot_init() { return -ENODEV; }
int ppp_bsdcomp_boot_init() { return -ENODEV; }
int pppox_boot_init() { return -ENODEV; }
int pppoe_boot_init() { return -ENODEV; }
int ariadne2_boot_init() { return -ENODEV; }
int a2065_boot_init() { return -ENODEV; }
int hydra_boot_init() { return -ENODEV; }
int ariadne_boot_init() { return -ENODEV; }
int ide_disk_boot_init() { return -ENODEV; }
int ide_cdrom_boot_init() { return -ENODEV; }
int ide_floppy_boot_init() { return -ENODEV; }
int scsi_boot_init() { return -ENODEV; }
int scsi_host_boot_init() { return -ENODEV; }
int sd_boot_init() { return -ENODEV; }
int sr_boot_init() { return -ENODEV; }
int cdrom_boot_init() { return -ENODEV; }
int sound_boot_init() { return -ENODEV; }
}

// No keyboard driver: the keyboard is not there to set up, translate for or tune.
extern "C" {
int amikeyb_init() { return -ENODEV; }
int amikeyb_translate(unsigned char, unsigned char*, char) { return -ENODEV; }
int amikeyb_set_repeat_rate(kbd_repeat*) { return -ENODEV; }

// No floppy driver takes the drive type.
void amiflop_df0_type_setup(char*, int*) {}

// No entropy pool: interrupts are not sampled, and its sysctl directory is empty.
void entropy_irq_state_alloc(int) {}
void add_interrupt_randomness(int) {}
constinit sysctl_entry random_sysctl_table[] = {{}};
}

#include <tavek/sysrq.h>
#include <tavek/kernel.h>

// No SysRq key exists yet, so nobody can post a request.
extern "C" volatile int emergency_sync_request = 0;
extern "C" void emergency_sync_or_remount() { panic("emergency sync requested without SysRq\n"); }
