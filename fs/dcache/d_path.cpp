// The path text of an entry, relative to a root, and the getcwd call that shows it.
#include <tavek/dcache.h>
#include <tavek/mount.h>
#include <tavek/fs_struct.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/mm.h>
#include <tavek/export.h>
#include <asm/uaccess.h>

extern "C" {

// A path that does not fit the buffer is an error, never a shorter path naming another place.
char* __d_path(dentry* d, vfsmount* mnt, dentry* root, vfsmount* root_mnt, char* buffer,
               int buflen) {
    // The smallest result, "/" and its terminator, takes two bytes. The text is built backwards
    // from the end of the buffer, so the returned pointer is usually not the buffer's start.
    if (buflen < 2) return ERR_PTR<char>(-ENAMETOOLONG);
    char* end = buffer + buflen;
    *--end = 0;
    buflen--;
    if (!IS_ROOT(d) && d_unhashed(d)) {
        // Ten bytes for the suffix and one for at least a "/" before it.
        if (buflen < 11) return ERR_PTR<char>(-ENAMETOOLONG);
        buflen -= 10;
        end -= 10;
        memcpy(end, " (deleted)", 10);
    }
    // This slash is the whole answer when d is already the root; otherwise the first name copied
    // overwrites it.
    char* retval = end - 1;
    *retval = '/';
    for (;;) {
        if (d == root && mnt == root_mnt) break;
        // A mount's root has no name of its own in the path, so the walk goes on from the entry it
        // is mounted on.
        if (d == mnt->mnt_root || IS_ROOT(d)) {
            if (mnt->mnt_parent == mnt) {
                // The top of the tree: the root entry's own name replaces the leading "/".
                int namelen = d->d_name.len;
                buflen -= namelen;
                if (buflen < 0) return ERR_PTR<char>(-ENAMETOOLONG);
                // The name ends on the byte where the leading "/" stood: a root named "/" moves
                // retval by 0, a five-letter name by 4.
                retval -= namelen - 1;
                memcpy(retval, d->d_name.name, namelen);
                return retval;
            }
            d = mnt->mnt_point;
            mnt = mnt->mnt_parent;
            continue;
        }
        dentry* parent = d->d_parent;
        int namelen = d->d_name.len;
        // One byte more than the name, for the slash before it: "usr" uses 4.
        buflen -= namelen + 1;
        if (buflen < 0) return ERR_PTR<char>(-ENAMETOOLONG);
        end -= namelen;
        memcpy(end, d->d_name.name, namelen);
        *--end = '/';
        retval = end;
        d = parent;
    }
    return retval;
}

// Climbs from mount to mount until it is in root_mnt, where plain parent links can decide; false
// when the top mount comes first.
bool d_path_reachable(dentry* d, vfsmount* mnt, dentry* root, vfsmount* root_mnt) {
    for (;;) {
        if (mnt == root_mnt) return is_subdir(d, root);
        if (mnt->mnt_parent == mnt) return false;
        d = mnt->mnt_point;
        mnt = mnt->mnt_parent;
    }
}

long sys_getcwd(char* buffer, unsigned long size) {
    char* page = reinterpret_cast<char*>(__get_free_page(gfp_user));
    if (!page) return -ENOMEM;
    fs_struct* fs = current->fs;
    // The references keep the entries and mounts alive while the names are copied.
    dentry* pwd = dget(fs->cwd);
    vfsmount* pwdmnt = mount_get(fs->cwd_mnt);
    dentry* root = dget(fs->root);
    vfsmount* rootmnt = mount_get(fs->root_mnt);
    long error = -ENOENT;
    if (IS_ROOT(pwd) || !d_unhashed(pwd)) {
        char* cwd = __d_path(pwd, pwdmnt, root, rootmnt, page, PAGE_SIZE);
        // Counts the terminator: "/usr" gives 5, which is also the value returned.
        unsigned long len = PAGE_SIZE + page - cwd;
        error = -ERANGE;
        if (IS_ERR(cwd)) {
            error = PTR_ERR(cwd);
        } else if (len <= size) {
            error = long(len);
            if (user_write_block(buffer, cwd, len)) error = -EFAULT;
        }
    }
    dput(pwd);
    mount_put(pwdmnt);
    dput(root);
    mount_put(rootmnt);
    free_page(reinterpret_cast<unsigned long>(page));
    return error;
}

}  // extern "C"
