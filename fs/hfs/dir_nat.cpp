// The Netatalk layout: each directory holds an ".AppleDouble" directory of header files, with
// ".Parent" for the directory's own header and "RootInfo" for the root's.
#include "layout.h"
#include <tavek/file_table.h>
#include <tavek/read_write.h>
#include <tavek/writeback.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Serves a plain directory and its header directory from one catalogue entry, telling them apart
// by the kind in the top two bits of the inode number. nat_lookup and nat_readdir work for both
// and branch on that kind, while each has its own inode operations. Header files exist only as
// views of catalogue objects, so removing or renaming one changes nothing in the catalogue; the
// s_afpd setting decides whether such calls are answered with success or refused. hfs_nat_ifill
// sets the file_type that decides what a child looked up later becomes.
const hfs_name name_hdir = {12, ".AppleDouble"};
const hfs_name name_parent = {7, ".Parent"};
const hfs_name name_rootinfo = {8, "RootInfo"};

u32 dir_kind(inode* dir) { return dir->i_ino >> 30; }
int afpd(inode* dir) { return HFS_SB(dir->i_sb)->s_afpd; }

dentry* nat_lookup(inode* dir, dentry* d) {
    d->d_ops = &hfs_dentry_operations;
    hfs_cat_entry* entry = HFS_I(dir)->entry;
    // Stays zero unless the name is one this layout adds; otherwise it holds the kind of inode to
    // make from the directory's own entry.
    u32 own = 0;
    if (dir_kind(dir) == HFS_NORM && hfs_name_is(d, &name_hdir)) own = HFS_NAT_HDIR;
    else if (dir_kind(dir) == HFS_NAT_HDIR &&
             (hfs_name_is(d, &name_parent) || (entry->cnid == HFS_ROOT_CNID && hfs_name_is(d, &name_rootinfo))))
        own = HFS_HDR;
    if (own) {
        // Directory and new inode share one entry, so a second reference is taken for hfs_iget.
        hfs_cat_ref(entry);
        d_add(d, hfs_iget(entry, own, d));
        return nullptr;
    }
    inode* found = nullptr;
    int error;
    hfs_cat_entry* child = hfs_lookup_child(dir, d, &error);
    // An I/O error must not be cached as an absent name; other misses are, by the d_add at the
    // end.
    if (!child && error == -EIO) return ERR_PTR<dentry>(-EIO);
    if (child) {
        // A subdirectory has no header under its own name here, since its header is the ".Parent"
        // in its own header directory. The unused reference is released.
        if (dir_kind(dir) == HFS_NAT_HDIR && child->type == HFS_CDR_DIR) hfs_cat_put(child);
        else found = hfs_iget(child, u32(HFS_I(dir)->file_type), d);
    }
    d_add(d, found);
    return nullptr;
}

int nat_readdir(file* f, void* buffer, readdir_callback fill) {
    inode* dir = f->f_dentry->d_inode;
    hfs_cat_entry* entry = HFS_I(dir)->entry;
    u32 kind = dir_kind(dir);
    u32 children = u32(entry->u.dir.files) + entry->u.dir.dirs;
    // A header directory's ".." is the plain directory, which has the same cnid; a plain one takes
    // the parent id from its key.
    if (!hfs_readdir_dots(f, buffer, fill, kind == HFS_NORM ? hfs_cat_parid(&entry->key) : entry->cnid)) return 0;
    if (f->f_pos < loff_t(children) + 2) {
        // The flag for header directories leaves subdirectories out of the listing, in step with
        // nat_lookup.
        int r = hfs_list_children(f, buffer, fill, 2, 1, children + 2, kind == HFS_NAT_HDIR, nullptr);
        if (r < 0) return r;
        if (r > 0) return 0;
    }
    // With 5 children these take positions 7 and 8. The first is present in both kinds of
    // directory under different names, the second only in the root's header directory.
    const hfs_extra_name extras[] = {
        {children + 2, kind == HFS_NORM ? &name_hdir : &name_parent,
         entry->cnid | ((kind == HFS_NORM ? HFS_NAT_HDIR : HFS_HDR) << 30), true,
         kind == HFS_NORM ? int(DIRENT_TYPE_DIR) : int(DIRENT_TYPE_UNKNOWN)},
        {children + 3, &name_rootinfo, HFS_ROOT_CNID | (HFS_HDR << 30),
         kind == HFS_NAT_HDIR && entry->cnid == HFS_ROOT_CNID, DIRENT_TYPE_UNKNOWN},
    };
    hfs_readdir_extras(f, buffer, fill, extras, 2);
    return 0;
}

int nat_rmdir(inode* dir, dentry* d) {
    if (hfs_name_is(d, &name_hdir)) {
        if (!afpd(dir)) return -EPERM;
        hfs_cat_entry* e = HFS_I(dir)->entry;
        // The header directory counts as empty when the plain directory has no children. Zero
        // reports success although nothing is removed, as the directory is derived from the entry.
        return e->u.dir.files + e->u.dir.dirs ? -ENOTEMPTY : 0;
    }
    return hfs_rmdir(dir, d);
}

