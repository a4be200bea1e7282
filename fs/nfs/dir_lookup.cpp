// NFS names in the dentry cache: looked up on the server, trusted while the parent has not
// changed and its attributes are fresh, checked against the server otherwise.
#include <tavek/nfs_fs.h>
#include <tavek/attr.h>
#include <tavek/namei.h>
#include <tavek/errno.h>

namespace {

// Decides whether a cached name can be used as it stands, and asks the server when it cannot.
// nfs_dir_lookup installs the operations, stamps d_time and adds the dentry, negative if the
// server has no such name. Later uses go through nfs_lookup_validate, which weighs d_time against
// the parent's change time, then keeps the dentry or drops it. DCACHE_NFSFS_RENAMED makes
// releasing the inode finish a pending unlink first.
int dentry_delete(dentry* d) {
    nfs_dprintk(NFSDBG_VFS, "NFS: dentry_delete(%.*s/%.*s, %x)\n", int(d->d_parent->d_name.len),
                d->d_parent->d_name.name, int(d->d_name.len), d->d_name.name, unsigned(d->d_fs_flags));
    return (d->d_fs_flags & DCACHE_NFSFS_RENAMED) ? 1 : 0;
}

void nfs_dentry_release_inode(dentry* d, inode* i) {
    if (d->d_fs_flags & DCACHE_NFSFS_RENAMED) nfs_unlink_finish(d);
    if (is_bad_inode(i)) force_delete(i);
    iput(i);
}

// The parent vouches for the name: unchanged since the name was checked, and fresh.
bool parent_verifies(dentry* d) {
    if (IS_ROOT(d)) return true;
    inode* dir = d->d_parent->d_inode;
    if (!nfs_attr_fresh(dir) && nfs_revalidate_inode(NFS_SERVER(dir), dir)) return false;
    // Strictly later: a name stamped 500 fails against a change at 500, while 501 passes.
    return time_after(d->d_time, NFS_I(dir)->mtime_change_time);
}

}  // namespace

extern "C" {

const dentry_operations nfs_dentry_ops = {
    .revalidate = nfs_lookup_validate,
    .delete_entry = dentry_delete,
    .iput = nfs_dentry_release_inode,
};

int nfs_lookup_validate(dentry* d, int flags) {
    inode* dir = d->d_parent->d_inode;
    inode* i = d->d_inode;
    if (!i) {
        // A negative entry has no inode to check, so its age counts too: with d_time 1000 and
        // attr_timeout 300 it holds through jiffies 1300 and fails at 1301.
        if (parent_verifies(d) && time_before_eq(jiffies, d->d_time + NFS_I(dir)->attr_timeout)) return 1;
        goto out_bad;
    }
    if (is_bad_inode(i)) {
        nfs_dprintk(NFSDBG_VFS, "nfs_lookup_validate: %.*s/%.*s has dud inode\n",
                    int(d->d_parent->d_name.len), d->d_parent->d_name.name, int(d->d_name.len), d->d_name.name);
        goto out_bad;
    }
    if (parent_verifies(d)) {
        // Close-to-open: opening the last component asks the server again.
        if (!(NFS_SERVER(i)->flags & NFS_MOUNT_NOCTO) && !(flags & WALK_CONTINUE)) nfs_attr_expire(i);
        if (nfs_attr_fresh(i)) {
            if (!nfs_is_stale(i)) return 1;
        } else if (!nfs_revalidate_inode(NFS_SERVER(i), i)) {
            return 1;
        }
    }
    if (!nfs_is_stale(i)) {
        nfs_handle fh;
        nfs_attributes fattr;
        // The same handle under the same name proves the entry right even though the parent
        // changed; the new stamp spares the next walk this request.
        if (!NFS_PROTO(dir)->lookup(dir, &d->d_name, &fh, &fattr) && nfs_handle_equal(&fh, NFS_FH(i)) &&
            !nfs_refresh_inode(i, &fattr)) {
            d->d_time = u32(jiffies);
            return 1;
        }
    }
out_bad:
    nfs_attr_expire(dir);
    if (i && S_ISDIR(i->i_mode)) {
        nfs_drop_inode_caches(i);
        // Dropping a directory with mounts below it would cut them off from the path, so it stays
        // valid.
        if (have_submounts(d)) return 1;
        shrink_dcache_parent(d);
    }
    d_drop(d);
    return 0;
}

dentry* nfs_dir_lookup(inode* dir, dentry* d) {
    nfs_dprintk(NFSDBG_VFS, "NFS: lookup(%.*s/%.*s)\n", int(d->d_parent->d_name.len),
                d->d_parent->d_name.name, int(d->d_name.len), d->d_name.name);
    if (d->d_name.len > NFS_SERVER(dir)->name_max) return ERR_PTR<dentry>(-ENAMETOOLONG);
    d->d_ops = &nfs_dentry_ops;
    nfs_handle fh;
    nfs_attributes fattr;
    int error = NFS_PROTO(dir)->lookup(dir, &d->d_name, &fh, &fattr);
    inode* i = nullptr;
    if (error == -ENOENT) {
        // Absence is an answer, not a failure: i stays null and d_add caches a negative entry.
        error = 0;
    } else if (error) {
        return ERR_PTR<dentry>(error);
    } else {
        i = nfs_fhget(d, &fh, &fattr);
        if (!i) error = -EACCES;
    }
    d->d_time = u32(jiffies);
    if (error) return ERR_PTR<dentry>(error);
    d_add(d, i);
    return nullptr;
}

}
