// Terminal-layer routines that other code already calls but that are not built yet. Each
// does the honest thing for a part that is not there.
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/vt.h>
#include <tavek/pty.h>
#include <tavek/a2232.h>

// No virtual consoles yet: the boot has none to set up and no lines to announce.
extern "C" constinit int fg_console = 0;
extern "C" void vc_boot_init() {}
extern "C" void vc_register_lines() {}
extern "C" void keyboard_setup() {}
extern "C" int screen_dev_boot_init() { return -ENODEV; }
extern "C" int console_control_ioctl(tty*, unsigned long) { return -EINVAL; }

extern "C" int pty_boot_init() { return -ENODEV; }
extern "C" int a2232_board_setup() { return -ENODEV; }
