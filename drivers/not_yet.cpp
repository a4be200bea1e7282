// Drivers that later work builds; until then each start-up reports that it found nothing.
#include <tavek/ide.h>
#include <tavek/amiflop.h>
#include <tavek/consolemap.h>
#include <tavek/errno.h>
#include <tavek/initcalls.h>
#include <tavek/amikeyb.h>
#include <tavek/vt.h>
#include <tavek/pty.h>
#include <tavek/a2232.h>
#include <tavek/fb.h>

extern "C" int ide_boot_init() { return -ENODEV; }
extern "C" int amiflop_init() { return -ENODEV; }
extern "C" int console_map_boot_init() { return -ENODEV; }

extern "C" {
// Boot-time set-up of pieces not built yet: there is nothing to set up.
int parport_boot_init() { return -ENODEV; }
int raw_boot_init() { return -ENODEV; }
int ioblix_boot_init() { return -ENODEV; }
int amimouse_boot_init() { return -ENODEV; }
int rtc_boot_init() { return -ENODEV; }
int ramdisk_boot_init() { return -ENODEV; }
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
}

// No virtual consoles yet: the boot has none to set up and no lines to announce, and no
// console takes control requests.
extern "C" {
constinit int fg_console = 0;
void vc_boot_init() {}
void vc_register_lines() {}
void keyboard_setup() {}
int screen_dev_boot_init() { return -ENODEV; }
int console_control_ioctl(tty*, unsigned long) { return -EINVAL; }

// No pseudo terminals, A2232 board or frame buffers yet: nothing to set up.
int pty_boot_init() { return -ENODEV; }
int a2232_board_setup() { return -ENODEV; }
void fb_boot_init() {}
}

// No virtual consoles: no screen to unblank, and no bell until the platform gives one.
extern "C" {
void unblank_screen() {}
constinit void (*kd_mksound)(unsigned int, unsigned int) = nullptr;

// No SysRq key: nothing ever posts a sync or remount request.
constinit volatile int emergency_sync_request = 0;
void emergency_sync_or_remount() {}
}
