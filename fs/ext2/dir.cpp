// Directories in the page cache: each page is checked once when first read, entries are found
// by a linear scan, added into free space or a new chunk past the end, and removed by merging
// into the entry before them.
#include "ext2.h"
#include <tavek/pagemap.h>
#include <tavek/page_io.h>
#include <tavek/buffer_head.h>
#include <tavek/file_table.h>
#include <tavek/readdir.h>
#include <tavek/dcache.h>
#include <tavek/time.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/sched.h>

namespace {

using dirent = ext2_dir_entry;

// No entry may cross a chunk, so checking, adding and deleting all work within one. The masks
// built from this size need it to be a power of two.
unsigned chunk_size(inode* i) { return i->i_sb->sb_blocksize; }

// Rounds up, so a partly filled last page counts; an empty directory has 0 pages.
u32 dir_pages(inode* i) { return u32((u64(i->i_size) + PAGE_SIZE - 1) >> PAGE_SHIFT); }

// Bytes of page n inside the directory.
unsigned last_byte(inode* i, u32 n) {
    u64 last = u64(i->i_size) - (u64(n) << PAGE_SHIFT);
    return last > PAGE_SIZE ? PAGE_SIZE : unsigned(last);
}

// A rec_len of 0 leads back to the same entry, so a walk that has not checked its entries must
// test for it before stepping.
dirent* next_entry(dirent* de) { return reinterpret_cast<dirent*>(reinterpret_cast<char*>(de) + le16_to_cpu(de->rec_len)); }

char* page_base(page* p) { return static_cast<char*>(page_address(p)); }

// Finishes a change begun with prepare_write on the same range, with the page still locked. The
// new version tells ext2_readdir that a saved position may no longer fall on an entry.
int ext2_commit_dir_chunk(page* p, unsigned from, unsigned to) {
    inode* dir = p->mapping->host;
    dir->i_version = ++event;
    int error = p->mapping->a_ops->commit_write(nullptr, p, from, to);
    if ((dir->i_flags & INODE_FLAG_SYNC) || (dir->i_sb->sb_flags & SB_SYNCHRONOUS)) {
        int written = writeout_one_page(p);
        // Waits even when starting the write failed, and reports the first of the two errors.
        int waited = waitfor_one_page(p);
        error = written ? written : waited;
    }
    return error;
}

void check_page(page* p) {
    inode* dir = p->mapping->host;
    super_block* sb = dir->i_sb;
    unsigned chunk = chunk_size(dir);
    char* kaddr = page_base(p);
    u32 max_inumber = ext2_inodes_count(EXT2_SB(sb));
    unsigned limit = PAGE_SIZE;
    unsigned offs = 0, rec_len = 0;
    dirent* de = nullptr;
    const char* error;
    // True for the page that holds the directory's end, or that begins exactly there.
    if (u64(dir->i_size) >> PAGE_SHIFT == p->index) {
        limit = unsigned(dir->i_size & (PAGE_SIZE - 1));
        if (limit & (chunk - 1)) {
            ext2_error(sb, "ext2_check_page", "size of directory #%lu is not a multiple of chunk size",
                       (unsigned long)dir->i_ino);
            goto fail;
        }
        // Makes each chunk past the end one free entry, so that ext2_add_entry can treat new space
        // like any other gap. With 1024-byte chunks and limit 1024, the chunks at 1024, 2048 and
        // 3072 each get a rec_len of 1024.
        for (unsigned k = limit; k < PAGE_SIZE; k += chunk) {
            auto* free_chunk = reinterpret_cast<dirent*>(kaddr + k);
            free_chunk->rec_len = cpu_to_le16(u16(chunk));
        }
        // The whole page lies past the end, so there are no entries to check.
        if (!limit) goto out;
    }
    // limit is a nonzero multiple of the chunk size here, so subtracting 12, the smallest entry,
    // does not wrap.
    for (offs = 0; offs <= limit - 12; offs += rec_len) {
        de = reinterpret_cast<dirent*>(kaddr + offs);
        rec_len = le16_to_cpu(de->rec_len);
        // Tested first because a length of 0 would keep the loop on the same entry forever.
        if (rec_len < 12) {
            error = "rec_len is smaller than minimal";
            goto bad_entry;
        }
        if (rec_len & 3) {
            error = "unaligned directory entry";
            goto bad_entry;
        }
        if (rec_len < ext2_dir_rec_len(de->name_len)) {
            error = "rec_len is too small for name_len";
            goto bad_entry;
        }
        // Compares the chunk of the entry's first and last byte. With 1024-byte chunks, an entry
        // at 1000 of length 40 ends at 1039, and the two differ in the 1024 bit.
        if (((offs + rec_len - 1) ^ offs) & ~(chunk - 1)) {
            error = "directory entry across blocks";
            goto bad_entry;
        }
        if (le32_to_cpu(de->inode) > max_inumber) {
            error = "inode out of bounds";
            goto bad_entry;
        }
    }
    // The entries must end exactly at limit; a remainder too short for another entry is damage as
    // well.
    if (offs != limit) {
        de = reinterpret_cast<dirent*>(kaddr + offs);
        ext2_error(sb, "ext2_check_page", "entry in directory #%lu spans the page boundaryoffset=%lu, inode=%lu",
                   (unsigned long)dir->i_ino, (unsigned long)((u64(p->index) << PAGE_SHIFT) + offs),
                   (unsigned long)le32_to_cpu(de->inode));
        goto fail;
    }
out:
    page_set(p, pg_checked);
    return;
bad_entry:
    ext2_error(sb, "ext2_check_page", "bad entry in directory #%lu: %s - offset=%lu, inode=%lu, rec_len=%d, name_len=%d",
               (unsigned long)dir->i_ino, error, (unsigned long)((u64(p->index) << PAGE_SHIFT) + offs),
               (unsigned long)le32_to_cpu(de->inode), int(rec_len), int(de->name_len));
fail:
    // Marked checked as well as bad, so the damage is reported once and ext2_get_dir_page refuses
    // the page from then on.
    page_set(p, pg_checked);
    page_set(p, pg_error);
}

int fill_by_readpage(void*, page* p) { return p->mapping->a_ops->readpage(nullptr, p); }

// Returns the page with a reference that the caller must drop through ext2_put_page, or an error
// pointer. The checks run only on the first use of a cached page, so later users can walk it
// without repeating them.
page* ext2_get_dir_page(inode* dir, u32 n) {
    page* p = read_cache_page(dir->i_mapping, n, fill_by_readpage, nullptr);
    if (IS_ERR(p)) return p;
    // The page may come back while its read is still under way, and the uptodate flag means
    // nothing until that ends.
    wait_on_page(p);
    if (!page_test(p, pg_uptodate)) goto fail;
    if (!page_test(p, pg_checked)) check_page(p);
    if (page_test(p, pg_error)) goto fail;
    return p;
fail:
    ext2_put_page(p);
    return ERR_PTR<page>(-EIO);
}

bool name_matches(unsigned len, const u8* name, dirent* de) {
    // An inode number of 0 marks a free entry, whose old name must not match. Lengths are compared
    // first, so memcmp stays within the name.
    return de->inode && len == de->name_len && !memcmp(name, de->name, len);
}

void set_de_type(dirent* de, inode* i) {
    de->file_type = ext2_has_filetype(i->i_sb) ? ext2_type_by_mode(i->i_mode) : 0;
}


// The first entry boundary at or after offset, walking from the start of its chunk.
unsigned validate_entry(char* base, unsigned offset, unsigned mask) {
    auto* de = reinterpret_cast<dirent*>(base + offset);
    // Only a chunk's start is sure to be an entry boundary. For offset 1500 and 1024-byte chunks
    // the walk begins at 1024; if an entry there runs from 1036 to 1536, the result is 1536.
    auto* p = reinterpret_cast<dirent*>(base + (offset & mask));
    while (reinterpret_cast<char*>(p) < reinterpret_cast<char*>(de)) {
        if (p->rec_len == 0) break;
        p = next_entry(p);
    }
    return unsigned(reinterpret_cast<char*>(p) - base);
}

void touch_dir(inode* dir) {
    dir->i_mtime = dir->i_ctime = xtime.tv_sec;
    // Changes here go into the linear list only, so an index over the entries can no longer be
    // relied on and its flag is cleared.
    EXT2_I(dir)->i_flags &= ~EXT2_BTREE_FL;
    mark_inode_dirty(dir);
}

int zero_length_entry(inode* dir, const char* function) {
    ext2_error(dir->i_sb, function, "zero-length directory entry");
    return -EIO;
}

}  // namespace

