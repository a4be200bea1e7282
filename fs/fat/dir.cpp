// FAT directories as the front ends use them: the long-name search, readdir with long names,
// the two directory ioctls, the emptiness test, room for new entries, and new directories.
#include "dir_walk.h"
#include <tavek/nls.h>
#include <tavek/buffer_head.h>
#include <tavek/byteorder.h>
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/read_write.h>
#include <tavek/writeback.h>
#include <tavek/time.h>
#include <tavek/slab.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/export.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

// Bytes a long name takes in UTF-8 as readdir passes it.
constexpr int UTF8_LONG_ROOM = 275;
// Limit passed when a short name is converted for readdir.
constexpr int UTF8_SHORT_ROOM = 56;
constexpr int NAME_ROOM = UTF8_LONG_ROOM + 1 + UTF8_SHORT_ROOM + 261;
// Three bytes is the most UTF-8 needs for one 16-bit unit, and fat_search_long passes that product
// as its limit when utf8 is on.
constexpr int SHOWN_ROOM = FAT_LONG_NAME_MAX * 3 + 8;

// Byte lengths must agree even when case is ignored. The exact comparison comes first, so the case
// map is consulted only for names that differ.
bool names_equal(super_block* sb, const u8* a, int alen, const u8* b, int blen, bool anycase) {
    if (alen != blen) return false;
    if (!memcmp(a, b, alen)) return true;
    if (!anycase) return false;
    const u8* lower = FAT_SB(sb)->io_charset->lower_map;
    for (int k = 0; k < alen; ++k) {
        // A zero in the map means the byte has no lower-case form, so the byte stands for itself.
        u8 x = lower[a[k]] ? lower[a[k]] : a[k], y = lower[b[k]] ? lower[b[k]] : b[k];
        if (x != y) return false;
    }
    return true;
}

// The 8-bit form msdos shows: raw bytes, lower-cased unless "nocase".
int short_bytes(super_block* sb, const fat_dir_entry* de, u8* out) {
    bool nocase = FAT_SB(sb)->options.nocase;
    int len = 0, kept = 0;
    for (int k = 0; k < 8; ++k) {
        u8 c = de->base_name[k];
        // A first byte equal to DELETED_FLAG would mark the entry as deleted, so a name that
        // really begins with that byte is stored with 0x05 in its place.
        if (k == 0 && c == 0x05) c = DELETED_FLAG;
        if (!nocase && c >= 'A' && c <= 'Z') c = u8(c + 32);
        out[len++] = c;
        // Remembers the length up to the last non-blank, which drops the padding but keeps spaces
        // inside the name.
        if (c != ' ') kept = len;
    }
    len = kept;
    int dot = len;
    out[len++] = '.';
    kept = 0;
    for (int k = 0; k < 3; ++k) {
        u8 c = de->extension[k];
        if (!nocase && c >= 'A' && c <= 'Z') c = u8(c + 32);
        out[len++] = c;
        if (c != ' ') kept = len;
    }
    // With a blank extension the length falls back to the dot's position, which cuts the dot off.
    // "FOO" with "TXT" gives "foo.txt" and length 7, while "README" with no extension gives
    // "readme". An all-blank entry gives 0. The longest result is 12 bytes and a NUL.
    len = kept ? kept : dot;
    out[len] = 0;
    return len;
}

// Passed through readdir_core to ioctl_fill. user points to the first of two adjacent records in
// user memory, and filled limits a call to one directory entry.
struct ioctl_state {
    fat_ioctl_dirent* user;
    bool filled;
};

// One entry per call: the short name in the first record, the long one in the second. A
// record holds 255 bytes of name: longer UTF-8 forms are cut rather than spill over. The
// ioctl checked the records' range; a hole in it loses the entry's text only.
void put_name(fat_ioctl_dirent* d, const char* name, int len) {
    const char nul = 0;
    if (len > 255) len = 255;
    (void)user_write_block(d->d_name, name, len);
    (void)user_write_block(d->d_name + len, &nul, 1);
    u16 l = u16(len);
    (void)user_write_value(l, &d->d_reclen);
}

