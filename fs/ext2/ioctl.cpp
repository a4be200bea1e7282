// The inode-flag and generation ioctls of ext2 files and directories.
#include "flag_requests.h"
#include <tavek/time.h>

namespace {
// Serves four commands that read or replace an inode's flags and generation number. The set
// commands have the request checked first, then change memory, stamp the change time and leave the
// disk to the dirty mark.
constexpr unsigned EXT2_IOC_GETFLAGS = 0x40046601;
constexpr unsigned EXT2_IOC_SETFLAGS = 0x80046602;
constexpr unsigned EXT2_IOC_GETVERSION = 0x40047601;
constexpr unsigned EXT2_IOC_SETVERSION = 0x80047602;
}  // namespace

int ext2_ioctl(inode* i, file*, unsigned int command, unsigned long argument) {
    ext2_inode_info* ei = EXT2_I(i);
    u32* user = reinterpret_cast<u32*>(argument);
    switch (command) {
    case EXT2_IOC_GETFLAGS:
        return user_write_value(ei->i_flags & EXT2_FL_USER_VISIBLE, user) ? -EFAULT : 0;
    case EXT2_IOC_SETFLAGS: {
        u32 old = ei->i_flags;
        u32 flags;
        if (int err = ext2_flags_request(i, old, user, &flags)) return err;
        // Bits the user may not modify keep their old value. If the mask were 0x0f, old 0x13 and
        // request 0x2c would give 0x1c.
        flags = (flags & EXT2_FL_USER_MODIFIABLE) | (old & ~EXT2_FL_USER_MODIFIABLE);
        ei->i_flags = flags;
        // The generic inode's sync, append, immutable and noatime marks are derived from these
        // flags and must follow them.
        ext2_set_inode_flags(i);
        i->i_ctime = xtime.tv_sec;
        mark_inode_dirty(i);
        return 0;
    }
    case EXT2_IOC_GETVERSION:
        return user_write_value(i->i_generation, user) ? -EFAULT : 0;
    case EXT2_IOC_SETVERSION: {
        u32 generation;
        if (int err = ext2_generation_request(i, user, &generation)) return err;
        i->i_generation = generation;
        i->i_ctime = xtime.tv_sec;
        mark_inode_dirty(i);
        return 0;
    }
    default:
        return -ENOTTY;
    }
}