void ext2_put_page(page* p) { __free_page(p); }

// Hands entries to filldir starting from f_pos, a byte position in the directory whose high part
// is the page and low part the offset. It stops when filldir refuses an entry, at the end, or at a
// waiting signal.
int ext2_readdir(file* f, void* dirent_buffer, readdir_callback filldir) {
    loff_t pos = f->f_pos;
    inode* dir = f->f_dentry->d_inode;
    super_block* sb = dir->i_sb;
    unsigned offset = unsigned(pos & (PAGE_SIZE - 1));
    u32 n = u32(pos >> PAGE_SHIFT);
    u32 npages = dir_pages(dir);
    unsigned chunk_mask = ~(chunk_size(dir) - 1);
    // If the directory changed since the last call, an entry at the saved offset may have been
    // merged into its neighbour, so the offset is moved to a real boundary before use.
    bool need_revalidate = f->f_version != dir->i_version;
    bool types = ext2_has_filetype(sb);
    bool filled = false;
    u32 first = n;
    // Fewer than 12 bytes remain, too few for any entry: this is how a call made after the end
    // returns nothing.
    if (pos < 0 || pos > dir->i_size - 12) goto done;
    for (; n < npages; n++, offset = 0) {
        // A walk over a huge damaged directory goes back to user space between pages when a
        // signal waits, so Ctrl-C ends it; the position keeps where it stopped.
        if (n != first && current->signal_pending) {
            if (filled) goto done;
            f->f_pos = loff_t(n) << PAGE_SHIFT;
            return -ERESTARTSYS;
        }
        page* p = ext2_get_dir_page(dir, n);
        // An unreadable page is skipped, so the names on the other pages can still be listed.
        if (IS_ERR(p)) continue;
        char* kaddr = page_base(p);
        if (need_revalidate) {
            offset = validate_entry(kaddr, offset, chunk_mask);
            need_revalidate = false;
        }
        auto* de = reinterpret_cast<dirent*>(kaddr + offset);
        // The last place where even the smallest entry fits inside the directory.
        char* limit = kaddr + last_byte(dir, n) - 12;
        for (; reinterpret_cast<char*>(de) <= limit; de = next_entry(de)) {
            unsigned rec_len = le16_to_cpu(de->rec_len);
            unsigned at = unsigned(reinterpret_cast<char*>(de) - kaddr);
            // Only a position the user set can land off the checked entries.
            if (rec_len < 12 || at + rec_len > PAGE_SIZE || ext2_dir_rec_len(de->name_len) > rec_len) {
                ext2_put_page(p);
                return zero_length_entry(dir, "ext2_readdir");
            }
            if (!de->inode) continue;
            u32 type = types && de->file_type < EXT2_FT_MAX ? ext2_dirent_type[de->file_type] : 0;
            // Recorded before the call, so that an entry filldir refuses is the first one offered
            // next time.
            offset = at;
            int over = filldir(dirent_buffer, de->name, de->name_len, (loff_t(n) << PAGE_SHIFT) | offset,
                               le32_to_cpu(de->inode), type);
            if (over) {
                ext2_put_page(p);
                goto done;
            }
            filled = true;
        }
        ext2_put_page(p);
    }
done:
    // After a full walk n equals npages and offset is 0, which puts the position at or past the
    // directory's end.
    f->f_pos = (loff_t(n) << PAGE_SHIFT) | offset;
    f->f_version = dir->i_version;
    update_atime(dir);
    return 0;
}