int ioctl_fill(void* buffer, const char* name, int len, loff_t offset, u32 ino, u32) {
    auto* st = static_cast<ioctl_state*>(buffer);
    // Refusing the second entry ends the walk while f_pos still points at it, so the next ioctl
    // continues there.
    if (st->filled) return -1;
    fat_ioctl_dirent* d1 = st->user;
    fat_ioctl_dirent* d2 = d1 + 1;
    bool dots = (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.');
    // With a long name present, name holds the long form, a NUL and the short form, and len counts
    // both forms but not the NUL. For an 8-byte long name and a 10-byte short one, len is 18, own
    // is 8, and the short name starts at name + 9. If no NUL turns up within len, there is only a
    // short name.
    int own = dots ? len : int(strnlen(name, len));
    if (own == len) {
        // An empty second record tells the caller that the entry has no long name.
        put_name(d2, "", 0);
        put_name(d1, name, own);
    } else {
        put_name(d2, name, own);
        u32 i32 = ino, o32 = u32(offset);
        (void)user_write_value(i32, &d2->d_ino);  // as in put_name
        (void)user_write_value(o32, &d2->d_off);
        put_name(d1, name + own + 1, len - own);
    }
    st->filled = true;
    return 0;
}

// Walks the directory from f_pos and passes each entry to fill until fill returns a negative
// value, the end is reached or a read fails. short_only ignores long names; both appends the short
// name after the long one. f_pos advances only past entries that fill accepted, so a refused entry
// is offered again on the next call. A refusal is not an error and returns 0.
int readdir_core(inode* dir, file* f, void* buffer, readdir_callback fill, bool short_only, bool both) {
    super_block* sb = dir->i_sb;
    fat_volume_info* v = FAT_SB(sb);
    bool vfat = v->options.long_names;
    loff_t cpos = f->f_pos;
    bool root_first = false;
    if (dir->i_ino == MSDOS_ROOT_INO) {
        // The root directory has no "." and ".." entries on disk, so positions 0 and 1 supply
        // them. The length cpos + 1 takes one or two characters of the same string.
        while (cpos < 2) {
            if (fill(buffer, "..", int(cpos) + 1, cpos, MSDOS_ROOT_INO, DIRENT_TYPE_DIR) < 0) return 0;
            f->f_pos = ++cpos;
        }
        // Position 2 stands for byte 0 of the root. root_first makes the first entry report offset
        // 2, since reporting 0 would send a later seek back to the made-up ".".
        if (cpos == 2) {
            cpos = 0;
            root_first = true;
        }
    }
    // Directory entries are 32 bytes long, so any other offset would start in the middle of one.
    if (cpos & 31) return -ENOENT;
    // Byte offset 0 of the root is position 2: 0 and 1 are its "." and "..".
    auto position_of = [&](loff_t byte) { return dir->i_ino == MSDOS_ROOT_INO && byte == 0 ? 2 : byte; };
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
    u32 key = 0;
    fat_walk w = {};
    // Long name, NUL, short name: room for both in the longest forms.
    u8* name = static_cast<u8*>(kmalloc(NAME_ROOM, gfp_kernel));
    if (!name) return -ENOMEM;
    int result = 0;
    bool at_end = false;
    for (;;) {
        // Kept so that after a failed read f_pos returns to where this step began, and the next
        // call tries the same place again.
        loff_t start = cpos;
        int r = fat_walk_next(dir, &cpos, &bh, &de, &key, &w);
        if (r == 0) {
            at_end = true;
            break;
        }
        if (r < 0) {
            f->f_pos = position_of(start);
            result = r;
            break;
        }
        // An entry's offset is that of its first long-name slot, so that resuming there sees the
        // whole name. A short entry at 160 with 3 slots is reported at 64.
        loff_t first = w.slots ? w.short_pos - 32 * w.slots : w.short_pos;
        u8 bytes[16];
        bool dotted = v->options.dotsOK && (de->attributes & ATTR_HIDDEN);
        // The text goes one byte further in when a leading dot is wanted for a hidden file. When
        // long names are on, this form is used only to skip entries with a blank name.
        int blen = short_bytes(sb, de, bytes + dotted);
        if (!blen) continue;
        if (dotted) {
            bytes[0] = '.';
            ++blen;
        }
        u32 ino;
        if (!memcmp(de->base_name, ".          ", 11)) {
            ino = dir->i_ino;
        } else if (!memcmp(de->base_name, "..         ", 11)) {
            // The parent's number comes from the dentry tree, not from the cluster stored in the
            // ".." entry.
            ino = f->f_dentry->d_parent->d_inode->i_ino;
        } else if (inode* known = fat_find_inode(sb, key)) {
            // An inode already in memory supplies its own number, so the listing agrees with it.
            // The lookup took a reference, which iput gives back.
            ino = known->i_ino;
            iput(known);
        } else {
            // No inode is in memory for this entry, so it gets an unused number, which is not
            // stored anywhere here.
            ino = iunique(sb, MSDOS_ROOT_INO);
        }
        int len;
        if (vfat) {
            u16 su[14];
            int slen = fat_short_to_unicode(sb, de, su);
            u8 sname[UTF8_SHORT_ROOM + 261];
            int sbytes = fat_uni_to_name(sb, su, slen, sname, UTF8_SHORT_ROOM);
            if (w.slots && !short_only) {
                len = fat_uni_to_name(sb, w.uni, w.long_len, name, UTF8_LONG_ROOM);
                if (both) {
                    // Builds the layout ioctl_fill takes apart: the NUL separates the two names
                    // and is left out of len. The sbytes + 1 copied bytes include the short name's
                    // own terminator.
                    name[len] = 0;
                    memcpy(name + len + 1, sname, sbytes + 1);
                    len += sbytes;
                }
            } else {
                memcpy(name, sname, sbytes + 1);
                len = sbytes;
            }
        } else {
            memcpy(name, bytes, blen + 1);
            len = blen;
        }
        loff_t reported = root_first ? 2 : first;
        u32 type = (de->attributes & ATTR_DIR) ? DIRENT_TYPE_DIR : 8;
        if (fill(buffer, reinterpret_cast<char*>(name), len, reported, ino, type) < 0) break;
        root_first = false;
        f->f_pos = cpos;
    }
    // An end at byte 0 of the root is stored as 2, because 0 would list "." and ".." again.
    if (at_end) f->f_pos = position_of(cpos);
    fat_brelse(sb, bh);
    fat_walk_done(&w);
    kfree(name);
    return result;
}

}  // namespace

