/* The stat records, in the processor's byte order. The user runtime's `struct stat` is the new
   record; device numbers are 32-bit words there, the 16-bit number in the word's low half. */
#ifndef TAVEK_ABI_STAT_H
#define TAVEK_ABI_STAT_H
#include <tavek/abi/abi.h>

/* stat, lstat, fstat: 32 bytes, device numbers, inode number and ids cut to 16 bits. */
struct old_stat {
    unsigned short st_dev;
    unsigned short st_ino;
    unsigned short st_mode;
    unsigned short st_nlink;
    unsigned short st_uid;
    unsigned short st_gid;
    unsigned short st_rdev;
    unsigned short reserved;
    unsigned int st_size;
    unsigned int st_atime;
    unsigned int st_mtime;
    unsigned int st_ctime;
};
abi_pin_size(struct old_stat, 32);
abi_pin_offset(struct old_stat, st_rdev, 12);
abi_pin_offset(struct old_stat, st_size, 16);
abi_pin_offset(struct old_stat, st_ctime, 28);

/* newstat, newlstat, newfstat: 72 bytes. */
struct abi_record(new_stat, stat) {
    unsigned int st_dev;
    unsigned long st_ino;
    unsigned int st_mode;
    unsigned short st_nlink;
    unsigned short reserved0;
    unsigned int st_uid;
    unsigned int st_gid;
    unsigned int st_rdev;
    long st_size;
    unsigned long st_blksize;
    unsigned long st_blocks;
    long st_atime;
    unsigned long st_atime_nsec;
    long st_mtime;
    unsigned long st_mtime_nsec;
    long st_ctime;
    unsigned long st_ctime_nsec;
    unsigned long reserved1[2];
};
#define abi_new_stat struct abi_record(new_stat, stat)
abi_pin_size(abi_new_stat, 72);
abi_pin_offset(abi_new_stat, st_nlink, 12);
abi_pin_offset(abi_new_stat, st_uid, 16);
abi_pin_offset(abi_new_stat, st_rdev, 24);
abi_pin_offset(abi_new_stat, st_size, 28);
abi_pin_offset(abi_new_stat, st_blocks, 36);
abi_pin_offset(abi_new_stat, st_atime, 40);
abi_pin_offset(abi_new_stat, st_mtime, 48);
abi_pin_offset(abi_new_stat, st_ctime, 56);
#undef abi_new_stat

/* stat64, lstat64, fstat64: 104 bytes; the 64-bit fields fall on 8-byte boundaries. */
struct stat64_record {
    unsigned long long st_dev;
    unsigned long long st_ino;
    unsigned int st_mode;
    unsigned int st_nlink;
    unsigned int st_uid;
    unsigned int st_gid;
    unsigned long long st_rdev;
    unsigned long long reserved0;
    long long st_size;
    unsigned int st_blksize;
    unsigned int reserved1;
    unsigned long long st_blocks;
    unsigned int st_atime;
    unsigned int st_atime_nsec;
    unsigned int st_mtime;
    unsigned int st_mtime_nsec;
    unsigned int st_ctime;
    unsigned int reserved2[3];
};
abi_pin_size(struct stat64_record, 104);
abi_pin_offset(struct stat64_record, st_mode, 16);
abi_pin_offset(struct stat64_record, st_rdev, 32);
abi_pin_offset(struct stat64_record, st_size, 48);
abi_pin_offset(struct stat64_record, st_blksize, 56);
abi_pin_offset(struct stat64_record, st_blocks, 64);
abi_pin_offset(struct stat64_record, st_atime, 72);
abi_pin_offset(struct stat64_record, st_mtime, 80);
abi_pin_offset(struct stat64_record, st_ctime, 88);

#endif
