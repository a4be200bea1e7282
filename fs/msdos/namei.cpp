// The "msdos" file-system type: names reduced to 8.3 upper case, and every directory operation
// on short entries alone.
#include <tavek/msdos_fs.h>
#include <tavek/buffer_head.h>
#include <tavek/byteorder.h>
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/time.h>
#include <tavek/init.h>
#include <tavek/initcalls.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/export.h>
#include <tavek/errno.h>

namespace {

// Maps names to the 11-byte form of a short FAT entry and builds lookup, create, remove and rename
// on that form. The dentry hash and compare go through msdos_format_name too, so spellings with
// one form share a cache entry. The operations find or add a directory slot through the fat_
// helpers, change it in its buffer, mark the buffer dirty and release it. With the dotsOK option a
// leading dot is not stored in the form but shown by the ATTR_HIDDEN bit.
const char* const reserved_names[] = {"CON     ", "PRN     ", "NUL     ", "AUX     ", "LPT1    ", "LPT2    ",
                                      "LPT3    ", "LPT4    ", "COM1    ", "COM2    ", "COM3    ", "COM4    "};

// Control characters, colon and backslash are refused in any mode, wildcards and the like unless
// check is 'r', and under 's' also + = , ; blanks and capitals.
bool refused(u8 c, const fat_options* o) {
    if (c < 0x20 || c == ':' || c == '\\') return true;
    if (o->check != 'r' && strchr("*?<>|\"", c) && c) return true;
    if (o->check == 's' && ((c && strchr("+=,; ", c)) || (c >= 'A' && c <= 'Z'))) return true;
    return false;
}

}  // namespace

// Fills res with eight base bytes and three extension bytes, padded with blanks. Unless check is
// 's', what does not fit is cut: without nocase, "longfilename.text" becomes LONGFILE plus TEX.
// res may be partly written when -EINVAL is returned.
extern "C" int msdos_format_name(const u8* name, int len, u8* res, const fat_options* o) {
    if (len > 0 && name[0] == '.') {
        if (!o->dotsOK) return -EINVAL;
        ++name;
        --len;
    }
    u8* start = res;
    u8 c = 0;
    bool space = true;  // an empty base counts as one that ends in a space
    while (len && res < start + 8) {
        c = *name++;
        --len;
        if (c == '.') break;
        if (refused(c, o)) return -EINVAL;
        // DELETED_FLAG as the first byte marks a freed slot, so a real first character of that
        // value is stored as 0x05.
        if (res == start && c == DELETED_FLAG) c = 0x05;
        if (!o->nocase && c >= 'a' && c <= 'z') c = u8(c - 32);
        space = c == ' ';
        *res++ = c;
    }
    // Refuses an empty base, and a base ending in a blank, which could not be told from padding.
    if (space) return -EINVAL;
    // Under 's' a base that filled all eight places must be followed by a dot or by nothing.
    if (o->check == 's' && len && c != '.') {
        c = *name++;
        --len;
        if (c != '.') return -EINVAL;
    }
    while (c != '.' && len--) c = *name++;
    if (c == '.') {
        while (res < start + 8) *res++ = ' ';
        while (len > 0 && res < start + 11) {
            c = *name++;
            --len;
            if (o->check == 's' && c == '.') return -EINVAL;
            if (c == '.') break;
            if (refused(c, o)) return -EINVAL;
            if (!o->nocase && c >= 'a' && c <= 'z') c = u8(c - 32);
            space = c == ' ';
            *res++ = c;
        }
        // "abc." passes, since nothing was stored after the eighth place, and gets the same form
        // as "abc"; "abc.d " is refused.
        if (space && res > start + 8) return -EINVAL;
        if (o->check == 's' && len) return -EINVAL;
    }
    while (res < start + 11) *res++ = ' ';
    // Only the base is compared, so without nocase "con.txt" is refused as well as "con".
    for (const char* r : reserved_names)
        if (!memcmp(start, r, 8)) return -EINVAL;
    return 0;
}

