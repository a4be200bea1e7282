// Frame-buffer drivers that later work builds: until then each start-up finds no hardware and
// each option word says that its driver is not built.
#include <tavek/fb.h>
#include <tavek/boot_options.h>
#include <tavek/errno.h>
#include <tavek/compiler.h>

extern "C" {
int virgefb_init() { return -ENODEV; }
int __init virgefb_setup(char*) { return boot_option_not_built("video=virge:"); }
}
