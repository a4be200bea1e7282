// The checks ext2 and ext3 make alike before they change an inode's flags or generation for
// an ioctl; each file system then records the change its own way (ext3 in a handle).
#pragma once
#include "ext2.h"
#include <tavek/capability.h>
#include <tavek/sched.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

inline bool ext2_owner_or_override(inode* i) {
    return current->fsuid == i->i_uid || capable(CAP_FOWNER);
}

// SETFLAGS: the new flag word from the user, once the file system is writable, the caller owns
// the inode and, to change the append-only or immutable flag, may do so; 0 or an error.
inline int ext2_flags_request(inode* i, u32 old, const u32* user, u32* flags) {
    if (i->i_sb->sb_flags & SB_RDONLY) return -EROFS;
    if (!ext2_owner_or_override(i)) return -EACCES;
    if (user_read_value(*flags, user)) return -EFAULT;
    if (((*flags ^ old) & (EXT2_APPEND_FL | EXT2_IMMUTABLE_FL)) && !capable(CAP_LINUX_IMMUTABLE))
        return -EPERM;
    return 0;
}

// SETVERSION: the new generation from the user, for the owner of an inode of a writable file
// system; 0 or an error.
inline int ext2_generation_request(inode* i, const u32* user, u32* generation) {
    if (!ext2_owner_or_override(i)) return -EPERM;
    if (i->i_sb->sb_flags & SB_RDONLY) return -EROFS;
    if (user_read_value(*generation, user)) return -EFAULT;
    return 0;
}
