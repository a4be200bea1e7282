// The namespace operations of NFS directories: create, mknod, mkdir, rmdir, unlink with the
// silly rename of open files, symlink, link and rename; and the operation tables of inodes.
#include <tavek/nfs_fs.h>
#include <tavek/attr.h>
#include <tavek/namei.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Makes every hidden name unique on the server; changed without a lock (one processor, no
// preemption).
constinit u32 sillycounter = 0;

// Gives two arguments, length and pointer, for one %.*s, since the length is stored beside the
// name. The parameter is evaluated twice, so pass no expression with side effects.
#define DNAME(d) int((d)->d_name.len), (d)->d_name.name
#define PNAME(d) int((d)->d_parent->d_name.len), (d)->d_parent->d_name.name

// Last step of the creating operations: turns the reply into an inode and ties it to the dentry.
// The object already exists on the server by now, so each failure drops the dentry and leaves the
// name to a later lookup.
int nfs_attach_new_inode(dentry* d, nfs_handle* fh, nfs_attributes* fattr) {
    inode* dir = d->d_parent->d_inode;
    // A reply may lack the handle or the attributes; a lookup by name then fills in both.
    if (!fh->size || !(fattr->valid & NFS_ATTR_FATTR)) {
        int error = NFS_PROTO(dir)->lookup(dir, &d->d_name, fh, fattr);
        if (error) {
            d_drop(d);
            return error;
        }
    }
    inode* i = nfs_fhget(d, fh, fattr);
    if (!i) {
        d_drop(d);
        return -EACCES;
    }
    d_instantiate(d, i);
    d->d_time = u32(jiffies);
    return 0;
}

// Shared path of create, mknod and mkdir; op sends the one request that differs. The lambdas
// passed in capture nothing, which is what lets them convert to a plain function pointer.
int create_entry(inode* dir, dentry* d, inode_attr_change* change, int (*op)(inode*, dentry*, inode_attr_change*, nfs_handle*, nfs_attributes*)) {
    // Zeroed so that a reply that fills in nothing reads as size 0 and no valid attributes, which
    // sends nfs_attach_new_inode to its lookup.
    nfs_handle fh{};
    nfs_attributes fattr{};
    nfs_drop_inode_caches(dir);
    int error = op(dir, d, change, &fh, &fattr);
    if (error) {
        d_drop(d);
        return error;
    }
    return nfs_attach_new_inode(d, &fh, &fattr);
}

}  // namespace

