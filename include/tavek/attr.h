// Changing inode attributes: the request every change goes through, the generic rights check
// and update, and bad inodes, whose every operation fails.
#pragma once
#include <tavek/types.h>

struct dentry;
struct inode;

// Which fields of a request count.
enum : u32 {
    CHG_MODE = 0x1,
    CHG_UID = 0x2,
    CHG_GID = 0x4,
    CHG_SIZE = 0x8,
    CHG_ATIME = 0x10,
    CHG_MTIME = 0x20,
    CHG_CTIME = 0x40,
    CHG_ATIME_SET = 0x80,  // the access time is the caller's, not now
    CHG_MTIME_SET = 0x100,
    CHG_FORCE = 0x200,     // no rights check
};

struct inode_attr_change {
    u32 ac_valid;
    u16 ac_mode;
    uid_t ac_uid;
    gid_t ac_gid;
    s64 ac_size;
    time_t ac_atime;
    time_t ac_mtime;
    time_t ac_ctime;
    u32 ac_attr_flags;
};

extern "C" {
int notify_change(dentry* d, inode_attr_change* change);
int inode_change_ok(inode* i, inode_attr_change* change);
int inode_setattr(inode* i, inode_attr_change* change);
u32 setattr_events(u32 valid);
void make_bad_inode(inode* i);
int is_bad_inode(inode* i);
}