// Returns the number of directory entries the name occupies, 0 if it is not found, or a negative
// error. spos and lpos are written only on a hit: a short entry at 160 with 3 long-name slots
// gives *spos 160, *lpos 64 and the result 4.
extern "C" int fat_search_long(inode* dir, const u8* name, int len, int anycase, loff_t* spos, loff_t* lpos) {
    super_block* sb = dir->i_sb;
    fat_volume_info* v = FAT_SB(sb);
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
    u32 key = 0;
    fat_walk w = {};
    loff_t pos = 0;
    int result = 0;
    u8* shown = static_cast<u8*>(kmalloc(SHOWN_ROOM, gfp_kernel));
    if (!shown) return -ENOMEM;
    for (;;) {
        int r = fat_walk_next(dir, &pos, &bh, &de, &key, &w);
        if (r <= 0) {
            result = r;
            break;
        }
        u16 su[14];
        int slen = fat_short_to_unicode(sb, de, su);
        int n = fat_uni_to_name(sb, su, slen, shown, FAT_LONG_NAME_MAX);
        bool hit = names_equal(sb, shown, n, name, len, anycase);
        // Either name may match, so a file with a long name can also be opened by its short one.
        // The long form is converted only when the short one failed.
        if (!hit && w.slots) {
            n = fat_uni_to_name(sb, w.uni, w.long_len, shown, v->options.utf8 ? FAT_LONG_NAME_MAX * 3 : 256);
            hit = names_equal(sb, shown, n, name, len, anycase);
        }
        if (hit) {
            *spos = w.short_pos;
            *lpos = w.short_pos - 32 * w.slots;
            result = w.slots + 1;
            break;
        }
    }
    fat_brelse(sb, bh);
    fat_walk_done(&w);
    kfree(shown);
    return result;
}

extern "C" int fat_readdir(file* f, void* buffer, readdir_callback fill) {
    return readdir_core(f->f_dentry->d_inode, f, buffer, fill, false, false);
}

