// ISO 9660 directories: the walk over a directory's records, listing and lookup.
#include <tavek/iso_fs.h>
#include <tavek/buffer_head.h>
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/read_write.h>
#include <tavek/mm.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>

// The first 1024 bytes of the work page take a name, the rest a record that crosses blocks.
constexpr u32 name_room = 1024;

extern "C" void isofs_walk_start(isofs_walk* w, inode* dir, s64 pos, u8* copy) {
    w->dir = dir;
    w->pos = pos;
    w->end = dir->i_size;
    w->bh = nullptr;
    w->bh_block = 0;
    w->copy = copy;
}

extern "C" void isofs_walk_end(isofs_walk* w) {
    brelse(w->bh);
    w->bh = nullptr;
}

// 1 with the next record in *r, 0 at the end of the directory, -EIO for an unreadable block
// or a record that does not hold together.
extern "C" int isofs_walk_next(isofs_walk* w, isofs_record* r) {
    super_block* sb = w->dir->i_sb;
    u32 bits = sb->sb_blocksize_bits, bsize = sb->sb_blocksize;
    if (!ISOFS_I(w->dir)->i_first_extent) return 0;
    while (w->pos < w->end) {
        u32 block = u32(w->pos >> bits), offset = u32(w->pos) & (bsize - 1);
        if (!w->bh || w->bh_block != block) {
            brelse(w->bh);
            w->bh = isofs_bread(w->dir, block);
            if (!w->bh) return -EIO;
            w->bh_block = block;
        }
        const u8* de = reinterpret_cast<const u8*>(w->bh->b_data) + offset;
        u32 len = de[0];
        if (!len) {
            brelse(w->bh);
            w->bh = nullptr;
            w->pos = (w->pos + 2048) & ~s64(2047);
            continue;
        }
        if (w->pos + len > w->end) {
            printk("<4>ISOFS: directory record runs past the directory (inode %lu)\n",
                   (unsigned long)w->dir->i_ino);
            return -EIO;
        }
        r->ino = (w->bh->b_block << bits) + offset;
        if (offset + len > bsize) {
            u32 first = bsize - offset;
            memcpy(w->copy, de, first);
            brelse(w->bh);
            w->bh = isofs_bread(w->dir, block + 1);
            if (!w->bh) return -EIO;
            w->bh_block = block + 1;
            memcpy(w->copy + first, w->bh->b_data, len - first);
            de = w->copy;
        }
        if (!isofs_record_sound(de)) {
            printk("<4>ISOFS: bad directory record (inode %lu, offset %lu)\n", (unsigned long)w->dir->i_ino,
                   (unsigned long)w->pos);
            return -EIO;
        }
        r->de = de;
        r->pos = w->pos;
        w->pos += len;
        return 1;
    }
    return 0;
}

// The user-visible name of a record, its length; -1 hides the entry, 0 gives none.
extern "C" int isofs_entry_name(inode* dir, const u8* de, char* out) {
    isofs_sb_info* sbi = ISOFS_SB(dir->i_sb);
    if (sbi->s_rock) {
        int n = isofs_get_rock_ridge_filename(de, out, dir);
        if (n) return n;
    }
    if (sbi->s_joliet_level) return isofs_get_joliet_filename(de, out, dir);
    if (sbi->s_mapping == 'a') return isofs_get_acorn_filename(de, out, dir);
    if (sbi->s_mapping == 'n') return isofs_name_translate(de, out, dir);
    memcpy(out, de + ISO_DR_NAME, de[ISO_DR_NAME_LEN]);
    return de[ISO_DR_NAME_LEN];
}

