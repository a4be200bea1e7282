/*
 * Declares the file-system statistics calls, by path or by open descriptor.
 */
#ifndef _SYS_STATFS_H
#define _SYS_STATFS_H
#include <_cdefs.h>

#include <tavek/abi/statfs.h>

__BEGIN_DECLS
int statfs(const char* path, struct statfs* buf);
int fstatfs(int fd, struct statfs* buf);
__END_DECLS
#endif