// Finds a live entry by name and leaves its page in *res_page with the reference, which passes to
// the caller; on null there is no page to release. The search begins at the page of the last hit
// and wraps: with 5 pages and a start of 3 it reads 3, 4, 0, 1, 2.
ext2_dir_entry* ext2_find_entry(inode* dir, dentry* d, page** res_page) {
    const u8* name = d->d_name.name;
    unsigned namelen = d->d_name.len;
    unsigned reclen = ext2_dir_rec_len(namelen);
    u32 npages = dir_pages(dir);
    ext2_inode_info* ei = EXT2_I(dir);
    *res_page = nullptr;
    // The loop below reads a page before testing its condition, so an empty directory must leave
    // here.
    if (npages == 0 || namelen > EXT2_NAME_LEN) return nullptr;
    u32 start = ei->i_dir_start_lookup;
    // The remembered page may lie beyond the directory's present end.
    if (start >= npages) start = 0;
    u32 n = start;
    do {
        page* p = ext2_get_dir_page(dir, n);
        if (!IS_ERR(p)) {
            char* kaddr = page_base(p);
            auto* de = reinterpret_cast<dirent*>(kaddr);
            // An entry starting beyond this point has no room for the name sought.
            char* end = kaddr + PAGE_SIZE - reclen;
            while (reinterpret_cast<char*>(de) <= end) {
                if (de->rec_len == 0) {
                    zero_length_entry(dir, "ext2_find_entry");
                    ext2_put_page(p);
                    return nullptr;
                }
                if (name_matches(namelen, name, de)) {
                    *res_page = p;
                    ei->i_dir_start_lookup = n;
                    return de;
                }
                de = next_entry(de);
            }
            ext2_put_page(p);
        }
        if (++n >= npages) n = 0;
    } while (n != start);
    return nullptr;
}

