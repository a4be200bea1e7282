// The name-space operations on directories: create, mknod, mkdir, symlink, link, unlink,
// rmdir and rename, with their checks and the lock order of the directory semaphores.
#include "namei_internal.h"
#include <tavek/inode.h>
#include <tavek/super.h>
#include <tavek/dnotify.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/export.h>

namespace {

// Only directories that someone watches hear of the change.
void dir_notify(inode* dir, u32 event) {
    if (dir->i_dnotify_mask & event) inode_dir_notify(dir, event);
}

// The flag is set below when rmdir or a replacing rename removes a directory whose inode may still
// be in use; both entry checks then answer -ENOENT.
bool is_dead_dir(const inode* i) { return i->i_flags & INODE_FLAG_DEAD_DIR; }
bool append_or_immutable(const inode* i) {
    return i->i_flags & (INODE_FLAG_APPEND | INODE_FLAG_IMMUTABLE);
}

// The creating operations call this with dir's i_dirop_sem down, the semaphore under which a
// directory is marked dead, so the answer holds until the file system call is done. An existing
// name gives -EEXIST before permission is considered.
int may_create_entry(inode* dir, dentry* d) {
    if (d->d_inode) return -EEXIST;
    if (is_dead_dir(dir)) return -ENOENT;
    return permission(dir, PERM_WRITE | PERM_EXEC);
}

int may_delete_entry(inode* dir, dentry* victim, bool is_dir) {
    inode* i = victim->d_inode;
    // The entry may have been moved since it was found, so it must still sit in dir.
    if (!i || victim->d_parent->d_inode != dir) return -ENOENT;
    int error = permission(dir, PERM_WRITE | PERM_EXEC);
    if (error) return error;
    // Names may be added to an append-only directory but not taken away, so may_create_entry has
    // no such test.
    if (dir->i_flags & INODE_FLAG_APPEND) return -EPERM;
    // In a sticky directory write permission is not enough. With dir owned by 0 and the file by
    // 500, a process with fsuid 501 needs CAP_FOWNER, and one with fsuid 500 does not.
    if ((dir->i_mode & S_ISVTX) && current->fsuid != i->i_uid && current->fsuid != dir->i_uid &&
        !capable(CAP_FOWNER))
        return -EPERM;
    if (append_or_immutable(i)) return -EPERM;
    if (is_dir) {
        if (!S_ISDIR(i->i_mode)) return -ENOTDIR;
        if (IS_ROOT(victim)) return -EBUSY;
    } else if (S_ISDIR(i->i_mode)) {
        return -EISDIR;
    }
    if (is_dead_dir(dir)) return -ENOENT;
    return 0;
}

// One more reference; the entry leaves the hash when nobody else holds it.
void d_unhash_for_delete(dentry* d) {
    dget(d);
    // Two is the caller's reference plus the one just taken. Cached children hold references on
    // their parent too, so a higher count may come from unused entries alone; these are shrunk
    // away and the count is read again. If it stays above 2 the name remains hashed.
    if (d->d_count == 2) {
        d_drop(d);
        return;
    }
    shrink_dcache_parent(d);
    if (d->d_count == 2) d_drop(d);
}

void undo_unhash(dentry* d) {
    // The entry may never have left the hash, and must not be put in twice.
    if (d_unhashed(d)) d_rehash(d);
    dput(d);
}

int rename_directory(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d) {
    // Source and target are already the same object, so there is nothing to move.
    if (old_d->d_inode == new_d->d_inode) return 0;
    int error = may_delete_entry(old_dir, old_d, true);
    if (error) return error;
    if (new_dir->i_dev != old_dir->i_dev) return -EXDEV;
    // An existing target will be replaced, so it must pass as a deletable directory, and a plain
    // file there gives -ENOTDIR. A free name needs just what creation needs.
    error = new_d->d_inode ? may_delete_entry(new_dir, new_d, true) : may_create_entry(new_dir, new_d);
    if (error) return error;
    if (!old_dir->i_ops->rename) return -EPERM;
    if (new_dir != old_dir) {
        // The moved directory's ".." is rewritten.
        error = permission(old_d->d_inode, PERM_WRITE);
        if (error) return error;
    }
    super_block* sb = old_dir->i_sb;
    // One directory move at a time on a super block, from the ancestry test to d_move. Otherwise
    // moving a into b/x and b into a/y at once could pass both tests and leave a loop cut off from
    // the tree.
    semaphore_guard renaming(&sb->sb_rename_sem);
    error = -EINVAL;
    // Moving /a to /a/b would put a directory beneath itself; the second test stops /a/b from
    // replacing its own parent /a. Both give -EINVAL.
    if (!is_subdir(new_d, old_d) && new_d != old_d->d_parent) {
        inode* target = new_d->d_inode;
        if (target) d_unhash_for_delete(new_d);
        {
            ordered_semaphores_guard locks(&old_dir->i_dirop_sem, &new_dir->i_dirop_sem,
                                           target ? &target->i_dirop_sem : nullptr);
            if (d_mountpoint(old_d) || d_mountpoint(new_d))
                error = -EBUSY;
            else
                error = old_dir->i_ops->rename(old_dir, old_d, new_dir, new_d);
            // Marked while the target's own semaphore is held: a creator waiting for it finds the
            // flag as soon as it gets in.
            if (!error && target) target->i_flags |= INODE_FLAG_DEAD_DIR;
        }
        // Needed after a failure too, since the target then stays and its name must be findable.
        if (target) undo_unhash(new_d);
        if (!error) d_move(old_d, new_d);
    }
    return error;
}

int rename_nondirectory(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d) {
    // Two hard links to one file: rename succeeds and both names remain.
    if (old_d->d_inode == new_d->d_inode) return 0;
    int error = may_delete_entry(old_dir, old_d, false);
    if (error) return error;
    if (new_dir->i_dev != old_dir->i_dev) return -EXDEV;
    error = new_d->d_inode ? may_delete_entry(new_dir, new_d, false) : may_create_entry(new_dir, new_d);
    if (error) return error;
    if (!old_dir->i_ops->rename) return -EPERM;
    {
        // No sb_rename_sem here: a file has no entries beneath it, so moving it cannot make a
        // loop.
        ordered_semaphores_guard locks(&old_dir->i_dirop_sem, &new_dir->i_dirop_sem);
        if (d_mountpoint(old_d) || d_mountpoint(new_d))
            error = -EBUSY;
        else
            error = old_dir->i_ops->rename(old_dir, old_d, new_dir, new_d);
    }
    // File systems with this flag are left to update the dentries themselves. rename_directory has
    // no such exception.
    if (!error && !(old_dir->i_sb->sb_type->fs_flags & FSTYPE_OWN_RENAME_MOVE)) d_move(old_d, new_d);
    return error;
}

}  // namespace

