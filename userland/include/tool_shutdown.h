/* What poweroff and reboot do before the machine stops. */
#ifndef _TOOL_SHUTDOWN_H
#define _TOOL_SHUTDOWN_H
#include <_cdefs.h>

__BEGIN_DECLS
/* Unmounts every mounted volume but the root, newest first, remounting read-only any that
   stay busy, then the root read-only, so that each is left clean; then writes out the rest. */
void stop_file_systems(void);
__END_DECLS
#endif