namespace {

bool hidden(super_block* sb, const u8* de) {
    return ISOFS_SB(sb)->s_unhide == 'n' && (isofs_record_flags(sb, de) & (ISO_FLAG_HIDDEN | ISO_FLAG_ASSOC));
}

bool special(const u8* de, u8 which) { return de[ISO_DR_NAME_LEN] == 1 && de[ISO_DR_NAME] == which; }

// 0 when the recorded name matches the dentry's.
int isofs_cmp(dentry* d, const char* name, int len) {
    if (!name) return 1;
    hashed_name q;
    if (len == 1 && name[0] == 0) {
        if (!d->d_name.len) return 0;
        name = ".";
    } else if (len == 1 && name[0] == 1) {
        name = "..";
        len = 2;
    }
    q.name = reinterpret_cast<const u8*>(name);
    q.len = u32(len);
    q.hash = 0;
    return d->d_ops->compare(d->d_parent, &d->d_name, &q);
}

// The inode number of the entry named like the dentry, 0 when there is none, or -EIO.
long find_entry(inode* dir, dentry* d, char* name, u8* copy) {
    isofs_walk w;
    isofs_record r;
    isofs_walk_start(&w, dir, 0, copy);
    long found = 0;
    int more;
    while ((more = isofs_walk_next(&w, &r)) > 0) {
        const u8* de = r.de;
        int len;
        const char* shown = name;
        if (special(de, 0) || special(de, 1)) {
            shown = reinterpret_cast<const char*>(de + ISO_DR_NAME);
            len = 1;
        } else {
            len = isofs_entry_name(dir, de, name);
        }
        if (len <= 0) continue;
        if (hidden(dir->i_sb, de)) continue;
        if (!isofs_cmp(d, shown, len)) {
            found = long(r.ino);
            break;
        }
    }
    isofs_walk_end(&w);
    return more < 0 ? more : found;
}

}  // namespace

extern "C" dentry* isofs_lookup(inode* dir, dentry* d) {
    d->d_ops = dir->i_sb->sb_root->d_ops;
    page* p = _alloc_pages(gfp_kernel, 0);
    if (!p) return ERR_PTR<dentry>(-ENOMEM);
    u8* work = static_cast<u8*>(page_address(p));
    long ino = find_entry(dir, d, reinterpret_cast<char*>(work), work + name_room);
    __free_page(p);
    if (ino < 0) return ERR_PTR<dentry>(ino);
    inode* i = nullptr;
    if (ino) {
        i = iget(dir->i_sb, u32(ino));
        if (!i) return ERR_PTR<dentry>(-EACCES);
    }
    d_add(d, i);
    return nullptr;
}

extern "C" int isofs_readdir(file* f, void* buffer, readdir_callback fill) {
    inode* dir = f->f_dentry->d_inode;
    super_block* sb = dir->i_sb;
    unsigned long addr = __get_free_pages(gfp_kernel, 0);
    if (!addr) return -ENOMEM;
    char* name = reinterpret_cast<char*>(addr);
    isofs_walk w;
    isofs_record r;
    isofs_walk_start(&w, dir, f->f_pos, reinterpret_cast<u8*>(addr) + name_room);
    u32 first_ino = 0;
    int more, result = 0, delivered = 0;
    while ((more = isofs_walk_next(&w, &r)) > 0) {
        const u8* de = r.de;
        if (!first_ino) first_ino = r.ino;
        if (isofs_record_flags(sb, de) & ISO_FLAG_MORE) {
            f->f_pos = w.pos;
            continue;
        }
        u32 ino = first_ino;
        first_ino = 0;
        int stop = 0;
        if (special(de, 0)) {
            stop = fill(buffer, ".", 1, r.pos, u32(dir->i_ino), DIRENT_TYPE_DIR);
        } else if (special(de, 1)) {
            stop = fill(buffer, "..", 2, r.pos, u32(f->f_dentry->d_parent->d_inode->i_ino), DIRENT_TYPE_DIR);
        } else if (!hidden(sb, de)) {
            int len = isofs_entry_name(dir, de, name);
            if (len > 0) stop = fill(buffer, name, len, r.pos, ino, DIRENT_TYPE_UNKNOWN);
        }
        if (stop < 0) break;
        ++delivered;
        f->f_pos = w.pos;
    }
    // The entries before a broken record are handed out first; the next call meets it.
    if (more < 0 && !delivered) result = more;
    isofs_walk_end(&w);
    free_pages(addr, 0);
    return result;
}

extern "C" constinit const file_operations isofs_dir_operations = {
    .read = generic_read_dir,
    .readdir = isofs_readdir,
};

extern "C" constinit const inode_operations isofs_dir_inode_operations = {
    .lookup = isofs_lookup,
};
