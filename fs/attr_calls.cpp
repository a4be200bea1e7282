// Changing a file's mode, owner and times by path or descriptor, and the access check made
// with the real ids.
#include "path_call.h"
#include <tavek/namei.h>
#include <tavek/attr.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/super.h>
#include <tavek/capability.h>
#include <tavek/sched.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

// Turns the chmod, chown and utime calls into an inode_attr_change and passes it to notify_change;
// sys_access just asks permission. on_path and on_fd find the dentry, and the shared helpers do
// the work, so path and descriptor variants behave the same. Read-only volumes and protected
// inodes are refused here, while ownership is left to the checks behind notify_change.
bool read_only(const inode* i) { return i->i_sb && (i->i_sb->sb_flags & SB_RDONLY); }
bool fixed(const inode* i) { return i->i_flags & (INODE_FLAG_IMMUTABLE | INODE_FLAG_APPEND); }

int chmod_common(dentry* d, u32 mode) {
    inode* i = d->d_inode;
    if (read_only(i)) return -EROFS;
    if (fixed(i)) return -EPERM;
    // A mode of all ones keeps the present bits, yet the change still goes through and updates the
    // ctime.
    if (mode == 0xffffffff) mode = i->i_mode;
    inode_attr_change change{};
    // The file type is kept from the inode: 0644 applied to 0100755 gives 0100644.
    change.ac_mode = u16((mode & 07777) | (i->i_mode & S_IFMT));
    change.ac_valid = CHG_MODE | CHG_CTIME;
    return notify_change(d, &change);
}

int chown_common(dentry* d, uid_t uid, gid_t gid) {
    inode* i = d->d_inode;
    if (!i) {
        printk("<3>chown_common: NULL inode\n");
        return -ENOENT;
    }
    if (read_only(i)) return -EROFS;
    if (fixed(i)) return -EPERM;
    inode_attr_change change{};
    // An id of -1 means keep. The current value is filled in, because both id bits are set in
    // ac_valid regardless.
    change.ac_uid = uid == uid_t(-1) ? i->i_uid : uid;
    change.ac_gid = gid == gid_t(-1) ? i->i_gid : gid;
    change.ac_mode = i->i_mode;
    change.ac_valid = CHG_UID | CHG_GID | CHG_CTIME;
    // A program must not keep its set-id rights under a new owner, so 06755 becomes 0755. Setgid
    // without group execute does not mark a set-id program, so 02644 stays. Directories are left
    // alone.
    if (!S_ISDIR(i->i_mode)) {
        if (change.ac_mode & S_ISUID) {
            change.ac_mode &= u16(~S_ISUID);
            change.ac_valid |= CHG_MODE;
        }
        if ((change.ac_mode & (S_ISGID | 010)) == (S_ISGID | 010)) {
            change.ac_mode &= u16(~S_ISGID);
            change.ac_valid |= CHG_MODE;
        }
    }
    return notify_change(d, &change);
}

}  // namespace

extern "C" {

long sys_chmod(const char* path, mode_t mode) {
    return on_path(path, WALK_FOLLOW, [&](dentry* d) { return chmod_common(d, u32(mode)); });
}

long sys_fchmod(unsigned int fd, mode_t mode) {
    return on_fd(fd, [&](dentry* d) { return chmod_common(d, u32(mode)); });
}

long sys_chown(const char* path, uid_t uid, gid_t gid) {
    return on_path(path, WALK_FOLLOW, [&](dentry* d) { return chown_common(d, uid, gid); });
}

long sys_lchown(const char* path, uid_t uid, gid_t gid) {
    // Without WALK_FOLLOW a final symbolic link is itself the object changed.
    return on_path(path, 0, [&](dentry* d) { return chown_common(d, uid, gid); });
}

long sys_fchown(unsigned int fd, uid_t uid, gid_t gid) {
    return on_fd(fd, [&](dentry* d) { return chown_common(d, uid, gid); });
}

long sys_utime(const char* path, const u32* times) {
    return on_path(path, WALK_FOLLOW, [&](dentry* d) {
        inode* i = d->d_inode;
        if (read_only(i)) return -EROFS;
        // An immutable file keeps its times; an append-only one may only be touched to now.
        if (i->i_flags & INODE_FLAG_IMMUTABLE) return -EPERM;
        if (times && (i->i_flags & INODE_FLAG_APPEND)) return -EPERM;
        inode_attr_change change{};
        change.ac_valid = CHG_ATIME | CHG_MTIME | CHG_CTIME;
        if (times) {
            u32 pair[2];
            if (user_read_block(pair, times, sizeof pair)) return -EFAULT;
            change.ac_atime = time_t(pair[0]);
            change.ac_mtime = time_t(pair[1]);
            // The _SET bits stop notify_change from replacing these times with the current one,
            // and they make inode_change_ok demand the owner or CAP_FOWNER.
            change.ac_valid |= CHG_ATIME_SET | CHG_MTIME_SET;
        } else if (current->fsuid != i->i_uid) {
            if (int error = permission(i, PERM_WRITE)) return error;
        }
        return notify_change(d, &change);
    });
}

long sys_access(const char* path, int mode) {
    if (mode & ~7) return -EINVAL;
    uid_t fsuid = current->fsuid;
    gid_t fsgid = current->fsgid;
    unsigned long caps = current->caps_effective;
    // Lookup and permission test the fs ids and effective capabilities, so the real ids are
    // swapped in for the whole walk. A non-root real uid gets no capabilities. Returns inside the
    // lambda still reach the restore below.
    current->fsuid = current->uid;
    current->fsgid = current->gid;
    current->caps_effective = current->uid ? 0 : current->caps_permitted;
    long result = on_path(path, WALK_FOLLOW, [&](dentry* d) {
        inode* i = d->d_inode;
        int error = permission(i, mode);
        u32 kind = i->i_mode;
        bool special = S_ISCHR(kind) || S_ISBLK(kind) || S_ISFIFO(kind) || S_ISSOCK(kind);
        // Writing to a device, pipe or socket does not write to the volume, so a read-only mount
        // does not forbid it.
        if (!error && (mode & PERM_WRITE) && read_only(i) && !special) error = -EROFS;
        return error;
    });
    current->fsuid = fsuid;
    current->fsgid = fsgid;
    current->caps_effective = caps;
    return result;
}

}  // extern "C"
