#ifndef _SYS_STATFS_H
#define _SYS_STATFS_H
#include <_cdefs.h>

/* The kernel's statfs record. */
struct statfs {
    unsigned long f_type, f_bsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    unsigned long f_fsid[2];
    unsigned long f_namelen;
    unsigned long f_spare[6];
};

__BEGIN_DECLS
int statfs(const char* path, struct statfs* buf);
int fstatfs(int fd, struct statfs* buf);
__END_DECLS
#endif
