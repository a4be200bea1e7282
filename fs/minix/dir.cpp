// minix: directories as files of fixed-size entries (a 16-bit inode number and the name),
// read and changed through the page cache.
#include <tavek/minix_fs.h>
#include <tavek/buffer_head.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/mm.h>
#include <tavek/pagemap.h>
#include <tavek/read_write.h>
#include <tavek/string.h>
#include <tavek/time.h>

namespace {

// Rounds up: a size one byte over a page gives two pages, and an empty directory has none.
u32 dir_pages(inode* i) { return u32((u64(i->i_size) + PAGE_SIZE - 1) >> PAGE_SHIFT); }

// Bytes of page n inside the directory.
u32 last_byte(inode* i, u32 n) {
    // n must not lie past the directory's end by more than the page it would next grow into, since
    // the subtraction is unsigned. For n equal to dir_pages the result is 0 when the size is a
    // whole number of pages.
    u64 last = u64(i->i_size) - (u64(n) << PAGE_SHIFT);
    return last > PAGE_SIZE ? PAGE_SIZE : u32(last);
}

char* base(page* p) { return static_cast<char*>(page_address(p)); }

minix_dir_entry* entry_at(char* at) { return reinterpret_cast<minix_dir_entry*>(at); }

void put_page(page* p) { __free_page(p); }

int fill_by_readpage(void*, page* p) { return p->mapping->a_ops->readpage(nullptr, p); }

// Returns a page the caller must give back with put_page, or an error pointer that must not be
// given back. The read may still be running when read_cache_page returns, so the page is judged
// after the wait.
page* get_page(inode* dir, u32 n) {
    page* p = read_cache_page(dir->i_mapping, n, fill_by_readpage, nullptr);
    if (IS_ERR(p)) return p;
    wait_on_page(p);
    if (!page_test(p, pg_uptodate)) {
        put_page(p);
        return ERR_PTR<page>(-EIO);
    }
    return p;
}

// A name that fills the whole field has no terminating zero, so stored[len] is looked at when len
// < maxlen. With maxlen 14, "ab" does not match a stored "abc" because stored[2] is not zero.
bool name_matches(u32 len, u32 maxlen, const char* name, const char* stored) {
    if (len < maxlen && stored[len]) return false;
    return !memcmp(name, stored, len);
}

// Call with the page locked and after prepare_write for the same range. Normally the change is
// left dirty in the cache; on a synchronous mount or directory it is written and waited for, and
// the write's error takes precedence over the wait's.
int commit_chunk(page* p, unsigned from, unsigned to) {
    inode* dir = p->mapping->host;
    p->mapping->a_ops->commit_write(nullptr, p, from, to);
    if ((dir->i_sb->sb_flags & SB_SYNCHRONOUS) || (dir->i_flags & INODE_FLAG_SYNC)) {
        int written = writeout_one_page(p);
        int waited = waitfor_one_page(p);
        return written ? written : waited;
    }
    return 0;
}

void touch(inode* dir) {
    dir->i_mtime = dir->i_ctime = xtime.tv_sec;
    mark_inode_dirty(dir);
}

unsigned offset_in(page* p, minix_dir_entry* de) { return unsigned(reinterpret_cast<char*>(de) - base(p)); }

}  // namespace

extern "C" int minix_readdir(file* f, void* buffer, readdir_callback fill) {
    inode* dir = f->f_dentry->d_inode;
    minix_sb_info* s = minix_sb(dir->i_sb);
    u32 size = s->s_dirsize;
    // An f_pos inside an entry is moved up to the next one: with 16-byte entries, 17 becomes 32.
    // The mask works because the entry size is a power of two.
    u64 pos = (u64(f->f_pos) + size - 1) & ~u64(size - 1);
    u32 n = u32(pos >> PAGE_SHIFT);
    u32 offset = u32(pos & (PAGE_SIZE - 1));
    if (pos >= u64(dir->i_size)) return 0;
    for (u32 npages = dir_pages(dir); n < npages; n++, offset = 0) {
        page* p = get_page(dir, n);
        // The loop step also resets offset, so after an unreadable page the listing goes on at the
        // start of the next.
        if (IS_ERR(p)) continue;
        char* kaddr = base(p);
        u32 limit = last_byte(dir, n);
        for (; offset + size <= limit; offset += size) {
            minix_dir_entry* de = entry_at(kaddr + offset);
            if (!de->inode) continue;
            // strnlen rather than strlen, since a name of full width is not terminated.
            int len = int(strnlen(de->name, s->s_namelen));
            // A nonzero result means the callback did not take the entry. n and offset still name
            // it, so f_pos is left on it and the next call offers it again.
            if (fill(buffer, de->name, len, (loff_t(n) << PAGE_SHIFT) | offset, de->inode, 0)) {
                put_page(p);
                goto done;
            }
        }
        put_page(p);
    }
done:
    f->f_pos = (loff_t(n) << PAGE_SHIFT) | offset;
    update_atime(dir);
    return 0;
}