extern "C" {

int vfs_create(inode* dir, dentry* d, int mode) {
    // The system calls arrive with dir's i_content_sem down, so the order is i_content_sem first,
    // then i_dirop_sem.
    semaphore_guard locks(&dir->i_dirop_sem);
    int error = may_create_entry(dir, d);
    if (error) return error;
    if (!dir->i_ops->create) return -EACCES;
    // The type is forced: 0644 and 0100644 both become 0100644.
    error = dir->i_ops->create(dir, d, (mode & 07777) | S_IFREG);
    if (!error) dir_notify(dir, NOTIFY_CREATE);
    return error;
}

int vfs_mknod(inode* dir, dentry* d, int mode, int dev) {
    semaphore_guard locks(&dir->i_dirop_sem);
    // Tested before the name, so a device without the capability gives -EPERM even where the name
    // exists. Pipes and sockets need no capability.
    if ((S_ISCHR(u32(mode)) || S_ISBLK(u32(mode))) && !capable(CAP_MKNOD)) return -EPERM;
    int error = may_create_entry(dir, d);
    if (error) return error;
    if (!dir->i_ops->mknod) return -EPERM;
    error = dir->i_ops->mknod(dir, d, mode, dev);
    if (!error) dir_notify(dir, NOTIFY_CREATE);
    return error;
}

int vfs_mkdir(inode* dir, dentry* d, int mode) {
    semaphore_guard locks(&dir->i_dirop_sem);
    int error = may_create_entry(dir, d);
    if (error) return error;
    if (!dir->i_ops->mkdir) return -EPERM;
    // Keeps the permission and sticky bits and drops setuid and setgid: 06755 becomes 0755.
    error = dir->i_ops->mkdir(dir, d, mode & 01777);
    if (!error) dir_notify(dir, NOTIFY_CREATE);
    return error;
}

int vfs_symlink(inode* dir, dentry* d, const char* text) {
    semaphore_guard locks(&dir->i_dirop_sem);
    int error = may_create_entry(dir, d);
    if (error) return error;
    if (!dir->i_ops->symlink) return -EPERM;
    // The text is passed on without being looked up, so a link to a missing name is no error here.
    error = dir->i_ops->symlink(dir, d, text);
    if (!error) dir_notify(dir, NOTIFY_CREATE);
    return error;
}

int vfs_link(dentry* old_dentry, inode* dir, dentry* new_dentry) {
    semaphore_guard locks(&dir->i_dirop_sem);
    inode* i = old_dentry->d_inode;
    if (!i) return -ENOENT;
    int error = may_create_entry(dir, new_dentry);
    if (error) return error;
    // A hard link is a second name for an inode number, which has meaning within one file system
    // only.
    if (dir->i_dev != i->i_dev) return -EXDEV;
    if (append_or_immutable(i)) return -EPERM;
    if (!dir->i_ops->link) return -EPERM;
    error = dir->i_ops->link(old_dentry, dir, new_dentry);
    if (!error) dir_notify(dir, NOTIFY_CREATE);
    return error;
}

int vfs_unlink(inode* dir, dentry* d) {
    int error;
    {
        semaphore_guard locks(&dir->i_dirop_sem);
        error = may_delete_entry(dir, d, false);
        if (error) return error;
        if (!dir->i_ops->unlink) return -EPERM;
        // Removing the name would take away the place where something is mounted.
        if (d_mountpoint(d)) return -EBUSY;
        error = dir->i_ops->unlink(dir, d);
    }
    if (!error) {
        d_delete(d);
        dir_notify(dir, NOTIFY_DELETE);
    }
    return error;
}

int vfs_rmdir(inode* dir, dentry* d) {
    int error = may_delete_entry(dir, d, true);
    if (error) return error;
    if (!dir->i_ops->rmdir) return -EPERM;
    {
        // The victim is locked with its parent: a creator inside it either finishes first, and the
        // file system's rmdir meets the new entry, or waits and then finds the directory dead.
        ordered_semaphores_guard locks(&dir->i_dirop_sem, &d->d_inode->i_dirop_sem);
        d_unhash_for_delete(d);
        if (d_mountpoint(d))
            error = -EBUSY;
        else
            error = dir->i_ops->rmdir(dir, d);
        if (!error) d->d_inode->i_flags |= INODE_FLAG_DEAD_DIR;
    }
    if (!error) {
        dir_notify(dir, NOTIFY_DELETE);
        d_delete(d);
    } else if (d_unhashed(d)) {
        d_rehash(d);  // the directory stays: its name must stay findable
    }
    // Gives back the reference from d_unhash_for_delete on both outcomes; the caller's own
    // remains.
    dput(d);
    return error;
}

int vfs_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry) {
    // The source must have an inode, which sys_rename has checked. Its type alone picks the path;
    // a target of the other kind is refused there by may_delete_entry.
    int error = S_ISDIR(old_dentry->d_inode->i_mode)
                    ? rename_directory(old_dir, old_dentry, new_dir, new_dentry)
                    : rename_nondirectory(old_dir, old_dentry, new_dir, new_dentry);
    if (!error) {
        // Within one directory a watcher hears a single rename; across two, each directory hears
        // only its own half.
        if (old_dir == new_dir) {
            dir_notify(old_dir, NOTIFY_RENAME);
        } else {
            dir_notify(old_dir, NOTIFY_DELETE);
            dir_notify(new_dir, NOTIFY_CREATE);
        }
    }
    return error;
}

}  // extern "C"

EXPORT_SYMBOL(vfs_create);
EXPORT_SYMBOL(vfs_mkdir);
EXPORT_SYMBOL(vfs_unlink);
EXPORT_SYMBOL(vfs_rmdir);
EXPORT_SYMBOL(vfs_rename);