int nat_hdr_unlink(inode* dir, dentry* d) {
    if (!afpd(dir)) return -EPERM;
    // The directory's own header matches no child record, so it is answered before the search.
    if (hfs_name_is(d, &name_parent)) return 0;
    hfs_cat_entry* child = hfs_lookup_child(dir, d);
    if (!child) return -ENOENT;
    // The child was wanted only as proof that the header exists; the object itself is left alone.
    hfs_cat_put(child);
    return 0;
}

int nat_hdr_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry*) {
    if (!afpd(old_dir)) return -EPERM;
    hfs_cat_entry* child = hfs_lookup_child(old_dir, old_d);
    if (!child) return -ENOENT;
    hfs_cat_put(child);
    // Success needs a header directory as the target, and even then no record is moved. The new
    // name is not looked at.
    return dir_kind(new_dir) == HFS_NAT_HDIR ? 0 : -EPERM;
}

}  // namespace

extern "C" constinit const hfs_name hfs_nat_reserved1[] = {{1, "."}, {2, ".."}, {12, ".AppleDouble"},
                                                           {7, ".Parent"}, {0, ""}};
extern "C" constinit const hfs_name hfs_nat_reserved2[] = {{8, "RootInfo"}, {0, ""}};

extern "C" void hfs_nat_drop_dentry(dentry* d, u32 kind) {
    // A header lies one directory below its object, so the object's dentry is sought under the
    // grandparent. In the other direction the name is dropped inside ".AppleDouble".
    if (kind == HFS_HDR) hfs_drop_child(d->d_parent->d_parent, d->d_name.name, d->d_name.len);
    else hfs_drop_named(d, ".AppleDouble", d->d_name.name, d->d_name.len);
}

extern "C" void hfs_nat_ifill(inode* i, u32 kind, int version) {
    hfs_inode_info* hi = HFS_I(i);
    hfs_cat_entry* e = hi->entry;
    hi->d_drop_op = hfs_nat_drop_dentry;
    if (kind == HFS_HDR) {
        i->i_mode = S_IFREG | 0666;
        i->i_nlink = 1;
        i->i_ops = &hfs_hdr_inode_operations;
        i->i_fops = &hfs_hdr_operations;
        // A file's header includes its resource fork after 1024 bytes, so a fork of 2000 bytes
        // gives 3024; a directory's header is just the 1024.
        i->i_size = e->type == HFS_CDR_FIL ? loff_t(e->u.file.rsrc_fork.lsize) + 1024 : 1024;
        hi->default_layout = version == 2 ? &hfs_nat2_hdr_layout : &hfs_nat_hdr_layout;
    } else if (kind == HFS_NORM && e->type == HFS_CDR_FIL) {
        hfs_fill_fork(i, &e->u.file.data_fork, S_IFREG | 0777);
    } else if (e->type == HFS_CDR_DIR && (kind == HFS_NORM || kind == HFS_NAT_HDIR)) {
        i->i_mode = S_IFDIR | 0777;
        // Two dots and two extra positions make the 4, so 5 children give 9, for both kinds of
        // directory.
        i->i_size = e->u.dir.files + e->u.dir.dirs + 4;
        i->i_fops = &hfs_nat_dir_operations;
        hi->dir_size = 1;
        if (kind == HFS_NORM) {
            // Two links of its own, one for ".AppleDouble" and one for each subdirectory: 2
            // subdirectories give 5.
            i->i_nlink = u16(e->u.dir.dirs + 3);
            i->i_ops = &hfs_nat_ndir_inode_operations;
            hi->file_type = HFS_NORM;
        } else {
            i->i_nlink = 2;
            i->i_ops = &hfs_nat_hdir_inode_operations;
            // Differs from the directory's own kind: nat_lookup passes it to hfs_iget, so children
            // open as header files.
            hi->file_type = HFS_HDR;
        }
    }
}

extern "C" constinit const file_operations hfs_nat_dir_operations = {
    .read = generic_read_dir,
    .readdir = nat_readdir,
    .fsync = file_fsync,
};

extern "C" constinit const inode_operations hfs_nat_ndir_inode_operations = {
    .create = hfs_create,
    .lookup = nat_lookup,
    .unlink = hfs_unlink,
    .mkdir = hfs_mkdir,
    .rmdir = nat_rmdir,
    .rename = hfs_rename,
    .setattr = hfs_notify_change,
};

extern "C" constinit const inode_operations hfs_nat_hdir_inode_operations = {
    .create = hfs_create,
    .lookup = nat_lookup,
    .unlink = nat_hdr_unlink,
    .rename = nat_hdr_rename,
    .setattr = hfs_notify_change,
};