// On success the page in *res_page stays held, because the returned entry points into it. The
// caller ends that by put_page, or by passing both to minix_delete_entry or minix_set_link, which
// release the page themselves.
extern "C" minix_dir_entry* minix_find_entry(dentry* d, page** res_page) {
    const char* name = reinterpret_cast<const char*>(d->d_name.name);
    u32 len = d->d_name.len;
    inode* dir = d->d_parent->d_inode;
    minix_sb_info* s = minix_sb(dir->i_sb);
    *res_page = nullptr;
    for (u32 n = 0, npages = dir_pages(dir); n < npages; n++) {
        page* p = get_page(dir, n);
        if (IS_ERR(p)) continue;
        char* kaddr = base(p);
        u32 limit = last_byte(dir, n);
        for (u32 offset = 0; offset + s->s_dirsize <= limit; offset += s->s_dirsize) {
            minix_dir_entry* de = entry_at(kaddr + offset);
            if (de->inode && name_matches(len, s->s_namelen, name, de->name)) {
                *res_page = p;
                return de;
            }
        }
        put_page(p);
    }
    return nullptr;
}

// The name must not be longer than s_namelen: the padding length below is an unsigned difference
// and would wrap. The inode number is stored in 16 bits.
extern "C" int minix_add_link(dentry* d, inode* i) {
    inode* dir = d->d_parent->d_inode;
    const char* name = reinterpret_cast<const char*>(d->d_name.name);
    u32 len = d->d_name.len;
    minix_sb_info* s = minix_sb(dir->i_sb);
    page* p = nullptr;
    minix_dir_entry* de = nullptr;
    // The <= lets the search go one page past the end. That page is reached when the existing
    // pages are full; last_byte then gives 0 and its first slot is taken, which makes the
    // directory grow.
    for (u32 n = 0, npages = dir_pages(dir); n <= npages && !de; n++) {
        p = get_page(dir, n);
        if (IS_ERR(p)) return int(PTR_ERR(p));
        char* kaddr = base(p);
        u32 end = last_byte(dir, n);
        for (u32 offset = 0; offset + s->s_dirsize <= PAGE_SIZE; offset += s->s_dirsize) {
            minix_dir_entry* slot = entry_at(kaddr + offset);
            // The directory's end: the slot past it is free whatever the page holds there.
            if (offset >= end) {
                slot->inode = 0;
                de = slot;
                break;
            }
            if (!slot->inode) {
                de = slot;
                break;
            }
            if (name_matches(len, s->s_namelen, name, slot->name)) {
                put_page(p);
                return -EEXIST;
            }
        }
        // The page holding the chosen slot is kept for the write below; the others are given back.
        if (!de) put_page(p);
    }
    if (!de) return -EINVAL;
    unsigned from = offset_in(p, de), to = from + s->s_dirsize;
    lock_page(p);
    // prepare_write comes before the entry is changed, so that a failure to get a block for the
    // slot leaves the entry as it was.
    int err = p->mapping->a_ops->prepare_write(nullptr, p, from, to);
    if (!err) {
        memcpy(de->name, name, len);
        // The padding removes what a deleted, longer name left in the slot; name_matches relies on
        // a zero after a short name.
        memset(de->name + len, 0, s->s_namelen - len);
        de->inode = u16(i->i_ino);
        err = commit_chunk(p, from, to);
        touch(dir);
    }
    unlock_page(p);
    put_page(p);
    return err;
}

