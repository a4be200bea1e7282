// The "vfat" file-system type: names found among long and short names, entries added as a run
// of long-name slots and the short entry, and the directory operations on them.
#include "vfat.h"
#include <tavek/buffer_head.h>
#include <tavek/byteorder.h>
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/slab.h>
#include <tavek/time.h>
#include <tavek/init.h>
#include <tavek/initcalls.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/export.h>
#include <tavek/errno.h>

namespace {

bool strict(inode* dir) { return FAT_SB(dir->i_sb)->options.check == 's'; }

// Finds the short entry of a name and where its run of long slots begins. The buffer holding the
// entry is left in *bh for the caller to release, so callers set it to null first and release it
// on failure too.
int vfat_find(inode* dir, const hashed_name* q, vfat_slot_info* sinfo, buffer_head** bh, fat_dir_entry** de) {
    int len = vfat_len(q->name, int(q->len));
    loff_t spos, lpos;
    int r = fat_search_long(dir, q->name, len, !strict(dir), &spos, &lpos);
    if (r == 0) return -ENOENT;
    if (r < 0) return r;
    // The result counts the short entry as well: 3 means two long slots and the short one.
    sinfo->long_slots = r - 1;
    sinfo->long_pos = lpos;
    *bh = nullptr;
    if (fat_next_entry(dir, &spos, bh, de, &sinfo->short_key) < 0) return -EIO;
    return 0;
}

// Refuses a name already present, builds its slots in memory, reserves a run of that many entries
// and copies them in. On success *de and *bh are the short entry and its buffer, and sinfo
// describes the run so that vfat_remove_entry can undo it. The caller releases *bh on success and
// failure alike.
int vfat_add_entry(inode* dir, const hashed_name* q, bool is_dir, vfat_slot_info* sinfo, buffer_head** bh,
                   fat_dir_entry** de) {
    super_block* sb = dir->i_sb;
    fat_options* o = &FAT_SB(sb)->options;
    auto* slots = static_cast<fat_dir_entry*>(kmalloc(sizeof(fat_dir_entry) * (FAT_MAX_SLOTS + 1), gfp_kernel));
    if (!slots) return -ENOMEM;
    int len = vfat_len(q->name, int(q->len));
    loff_t spos, lpos;
    // With check 's' but without posix, lookups are exact while this search still ignores case, so
    // a name that differs from an existing one just in case is refused.
    int r = fat_search_long(dir, q->name, len, !(o->check == 's' && o->posix), &spos, &lpos);
    if (r > 0) r = -EEXIST;
    int count = 0;
    if (!r) r = vfat_build_slots(dir, q->name, int(q->len), slots, &count, is_dir);
    loff_t start = 0;
    if (!r) {
        buffer_head* run_bh = nullptr;
        fat_dir_entry* run_de;
        u32 key;
        int at = fat_add_entries(dir, count, &run_bh, &run_de, &key);
        // The buffer handed back here is not needed, as the loop below reads the run again from
        // its start.
        fat_brelse(sb, run_bh);
        if (at < 0) r = at;
        start = at;
    }
    if (!r) {
        loff_t pos = start;
        *bh = nullptr;
        // The short entry is the last of the run, so after the final turn *de and *bh refer to it,
        // as the stamping below and the callers expect.
        for (int k = 0; k < count; ++k) {
            if (fat_next_entry(dir, &pos, bh, de, &sinfo->short_key) < 0) {
                r = -EIO;
                break;
            }
            memcpy(*de, &slots[k], sizeof(fat_dir_entry));
            fat_mark_buffer_dirty(sb, *bh);
        }
    }
    if (!r) {
        dir->i_ctime = dir->i_mtime = dir->i_atime = xtime.tv_sec;
        mark_inode_dirty(dir);
        fat_stamp_entry(*de, dir->i_mtime, true);
        fat_mark_buffer_dirty(sb, *bh);
        sinfo->long_slots = count - 1;
        sinfo->long_pos = start;
    }
    kfree(slots);
    return r;
}

// Marks the short entry deleted, then the long slots from long_pos onwards. The caller still owns
// bh; the buffer used for the long slots is released here.
void vfat_remove_entry(inode* dir, vfat_slot_info* sinfo, buffer_head* bh, fat_dir_entry* de) {
    super_block* sb = dir->i_sb;
    dir->i_mtime = dir->i_atime = xtime.tv_sec;
    // Dentries that use vfat_revalidate compare their d_time with this version, so the change
    // makes them stale.
    dir->i_version = ++event;
    mark_inode_dirty(dir);
    de->base_name[0] = DELETED_FLAG;
    fat_mark_buffer_dirty(sb, bh);
    loff_t pos = sinfo->long_pos;
    buffer_head* sbh = nullptr;
    fat_dir_entry* sde = nullptr;
    u32 key;
    for (int k = 0; k < sinfo->long_slots; ++k) {
        if (fat_next_entry(dir, &pos, &sbh, &sde, &key) < 0) continue;
        sde->base_name[0] = DELETED_FLAG;
        sde->attributes = 0;
        fat_mark_buffer_dirty(sb, sbh);
    }
    fat_brelse(sb, sbh);
}

// Index into vfat_dentry_ops: 0 ignores case, 2 is exact, and the entry after either one adds
// revalidation.
int table_of(inode* dir) { return strict(dir) ? 2 : 0; }

// Binds the dentry to an inode, or to none when the find fails. Returns null when d itself was
// used, or an existing dentry of the same inode.
dentry* vfat_lookup(inode* dir, dentry* d) {
    super_block* sb = dir->i_sb;
    int table = table_of(dir);
    vfat_slot_info sinfo;
    buffer_head* bh = nullptr;
    fat_dir_entry* de;
    inode* i = nullptr;
    int r = vfat_find(dir, &d->d_name, &sinfo, &bh, &de);
    if (r < 0) {
        fat_brelse(sb, bh);
        // A dentry without an inode gets the operations with revalidation, so that it is looked up
        // again once the directory's version has moved on.
        ++table;
    } else {
        i = fat_build_inode(sb, de, sinfo.short_key, &r);
        fat_brelse(sb, bh);
        if (!i) return ERR_PTR<dentry>(r);
        // The inode may already have a dentry, for instance from a lookup by another spelling. If
        // that one can be invalidated, d replaces it; otherwise it is returned with the reference
        // d_find_alias took, and the inode reference is dropped.
        if (dentry* alias = d_find_alias(i)) {
            if (d_invalidate(alias) == 0) {
                dput(alias);
            } else {
                iput(i);
                return alias;
            }
        }
    }
    d->d_ops = &vfat_dentry_ops[table];
    d->d_time = dir->i_version;
    d_add(d, i);
    return nullptr;
}

int vfat_create(inode* dir, dentry* d, int) {
    super_block* sb = dir->i_sb;
    vfat_slot_info sinfo;
    buffer_head* bh = nullptr;
    fat_dir_entry* de;
    int r = vfat_add_entry(dir, &d->d_name, false, &sinfo, &bh, &de);
    if (r < 0) {
        fat_brelse(sb, bh);
        return r;
    }
    inode* i = fat_build_inode(sb, de, sinfo.short_key, &r);
    // The entry de lies inside this buffer, so the release must wait until the inode has been
    // built from it.
    fat_brelse(sb, bh);
    if (!i) return r;
    i->i_mtime = i->i_atime = i->i_ctime = xtime.tv_sec;
    mark_inode_dirty(i);
    i->i_version = ++event;
    // The new version makes remembered misses in this directory stale. The dentry created here
    // then records that same version, so it counts as current.
    dir->i_version = i->i_version;
    d->d_time = dir->i_version;
    d_instantiate(d, i);
    return 0;
}

// Prepares an inode whose entry is going away: no links remain, and it is detached from its place
// in the directory.
void detach_dead(inode* i) {
    i->i_nlink = 0;
    i->i_mtime = i->i_atime = xtime.tv_sec;
    fat_detach(i);
    mark_inode_dirty(i);
}

int vfat_mkdir(inode* dir, dentry* d, int) {
    super_block* sb = dir->i_sb;
    vfat_slot_info sinfo;
    buffer_head* bh = nullptr;
    fat_dir_entry* de;
    int r = vfat_add_entry(dir, &d->d_name, true, &sinfo, &bh, &de);
    if (r < 0) {
        fat_brelse(sb, bh);
        return r;
    }
    inode* i = fat_build_inode(sb, de, sinfo.short_key, &r);
    if (!i) {
        fat_brelse(sb, bh);
        return r;
    }
    i->i_mtime = i->i_atime = i->i_ctime = xtime.tv_sec;
    mark_inode_dirty(i);
    i->i_version = ++event;
    dir->i_version = i->i_version;
    // The parent gains a link for the child's \"..\", and the child starts with two, its name and
    // its own \".\".
    dir->i_nlink++;
    i->i_nlink = 2;
    // The buffer is still held here because, on failure, the new entry has to be removed through
    // de; the parent's link count is put back as well.
    r = fat_new_dir(i, dir, 1);
    if (r < 0) {
        detach_dead(i);
        vfat_remove_entry(dir, &sinfo, bh, de);
        fat_brelse(sb, bh);
        iput(i);
        dir->i_nlink--;
        return r;
    }
    fat_brelse(sb, bh);
    d->d_time = dir->i_version;
    d_instantiate(d, i);
    return 0;
}

int remove_name(inode* dir, dentry* d, bool is_dir) {
    super_block* sb = dir->i_sb;
    if (is_dir) {
        // Emptiness is tested before anything is altered, so a directory with entries is left as
        // it was.
        int r = fat_dir_empty(d->d_inode);
        if (r) return r;
    }
    vfat_slot_info sinfo;
    buffer_head* bh = nullptr;
    fat_dir_entry* de;
    int r = vfat_find(dir, &d->d_name, &sinfo, &bh, &de);
    if (r < 0) {
        fat_brelse(sb, bh);
        return r;
    }
    detach_dead(d->d_inode);
    vfat_remove_entry(dir, &sinfo, bh, de);
    fat_brelse(sb, bh);
    if (is_dir) dir->i_nlink--;
    return 0;
}

int vfat_rmdir(inode* dir, dentry* d) { return remove_name(dir, d, true); }
int vfat_unlink(inode* dir, dentry* d) { return remove_name(dir, d, false); }

// Does the lookups that can fail first, then secures the new entry, and after that removes the old
// one and moves the inode across. A failure before that point leaves the old name in place.
int vfat_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d) {
    super_block* sb = old_dir->i_sb;
    inode* old_inode = old_d->d_inode;
    inode* new_inode = new_d->d_inode;
    bool is_dir = S_ISDIR(old_inode->i_mode);
    vfat_slot_info old_info, new_info;
    buffer_head *old_bh = nullptr, *new_bh = nullptr, *dotdot_bh = nullptr;
    fat_dir_entry *old_de, *new_de, *dotdot_de;
    u32 dotdot_key;
    int r = vfat_find(old_dir, &old_d->d_name, &old_info, &old_bh, &old_de);
    if (r < 0) goto out;
    if (is_dir) {
        // The name is in its on-disk form, eleven bytes padded with spaces. It is found just for
        // directories; otherwise dotdot_bh stays null.
        r = fat_scan(old_inode, reinterpret_cast<const u8*>("..         "), &dotdot_bh, &dotdot_de, &dotdot_key);
        if (r < 0) goto out;
    }
    if (new_inode) {
        r = vfat_find(new_dir, &new_d->d_name, &new_info, &new_bh, &new_de);
        // The entry on disk must be the one the target's inode was attached to, or the rename
        // would take over the wrong entry.
        if (r < 0 || new_info.short_key != FAT_I(new_inode)->entry_key) {
            printk("<4>vfat_rename: fs corrupted\n");
            // Nothing was renamed: say so rather than report success.
            r = -EIO;
            goto out;
        }
        if (is_dir && (r = fat_dir_empty(new_inode)) < 0) goto out;
        // The target's entry is not deleted but reused: its inode lets go of the key, and the old
        // inode is attached to it below.
        fat_detach(new_inode);
    } else {
        r = vfat_add_entry(new_dir, &new_d->d_name, is_dir, &new_info, &new_bh, &new_de);
        if (r < 0) goto out;
    }
    new_dir->i_version = ++event;
    vfat_remove_entry(old_dir, &old_info, old_bh, old_de);
    fat_detach(old_inode);
    // The inode now belongs to the new entry; marking it dirty gets its data written there.
    fat_attach(old_inode, new_info.short_key);
    mark_inode_dirty(old_inode);
    old_dir->i_version = ++event;
    old_dir->i_ctime = old_dir->i_mtime = xtime.tv_sec;
    mark_inode_dirty(old_dir);
    fat_rename_links(old_dir, new_dir, new_inode, is_dir, dotdot_bh, dotdot_de);
    r = 0;
// The three buffers start as null, so an exit at any stage can come through here.
out:
    fat_brelse(sb, dotdot_bh);
    fat_brelse(sb, old_bh);
    fat_brelse(sb, new_bh);
    return r;
}

