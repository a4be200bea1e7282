// The directory operations every layout shares: creating, removing and renaming names, with
// the cached views of the directories and objects kept in step.
#include "layout.h"
#include <tavek/time.h>
#include <tavek/file_table.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Carries out create, remove and rename in two steps: the catalog functions change the tree first,
// and only after success are the cached dentries and inodes adjusted. An entry can be seen through
// up to four views, each with its dentry in sys_entry, so update_dirs and drop_views go through
// them all. Names become catalog keys in hfs_build_key, which refuses reserved ones. References
// that come from named or hfs_cat_move belong to the caller, who drops them with hfs_cat_put after
// the last use.
bool reserved(const hfs_name* table, const hfs_name* name) {
    for (; table && table->Len; table++)
        if (hfs_streq(table->Name, table->Len, name->Name, name->Len)) return true;
    return false;
}

// Each cached directory view of dir grows or shrinks by one child.
void update_dirs(hfs_cat_entry* dir, int by, bool link) {
    for (int kind = 0; kind < 4; kind++) {
        dentry* d = dir->sys_entry[kind];
        if (!d || !d->d_inode || !S_ISDIR(d->d_inode->i_mode)) continue;
        inode* i = d->d_inode;
        // dir_size is what one child adds in that view, so a by of -1 takes one child's share off.
        i->i_size += by * HFS_I(i)->dir_size;
        i->i_version = ++event;
        i->i_ctime = i->i_mtime = xtime.tv_sec;
        // Only the HFS_NORM view counts subdirectories in its link count, as a Unix directory
        // does.
        if (link && kind == HFS_NORM) i->i_nlink = u16(i->i_nlink + by);
        mark_inode_dirty(i);
    }
}

// Every cached view of e but the one of d leaves the name cache.
void drop_views(hfs_cat_entry* e, dentry* keep) {
    for (int kind = 0; kind < 4; kind++) {
        dentry* d = e->sys_entry[kind];
        // The kept dentry is the one the operation was called on; its caller deals with it.
        if (!d || d == keep) continue;
        if (d->d_inode) {
            d->d_inode->i_nlink = 0;
            d->d_inode->i_ctime = xtime.tv_sec;
        }
        d_delete(d);
    }
}

hfs_cat_entry* entry_of(inode* dir) { return HFS_I(dir)->entry; }

// The entry a dentry names in dir, referenced, or none; *key is its key.
hfs_cat_entry* named(inode* dir, dentry* d, hfs_cat_key* key, int* res) {
    *res = hfs_build_key(key, dir, reinterpret_cast<const char*>(d->d_name.name), int(d->d_name.len));
    // A non-zero *res means a reserved name; null with *res at 0 means that no entry was found.
    if (*res) return nullptr;
    return hfs_cat_get(HFS_SB(dir->i_sb)->s_mdb, key);
}

int make(inode* dir, dentry* d, int mode, bool is_dir) {
    hfs_cat_key key;
    hfs_sb_info* s = HFS_SB(dir->i_sb);
    if (hfs_build_key(&key, dir, reinterpret_cast<const char*>(d->d_name.name), int(d->d_name.len))) return -EEXIST;
    hfs_cat_entry* entry;
    // A mode without the owner's write bit, such as 0444, creates the file with HFS_FIL_LOCK.
    int r = is_dir ? hfs_cat_mkdir(entry_of(dir), &key, &entry)
                   : hfs_cat_create(entry_of(dir), &key, (mode & 0200) ? 0 : HFS_FIL_LOCK, s->s_type, s->s_creator,
                                    &entry);
    if (r) return r;
    // Two references are held going into hfs_iget; the code below drops one on either path.
    hfs_cat_ref(entry);
    inode* i = hfs_iget(entry, u32(HFS_I(dir)->file_type), d);
    if (!i) {
        // The name is already in the catalog, so a failure here has to take it out again.
        hfs_cat_delete(entry_of(dir), entry, 1);
        hfs_cat_put(entry);
        return -EIO;
    }
    hfs_cat_put(entry);
    update_dirs(entry_of(dir), 1, is_dir);
    if (HFS_I(dir)->d_drop_op) HFS_I(dir)->d_drop_op(d, u32(HFS_I(dir)->file_type));
    mark_inode_dirty(i);
    d_instantiate(d, i);
    return 0;
}