ext2_dir_entry* ext2_dotdot_entry(inode* dir, page** res) {
    page* p = ext2_get_dir_page(dir, 0);
    if (IS_ERR(p)) return nullptr;
    auto* first = reinterpret_cast<dirent*>(page_base(p));
    // ".." must follow "." inside the first chunk; anything else is no ".." to change.
    if (le16_to_cpu(first->rec_len) > chunk_size(dir) - 12) {
        ext2_put_page(p);
        return nullptr;
    }
    *res = p;
    return next_entry(first);
}

// Returns 0 for a name not found, which no live entry can hold as its number.
u32 ext2_lookup_ino(inode* dir, dentry* d) {
    page* p;
    dirent* de = ext2_find_entry(dir, d, &p);
    if (!de) return 0;
    u32 ino = le32_to_cpu(de->inode);
    ext2_put_page(p);
    return ino;
}

// Points an existing entry at another inode, keeping its name and length. The caller's page
// reference is used up on success and on failure alike.
int ext2_relink_entry(inode* dir, ext2_dir_entry* de, page* p, inode* i) {
    unsigned from = unsigned(reinterpret_cast<char*>(de) - page_base(p));
    unsigned to = from + le16_to_cpu(de->rec_len);
    // The lock is held from prepare_write to the commit, so the entry changes and its range is
    // written as one step.
    lock_page(p);
    int error = p->mapping->a_ops->prepare_write(nullptr, p, from, to);
    if (error) {
        unlock_page(p);
        ext2_put_page(p);
        return error;
    }
    de->inode = cpu_to_le32(i->i_ino);
    set_de_type(de, i);
    error = ext2_commit_dir_chunk(p, from, to);
    unlock_page(p);
    ext2_put_page(p);
    touch_dir(dir);
    return error;
}