extern "C" int fat_dir_ioctl(inode* i, file* f, unsigned int cmd, unsigned long arg) {
    auto* d1 = reinterpret_cast<fat_ioctl_dirent*>(arg);
    if (cmd == FAT_IOCTL_READDIR_BOTH || cmd == FAT_IOCTL_READDIR_SHORT) {
        if (!user_range_ok(d1, sizeof(fat_ioctl_dirent) * 2)) return -EFAULT;
        u16 zero = 0;
        // Cleared in advance because readdir_core also returns 0 at the end of the directory. A
        // length still 0 in the first record is then how the caller sees that no entry was left.
        if (user_write_value(zero, &d1->d_reclen)) return -EFAULT;
        ioctl_state st = {d1, false};
        return readdir_core(i, f, &st, ioctl_fill, cmd == FAT_IOCTL_READDIR_SHORT, true);
    }
    // Other commands belong to the volume's format, if it has a handler for them.
    cvf_format* format = FAT_SB(i->i_sb)->volume_format;
    if (format && format->dir_ioctl) return format->dir_ioctl(i, f, cmd, arg);
    return -EINVAL;
}

extern "C" int fat_dir_empty(inode* dir) {
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
    u32 key;
    loff_t pos = 0;
    int result = 0;
    while (fat_next_entry(dir, &pos, &bh, &de, &key) >= 0) {
        // Long-name pieces and free or deleted entries do not count as content. The walk goes on
        // past them, since a used entry may follow.
        if (de->attributes == ATTR_EXT || !de->base_name[0] || de->base_name[0] == DELETED_FLAG) continue;
        if (memcmp(de->base_name, ".          ", 11) && memcmp(de->base_name, "..         ", 11)) {
            result = -ENOTEMPTY;
            break;
        }
    }
    fat_brelse(dir->i_sb, bh);
    return result;
}

// Adds one zeroed cluster to the directory and returns a buffer from it, which the caller must
// release, or null on failure.
extern "C" buffer_head* fat_grow_dir(inode* dir) {
    super_block* sb = dir->i_sb;
    fat_volume_info* v = FAT_SB(sb);
    // On FAT12 and FAT16 the root lies in a fixed area outside the cluster chains and cannot grow.
    if (v->fat_width != 32 && dir->i_ino == MSDOS_ROOT_INO) return nullptr;
    int cluster = fat_append_cluster(dir);
    if (cluster < 0) return nullptr;
    if (v->volume_format->zero_cluster) {
        v->volume_format->zero_cluster(dir, cluster);
        // The caller reports no room; the cluster must not stay on the chain unused.
        u32 bytes = u32(1) << v->cluster_shift;
        // allocated_size does not include the new cluster yet, so rounding it up gives the number
        // of clusters the directory had before. With 4096-byte clusters and 8192 bytes allocated
        // that is 2. The u64 keeps the rounding from overflowing.
        fat_free(dir, int((u64(FAT_I(dir)->allocated_size) + bytes - 1) / bytes));
        return nullptr;
    }
    // Data clusters are numbered from 2. Cluster 5 with 4 sectors per cluster and
    // first_data_sector 100 starts at sector 112.
    u32 first = (u32(cluster) - 2) * v->sectors_per_cluster + v->first_data_sector;
    buffer_head* keep = nullptr;
    for (u32 s = 0; s < v->sectors_per_cluster; ++s) {
        buffer_head* bh = fat_get_block_buffer(sb, first + s);
        if (!bh) {
            printk("getblk failed\n");
            continue;
        }
        // The buffer was obtained without a read, so it has to be filled before it is marked up to
        // date. A zero first byte in each entry makes it count as free.
        memset(bh->b_data, 0, sb->sb_blocksize);
        fat_set_block_uptodate(sb, bh, 1);
        fat_mark_buffer_dirty(sb, bh);
        if (!keep) keep = bh;
        else fat_brelse(sb, bh);
    }
    if (dir->i_size & (sb->sb_blocksize - 1)) {
        fat_volume_panic(sb, "Odd directory size");
        // Rounds up to the next block boundary, so that the new cluster is added to an aligned
        // size: 1000 with 512-byte blocks becomes 1024.
        dir->i_size = (dir->i_size + sb->sb_blocksize) & ~s64(sb->sb_blocksize - 1);
    }
    dir->i_size += s64(1) << v->cluster_shift;
    FAT_I(dir)->allocated_size += u32(1) << v->cluster_shift;
    mark_inode_dirty(dir);
    return keep;
}