namespace {

const fat_options* opts(inode* dir) { return &FAT_SB(dir->i_sb)->options; }

// With "dots", .name and name are different entries (one hidden) with one 8.3 form: the
// leading dot must keep them apart in the name cache too.
bool dotted(const hashed_name* q, const fat_options* o) { return o->dotsOK && q->len && q->name[0] == '.'; }

// Names with one form must hash alike, or the compare would not bring them together: with neither
// nocase nor check 's' set, "readme" and "README" get one hash. A name without a valid form keeps
// the hash it came with.
int msdos_hash(dentry* d, hashed_name* q) {
    const fat_options* o = &FAT_SB(d->d_sb)->options;
    u8 form[11];
    if (msdos_format_name(q->name, int(q->len), form, o) < 0) return 0;
    q->hash = full_name_hash(form, 11) ^ (dotted(q, o) ? 1 : 0);
    return 0;
}

// Zero means equal. The forms decide only if both names have one; otherwise length and raw bytes
// must match.
int msdos_compare(dentry* d, hashed_name* a, hashed_name* b) {
    const fat_options* o = &FAT_SB(d->d_sb)->options;
    u8 fa[11], fb[11];
    if (msdos_format_name(a->name, int(a->len), fa, o) >= 0 && msdos_format_name(b->name, int(b->len), fb, o) >= 0)
        return memcmp(fa, fb, 11) || dotted(a, o) != dotted(b, o) ? 1 : 0;
    return a->len == b->len && !memcmp(a->name, b->name, a->len) ? 0 : 1;
}

constinit const dentry_operations msdos_dentry_operations = {
    .hash = msdos_hash,
    .compare = msdos_compare,
};

// A name without a valid form cannot be on disk, hence -ENOENT. fat_scan is given only the form,
// so under dotsOK the hidden bit is checked afterwards: "name" does not find the entry stored for
// ".name".
int msdos_find(inode* dir, const u8* name, int len, buffer_head** bh, fat_dir_entry** de, u32* key) {
    u8 form[11];
    if (msdos_format_name(name, len, form, opts(dir)) < 0) return -ENOENT;
    int r = fat_scan(dir, form, bh, de, key);
    if (!r && opts(dir)->dotsOK) {
        bool dotted = len > 0 && name[0] == '.';
        if (dotted != bool((*de)->attributes & ATTR_HIDDEN)) {
            // Released and nulled here, because mark_deleted and remove_name pass *bh to
            // fat_brelse after a failure as well.
            fat_brelse(dir->i_sb, *bh);
            *bh = nullptr;
            return -ENOENT;
        }
    }
    return r;
}

int msdos_add_entry(inode* dir, const u8* name, buffer_head** bh, fat_dir_entry** de, u32* key, bool is_dir,
                    bool hidden) {
    int r = fat_add_entries(dir, 1, bh, de, key);
    if (r < 0) return r;
    dir->i_ctime = dir->i_mtime = xtime.tv_sec;
    mark_inode_dirty(dir);
    fat_dir_entry* e = *de;
    // The slot may hold bytes of an earlier entry, so it is cleared before being filled. On
    // success the caller owns *bh and must release it.
    memset(e, 0, sizeof *e);
    memcpy(e->base_name, name, 11);
    e->attributes = u8((is_dir ? ATTR_DIR : ATTR_ARCH) | (hidden ? ATTR_HIDDEN : 0));
    fat_stamp_entry(e, dir->i_mtime, false);
    fat_mark_buffer_dirty(dir->i_sb, *bh);
    return 0;
}

// Changes only the inode's kept_attributes; callers mark the inode dirty afterwards.
void set_hidden(inode* i, bool hidden) {
    if (hidden) FAT_I(i)->kept_attributes |= ATTR_HIDDEN;
    else FAT_I(i)->kept_attributes &= ~u32(ATTR_HIDDEN);
}

dentry* msdos_lookup(inode* dir, dentry* d) {
    // Set before the search, so that the dentry follows the 8.3 rules whether or not the name is
    // found.
    d->d_ops = &msdos_dentry_operations;
    buffer_head* bh = nullptr;
    fat_dir_entry* de;
    u32 key;
    inode* i = nullptr;
    int r = msdos_find(dir, d->d_name.name, int(d->d_name.len), &bh, &de, &key);
    if (r == 0) {
        i = fat_build_inode(dir->i_sb, de, key, &r);
        fat_brelse(dir->i_sb, bh);
        if (!i) return ERR_PTR<dentry>(r);
    } else if (r != -ENOENT) {
        fat_brelse(dir->i_sb, bh);
        return ERR_PTR<dentry>(r);
    }
    // For a missing name i is null here, and the dentry is cached as a negative one.
    d_add(d, i);
    return nullptr;
}

// The common start of create and mkdir: the formatted name, free, and its entry made.
int make_entry(inode* dir, dentry* d, bool is_dir, inode** out) {
    super_block* sb = dir->i_sb;
    u8 form[11];
    int r = msdos_format_name(d->d_name.name, int(d->d_name.len), form, opts(dir));
    if (r < 0) return r;
    // A leading dot that did not reach the form has to be kept as the hidden bit.
    bool hidden = d->d_name.name[0] == '.' && form[0] != '.';
    buffer_head* bh = nullptr;
    fat_dir_entry* de;
    u32 key;
    // Scans by form alone, without msdos_find's hidden check: "name" and ".name" need the same 11
    // bytes, so the second of them is refused with -EINVAL.
    if (!fat_scan(dir, form, &bh, &de, &key)) {
        fat_brelse(sb, bh);
        return -EINVAL;
    }
    bh = nullptr;
    r = msdos_add_entry(dir, form, &bh, &de, &key, is_dir, hidden);
    if (r < 0) {
        fat_brelse(sb, bh);
        return r;
    }
    inode* i = fat_build_inode(sb, de, key, &r);
    fat_brelse(sb, bh);
    if (!i) return r;
    i->i_mtime = i->i_atime = i->i_ctime = xtime.tv_sec;
    mark_inode_dirty(i);
    *out = i;
    return 0;
}

int msdos_create(inode* dir, dentry* d, int) {
    inode* i;
    int r = make_entry(dir, d, false, &i);
    if (r < 0) return r;
    d_instantiate(d, i);
    return 0;
}

// Finds the slot again by name, because make_entry has already released its buffer.
void mark_deleted(inode* dir, const u8* name, int len) {
    buffer_head* bh = nullptr;
    fat_dir_entry* de;
    u32 key;
    if (msdos_find(dir, name, len, &bh, &de, &key) == 0) {
        de->base_name[0] = DELETED_FLAG;
        fat_mark_buffer_dirty(dir->i_sb, bh);
    }
    fat_brelse(dir->i_sb, bh);
}

int msdos_mkdir(inode* dir, dentry* d, int) {
    inode* i;
    int r = make_entry(dir, d, true, &i);
    if (r < 0) return r;
    // The ".." of the new directory counts as a link to its parent; the 2 stands for the
    // directory's name and its own ".".
    dir->i_nlink++;
    i->i_nlink = 2;
    r = fat_new_dir(i, dir, 0);
    if (r < 0) {
        printk("<4>msdos_mkdir: error=%d, attempting cleanup\n", r);
        // d_instantiate has not run yet, so the inode's reference is still held here and must be
        // put after the link counts and the slot are undone.
        i->i_nlink = 0;
        i->i_ctime = dir->i_ctime = dir->i_mtime = xtime.tv_sec;
        dir->i_nlink--;
        mark_inode_dirty(dir);
        mark_deleted(dir, d->d_name.name, int(d->d_name.len));
        fat_detach(i);
        iput(i);
        return r;
    }
    d_instantiate(d, i);
    return 0;
}

int remove_name(inode* dir, dentry* d, bool is_dir) {
    super_block* sb = dir->i_sb;
    inode* i = d->d_inode;
    buffer_head* bh = nullptr;
    fat_dir_entry* de;
    u32 key;
    int r = msdos_find(dir, d->d_name.name, int(d->d_name.len), &bh, &de, &key);
    if (r < 0) {
        fat_brelse(sb, bh);
        return r;
    }
    // Tested before the slot is touched, so a directory that is not empty is refused unchanged.
    if (is_dir && (r = fat_dir_empty(i)) < 0) {
        fat_brelse(sb, bh);
        return r;
    }
    // Overwriting the first name byte is enough to free the slot; the other bytes stay as they
    // are.
    de->base_name[0] = DELETED_FLAG;
    fat_mark_buffer_dirty(sb, bh);
    fat_brelse(sb, bh);
    fat_detach(i);
    i->i_nlink = 0;
    i->i_ctime = dir->i_ctime = dir->i_mtime = xtime.tv_sec;
    if (is_dir) dir->i_nlink--;
    mark_inode_dirty(i);
    mark_inode_dirty(dir);
    return 0;
}

int msdos_rmdir(inode* dir, dentry* d) { return remove_name(dir, d, true); }
int msdos_unlink(inode* dir, dentry* d) { return remove_name(dir, d, false); }

int msdos_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d) {
    super_block* sb = old_dir->i_sb;
    u8 old_form[11], new_form[11];
    int r = msdos_format_name(old_d->d_name.name, int(old_d->d_name.len), old_form, opts(old_dir));
    if (r < 0) return r;
    r = msdos_format_name(new_d->d_name.name, int(new_d->d_name.len), new_form, opts(new_dir));
    if (r < 0) return r;
    bool hidden = new_d->d_name.name[0] == '.' && new_form[0] != '.';
    buffer_head *old_bh = nullptr, *new_bh = nullptr, *dotdot_bh = nullptr;
    fat_dir_entry *old_de, *new_de = nullptr, *dotdot_de = nullptr;
    u32 old_key, new_key, dotdot_key;
    inode* old_inode = old_d->d_inode;
    inode* new_inode = new_d->d_inode;
    bool is_dir = S_ISDIR(old_inode->i_mode);
    r = fat_scan(old_dir, old_form, &old_bh, &old_de, &old_key);
    if (r < 0) goto out;
    if (!fat_scan(new_dir, new_form, &new_bh, &new_de, &new_key)) {
        // The form is on disk, yet the new name has no inode. With dotsOK, renaming "readme" to
        // ".readme" leads back to the very same slot, so only the hidden bit changes. A different
        // slot means that another entry has taken the form, which gives -EINVAL.
        if (!new_inode) {
            if (new_key == old_key) {
                set_hidden(old_inode, hidden);
                mark_inode_dirty(old_inode);
                old_dir->i_version = ++event;
                old_dir->i_ctime = old_dir->i_mtime = xtime.tv_sec;
                mark_inode_dirty(old_dir);
                r = 0;
            } else {
                r = -EINVAL;
            }
            goto out;
        }
    } else {
        fat_brelse(sb, new_bh);
        // Nulled so that the code at out does not release the buffer twice; a null new_de later
        // tells that a slot must be added.
        new_bh = nullptr;
        new_de = nullptr;
    }
    if (is_dir) {
        if (new_inode && (r = fat_dir_empty(new_inode)) < 0) goto out;
        // fat_rename_links is handed the moved directory's ".." entry. It is looked up now, while
        // an error can still leave both names as they were.
        r = fat_scan(old_inode, reinterpret_cast<const u8*>("..         "), &dotdot_bh, &dotdot_de, &dotdot_key);
        if (r < 0) {
            printk("<4>MSDOS: %s/%s, get dotdot failed, ret=%d\n", old_d->d_parent->d_name.name, old_d->d_name.name, r);
            goto out;
        }
    }
    if (!new_de) {
        r = msdos_add_entry(new_dir, new_form, &new_bh, &new_de, &new_key, is_dir, hidden);
        if (r < 0) goto out;
    }
    // No step from here on reports an error, so the old slot is deleted only once the new one is
    // in hand.
    new_dir->i_version = ++event;
    // A replaced target is detached before the moved inode is attached to new_key, so that two
    // inodes do not claim one slot.
    if (new_inode) fat_detach(new_inode);
    old_de->base_name[0] = DELETED_FLAG;
    fat_mark_buffer_dirty(sb, old_bh);
    fat_detach(old_inode);
    fat_attach(old_inode, new_key);
    set_hidden(old_inode, hidden);
    mark_inode_dirty(old_inode);
    old_dir->i_version = ++event;
    old_dir->i_ctime = old_dir->i_mtime = xtime.tv_sec;
    mark_inode_dirty(old_dir);
    fat_rename_links(old_dir, new_dir, new_inode, is_dir, dotdot_bh, dotdot_de);
    r = 0;
out:
    fat_brelse(sb, dotdot_bh);
    fat_brelse(sb, old_bh);
    fat_brelse(sb, new_bh);
    return r;
}

constinit const inode_operations msdos_dir_inode_operations = {
    .create = msdos_create,
    .lookup = msdos_lookup,
    .unlink = msdos_unlink,
    .mkdir = msdos_mkdir,
    .rmdir = msdos_rmdir,
    .rename = msdos_rename,
    .setattr = fat_notify_change,
};

}  // namespace

extern "C" super_block* msdos_read_super(super_block* sb, void* data, int silent) {
    FAT_SB(sb)->options.long_names = 0;
    if (!fat_read_super(sb, data, silent, &msdos_dir_inode_operations)) return nullptr;
    // msdos_lookup sets these operations on the dentries it is given; the root does not come
    // through it and gets them here.
    sb->sb_root->d_ops = &msdos_dentry_operations;
    return sb;
}

namespace {
constinit file_system_type msdos_fs_type = {"msdos", FSTYPE_REQUIRES_DEV, msdos_read_super, nullptr, nullptr,
                                            {nullptr, nullptr}};
}

extern "C" int __init msdos_boot_init() { return register_filesystem(&msdos_fs_type); }
extern "C" void msdos_exit() { unregister_filesystem(&msdos_fs_type); }

EXPORT_SYMBOL(msdos_read_super);
