// The directory system calls: mknod, mkdir, rmdir, unlink, symlink, link and rename.
#include "namei_internal.h"
#include <tavek/inode.h>
#include <tavek/fs_struct.h>
#include <tavek/sched.h>
#include <tavek/errno.h>

namespace {

// A user name copied in and walked to its parent; the copy outlives the walk's last name.
struct parent_walk {
    // Stays null when getname fails, so the destructor has no buffer to give back.
    char* name = nullptr;
    path_walk_state walk;
    // Zero means that walk holds references for the destructor to release. Users test it first,
    // because dir() and trailing_slash() read the walk.
    int error = 0;

    explicit parent_walk(const char* user_path) {
        name = getname(user_path);
        if (IS_ERR(name)) {
            error = int(PTR_ERR(name));
            name = nullptr;
            return;
        }
        error = path_init_walk(name, WALK_PARENT, &walk);
    }
    // The walk is released before the buffer its last name points into, and is left alone when
    // path_init_walk failed. A semaphore guard declared after a parent_walk is destroyed before
    // it, so the directory's semaphore is up again before the reference that keeps the directory
    // is dropped.
    ~parent_walk() {
        if (!error) path_release(&walk);
        if (name) putname(name);
    }
    inode* dir() const { return walk.pw_dentry->d_inode; }
    // The last name is len characters inside the whole text, not a string of its own. In a/b/ it
    // is b with len 1 and the next character is a slash; in a/b the next one is the ending 0.
    bool trailing_slash() const { return walk.pw_last.name[walk.pw_last.len] != 0; }
};

// A mode of 0666 under a umask of 022 becomes 0644.
u32 umask_applied(int mode) { return u32(mode) & ~current->fs->umask; }

}  // namespace

