// Drivers that later work builds; until then each start-up reports that it found nothing.
#include <tavek/ide.h>
#include <tavek/amiflop.h>
#include <tavek/consolemap.h>
#include <tavek/errno.h>

extern "C" int ide_boot_init() { return -ENODEV; }
extern "C" int amiflop_init() { return -ENODEV; }
extern "C" int console_map_boot_init() { return -ENODEV; }

#include <tavek/sysrq.h>
#include <tavek/kernel.h>

// No SysRq key exists yet, so nobody can post a request.
extern "C" volatile int emergency_sync_request = 0;
extern "C" void emergency_sync_or_remount() { panic("emergency sync requested without SysRq\n"); }