constinit const inode_operations vfat_dir_inode_operations = {
    .create = vfat_create,
    .lookup = vfat_lookup,
    .unlink = vfat_unlink,
    .mkdir = vfat_mkdir,
    .rmdir = vfat_rmdir,
    .rename = vfat_rename,
    .setattr = fat_notify_change,
};

}  // namespace

extern "C" super_block* vfat_read_super(super_block* sb, void* data, int silent) {
    FAT_SB(sb)->options.long_names = 1;
    if (!fat_read_super(sb, data, silent, &vfat_dir_inode_operations)) return nullptr;
    fat_options* o = &FAT_SB(sb)->options;
    if (vfat_scan_mount_options(static_cast<char*>(data), o)) {
        o->dotsOK = 0;
        // Posix implies exact matching, so this must be settled before the root's operations are
        // chosen. The root does not come through vfat_lookup, which sets them for other dentries.
        if (o->posix) o->check = 's';
        sb->sb_root->d_ops = &vfat_dentry_ops[o->check == 's' ? 2 : 0];
    }
    return sb;
}

namespace {
constinit file_system_type vfat_fs_type = {"vfat", FSTYPE_REQUIRES_DEV, vfat_read_super, nullptr, nullptr,
                                           {nullptr, nullptr}};
}

extern "C" int __init vfat_boot_init() { return register_filesystem(&vfat_fs_type); }
extern "C" void vfat_exit() { unregister_filesystem(&vfat_fs_type); }

EXPORT_SYMBOL(vfat_read_super);
