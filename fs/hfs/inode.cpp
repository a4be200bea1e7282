// HFS inodes: each is one view of a catalog entry. Making them, keeping inode attributes and
// entries in step, and the dentry operations that make names case-insensitive.
#include "hfs.h"
#include <tavek/attr.h>
#include <tavek/time.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

extern "C" inode* hfs_iget(hfs_cat_entry* entry, u32 kind, dentry* d) {
    super_block* sb = entry->mdb->sys_mdb;
    hfs_sb_info* s = HFS_SB(sb);
    inode* i = iget4(sb, entry->cnid | (kind << 30), nullptr, nullptr);
    if (!i) {
        hfs_cat_put(entry);
        return nullptr;
    }
    hfs_inode_info* hi = HFS_I(i);
    if (i->i_mode && entry->sys_entry[kind]) {
        // Already filled through another dentry: it keeps its own entry reference.
        hfs_cat_put(entry);
        return i;
    }
    if (i->i_mode && hi->entry) {
        // Filled before and still holding its entry: refill from scratch.
        hfs_cat_put(hi->entry);
        kfree(hi->layout);
    }
    memset(hi, 0, sizeof *hi);
    hi->magic = 0x4821;
    hi->entry = entry;
    hi->tz_secondswest = 60 * sys_tz.tz_minuteswest;
    i->i_uid = s->s_uid;
    i->i_gid = s->s_gid;
    i->i_blksize = HFS_SECTOR_SIZE;
    i->i_blkbits = 9;
    i->i_rdev = 0;
    i->i_mode = 0;
    i->i_atime = i->i_mtime = i->i_ctime = hfs_m_to_utime(entry->modify_date);
    s->s_ifill(i, kind, s->s_version);
    if (entry->type == HFS_CDR_FIL && (entry->u.file.flags & HFS_FIL_LOCK) && !s->s_afpd) i->i_mode &= ~0222;
    if (i->i_mode) i->i_mode &= ~s->s_umask;
    if (!i->i_mode) {
        hi->entry = nullptr;
        hfs_cat_put(entry);
        iput(i);
        return nullptr;
    }
    entry->sys_entry[kind] = d;
    return i;
}

extern "C" void hfs_read_inode(inode* i) { i->i_mode = 0; }

extern "C" void hfs_put_inode(inode* i) {
    hfs_inode_info* hi = HFS_I(i);
    if (i->i_count != 1) return;
    hfs_cat_put(hi->entry);
    hi->entry = nullptr;
    kfree(hi->layout);
    hi->layout = nullptr;
    // The next lookup refills it from a fresh entry.
    i->i_mode = 0;
}

