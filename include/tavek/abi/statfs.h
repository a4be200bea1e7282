/* The file-system statistics record of statfs and fstatfs: 64 bytes. */
#ifndef TAVEK_ABI_STATFS_H
#define TAVEK_ABI_STATFS_H
#include <tavek/abi/abi.h>

struct statfs {
    unsigned long f_type;
    unsigned long f_bsize;
    unsigned long f_blocks;
    unsigned long f_bfree;
    unsigned long f_bavail;
    unsigned long f_files;
    unsigned long f_ffree;
    unsigned long f_fsid[2];
    unsigned long f_namelen;
    unsigned long f_spare[6];
};
abi_pin_size(struct statfs, 64);
abi_pin_offset(struct statfs, f_bavail, 16);
abi_pin_offset(struct statfs, f_namelen, 36);

#endif
