// The lookup of open: creating, following links one at a time, and the checks on the object
// opened.
#include "namei_internal.h"
#include <tavek/inode.h>
#include <tavek/super.h>
#include <tavek/mount.h>
#include <tavek/file_table.h>
#include <tavek/file_lock.h>
#include <tavek/fs_struct.h>
#include <tavek/fs.h>
#include <tavek/sched.h>
#include <tavek/errno.h>

namespace {

// Bounds the links followed in last place when O_CREAT is set: a chain of 32 passes this limit,
// the 33rd gives -ELOOP.
constexpr int MAX_OPEN_LINKS = 32;

bool trailing_slash(const path_walk_state* w) { return w->pw_last.name[w->pw_last.len] != 0; }

// Both branches of open_path_lookup end here, and the caller releases the walk on error. flags is
// a reference, and O_TRUNC cleared for a pipe or device also skips the truncation below. An access
// of 0, as for a file just created, passes the tests on writing.
int check_opened(path_walk_state* w, int& flags, int access) {
    inode* i = w->pw_dentry->d_inode;
    if (!i) return -ENOENT;
    // Reached when the walk was told not to follow a final link.
    if (S_ISLNK(i->i_mode)) return -ELOOP;
    if (S_ISDIR(i->i_mode) && (access & PERM_WRITE)) return -EISDIR;
    int error = permission(i, access);
    if (error) return error;
    if (S_ISFIFO(i->i_mode) || S_ISSOCK(i->i_mode)) {
        flags &= ~O_TRUNC;
    } else if (S_ISCHR(i->i_mode) || S_ISBLK(i->i_mode)) {
        // The flag belongs to the mount, so the same device node may still open through another
        // mount.
        if (w->pw_mount->mnt_flags & MNTF_NODEV) return -EACCES;
        // The read-only test is in the next branch alone: writing to a device or pipe does not
        // change the file system that holds its node.
        flags &= ~O_TRUNC;
    } else if ((access & PERM_WRITE) && i->i_sb && (i->i_sb->sb_flags & SB_RDONLY)) {
        return -EROFS;
    }
    if ((i->i_flags & INODE_FLAG_APPEND) && (access & PERM_WRITE) &&
        (!(flags & O_APPEND) || (flags & O_TRUNC)))
        return -EPERM;
    // An open refused above does not get as far as the lease, and a failure here comes before the
    // contents are cut.
    error = get_lease(i, u32(flags));
    if (error) return error;
    if (flags & O_TRUNC) {
        // Write access is held just around the truncation and is given back even when the lock
        // check or do_truncate fails.
        error = get_write_access(i);
        if (error) return error;
        error = locks_verify_locked(i);
        if (!error) error = do_truncate(w->pw_dentry, 0);
        put_write_access(i);
        if (error) return error;
    }
    return 0;
}

}  // namespace

// Returns with the parent's i_content_sem held whatever the result, error or not: the caller
// creates under it and adopts it into its own guard.
dentry* lookup_for_create(path_walk_state* w, int is_dir) {
    dentry* dir = w->pw_dentry;
    down(&dir->d_inode->i_content_sem);
    if (w->pw_last_type != COMPONENT_NORMAL) return ERR_PTR<dentry>(-EEXIST);
    dentry* d = lookup_hash(&w->pw_last, dir);
    if (IS_ERR(d)) return d;
    // A missing name with a slash after it could only become a directory. An existing entry is
    // returned as it is, and may_create_entry later answers -EEXIST.
    if (!is_dir && trailing_slash(w) && !d->d_inode) {
        dput(d);
        return ERR_PTR<dentry>(-ENOENT);
    }
    return d;
}