int ext2_add_entry(dentry* d, inode* i) {
    inode* dir = d->d_parent->d_inode;
    const u8* name = d->d_name.name;
    unsigned namelen = d->d_name.len;
    unsigned reclen = ext2_dir_rec_len(namelen);
    u32 npages = dir_pages(dir);
    page* p = nullptr;
    dirent* de = nullptr;
    unsigned name_len = 0, rec_len = 0;
    int error;
    // Goes one page past the end on purpose: check_page has laid out that page as free chunks, so
    // a full directory grows by the same path that fills a gap.
    for (u32 n = 0; n <= npages; n++) {
        p = ext2_get_dir_page(dir, n);
        if (IS_ERR(p)) return int(PTR_ERR(p));
        char* kaddr = page_base(p);
        de = reinterpret_cast<dirent*>(kaddr);
        char* end = kaddr + PAGE_SIZE - reclen;
        while (reinterpret_cast<char*>(de) <= end) {
            if (name_matches(namelen, name, de)) {
                ext2_put_page(p);
                return -EEXIST;
            }
            if (de->rec_len == 0) {
                ext2_put_page(p);
                return zero_length_entry(dir, "ext2_add_entry");
            }
            // The space the entry really needs, which may be much less than its rec_len; the
            // difference can hold another entry.
            name_len = ext2_dir_rec_len(de->name_len);
            rec_len = le16_to_cpu(de->rec_len);
            // A free entry is taken whole. A live one must keep its own space and still leave
            // enough for the new one.
            if (!de->inode && rec_len >= reclen) goto got_it;
            if (rec_len >= name_len + reclen) goto got_it;
            de = next_entry(de);
        }
        ext2_put_page(p);
    }
    return -EIO;
got_it: {
    unsigned from = unsigned(reinterpret_cast<char*>(de) - page_base(p));
    unsigned to = from + rec_len;
    lock_page(p);
    error = p->mapping->a_ops->prepare_write(nullptr, p, from, to);
    if (error) {
        unlock_page(p);
        ext2_put_page(p);
        return error;
    }
    // Splits a live entry: one needing 12 bytes with a rec_len of 40 is cut to 12, and the new
    // entry gets the remaining 28. The two lengths must add up to the old one, or the walk would
    // lose the entries after them.
    if (de->inode) {
        auto* de1 = reinterpret_cast<dirent*>(reinterpret_cast<char*>(de) + name_len);
        de1->rec_len = cpu_to_le16(u16(rec_len - name_len));
        de->rec_len = cpu_to_le16(u16(name_len));
        de = de1;
    }
    de->name_len = u8(namelen);
    memcpy(de->name, name, namelen);
    de->inode = cpu_to_le32(i->i_ino);
    set_de_type(de, i);
    error = ext2_commit_dir_chunk(p, from, to);
    touch_dir(dir);
    unlock_page(p);
    ext2_put_page(p);
    return error;
}
}

