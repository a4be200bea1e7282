// Drivers that later work builds; until then each start-up reports that it found nothing.
#include <tavek/ide.h>
#include <tavek/slip.h>
#include <tavek/slhc.h>
#include "drivers/net/probe_lists.h"
#include <tavek/consolemap.h>
#include <tavek/errno.h>
#include <tavek/initcalls.h>
#include <tavek/vt.h>
#include <tavek/pty.h>
#include <tavek/boot_options.h>
#include <tavek/compiler.h>
#include <tavek/string.h>
#include <tavek/tty.h>
#include <tavek/seq_file.h>
#include <tavek/genhd.h>

extern "C" {
// Boot-time set-up of pieces not built yet: there is nothing to set up.
int ppp_deflate_boot_init() { return -ENODEV; }
int ppp_bsdcomp_boot_init() { return -ENODEV; }
int pppox_boot_init() { return -ENODEV; }
int pppoe_boot_init() { return -ENODEV; }
int scsi_host_boot_init() { return -ENODEV; }
}




// Network boards and serial-line IP not built yet: no board is found.
extern "C" {
int slip_boot_init() { return -ENODEV; }
}

// Header compression not built yet: no state can be made, so no line ever compresses.
extern "C" {
slhc_state* slhc_init(int, int) { return nullptr; }
void slhc_free(slhc_state*) {}
int slhc_compress(slhc_state*, u8* icp, int isize, u8*, u8** cpp, int) {
    *cpp = icp;
    return isize;
}
int slhc_uncompress(slhc_state*, u8*, int) { return 0; }
int slhc_remember(slhc_state*, u8*, int) { return 0; }
int slhc_toss(slhc_state*) { return 0; }
}
