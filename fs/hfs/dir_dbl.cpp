// The AppleDouble layout: beside each object a header file whose name is the object's with a
// leading "%"; the root's header is "%RootInfo".
#include "layout.h"
#include <tavek/file_table.h>
#include <tavek/read_write.h>
#include <tavek/writeback.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Presents each catalogue object twice in one directory, as itself and as a header file, without
// any catalogue record for the header. dbl_lookup tries the real name first and falls back on
// header_object, which strips the prefix and looks for the object behind it. The create, mkdir and
// rename wrappers use the same test to keep new objects off header names, while unlink, rmdir and
// rename use it to choose an error once the generic call finds nothing. hfs_dbl_ifill gives the
// two kinds of inode their sizes and operations.
const hfs_name name_root_hdr = {9, "%RootInfo"};

// The object a "%" name is the header of, referenced, or none.
hfs_cat_entry* header_object(inode* dir, dentry* d) {
    // A lone "%" has no object name after it, so at least two characters are needed.
    if (d->d_name.len < 2 || d->d_name.name[0] != '%') return nullptr;
    hfs_sb_info* s = HFS_SB(dir->i_sb);
    hfs_name name;
    // The rest of the name is converted to its catalogue form before the key is built: "%Notes" is
    // searched as "Notes" under the directory's cnid.
    s->s_namein(&name, reinterpret_cast<const char*>(d->d_name.name + 1), int(d->d_name.len - 1));
    hfs_cat_key key;
    hfs_cat_build_key(HFS_I(dir)->entry->cnid, &name, &key);
    return hfs_cat_get(s->s_mdb, &key);
}

dentry* dbl_lookup(inode* dir, dentry* d) {
    d->d_ops = &hfs_dentry_operations;
    hfs_cat_entry* entry = HFS_I(dir)->entry;
    // The root's header has a fixed name and belongs to the directory's own entry, so it is
    // settled before any child search.
    if (entry->cnid == HFS_ROOT_CNID && hfs_name_is(d, &name_root_hdr)) {
        hfs_cat_ref(entry);
        d_add(d, hfs_iget(entry, HFS_DBL, d));
        return nullptr;
    }
    inode* found = nullptr;
    int error;
    // A real child wins over a header, so an object actually named "%Notes" stays reachable even
    // beside one named "Notes". Either way the reference obtained passes to hfs_iget.
    if (hfs_cat_entry* child = hfs_lookup_child(dir, d, &error)) found = hfs_iget(child, HFS_NORM, d);
    else if (error == -EIO) return ERR_PTR<dentry>(-EIO);
    else if (hfs_cat_entry* object = header_object(dir, d)) found = hfs_iget(object, HFS_DBL, d);
    d_add(d, found);
    return nullptr;
}

int dbl_readdir(file* f, void* buffer, readdir_callback fill) {
    inode* dir = f->f_dentry->d_inode;
    hfs_cat_entry* entry = HFS_I(dir)->entry;
    u32 children = u32(entry->u.dir.files) + entry->u.dir.dirs;
    if (!hfs_readdir_dots(f, buffer, fill, hfs_cat_parid(&entry->key))) return 0;
    // Each child takes two positions, one for itself and one for its header. With 3 children they
    // fill 2 to 7 and end is 8, where the root's header goes.
    u32 end = 2 * children + 2;
    if (f->f_pos < loff_t(end)) {
        int r = hfs_list_children(f, buffer, fill, 2, 2, end, false, "%");
        if (r < 0) return r;
        if (r > 0) return 0;
    }
    const hfs_extra_name root_header = {end, &name_root_hdr, HFS_ROOT_CNID | (HFS_DBL << 30),
                                        entry->cnid == HFS_ROOT_CNID, DIRENT_TYPE_UNKNOWN};
    hfs_readdir_extras(f, buffer, fill, &root_header, 1);
    return 0;
}

bool is_header_name(inode* dir, dentry* d) {
    // Only existence matters here, so the reference is returned at once.
    hfs_cat_entry* object = header_object(dir, d);
    if (!object) return false;
    hfs_cat_put(object);
    return true;
}

int dbl_create(inode* dir, dentry* d, int mode) {
    // The check comes first because the catalogue holds no record of the header, and hfs_create by
    // itself would see a free name.
    if (is_header_name(dir, d)) return -EEXIST;
    return hfs_create(dir, d, mode);
}

int dbl_mkdir(inode* dir, dentry* d, int mode) {
    if (is_header_name(dir, d)) return -EEXIST;
    return hfs_mkdir(dir, d, mode);
}

