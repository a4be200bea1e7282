// The CAP layout: each directory shows its resource forks in ".resource" and its Finder
// information files in ".finderinfo"; the root's own information is ".rootinfo".
#include "hfs.h"
#include "layout.h"
#include <tavek/file_table.h>
#include <tavek/read_write.h>
#include <tavek/writeback.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Builds the inodes and listings of a directory tree in which one catalogue entry appears under
// several inode kinds. A kind sits in the top two bits of the inode number; cap_lookup picks it
// from the name or from the directory's file_type, and hfs_cap_ifill then sets mode, size and
// operation tables to match. cap_readdir lists the same names by position, so its position count
// and the directory size set in hfs_cap_ifill must agree. Dentries for one object in sibling
// directories are dropped together through hfs_cap_drop_dentry.
const hfs_name name_rsrc = {9, ".resource"};
const hfs_name name_fndr = {11, ".finderinfo"};
const hfs_name name_root = {9, ".rootinfo"};

u32 dir_kind(inode* dir) { return dir->i_ino >> 30; }

dentry* cap_lookup(inode* dir, dentry* d) {
    d->d_ops = &hfs_dentry_operations;
    // A metadata directory shares the catalogue entry of its plain directory, so child lookups
    // work unchanged from either one.
    hfs_cat_entry* entry = HFS_I(dir)->entry;
    inode* found = nullptr;
    // The special names resolve in plain directories only; inside a metadata directory they are
    // looked up as ordinary children.
    if (dir_kind(dir) == HFS_NORM) {
        u32 kind = 0;
        if (hfs_name_is(d, &name_rsrc)) kind = HFS_CAP_RSRC;
        else if (hfs_name_is(d, &name_fndr)) kind = HFS_CAP_FDIR;
        else if (entry->cnid == HFS_ROOT_CNID && hfs_name_is(d, &name_root)) kind = HFS_CAP_FNDR;
        if (kind) {
            // The inode about to be made stands for the same entry as dir, so it needs a reference
            // of its own to hand to hfs_iget.
            hfs_cat_ref(entry);
            d_add(d, hfs_iget(entry, kind, d));
            return nullptr;
        }
    }
    int error;
    hfs_cat_entry* child = hfs_lookup_child(dir, d, &error);
    // Only an I/O error is reported. Any other miss falls through to d_add with a null inode,
    // which caches the name as absent.
    if (!child && error == -EIO) return ERR_PTR<dentry>(-EIO);
    if (child) {
        // Directories have no resource fork to show, so the name stays absent and the reference
        // from the lookup is given back here, as no inode takes it.
        if (HFS_I(dir)->file_type == HFS_CAP_RSRC && child->type == HFS_CDR_DIR) hfs_cat_put(child);
        else found = hfs_iget(child, u32(HFS_I(dir)->file_type), d);
    }
    d_add(d, found);
    return nullptr;
}

int cap_readdir(file* f, void* buffer, readdir_callback fill) {
    inode* dir = f->f_dentry->d_inode;
    hfs_cat_entry* entry = HFS_I(dir)->entry;
    u32 kind = dir_kind(dir);
    u32 children = u32(entry->u.dir.files) + entry->u.dir.dirs;
    // The ".." of a plain directory is its catalogue parent; that of a metadata directory is the
    // plain directory, whose id is the shared entry's own cnid.
    if (!hfs_readdir_dots(f, buffer, fill, kind == HFS_NORM ? hfs_cat_parid(&entry->key) : entry->cnid)) return 0;
    // Positions 0 and 1 are the dots and children start at 2. With 3 files and 2 directories,
    // children take 2 to 6 and the extras 7, 8 and 9.
    if (f->f_pos < loff_t(children) + 2) {
        int r = hfs_list_children(f, buffer, fill, 2, 1, children + 2, HFS_I(dir)->file_type == HFS_CAP_RSRC, nullptr);
        if (r < 0) return r;
        // A positive result ends this call successfully before the extras, leaving them for a
        // later call.
        if (r > 0) return 0;
    }
    bool plain = kind == HFS_NORM;
    // Each id joins the cnid with a kind shifted by 30, the reverse of dir_kind. In metadata
    // directories all three conditions are false.
    const hfs_extra_name extras[] = {
        {children + 2, &name_root, entry->cnid | (HFS_CAP_FNDR << 30), plain && entry->cnid == HFS_ROOT_CNID,
         DIRENT_TYPE_UNKNOWN},
        {children + 3, &name_fndr, entry->cnid | (HFS_CAP_FDIR << 30), plain, DIRENT_TYPE_DIR},
        {children + 4, &name_rsrc, entry->cnid | (HFS_CAP_RSRC << 30), plain, DIRENT_TYPE_DIR},
    };
    hfs_readdir_extras(f, buffer, fill, extras, 3);
    return 0;
}

}  // namespace