// Removes an entry by adding its space to the one before it in the same chunk, and uses up the
// caller's page reference on every path.
int ext2_delete_entry(ext2_dir_entry* de, page* p) {
    inode* dir = p->mapping->host;
    char* kaddr = page_base(p);
    unsigned at = unsigned(reinterpret_cast<char*>(de) - kaddr);
    unsigned from = at & ~(chunk_size(dir) - 1);
    unsigned to = at + le16_to_cpu(de->rec_len);
    dirent* pde = nullptr;
    auto* walk = reinterpret_cast<dirent*>(kaddr + from);
    int error;
    // Entries have no link backwards, so the one before is found by walking from the chunk's
    // start.
    while (walk < de) {
        if (walk->rec_len == 0) {
            error = zero_length_entry(dir, "ext2_delete_entry");
            goto out;
        }
        pde = walk;
        walk = next_entry(walk);
    }
    // The written range must start at the previous entry, because its length changes. For the
    // first entry in a chunk, from is already that entry's own offset.
    if (pde) from = unsigned(reinterpret_cast<char*>(pde) - kaddr);
    lock_page(p);
    error = p->mapping->a_ops->prepare_write(nullptr, p, from, to);
    if (error) {
        unlock_page(p);
        goto out;
    }
    // An entry at 24 followed by the deleted one at 40 of length 16 gives to = 56 and a new length
    // of 32, which steps over the deleted entry.
    if (pde) pde->rec_len = cpu_to_le16(u16(to - from));
    // Needed for the first entry of a chunk, which has nothing to merge into: it stays in place as
    // a free entry.
    de->inode = 0;
    error = ext2_commit_dir_chunk(p, from, to);
    unlock_page(p);
    touch_dir(dir);
out:
    ext2_put_page(p);
    return error;
}

// Writes the first chunk of a new directory, with "." for itself and ".." for the parent. The page
// comes back locked from grab_cache_page, so it is unlocked and released whether or not the write
// succeeds.
int ext2_init_dir_chunk(inode* i, inode* parent) {
    unsigned chunk = chunk_size(i);
    page* p = grab_cache_page(i->i_mapping, 0);
    if (!p) return -ENOMEM;
    int error = i->i_mapping->a_ops->prepare_write(nullptr, p, 0, chunk);
    if (!error) {
        char* base = page_base(p);
        auto* de = reinterpret_cast<dirent*>(base);
        de->name_len = 1;
        de->rec_len = cpu_to_le16(12);
        memcpy(de->name, ".\0\0", 4);
        de->inode = cpu_to_le32(i->i_ino);
        set_de_type(de, i);
        de = reinterpret_cast<dirent*>(base + 12);
        de->name_len = 2;
        // The second entry takes the rest of the chunk, 1012 bytes of 1024, so the entries fill it
        // exactly and the spare room can be split off later.
        de->rec_len = cpu_to_le16(u16(chunk - 12));
        de->inode = cpu_to_le32(parent->i_ino);
        memcpy(de->name, "..\0", 4);
        set_de_type(de, i);
        error = ext2_commit_dir_chunk(p, 0, chunk);
    }
    unlock_page(p);
    ext2_put_page(p);
    return error;
}

// Returns 1 only when every page was read and holds nothing but "." and ".."; damage counts as not
// empty, so that names are not lost.
int ext2_empty_dir(inode* i) {
    u32 npages = dir_pages(i);
    for (u32 n = 0; n < npages; n++) {
        page* p = ext2_get_dir_page(i, n);
        // A page that cannot be read may hold names: removing the directory would lose them.
        if (IS_ERR(p)) return 0;
        char* kaddr = page_base(p);
        auto* de = reinterpret_cast<dirent*>(kaddr);
        char* end = kaddr + PAGE_SIZE - ext2_dir_rec_len(1);
        bool empty = true;
        while (reinterpret_cast<char*>(de) <= end) {
            if (de->rec_len == 0) {
                zero_length_entry(i, "ext2_empty_dir");
                empty = false;
                break;
            }
            if (de->inode) {
                // "." is ignored only if it names this directory itself; with another inode number
                // it counts as an ordinary name.
                bool dot = de->name[0] == '.' && de->name_len == 1 && le32_to_cpu(de->inode) == i->i_ino;
                bool dotdot = de->name[0] == '.' && de->name_len == 2 && de->name[1] == '.';
                if (!dot && !dotdot) {
                    empty = false;
                    break;
                }
            }
            de = next_entry(de);
        }
        ext2_put_page(p);
        if (!empty) return 0;
    }
    return 1;
}