// Finds count adjacent free entries and returns the byte offset of the first, or -ENOSPC. On
// success bh, de and key describe the last entry of the run, not the first, and the buffer is
// still held for the caller to release.
extern "C" int fat_add_entries(inode* dir, int count, buffer_head** bh, fat_dir_entry** de, u32* key) {
    super_block* sb = dir->i_sb;
    loff_t pos = 0, start = 0;
    int run = 0;
    *bh = nullptr;
    *de = nullptr;
    while (fat_next_entry(dir, &pos, bh, de, key) >= 0) {
        if ((*de)->base_name[0] && (*de)->base_name[0] != DELETED_FLAG) {
            run = 0;
            // pos is already past the used entry, so a new run can begin there. With count 3, a
            // used entry at 0 and free ones at 32, 64 and 96, the result is 32 and *de is the
            // entry at 96.
            start = pos;
            continue;
        }
        if (++run == count) return int(start);
    }
    if (dir->i_ino == MSDOS_ROOT_INO && FAT_SB(sb)->fat_width != 32) return -ENOSPC;
    // The run goes on into the new cluster; a long name can need more entries than one
    // cluster holds.
    for (;;) {
        buffer_head* grown = fat_grow_dir(dir);
        if (!grown) return -ENOSPC;
        // Only the growth is needed here; fat_next_entry takes its own buffers as it steps into
        // the new cluster.
        fat_brelse(sb, grown);
        int before = run;
        while (fat_next_entry(dir, &pos, bh, de, key) >= 0) {
            // Entries of the new cluster are all free, so they are counted without looking at
            // them. Two free entries at the old end and a count of 5 take three from here.
            if (++run == count) return int(start);
        }
        // A cluster added that cannot be stepped into would only be followed by more.
        if (run == before) return -ENOSPC;
    }
}

// Gives a new directory its first cluster and writes the "." and ".." entries at its start. The
// other entries are already zero from fat_grow_dir.
extern "C" int fat_new_dir(inode* dir, inode* parent, int long_names) {
    super_block* sb = dir->i_sb;
    buffer_head* bh = fat_grow_dir(dir);
    if (!bh) return -ENOSPC;
    auto* de = reinterpret_cast<fat_dir_entry*>(bh->b_data);
    memcpy(de[0].base_name, ".          ", 11);
    memcpy(de[1].base_name, "..         ", 11);
    de[0].attributes = de[1].attributes = ATTR_DIR;
    fat_stamp_entry(&de[0], dir->i_mtime, long_names);
    fat_stamp_entry(&de[1], dir->i_mtime, long_names);
    // Follows fat_grow_dir because the directory has no cluster of its own to name until then.
    fat_set_entry_cluster(&de[0], FAT_I(dir)->disk_start_cluster);
    // By FAT convention a ".." that leads to the root holds cluster 0, even on FAT32, where the
    // root does have a cluster.
    fat_set_entry_cluster(&de[1], parent->i_ino == MSDOS_ROOT_INO ? 0 : FAT_I(parent)->disk_start_cluster);
    fat_mark_buffer_dirty(sb, bh);
    fat_brelse(sb, bh);
    dir->i_atime = dir->i_ctime = dir->i_mtime = xtime.tv_sec;
    mark_inode_dirty(dir);
    return 0;
}

// Listing goes through fat_readdir; a plain read of a directory is left to generic_read_dir, which
// refuses it.
extern "C" constinit const file_operations fat_dir_operations = {
    .read = generic_read_dir,
    .readdir = fat_readdir,
    .ioctl = fat_dir_ioctl,
    .fsync = file_fsync,
};

EXPORT_SYMBOL(fat_search_long);
EXPORT_SYMBOL(fat_readdir);
EXPORT_SYMBOL(fat_dir_ioctl);
EXPORT_SYMBOL(fat_dir_empty);
EXPORT_SYMBOL(fat_add_entries);
EXPORT_SYMBOL(fat_new_dir);
