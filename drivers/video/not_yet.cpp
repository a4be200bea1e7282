// Frame-buffer layer routines that other code already calls but that are not built yet.
#include <tavek/fb.h>

// No frame-buffer drivers exist yet, so there is nothing to set up.
extern "C" void fb_boot_init() {}