extern "C" constinit const hfs_name hfs_cap_reserved1[] = {{1, "."}, {2, ".."}, {9, ".resource"}, {11, ".finderinfo"},
                                                           {0, ""}};
extern "C" constinit const hfs_name hfs_cap_reserved2[] = {{9, ".rootinfo"}, {0, ""}};

extern "C" void hfs_cap_drop_dentry(dentry* d, u32 kind) {
    if (kind == HFS_NORM) {
        hfs_drop_named(d, ".finderinfo", d->d_name.name, d->d_name.len);
        hfs_drop_named(d, ".resource", d->d_name.name, d->d_name.len);
    } else {
        // A metadata directory: its plain directory and the other metadata directory.
        dentry* plain = d->d_parent->d_parent;
        hfs_drop_child(plain, d->d_name.name, d->d_name.len);
        hfs_drop_named_in(plain, kind == HFS_CAP_RSRC ? ".finderinfo" : ".resource", d->d_name.name, d->d_name.len);
    }
}

extern "C" void hfs_cap_ifill(inode* i, u32 kind, int) {
    hfs_inode_info* hi = HFS_I(i);
    hfs_cat_entry* e = hi->entry;
    hi->d_drop_op = hfs_cap_drop_dentry;
    // Tested before the entry type because files and directories alike have an information file.
    if (kind == HFS_CAP_FNDR) {
        i->i_mode = S_IFREG | 0666;
        i->i_size = 300;
        i->i_nlink = 1;
        i->i_ops = &hfs_cap_info_inode_operations;
        i->i_fops = &hfs_cap_info_operations;
    } else if (e->type == HFS_CDR_FIL) {
        if (kind == HFS_NORM) hfs_fill_fork(i, &e->u.file.data_fork, S_IFREG | 0777);
        else if (kind == HFS_CAP_RSRC) hfs_fill_fork(i, &e->u.file.rsrc_fork, S_IFREG | 0666);
    } else if (e->type == HFS_CDR_DIR) {
        // Two dots and three extras make the 5, so 3 files and 2 directories give 10, one more
        // than the last position in cap_readdir.
        i->i_size = e->u.dir.files + e->u.dir.dirs + 5;
        hi->dir_size = 1;
        i->i_fops = &hfs_cap_dir_operations;
        if (kind == HFS_NORM) {
            i->i_mode = S_IFDIR | 0777;
            // Two links of its own, two for the metadata directories and one for each
            // subdirectory: 2 subdirectories give 6.
            i->i_nlink = u16(e->u.dir.dirs + 4);
            i->i_ops = &hfs_cap_ndir_inode_operations;
            hi->file_type = HFS_NORM;
        } else if (kind == HFS_CAP_FDIR) {
            i->i_mode = S_IFDIR | 0555;
            i->i_nlink = 2;
            i->i_ops = &hfs_cap_fdir_inode_operations;
            // Children looked up here become information files, so file_type differs from the
            // directory's own kind.
            hi->file_type = HFS_CAP_FNDR;
        } else if (kind == HFS_CAP_RSRC) {
            i->i_mode = S_IFDIR | 0555;
            i->i_nlink = 2;
            i->i_ops = &hfs_cap_rdir_inode_operations;
            hi->file_type = HFS_CAP_RSRC;
        }
    }
}

extern "C" constinit const file_operations hfs_cap_dir_operations = {
    .read = generic_read_dir,
    .readdir = cap_readdir,
    .fsync = file_fsync,
};

extern "C" constinit const inode_operations hfs_cap_ndir_inode_operations = {
    .create = hfs_create,
    .lookup = cap_lookup,
    .unlink = hfs_unlink,
    .mkdir = hfs_mkdir,
    .rmdir = hfs_rmdir,
    .rename = hfs_rename,
    .setattr = hfs_notify_change,
};

extern "C" constinit const inode_operations hfs_cap_fdir_inode_operations = {
    .lookup = cap_lookup,
    .setattr = hfs_notify_change,
};

extern "C" constinit const inode_operations hfs_cap_rdir_inode_operations = {
    .create = hfs_create,
    .lookup = cap_lookup,
    .setattr = hfs_notify_change,
};