extern "C" {

int nfs_dir_create(inode* dir, dentry* d, int mode) {
    nfs_dprintk(NFSDBG_VFS, "NFS: create(%x/%ld, %.*s\n", unsigned(dir->i_dev), long(dir->i_ino), DNAME(d));
    inode_attr_change change{};
    change.ac_valid = CHG_MODE;
    change.ac_mode = u16(mode);
    return create_entry(dir, d, &change, [](inode* dir, dentry* d, inode_attr_change* c, nfs_handle* fh,
                                            nfs_attributes* fattr) {
        return NFS_PROTO(dir)->create(dir, &d->d_name, c, 0, fh, fattr);
    });
}

int nfs_dir_mknod(inode* dir, dentry* d, int mode, int rdev) {
    nfs_dprintk(NFSDBG_VFS, "NFS: mknod(%x/%ld, %.*s\n", unsigned(dir->i_dev), long(dir->i_ino), DNAME(d));
    inode_attr_change change{};
    change.ac_valid = CHG_MODE;
    change.ac_mode = u16(mode);
    // The device number rides in the size word of the request.
    change.ac_size = rdev & 0xFFFF;
    return create_entry(dir, d, &change, [](inode* dir, dentry* d, inode_attr_change* c, nfs_handle* fh,
                                            nfs_attributes* fattr) {
        // Takes the number back out of the size word, where only its low 16 bits were kept:
        // 0x10801 arrives as 0x0801.
        return NFS_PROTO(dir)->mknod(dir, &d->d_name, c, dev_t(c->ac_size), fh, fattr);
    });
}

int nfs_dir_mkdir(inode* dir, dentry* d, int mode) {
    nfs_dprintk(NFSDBG_VFS, "NFS: mkdir(%x/%ld, %.*s\n", unsigned(dir->i_dev), long(dir->i_ino), DNAME(d));
    inode_attr_change change{};
    change.ac_valid = CHG_MODE;
    change.ac_mode = u16(mode | S_IFDIR);
    return create_entry(dir, d, &change, [](inode* dir, dentry* d, inode_attr_change* c, nfs_handle* fh,
                                            nfs_attributes* fattr) {
        return NFS_PROTO(dir)->mkdir(dir, &d->d_name, c, fh, fattr);
    });
}

int nfs_dir_rmdir(inode* dir, dentry* d) {
    nfs_dprintk(NFSDBG_VFS, "NFS: rmdir(%x/%ld, %.*s\n", unsigned(dir->i_dev), long(dir->i_ino), DNAME(d));
    nfs_drop_inode_caches(dir);
    int error = NFS_PROTO(dir)->rmdir(dir, &d->d_name);
    // The directory is gone on the server, so a zero link count keeps the local inode from passing
    // for a live one. After an error the count stays as it was.
    if (!error && d->d_inode) d->d_inode->i_nlink = 0;
    return error;
}

// Renames a file still in use to a hidden name, so that its users keep a working handle, and
// schedules the real removal. -EIO for a count of 1 means nobody else holds the dentry and a plain
// remove will do; -EBUSY means it is hidden already or no hidden name could be looked up.
int nfs_silly_rename(inode* dir, dentry* d) {
    nfs_dprintk(NFSDBG_VFS, "NFS: silly-rename(%.*s/%.*s, ct=%d)\n", PNAME(d), DNAME(d), d->d_count);
    if (__atomic_load_n(&d->d_count, __ATOMIC_RELAXED) == 1) return -EIO;
    if (!d->d_inode) printk("NFS: silly-renaming %.*s/%.*s, negative dentry??\n", PNAME(d), DNAME(d));
    if (d->d_fs_flags & DCACHE_NFSFS_RENAMED) return -EBUSY;
    // Four characters of ".nfs", eight hex digits of inode number, eight of counter and the
    // terminator: inode 0x1a2b with counter 3 gives ".nfs00001a2b00000003", 20 characters, the
    // length passed on below.
    char silly[21];
    dentry* sdentry;
    for (;;) {
        sillycounter++;
        snprintf(silly, sizeof silly, ".nfs%*.*lx%*.*x", 8, 8, (unsigned long)(d->d_inode ? d->d_inode->i_ino : 0), 8, 8,
                 sillycounter);
        nfs_dprintk(NFSDBG_VFS, "trying to rename %.*s to %s\n", DNAME(d), silly);
        sdentry = lookup_one_len(silly, d->d_parent, 20);
        if (IS_ERR(sdentry)) return -EBUSY;
        // A negative dentry means the name is free. A taken one is released and the next counter
        // value tried; the reference to the free one is held until the final dput.
        if (!sdentry->d_inode) break;
        dput(sdentry);
    }
    nfs_drop_inode_caches(dir);
    hashed_name qsilly = {reinterpret_cast<const u8*>(silly), 20, 0};
    int error = NFS_PROTO(dir)->rename(dir, &d->d_name, dir, &qsilly);
    if (!error) {
        d->d_time = u32(jiffies);
        // Only after the server has renamed the file does d take the hidden name, which the
        // scheduled unlink needs.
        d_move(d, sdentry);
        error = nfs_unlink_schedule(d);
    }
    dput(sdentry);
    return error;
}

// Removes a name that no one else is using. The dentry is unhashed first, so that no lookup can
// find it and take a reference between the count check and the end of the request; it is hashed
// again on success and failure alike, but only if it was hashed on entry.
int nfs_safe_remove(dentry* d) {
    inode* dir = d->d_parent->d_inode;
    inode* i = d->d_inode;
    nfs_dprintk(NFSDBG_VFS, "NFS: safe_remove(%.*s/%.*s)\n", PNAME(d), DNAME(d));
    bool rehash = false;
    if (!d_unhashed(d)) {
        d_drop(d);
        rehash = true;
    }
    int error;
    if (__atomic_load_n(&d->d_count, __ATOMIC_RELAXED) > 1) {
        printk("nfs_safe_remove: %.*s/%.*s busy, d_count=%d\n", PNAME(d), DNAME(d), d->d_count);
        error = -EBUSY;
    } else if (d->d_fs_flags & DCACHE_NFSFS_RENAMED) {
        // Already hidden, so no request is sent here; the pending unlink is finished when the
        // inode is released.
        d_delete(d);
        error = 0;
    } else {
        nfs_drop_inode_caches(dir);
        if (i) nfs_attr_expire(i);
        error = NFS_PROTO(dir)->remove(dir, &d->d_name);
        if (!error) {
            // The test keeps a count already at 0 from wrapping around.
            if (i && i->i_nlink) i->i_nlink--;
            d_delete(d);
        }
    }
    if (rehash) d_rehash(d);
    return error;
}

int nfs_dir_unlink(inode* dir, dentry* d) {
    nfs_dprintk(NFSDBG_VFS, "NFS: unlink(%x/%ld, %.*s)\n", unsigned(dir->i_dev), long(dir->i_ino), DNAME(d));
    int error = nfs_silly_rename(dir, d);
    // 0 and -EBUSY are final. Other errors, above all the -EIO for an unshared dentry, lead to the
    // plain remove.
    if (error && error != -EBUSY) {
        error = nfs_safe_remove(d);
        if (!error) d->d_time = u32(jiffies);
    }
    return error;
}

int nfs_dir_symlink(inode* dir, dentry* d, const char* text) {
    nfs_dprintk(NFSDBG_VFS, "NFS: symlink(%x/%ld, %.*s, %s)\n", unsigned(dir->i_dev), long(dir->i_ino), DNAME(d), text);
    // Scanning stops one past the larger limit, enough to tell that a text is too long without
    // reading all of it. A text of exactly the limit is accepted.
    size_t len = strnlen(text, NFS3_MAXPATHLEN + 1);
    u32 limit = NFS_PROTO(dir)->version == 2 ? NFS2_MAXPATHLEN : NFS3_MAXPATHLEN;
    if (len > limit) return -ENAMETOOLONG;
    if (d->d_inode) printk("nfs_proc_symlink: %.*s/%.*s not negative!\n", PNAME(d), DNAME(d));
    inode_attr_change change{};
    change.ac_valid = CHG_MODE;
    change.ac_mode = S_IFLNK | 0777;
    nfs_drop_inode_caches(dir);
    nfs_handle fh{};
    nfs_attributes fattr{};
    hashed_name target = {reinterpret_cast<const u8*>(text), u32(len), 0};
    int error = NFS_PROTO(dir)->symlink(dir, &d->d_name, &target, &change, &fh, &fattr);
    if (!error) return nfs_attach_new_inode(d, &fh, &fattr);
    if (error == -EEXIST) printk("nfs_proc_symlink: %.*s/%.*s already exists??\n", PNAME(d), DNAME(d));
    d_drop(d);
    return error;
}

int nfs_dir_link(dentry* old, inode* dir, dentry* d) {
    inode* i = old->d_inode;
    nfs_dprintk(NFSDBG_VFS, "NFS: link(%.*s/%.*s -> %.*s/%.*s)\n", PNAME(old), DNAME(old), PNAME(d), DNAME(d));
    // The server gives no handle back: the next lookup makes the entry.
    d_drop(d);
    nfs_drop_inode_caches(dir);
    // The link count is about to change on the server, so the cached attributes must not be
    // trusted afterwards.
    nfs_attr_expire(i);
    return NFS_PROTO(dir)->link(i, dir, &d->d_name);
}

// Renames on the server, first moving a target that is still open out of the way by a silly
// rename. The target dentry is unhashed meanwhile, and whichever dentry then stands for the target
// name is hashed again at out, on errors too.
int nfs_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d) {
    inode* old_inode = old_d->d_inode;
    inode* new_inode = new_d->d_inode;
    dentry* dentry_fresh = nullptr;
    dentry* rehash = nullptr;
    // The result for the early exits: a directory as target, or no memory for the fresh dentry.
    int error = -EBUSY;
    if (!d_unhashed(new_d)) {
        d_drop(new_d);
        rehash = new_d;
    }
    nfs_dprintk(NFSDBG_VFS, "NFS: rename(%.*s/%.*s -> %.*s/%.*s, ct=%d)\n", PNAME(old_d), DNAME(old_d),
                PNAME(new_d), DNAME(new_d), new_d->d_count);
    if (new_inode) {
        if (S_ISDIR(new_inode->i_mode)) goto out;
        if (__atomic_load_n(&new_d->d_count, __ATOMIC_RELAXED) > 1) {
            // The silly rename carries new_d off to the hidden name, so a fresh dentry has to
            // stand in for the target name. It is allocated beforehand, so running out of memory
            // leaves the server untouched.
            dentry_fresh = d_alloc(new_d->d_parent, &new_d->d_name);
            if (!dentry_fresh) goto out;
            error = nfs_silly_rename(new_dir, new_d);
            if (!error) {
                new_d = dentry_fresh;
                rehash = dentry_fresh;
                new_inode = nullptr;
            } else if (__atomic_load_n(&new_d->d_count, __ATOMIC_RELAXED) > 1) {
                printk("nfs_rename: target %.*s/%.*s busy, d_count=%d\n", PNAME(new_d), DNAME(new_d),
                       new_d->d_count);
                error = -EBUSY;
                goto out;
            }
        }
    }
    if (__atomic_load_n(&old_d->d_count, __ATOMIC_RELAXED) > 1) {
        // Others hold the source, so its outstanding requests are completed before the name
        // changes.
        nfs_sync_requests(old_inode, nullptr, 0, 0, FLUSH_WAIT);
        shrink_dcache_parent(old_d);
    }
    // new_inode is null after a silly rename, which keeps the fresh dentry from being deleted
    // here.
    if (new_inode) d_delete(new_d);
    nfs_drop_inode_caches(old_dir);
    nfs_drop_inode_caches(new_dir);
    error = NFS_PROTO(old_dir)->rename(old_dir, &old_d->d_name, new_dir, &new_d->d_name);
out:
    if (rehash) d_rehash(rehash);
    // Only non-directories are moved in the dentry cache here; a renamed directory's dentry is
    // left where it is.
    if (!error && !S_ISDIR(old_inode->i_mode)) d_move(old_d, new_d);
    if (dentry_fresh) dput(dentry_fresh);
    return error;
}

const inode_operations nfs_dir_inode_ops = {
    .create = nfs_dir_create,
    .lookup = nfs_dir_lookup,
    .link = nfs_dir_link,
    .unlink = nfs_dir_unlink,
    .symlink = nfs_dir_symlink,
    .mkdir = nfs_dir_mkdir,
    .rmdir = nfs_dir_rmdir,
    .mknod = nfs_dir_mknod,
    .rename = nfs_rename,
    .permission = nfs_access_check,
    .revalidate = nfs_attr_revalidate,
    .setattr = nfs_notify_change,
};

const inode_operations nfs_file_inode_ops = {
    .permission = nfs_access_check,
    .revalidate = nfs_attr_revalidate,
    .setattr = nfs_notify_change,
};

}
