// The Unix permission check, with the capabilities that override it.
#include <tavek/namei.h>
#include <tavek/inode.h>
#include <tavek/super.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <tavek/user.h>
#include <tavek/errno.h>
#include <tavek/export.h>

extern "C" {

int vfs_permission(inode* i, int mask) {
    u32 mode = i->i_mode;
    if (mask & PERM_WRITE) {
        if (i->i_sb && (i->i_sb->sb_flags & SB_RDONLY) &&
            (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
            return -EROFS;
        if (i->i_flags & INODE_FLAG_IMMUTABLE) return -EACCES;
    }
    // Only one class of bits counts, shifted to the low three. With mode 0640 the owner gets 6 and
    // the group 4; an owner refused here does not fall back to the group's bits.
    if (current->fsuid == i->i_uid)
        mode >>= 6;
    else if (in_group_p(i->i_gid))
        mode >>= 3;
    if ((int(mode) & mask & 7) == (mask & 7)) return 0;
    // Execute alone is overridden only if at least one execute bit is set, in whichever class,
    // hence the unshifted i_mode.
    if (((mask & (PERM_READ | PERM_WRITE)) || (i->i_mode & 0111)) && capable(CAP_DAC_OVERRIDE))
        return 0;
    if ((mask == PERM_READ || (S_ISDIR(i->i_mode) && !(mask & PERM_WRITE))) &&
        capable(CAP_DAC_READ_SEARCH))
        return 0;
    return -EACCES;
}

// An inode's own check replaces the default entirely, including its read-only and immutable tests.
int permission(inode* i, int mask) {
    if (i->i_ops && i->i_ops->permission) return i->i_ops->permission(i, mask);
    return vfs_permission(i, mask);
}

}  // extern "C"

EXPORT_SYMBOL(permission);
EXPORT_SYMBOL(vfs_permission);