int remove(inode* dir, dentry* d, bool is_dir) {
    hfs_cat_key key;
    int res;
    hfs_cat_entry* victim = named(dir, d, &key, &res);
    if (res) return -EPERM;
    if (!victim) return -ENOENT;
    int r = 0;
    if (is_dir && victim->type != HFS_CDR_DIR) r = -ENOTDIR;
    else if (!is_dir && victim->type != HFS_CDR_FIL) r = -EPERM;
    else if (is_dir && !d_unhashed(d)) r = -EBUSY;
    else if (is_dir && ((victim->sys_entry[HFS_CAP_RSRC] && victim->sys_entry[HFS_CAP_RSRC]->d_mount_count) ||
                        (victim->sys_entry[HFS_CAP_FDIR] && victim->sys_entry[HFS_CAP_FDIR]->d_mount_count)))
        r = -EBUSY;
    if (!r) r = hfs_cat_delete(entry_of(dir), victim, 1);
    if (!r) {
        drop_views(victim, d);
        if (inode* i = d->d_inode) {
            // The test for 0 keeps the 16-bit count from wrapping to 65535.
            i->i_nlink = is_dir ? 0 : u16(i->i_nlink ? i->i_nlink - 1 : 0);
            i->i_ctime = xtime.tv_sec;
            mark_inode_dirty(i);
        }
        update_dirs(entry_of(dir), -1, is_dir);
    }
    hfs_cat_put(victim);
    return r;
}

}  // namespace

extern "C" int hfs_build_key(hfs_cat_key* key, inode* dir, const char* name, int len) {
    hfs_sb_info* s = HFS_SB(dir->i_sb);
    hfs_name cname;
    s->s_namein(&cname, name, len);
    // The tables are compared with the name as s_namein converted it, not with the bytes passed
    // in; s_reserved2 applies in the root directory only.
    if (reserved(s->s_reserved1, &cname)) return 1;
    if (entry_of(dir)->cnid == HFS_ROOT_CNID && reserved(s->s_reserved2, &cname)) return 1;
    hfs_cat_build_key(entry_of(dir)->cnid, &cname, key);
    return 0;
}

extern "C" int hfs_create(inode* dir, dentry* d, int mode) { return make(dir, d, mode, false); }
extern "C" int hfs_mkdir(inode* dir, dentry* d, int mode) { return make(dir, d, mode, true); }
extern "C" int hfs_unlink(inode* dir, dentry* d) { return remove(dir, d, false); }
extern "C" int hfs_rmdir(inode* dir, dentry* d) { return remove(dir, d, true); }

extern "C" int hfs_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d) {
    // The top two bits are the view kind: 0x40000010 gives 1 and 0x00000010 gives 0, so a rename
    // between these two is refused.
    if ((old_dir->i_ino >> 30) != (new_dir->i_ino >> 30)) return -EPERM;
    hfs_cat_key old_key, new_key;
    int res;
    hfs_cat_entry* victim = named(old_dir, old_d, &old_key, &res);
    if (res) return -EPERM;
    if (!victim) return -ENOENT;
    if (hfs_build_key(&new_key, new_dir, reinterpret_cast<const char*>(new_d->d_name.name), int(new_d->d_name.len))) {
        hfs_cat_put(victim);
        return -EPERM;
    }
    hfs_cat_entry* replaced = nullptr;
    bool is_dir = victim->type == HFS_CDR_DIR;
    int r = hfs_cat_move(entry_of(old_dir), entry_of(new_dir), victim, &new_key, &replaced);
    if (!r) {
        drop_views(victim, old_d);
        update_dirs(entry_of(old_dir), -1, is_dir);
        if (replaced) {
            drop_views(replaced, new_d);
            // hfs_cat_move handed over this reference; dropping it may free the entry, so the
            // views go first.
            hfs_cat_put(replaced);
        } else if (HFS_I(new_dir)->d_drop_op) {
            HFS_I(new_dir)->d_drop_op(new_d, u32(HFS_I(new_dir)->file_type));
        }
        // A plain rename within one directory sums to -1 + 1 = 0; when an object was replaced,
        // only the -1 above remains.
        update_dirs(entry_of(new_dir), replaced ? 0 : 1, is_dir);
    }
    hfs_cat_put(victim);
    return r;
}
