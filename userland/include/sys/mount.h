/*
 * Declares mounting and unmounting; the MS_ bits go to mount and MNT_DETACH to umount2.
 */
#ifndef _SYS_MOUNT_H
#define _SYS_MOUNT_H
#include <_cdefs.h>
#define MS_RDONLY 1
#define MS_NOSUID 2
#define MS_REMOUNT 32
#define MNT_DETACH 2
__BEGIN_DECLS
int mount(const char* source, const char* target, const char* type, unsigned long flags,
          const void* data);
int umount2(const char* target, int flags);
__END_DECLS
#endif
