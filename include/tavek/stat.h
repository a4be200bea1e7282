// The stat records as user programs see them, in the processor's byte order, and the
// attribute-change request every change of an inode's attributes goes through.
#pragma once
#include <tavek/types.h>

// stat, lstat, fstat: 32 bytes, device numbers, inode number and ids cut to 16 bits.
struct old_stat {
    u16 st_dev;
    u16 st_ino;
    u16 st_mode;
    u16 st_nlink;
    u16 st_uid;
    u16 st_gid;
    u16 st_rdev;
    u16 reserved;
    u32 st_size;
    u32 st_atime;
    u32 st_mtime;
    u32 st_ctime;
};
static_assert(sizeof(old_stat) == 32);
static_assert(__builtin_offsetof(old_stat, st_rdev) == 12);
static_assert(__builtin_offsetof(old_stat, st_size) == 16);
static_assert(__builtin_offsetof(old_stat, st_ctime) == 28);

// newstat, newlstat, newfstat: 72 bytes.
struct new_stat {
    u32 st_dev;
    u32 st_ino;
    u32 st_mode;
    u16 st_nlink;
    u16 reserved0;
    u32 st_uid;
    u32 st_gid;
    u32 st_rdev;
    u32 st_size;
    u32 st_blksize;
    u32 st_blocks;
    u32 st_atime;
    u32 reserved1;
    u32 st_mtime;
    u32 reserved2;
    u32 st_ctime;
    u32 reserved3[3];
};
static_assert(sizeof(new_stat) == 72);
static_assert(__builtin_offsetof(new_stat, st_nlink) == 12);
static_assert(__builtin_offsetof(new_stat, st_uid) == 16);
static_assert(__builtin_offsetof(new_stat, st_size) == 28);
static_assert(__builtin_offsetof(new_stat, st_blocks) == 36);
static_assert(__builtin_offsetof(new_stat, st_atime) == 40);
static_assert(__builtin_offsetof(new_stat, st_mtime) == 48);
static_assert(__builtin_offsetof(new_stat, st_ctime) == 56);

// stat64, lstat64, fstat64: 104 bytes; the 64-bit fields fall on 8-byte boundaries.
struct stat64_record {
    u64 st_dev;
    u64 st_ino;
    u32 st_mode;
    u32 st_nlink;
    u32 st_uid;
    u32 st_gid;
    u64 st_rdev;
    u64 reserved0;
    s64 st_size;
    u32 st_blksize;
    u32 reserved1;
    u64 st_blocks;
    u32 st_atime;
    u32 st_atime_nsec;
    u32 st_mtime;
    u32 st_mtime_nsec;
    u32 st_ctime;
    u32 reserved2[3];
};
static_assert(sizeof(stat64_record) == 104);
static_assert(__builtin_offsetof(stat64_record, st_mode) == 16);
static_assert(__builtin_offsetof(stat64_record, st_rdev) == 32);
static_assert(__builtin_offsetof(stat64_record, st_size) == 48);
static_assert(__builtin_offsetof(stat64_record, st_blksize) == 56);
static_assert(__builtin_offsetof(stat64_record, st_blocks) == 64);
static_assert(__builtin_offsetof(stat64_record, st_atime) == 72);
static_assert(__builtin_offsetof(stat64_record, st_mtime) == 80);
static_assert(__builtin_offsetof(stat64_record, st_ctime) == 88);
