// The inode-flag and generation ioctls of ext3, each change in a handle of its own.
#include "ext3.h"
#include "../ext2/flag_requests.h"
#include <tavek/time.h>

namespace {
// Reads or changes an inode's flags and its generation number for user space. Both setters check
// the request first and then use record_change, which reserves the inode in a one-credit handle,
// alters it, stamps ctime and stops the handle. A change of the journalled-data flag follows
// separately, once that handle is closed.
constexpr unsigned EXT3_IOC_GETFLAGS = 0x40046601;
constexpr unsigned EXT3_IOC_SETFLAGS = 0x80046602;
constexpr unsigned EXT3_IOC_GETVERSION = 0x40046603;
constexpr unsigned EXT3_IOC_SETVERSION = 0x80046604;
constexpr unsigned EXT3_IOC_GETVERSION_OLD = 0x40047601;
constexpr unsigned EXT3_IOC_SETVERSION_OLD = 0x80047602;
constexpr u32 EXT3_FL_USER_VISIBLE = 0x5FFF;

int record_change(inode* i, const char* where, u32 flags, bool set_flags, u32 generation) {
    handle* h = ext3_journal_start(i, 1);
    if (IS_ERR(h)) return int(PTR_ERR(h));
    if (ext3_inode_is_sync(i)) ext3_journal_set_sync(h);
    ext3_iloc iloc;
    int err = ext3_reserve_inode_write(h, i, &iloc);
    if (!err) {
        if (set_flags) {
            ext3_inode_info* ei = EXT3_I(i);
            // Only the low byte comes from the caller: old flags 0x1020 with a request of 0x4010
            // give 0x1010, so a higher bit never changes here.
            ei->i_flags = (flags & 0xff) | (ei->i_flags & ~0xffu);
            ext3_set_inode_flags(i);
        } else {
            i->i_generation = generation;
        }
        i->i_ctime = xtime.tv_sec;
        err = ext3_mark_iloc_dirty(h, i, &iloc);
    }
    // Runs after a failed reservation too, because a started handle must be closed; the earlier
    // error wins over the stop's.
    int rc = __ext3_journal_stop(where, i->i_sb, h);
    return err ? err : rc;
}
}  // namespace

int ext3_ioctl(inode* i, file*, unsigned int command, unsigned long argument) {
    ext3_inode_info* ei = EXT3_I(i);
    u32* user = reinterpret_cast<u32*>(argument);
    switch (command) {
    case EXT3_IOC_GETFLAGS:
        return user_write_value(ei->i_flags & EXT3_FL_USER_VISIBLE, user) ? -EFAULT : 0;
    case EXT3_IOC_SETFLAGS: {
        u32 old = ei->i_flags;
        u32 flags;
        if (int err = ext2_flags_request(i, old, user, &flags)) return err;
        bool jdata_change = (flags ^ old) & EXT3_JOURNAL_DATA_FL;
        // Tested before record_change, so a refused request leaves the low flags untouched as
        // well.
        if (jdata_change && !capable(CAP_SYS_RESOURCE)) return -EPERM;
        int err = record_change(i, "ext3_ioctl", flags, true, 0);
        if (err) return err;
        if (jdata_change) err = ext3_change_inode_journal_flag(i, int(flags & EXT3_JOURNAL_DATA_FL));
        return err;
    }
    case EXT3_IOC_GETVERSION:
    case EXT3_IOC_GETVERSION_OLD:
        return user_write_value(i->i_generation, user) ? -EFAULT : 0;
    case EXT3_IOC_SETVERSION:
    case EXT3_IOC_SETVERSION_OLD: {
        u32 generation;
        if (int err = ext2_generation_request(i, user, &generation)) return err;
        return record_change(i, "ext3_ioctl", 0, false, generation);
    }
    default:
        return -ENOTTY;
    }
}
