// Drivers that later work builds; until then each start-up reports that it found nothing.
#include <tavek/ide.h>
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