extern "C" int open_path_lookup(const char* name, int flags, int mode, path_walk_state* w) {
    // The low two bits of flags are separate here: 1 reads, 2 writes, 3 does both.
    int access = ((flags & 1) ? PERM_READ : 0) | ((flags & 2) ? PERM_WRITE : 0);
    int error;
    if (!(flags & O_CREAT)) {
        u32 walk_flags = (flags & O_NOFOLLOW) ? 0 : WALK_FOLLOW;
        if (flags & O_DIRECTORY) walk_flags |= WALK_DIRECTORY;
        error = path_init_walk(name, walk_flags, w);
        if (error) return error;
    } else {
        error = path_init_walk(name, WALK_PARENT, w);
        if (error) return error;
        if (w->pw_last_type != COMPONENT_NORMAL || trailing_slash(w)) {
            path_release(w);
            return -EISDIR;
        }
        char* copied = nullptr;  // the last name a link left us, in a buffer of its own
        int links = 0;
        dentry* dir = w->pw_dentry;
        for (;;) {
            // The name is looked up, and made when missing, under one hold of the parent.
            dentry* d;
            bool created = false;
            {
                semaphore_guard held(&dir->d_inode->i_content_sem);
                d = lookup_hash(&w->pw_last, dir);
                if (!IS_ERR(d) && !d->d_inode) {
                    // A failure is kept in error and handled once the semaphore is up, because d
                    // must first be put into the walk.
                    error = vfs_create(dir->d_inode, d, mode & ~int(current->fs->umask));
                    created = true;
                }
            }
            // The lookup was the last use of the name, so the buffer goes on success and error
            // alike. pw_last points into it and must not be read again until follow_link sets a
            // new one.
            if (copied) {
                putname(copied);
                copied = nullptr;
            }
            if (IS_ERR(d)) {
                path_release(w);
                return int(PTR_ERR(d));
            }
            if (created) {
                // The walk takes over the reference on d in place of the parent's, so path_release
                // drops the right one even after a failed create.
                dput(w->pw_dentry);
                w->pw_dentry = d;
                if (error) {
                    path_release(w);
                    return error;
                }
                // The creator may use the new file whatever its mode: with mode 0444 an open for
                // writing still succeeds. A new file also has nothing to truncate.
                access = 0;
                flags &= ~O_TRUNC;
                break;
            }
            error = -EEXIST;
            // Tested before links are followed, so O_EXCL fails on a symbolic link too, even one
            // that leads nowhere.
            if (flags & O_EXCL) goto fail_dput;
            if (d_mountpoint(d)) {
                error = -ELOOP;
                if (flags & O_NOFOLLOW) goto fail_dput;
                // Mounts can be stacked on one another, so the descent repeats until d is no mount
                // point.
                while (d_mountpoint(d) && follow_down(&w->pw_mount, &d)) {
                }
            }
            error = -ENOENT;
            if (!d->d_inode) goto fail_dput;
            if (d->d_inode->i_ops && d->d_inode->i_ops->follow_link) {
                error = -ELOOP;
                if (flags & O_NOFOLLOW) goto fail_dput;
                update_atime(d->d_inode);
                error = d->d_inode->i_ops->follow_link(d, w);
                dput(d);
                // Returns without path_release: the code counts on a failed follow_link having
                // given up the walk itself.
                if (error) return error;
                // The link led straight to an object, already in the walk, with no last name left
                // to look up.
                if (w->pw_last_type == COMPONENT_BIND) break;
                if (w->pw_last_type == COMPONENT_NORMAL)
                    copied = const_cast<char*>(reinterpret_cast<const char*>(w->pw_last.name));
                error = -EISDIR;
                if (w->pw_last_type != COMPONENT_NORMAL || trailing_slash(w)) goto fail;
                error = -ELOOP;
                if (++links > MAX_OPEN_LINKS) goto fail;
                // The next round works in the directory the link led to, so O_CREAT through a link
                // to a missing file creates that file.
                dir = w->pw_dentry;
                continue;
            }
            dput(w->pw_dentry);
            w->pw_dentry = d;
            if (S_ISDIR(d->d_inode->i_mode)) {
                path_release(w);
                return -EISDIR;
            }
            break;
        fail_dput:
            // For exits that still hold d; those after follow_link go to fail, since d is already
            // put there.
            dput(d);
        fail:
            if (copied) putname(copied);
            path_release(w);
            return error;
        }
    }
    error = check_opened(w, flags, access);
    if (error) path_release(w);
    return error;
}