// Frees the slot by zeroing its inode number. The name stays in place and the directory does not
// shrink; minix_add_link can reuse the slot. Takes over the caller's hold on the page, on failure
// as well.
extern "C" int minix_delete_entry(minix_dir_entry* de, page* p) {
    inode* dir = p->mapping->host;
    unsigned from = offset_in(p, de), to = from + minix_sb(dir->i_sb)->s_dirsize;
    lock_page(p);
    int err = p->mapping->a_ops->prepare_write(nullptr, p, from, to);
    if (!err) {
        de->inode = 0;
        err = commit_chunk(p, from, to);
    }
    unlock_page(p);
    put_page(p);
    touch(dir);
    return err;
}

extern "C" int minix_make_empty(inode* i, inode* dir) {
    minix_sb_info* s = minix_sb(dir->i_sb);
    // grab_cache_page returns the page already locked, which is why there is no lock_page here
    // although unlock_page follows.
    page* p = grab_cache_page(i->i_mapping, 0);
    if (!p) return -ENOMEM;
    int err = i->i_mapping->a_ops->prepare_write(nullptr, p, 0, 2 * s->s_dirsize);
    if (!err) {
        char* kaddr = base(p);
        // The whole page is cleared, not just the two entries, so that no old memory shows through
        // in the rest of it. It also supplies the zeros after the two names.
        memset(kaddr, 0, PAGE_SIZE);
        minix_dir_entry* de = entry_at(kaddr);
        de->inode = u16(i->i_ino);
        strcpy(de->name, ".");
        // ".." must be the second entry, since minix_dotdot finds it by position and not by name.
        de = entry_at(kaddr + s->s_dirsize);
        de->inode = u16(dir->i_ino);
        strcpy(de->name, "..");
        err = commit_chunk(p, 0, 2 * s->s_dirsize);
    }
    unlock_page(p);
    put_page(p);
    return err;
}

// Returns 1 for empty and 0 as soon as an entry in use is found. "." is ignored if it names the
// directory itself; one naming another inode counts as an occupant. ".." is ignored whatever it
// names.
extern "C" int minix_empty_dir(inode* i) {
    minix_sb_info* s = minix_sb(i->i_sb);
    for (u32 n = 0, npages = dir_pages(i); n < npages; n++) {
        page* p = get_page(i, n);
        if (IS_ERR(p)) continue;
        char* kaddr = base(p);
        u32 limit = last_byte(i, n);
        for (u32 offset = 0; offset + s->s_dirsize <= limit; offset += s->s_dirsize) {
            minix_dir_entry* de = entry_at(kaddr + offset);
            if (!de->inode) continue;
            bool dot = de->name[0] == '.' && !de->name[1];
            bool dotdot = de->name[0] == '.' && de->name[1] == '.' && !de->name[2];
            if ((dot && de->inode == i->i_ino) || dotdot) continue;
            put_page(p);
            return 0;
        }
        put_page(p);
    }
    return 1;
}

// Points an existing entry at another inode and keeps its name. Like minix_delete_entry it expects
// an unlocked, held page and gives that hold up.
extern "C" void minix_set_link(minix_dir_entry* de, page* p, inode* i) {
    inode* dir = p->mapping->host;
    unsigned from = offset_in(p, de), to = from + minix_sb(dir->i_sb)->s_dirsize;
    lock_page(p);
    if (!p->mapping->a_ops->prepare_write(nullptr, p, from, to)) {
        de->inode = u16(i->i_ino);
        commit_chunk(p, from, to);
    }
    unlock_page(p);
    put_page(p);
    touch(dir);
}

// Returns the second entry with its page held in *res, ready for minix_set_link. When the result
// is null, nothing is held and *res is not set.
extern "C" minix_dir_entry* minix_dotdot(inode* dir, page** res) {
    page* p = get_page(dir, 0);
    if (IS_ERR(p)) return nullptr;
    u32 size = minix_sb(dir->i_sb)->s_dirsize;
    // A directory too short to hold ".." has none to change.
    if (last_byte(dir, 0) < 2 * size) {
        put_page(p);
        return nullptr;
    }
    *res = p;
    return entry_at(base(p) + size);
}

extern "C" u32 minix_inode_by_name(dentry* d) {
    page* p;
    minix_dir_entry* de = minix_find_entry(d, &p);
    if (!de) return 0;
    // Copied out before put_page, after which de may no longer be used. 0 can mean "not found"
    // because an entry with inode 0 is free.
    u32 ino = de->inode;
    put_page(p);
    return ino;
}

constexpr file_operations minix_dir_operations = {
    .read = generic_read_dir,
    .readdir = minix_readdir,
    .fsync = minix_sync_file,
};