int dbl_unlink(inode* dir, dentry* d) {
    int r = hfs_unlink(dir, d);
    // The real object is tried first; only when there is none does a header name turn "not found"
    // into "not permitted".
    if (r == -ENOENT && is_header_name(dir, d)) r = -EPERM;
    return r;
}

int dbl_rmdir(inode* dir, dentry* d) {
    int r = hfs_rmdir(dir, d);
    // A header is a regular file, hence -ENOTDIR rather than the -EPERM of dbl_unlink.
    if (r == -ENOENT && is_header_name(dir, d)) r = -ENOTDIR;
    return r;
}

int dbl_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d) {
    // The target is checked before anything moves, the source only after hfs_rename finds no such
    // object.
    if (is_header_name(new_dir, new_d)) return -EPERM;
    int r = hfs_rename(old_dir, old_d, new_dir, new_d);
    if (r == -ENOENT && is_header_name(old_dir, old_d)) r = -EPERM;
    return r;
}

}  // namespace

extern "C" constinit const hfs_name hfs_dbl_reserved1[] = {{1, "."}, {2, ".."}, {0, ""}};
extern "C" constinit const hfs_name hfs_dbl_reserved2[] = {{8, "RootInfo"}, {9, "%RootInfo"}, {0, ""}};

extern "C" void hfs_dbl_drop_dentry(dentry* d, u32 kind) {
    if (kind == HFS_DBL) {
        // Object and header share a directory, so one name is made from the other and dropped
        // under the same parent.
        if (d->d_name.len > 1) hfs_drop_child(d->d_parent, d->d_name.name + 1, d->d_name.len - 1);
    } else {
        u8 name[HFS_NAMELEN + 1];
        // The copy is cut one short of HFS_NAMELEN to leave room for the "%".
        u32 len = d->d_name.len < HFS_NAMELEN - 1 ? d->d_name.len : HFS_NAMELEN - 1;
        name[0] = '%';
        memcpy(name + 1, d->d_name.name, len);
        hfs_drop_child(d->d_parent, name, len + 1);
    }
}

extern "C" void hfs_dbl_ifill(inode* i, u32 kind, int) {
    hfs_inode_info* hi = HFS_I(i);
    hfs_cat_entry* e = hi->entry;
    hi->d_drop_op = hfs_dbl_drop_dentry;
    if (kind == HFS_DBL) {
        i->i_mode = S_IFREG | 0666;
        i->i_nlink = 1;
        i->i_ops = &hfs_hdr_inode_operations;
        i->i_fops = &hfs_hdr_operations;
        if (e->type == HFS_CDR_FIL) {
            // The header file carries the resource fork after 1024 bytes: a fork of 500 bytes
            // gives 1524. The cast widens the sum before the addition, so a large fork cannot wrap
            // it.
            i->i_size = loff_t(e->u.file.rsrc_fork.lsize) + 1024;
            hi->default_layout = &hfs_dbl_fil_hdr_layout;
        } else {
            i->i_size = 1024;
            hi->default_layout = &hfs_dbl_dir_hdr_layout;
        }
    } else if (kind == HFS_NORM && e->type == HFS_CDR_FIL) {
        hfs_fill_fork(i, &e->u.file.data_fork, S_IFREG | 0777);
    } else if (kind == HFS_NORM && e->type == HFS_CDR_DIR) {
        i->i_mode = S_IFDIR | 0777;
        // Two positions for each child, two dots and the root's header: 3 children give 9. The
        // last slot is counted in every directory, though only the root fills it.
        i->i_size = 2 * (e->u.dir.files + e->u.dir.dirs) + 3;
        i->i_nlink = u16(e->u.dir.dirs + 2);
        i->i_ops = &hfs_dbl_dir_inode_operations;
        i->i_fops = &hfs_dbl_dir_operations;
        hi->file_type = HFS_NORM;
        hi->dir_size = 2;
    }
}

extern "C" constinit const file_operations hfs_dbl_dir_operations = {
    .read = generic_read_dir,
    .readdir = dbl_readdir,
    .fsync = file_fsync,
};

extern "C" constinit const inode_operations hfs_dbl_dir_inode_operations = {
    .create = dbl_create,
    .lookup = dbl_lookup,
    .unlink = dbl_unlink,
    .mkdir = dbl_mkdir,
    .rmdir = dbl_rmdir,
    .rename = dbl_rename,
    .setattr = hfs_notify_change,
};