namespace {

// The new write bits of every cached view of a file whose lock flag changed.
void fix_views(hfs_cat_entry* e) {
    for (dentry* d : e->sys_entry) {
        if (!d || !d->d_inode) continue;
        inode* v = d->d_inode;
        if (!S_ISREG(v->i_mode)) continue;
        if (e->u.file.flags & HFS_FIL_LOCK) v->i_mode &= ~0222;
        else v->i_mode = u16((v->i_mode | 0222) & ~HFS_SB(v->i_sb)->s_umask);
    }
}

int notify(dentry* d, inode_attr_change* attr, int kind) {
    inode* i = d->d_inode;
    hfs_inode_info* hi = HFS_I(i);
    hfs_cat_entry* e = hi->entry;
    hfs_sb_info* s = HFS_SB(i->i_sb);
    int r = inode_change_ok(i, attr);
    if (r) return (s->s_afpd && attr->ac_valid == (CHG_MODE | CHG_CTIME)) ? 0 : r;
    if (((attr->ac_valid & CHG_UID) && attr->ac_uid != s->s_uid) ||
        ((attr->ac_valid & CHG_GID) && attr->ac_gid != s->s_gid) ||
        ((attr->ac_valid & CHG_MODE) &&
         ((S_ISDIR(i->i_mode) && attr->ac_mode != i->i_mode) || (attr->ac_mode & 017000))))
        return 0;
    if (attr->ac_valid & CHG_MODE) {
        if (S_ISDIR(i->i_mode)) {
            attr->ac_valid &= ~CHG_MODE;
        } else {
            u16 m = u16(i->i_mode & ~0222);
            if (attr->ac_mode & 0200) m |= 0222;
            attr->ac_mode = u16(m & ~s->s_umask);
        }
    }
    if (attr->ac_valid & CHG_SIZE) {
        if (kind == 2) {
            i->i_size = attr->ac_size > 0x7fffffff ? 0x7fffffff : attr->ac_size;
            mark_inode_dirty(i);
            attr->ac_valid &= ~CHG_SIZE;
        } else if (kind == 1) {
            hfs_hdr_truncate(i, u32(attr->ac_size > 0x7fffffff ? 0x7fffffff : attr->ac_size));
            attr->ac_valid &= ~CHG_SIZE;
        }
    }
    r = inode_setattr(i, attr);
    if (r) return r;
    if (!(attr->ac_valid & CHG_SIZE))
        for (dentry* other : e->sys_entry)
            if (other && other != d && other->d_inode && other->d_inode != i) inode_setattr(other->d_inode, attr);
    if (attr->ac_valid & (CHG_MTIME | CHG_MTIME_SET)) {
        e->modify_date = hfs_u_to_mtime(i->i_mtime);
        hfs_cat_mark_dirty(e);
    }
    if ((attr->ac_valid & CHG_MODE) && e->type == HFS_CDR_FIL) {
        u8 old = e->u.file.flags;
        if (attr->ac_mode & 0200) e->u.file.flags &= ~HFS_FIL_LOCK;
        else e->u.file.flags |= HFS_FIL_LOCK;
        if (old != e->u.file.flags) {
            hfs_cat_mark_dirty(e);
            fix_views(e);
        }
    }
    return 0;
}

int hfs_revalidate(dentry* d, int) {
    inode* i = d->d_inode;
    if (!i) return 1;
    int west = 60 * sys_tz.tz_minuteswest;
    int diff = west - HFS_I(i)->tz_secondswest;
    if (diff) {
        i->i_atime += diff;
        i->i_mtime += diff;
        i->i_ctime += diff;
        HFS_I(i)->tz_secondswest = west;
    }
    return 1;
}

int hfs_hash_dentry(dentry*, hashed_name* name) {
    if (name->len <= HFS_NAMELEN) name->hash = hfs_strhash(name->name, name->len);
    return 0;
}

int hfs_compare_dentry(dentry*, hashed_name* a, hashed_name* b) {
    if (a->len != b->len || a->len > HFS_NAMELEN) return 1;
    return hfs_streq(a->name, a->len, b->name, b->len) ? 0 : 1;
}

void hfs_dentry_iput(dentry* d, inode* i) {
    hfs_inode_info* hi = HFS_I(i);
    if (hi->entry) {
        u32 kind = i->i_ino >> 30;
        if (hi->entry->sys_entry[kind] == d) hi->entry->sys_entry[kind] = nullptr;
    }
    iput(i);
}

}  // namespace

void hfs_file_fix_mode(hfs_cat_entry* e) { fix_views(e); }

extern "C" int hfs_notify_change(dentry* d, inode_attr_change* attr) { return notify(d, attr, 0); }
extern "C" int hfs_notify_change_hdr(dentry* d, inode_attr_change* attr) { return notify(d, attr, 1); }
extern "C" int hfs_notify_change_cap(dentry* d, inode_attr_change* attr) { return notify(d, attr, 2); }

extern "C" constinit const dentry_operations hfs_dentry_operations = {
    .revalidate = hfs_revalidate,
    .hash = hfs_hash_dentry,
    .compare = hfs_compare_dentry,
    .iput = hfs_dentry_iput,
};
