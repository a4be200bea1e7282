// Helpers of the three directory layouts.
#include "layout.h"
#include "catalog.h"
#include <tavek/file_table.h>
#include <tavek/string.h>
#include <tavek/errno.h>

bool hfs_name_is(dentry* d, const hfs_name* name) {
    return hfs_streq(d->d_name.name, d->d_name.len, name->Name, name->Len);
}

hfs_cat_entry* hfs_lookup_child(inode* dir, dentry* d, int* error) {
    hfs_sb_info* s = HFS_SB(dir->i_sb);
    hfs_name name;
    s->s_namein(&name, reinterpret_cast<const char*>(d->d_name.name), int(d->d_name.len));
    hfs_cat_key key;
    hfs_cat_build_key(HFS_I(dir)->entry->cnid, &name, &key);
    int e;
    hfs_cat_entry* found = hfs_cat_get_error(s->s_mdb, &key, &e);
    if (error) *error = e;
    return found;
}

int hfs_list_children(file* f, void* buffer, readdir_callback fill, u32 first, u32 per, u32 end, bool skip_dirs,
                      const char* header_prefix) {
    inode* dir = f->f_dentry->d_inode;
    hfs_cat_entry* entry = HFS_I(dir)->entry;
    hfs_sb_info* s = HFS_SB(dir->i_sb);
    u32 kind = u32(HFS_I(dir)->file_type);
    u32 index = u32(f->f_pos - first) / per, sub = u32(f->f_pos - first) % per;
    hfs_brec brec;
    int r = hfs_cat_open(entry, &brec);
    if (r) return r;
    u16 count = u16(index + 1 > 0xffff ? 0xffff : index + 1);
    for (;;) {
        u32 cnid;
        u8 type;
        r = hfs_cat_next(entry, &brec, count, &cnid, &type);
        count = 1;
        if (r == -ENOENT) {
            f->f_pos = end;
            return 0;
        }
        if (r) return r;
        if (skip_dirs && type == HFS_CDR_DIR) {
            f->f_pos += per - sub;
            sub = 0;
            continue;
        }
        hfs_name cname = reinterpret_cast<hfs_cat_key*>(brec.key)->CName;
        if (s->s_lowercase) hfs_tolower(cname.Name, cname.Len);
        char host[1 + 3 * HFS_NAMELEN];
        host[0] = header_prefix ? header_prefix[0] : 0;
        int len = s->s_nameout(host + 1, &cname);
        for (; sub < per; sub++) {
            bool header = sub == 1;
            u32 ino = cnid | ((header ? HFS_DBL : kind) << 30);
            int dt = !header && type == HFS_CDR_DIR ? DIRENT_TYPE_DIR : DIRENT_TYPE_UNKNOWN;
            if (fill(buffer, header ? host : host + 1, header ? len + 1 : len, f->f_pos, ino, dt) < 0) {
                hfs_cat_close(entry, &brec);
                return 1;
            }
            f->f_pos++;
        }
        sub = 0;
        if (f->f_pos >= loff_t(end)) {
            // More children than the directory counted: the rest wait for the next listing.
            hfs_cat_close(entry, &brec);
            return 0;
        }
    }
}

void hfs_drop_child(dentry* parent, const u8* name, u32 len) {
    if (!parent || !parent->d_inode) return;
    hashed_name q = {name, len, 0};
    q.hash = full_name_hash(name, len);
    if (parent->d_ops && parent->d_ops->hash) parent->d_ops->hash(parent, &q);
    dentry* d = d_lookup(parent, &q);
    if (!d) return;
    if (!d->d_inode) d_drop(d);
    dput(d);
}

void hfs_drop_named_in(dentry* parent, const char* dir_name, const u8* name, u32 len) {
    if (!parent || !parent->d_inode) return;
    u32 dlen = u32(strlen(dir_name));
    hashed_name q = {reinterpret_cast<const u8*>(dir_name), dlen, 0};
    q.hash = full_name_hash(q.name, dlen);
    if (parent->d_ops && parent->d_ops->hash) parent->d_ops->hash(parent, &q);
    dentry* meta = d_lookup(parent, &q);
    if (!meta) return;
    hfs_drop_child(meta, name, len);
    dput(meta);
}

void hfs_drop_named(dentry* d, const char* dir_name, const u8* name, u32 len) {
    hfs_drop_named_in(d->d_parent, dir_name, name, len);
}

void hfs_fill_fork(inode* i, hfs_fork* fork, u16 mode) {
    hfs_inode_info* hi = HFS_I(i);
    hi->fork = fork;
    hi->mmu_private = fork->psize * HFS_SECTOR_SIZE;
    i->i_mode = mode;
    i->i_size = fork->lsize;
    i->i_blocks = fork->psize;
    i->i_nlink = 1;
    i->i_ops = &hfs_file_inode_operations;
    i->i_fops = &hfs_file_operations;
    i->i_data.a_ops = &hfs_aops;
}

bool hfs_readdir_dots(file* f, void* buffer, readdir_callback fill, u32 up) {
    if (f->f_pos == 0) {
        if (fill(buffer, ".", 1, 0, f->f_dentry->d_inode->i_ino, DIRENT_TYPE_DIR) < 0) return false;
        f->f_pos = 1;
    }
    if (f->f_pos == 1) {
        if (fill(buffer, "..", 2, 1, up, DIRENT_TYPE_DIR) < 0) return false;
        f->f_pos = 2;
    }
    return true;
}

void hfs_readdir_extras(file* f, void* buffer, readdir_callback fill, const hfs_extra_name* extras, int n) {
    for (int k = 0; k < n; k++) {
        const hfs_extra_name& x = extras[k];
        if (f->f_pos > loff_t(x.at)) continue;
        f->f_pos = x.at;
        if (x.shown &&
            fill(buffer, reinterpret_cast<const char*>(x.name->Name), x.name->Len, x.at, x.ino, x.type) < 0)
            return;
        f->f_pos = x.at + 1;
    }
}
