// The inode-flag and generation ioctls of ext2 files and directories.
#include "ext2.h"
#include <tavek/capability.h>
#include <tavek/sched.h>
#include <tavek/time.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {
constexpr unsigned EXT2_IOC_GETFLAGS = 0x40046601;
constexpr unsigned EXT2_IOC_SETFLAGS = 0x80046602;
constexpr unsigned EXT2_IOC_GETVERSION = 0x40047601;
constexpr unsigned EXT2_IOC_SETVERSION = 0x80047602;

bool owner_or_override(inode* i) { return current->fsuid == i->i_uid || capable(CAP_FOWNER); }
}  // namespace

int ext2_ioctl(inode* i, file*, unsigned int command, unsigned long argument) {
    ext2_inode_info* ei = EXT2_I(i);
    u32* user = reinterpret_cast<u32*>(argument);
    switch (command) {
    case EXT2_IOC_GETFLAGS:
        return user_write_value(ei->i_flags & EXT2_FL_USER_VISIBLE, user) ? -EFAULT : 0;
    case EXT2_IOC_SETFLAGS: {
        if (i->i_sb->sb_flags & SB_RDONLY) return -EROFS;
        if (!owner_or_override(i)) return -EACCES;
        u32 flags;
        if (user_read_value(flags, user)) return -EFAULT;
        u32 old = ei->i_flags;
        if (((flags ^ old) & (EXT2_APPEND_FL | EXT2_IMMUTABLE_FL)) && !capable(CAP_LINUX_IMMUTABLE))
            return -EPERM;
        flags = (flags & EXT2_FL_USER_MODIFIABLE) | (old & ~EXT2_FL_USER_MODIFIABLE);
        ei->i_flags = flags;
        ext2_set_inode_flags(i);
        i->i_ctime = xtime.tv_sec;
        mark_inode_dirty(i);
        return 0;
    }
    case EXT2_IOC_GETVERSION:
        return user_write_value(i->i_generation, user) ? -EFAULT : 0;
    case EXT2_IOC_SETVERSION: {
        if (!owner_or_override(i)) return -EPERM;
        if (i->i_sb->sb_flags & SB_RDONLY) return -EROFS;
        u32 generation;
        if (user_read_value(generation, user)) return -EFAULT;
        i->i_generation = generation;
        i->i_ctime = xtime.tv_sec;
        mark_inode_dirty(i);
        return 0;
    }
    default:
        return -ENOTTY;
    }
}