extern "C" {

long sys_mknod(const char* path, int mode, unsigned int dev) {
    // Refused before the path is copied in, so a directory mode gives -EPERM even with a bad path.
    if (S_ISDIR(u32(mode))) return -EPERM;
    parent_walk p(path);
    if (p.error) return p.error;
    dentry* d = lookup_for_create(&p.walk, 0);
    // The semaphore is down even when d is an error, so it is adopted before the test below;
    // returning first would leave the directory locked.
    semaphore_guard held(&p.dir()->i_content_sem, adopt_held);
    if (IS_ERR(d)) return PTR_ERR(d);
    u32 m = umask_applied(mode);
    long error;
    switch (m & S_IFMT) {
    // A mode without type bits, such as plain 0644, means a regular file; vfs_create adds S_IFREG
    // itself.
    case 0:
    case S_IFREG:
        error = vfs_create(p.dir(), d, int(m));
        break;
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
        error = vfs_mknod(p.dir(), d, int(m), int(dev));
        break;
    case S_IFDIR:
        error = -EPERM;
        break;
    default:
        error = -EINVAL;
    }
    dput(d);
    return error;
}

long sys_mkdir(const char* path, int mode) {
    parent_walk p(path);
    if (p.error) return p.error;
    // The 1 allows a trailing slash on a name that does not exist yet: mkdir of new/ can succeed
    // where mknod gets -ENOENT.
    dentry* d = lookup_for_create(&p.walk, 1);
    semaphore_guard held(&p.dir()->i_content_sem, adopt_held);
    if (IS_ERR(d)) return PTR_ERR(d);
    long error = vfs_mkdir(p.dir(), d, int(umask_applied(mode)));
    dput(d);
    return error;
}

long sys_rmdir(const char* path) {
    parent_walk p(path);
    if (p.error) return p.error;
    // Last components that are no ordinary name are refused before any lock is taken. For a/.. the
    // named directory still contains a, hence -ENOTEMPTY.
    switch (p.walk.pw_last_type) {
    case COMPONENT_DOTDOT:
        return -ENOTEMPTY;
    case COMPONENT_DOT:
        return -EINVAL;
    case COMPONENT_ROOT:
        return -EBUSY;
    }
    // No lookup_for_create ran here, so this guard takes the semaphore itself and keeps it from
    // the lookup to the end of the removal.
    semaphore_guard held(&p.dir()->i_content_sem);
    dentry* d = lookup_hash(&p.walk.pw_last, p.walk.pw_dentry);
    if (IS_ERR(d)) return PTR_ERR(d);
    long error = vfs_rmdir(p.dir(), d);
    dput(d);
    return error;
}

long sys_unlink(const char* path) {
    parent_walk p(path);
    if (p.error) return p.error;
    if (p.walk.pw_last_type != COMPONENT_NORMAL) return -EISDIR;
    semaphore_guard held(&p.dir()->i_content_sem);
    dentry* d = lookup_hash(&p.walk.pw_last, p.walk.pw_dentry);
    if (IS_ERR(d)) return PTR_ERR(d);
    long error;
    // A trailing slash asks for a directory, which unlink does not remove, so vfs_unlink is not
    // called and only the fitting error is chosen.
    if (p.trailing_slash())
        error = !d->d_inode ? -ENOENT : S_ISDIR(d->d_inode->i_mode) ? -EISDIR : -ENOTDIR;
    else
        error = vfs_unlink(p.dir(), d);
    dput(d);
    return error;
}

long sys_symlink(const char* text, const char* path) {
    char* from = getname(text);
    if (IS_ERR(from)) return PTR_ERR(from);
    long error;
    {
        // The inner block ends the walk and its guard before from is given back; error carries the
        // result out.
        parent_walk p(path);
        error = p.error;
        if (!error) {
            dentry* d = lookup_for_create(&p.walk, 0);
            semaphore_guard held(&p.dir()->i_content_sem, adopt_held);
            if (IS_ERR(d)) {
                error = PTR_ERR(d);
            } else {
                error = vfs_symlink(p.dir(), d, from);
                dput(d);
            }
        }
    }
    putname(from);
    return error;
}

long sys_link(const char* old_path, const char* new_path) {
    char* from = getname(old_path);
    if (IS_ERR(from)) return PTR_ERR(from);
    path_walk_state old;
    long error = path_init_walk(from, WALK_POSITIVE, &old);
    if (!error) {
        {
            parent_walk p(new_path);
            error = p.error;
            // The mounts are compared, not the devices: two mounts of one file system also give
            // -EXDEV, though the device test in vfs_link would let them pass.
            if (!error && p.walk.pw_mount != old.pw_mount) error = -EXDEV;
            if (!error) {
                dentry* d = lookup_for_create(&p.walk, 0);
                semaphore_guard held(&p.dir()->i_content_sem, adopt_held);
                if (IS_ERR(d)) {
                    error = PTR_ERR(d);
                } else {
                    error = vfs_link(old.pw_dentry, p.dir(), d);
                    dput(d);
                }
            }
        }
        path_release(&old);
    }
    putname(from);
    return error;
}

long sys_rename(const char* old_path, const char* new_path) {
    parent_walk from(old_path);
    if (from.error) return from.error;
    parent_walk to(new_path);
    if (to.error) return to.error;
    if (from.walk.pw_mount != to.walk.pw_mount) return -EXDEV;
    if (from.walk.pw_last_type != COMPONENT_NORMAL || to.walk.pw_last_type != COMPONENT_NORMAL)
        return -EBUSY;
    inode* old_dir = from.dir();
    inode* new_dir = to.dir();
    // Both directories' content semaphores, the higher address first, a shared one once.
    ordered_semaphores_guard held(&old_dir->i_content_sem, &new_dir->i_content_sem);
    long error;
    // The source is looked up first, so a missing one gives -ENOENT whatever the target is.
    dentry* old_d = lookup_hash(&from.walk.pw_last, from.walk.pw_dentry);
    if (IS_ERR(old_d)) {
        error = PTR_ERR(old_d);
    } else {
        error = -ENOENT;
        if (old_d->d_inode) {
            error = 0;
            // Only a directory may be written with a trailing slash, on either side: renaming a
            // plain file to d/ gives -ENOTDIR.
            if (!S_ISDIR(old_d->d_inode->i_mode) && (from.trailing_slash() || to.trailing_slash()))
                error = -ENOTDIR;
            if (!error) {
                dentry* new_d = lookup_hash(&to.walk.pw_last, to.walk.pw_dentry);
                if (IS_ERR(new_d)) {
                    error = PTR_ERR(new_d);
                } else {
                    error = vfs_rename(old_dir, old_d, new_dir, new_d);
                    dput(new_d);
                }
            }
        }
        dput(old_d);
    }
    return error;
}

}  // extern "C"
