// The generic operations of registered /proc entries: the page-buffer read protocol of the
// text producers, write and seek, links, and lookup and listing of entry directories.
#include "proc_internal.h"
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/read_write.h>
#include <tavek/namei.h>
#include <tavek/super.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

// Serves registered entries by going from a file or dentry to its inode and from there to the
// proc_entry behind it. A read lets the entry's get_info or read_proc fill a kernel page and
// copies it out chunk by chunk until the count, the end or an error stops it. The directory
// functions share the subdir and next links: proc_lookup searches them by name, while proc_readdir
// turns f_pos into a place among them.
proc_entry* entry_of_file(file* f) { return proc_entry_of(f->f_dentry->d_inode); }

ssize_t proc_file_read(file* f, char* buffer, size_t nbytes, loff_t* ppos) {
    proc_entry* de = entry_of_file(f);
    char* page = reinterpret_cast<char*>(__get_free_page(gfp_kernel));
    if (!page) return -ENOMEM;
    ssize_t retval = 0;
    int eof = 0;
    // Producers take the position as a 32-bit offset: nothing lies beyond that.
    while (nbytes > 0 && !eof && *ppos >= 0 && *ppos <= 0x7fffffff) {
        // A read larger than PROC_READ_CHUNK goes round the loop, and the producer runs again for
        // each chunk at the advanced position.
        int count = nbytes < size_t(PROC_READ_CHUNK) ? int(nbytes) : PROC_READ_CHUNK;
        char* start = nullptr;
        long offset = long(*ppos);
        int n;
        if (de->get_info) {
            n = de->get_info(page, &start, offset, count);
            // get_info has no eof argument, so a length below the count is taken as the end.
            if (n < count) eof = 1;
        } else if (de->read_proc) {
            n = de->read_proc(page, &start, offset, count, &eof, de->data);
        } else {
            break;
        }
        if (n < 0) {
            // Tested first: an error must not pass for the end of the text.
            if (retval == 0) retval = n;
            break;
        }
        if (!start) {
            // The whole text from offset 0 is in the page; the reader's slice is cut here.
            if (*ppos >= loff_t(n)) break;
            // With n = 100, a position of 90 and a count of 50, the 10 bytes from page + 90 are
            // left.
            n -= int(*ppos);
            if (n > count) n = count;
            start = page + *ppos;
        }
        if (n == 0) break;
        // A producer's start is either inside the page or a small position step of its own.
        bool stepped = start < page;
        // For a step, start holds a number, not an address: start = 2 with n = 80 copies 80 bytes
        // from the front of the page and moves the position by 2.
        const char* from = stepped ? page : start;
        // A length past the page's end would hand out whatever memory follows it.
        if (!stepped && start >= page + PAGE_SIZE) break;
        int room = int(page + PAGE_SIZE - from);
        if (n > room) n = room;
        // The result is taken off n as the bytes not copied. A chunk of which nothing arrived ends
        // the read, with -EFAULT only if no earlier chunk was delivered.
        n -= int(user_write_block(buffer, from, size_t(n)));
        if (n == 0) {
            if (retval == 0) retval = -EFAULT;
            break;
        }
        *ppos += stepped ? loff_t(reinterpret_cast<unsigned long>(start)) : loff_t(n);
        nbytes -= size_t(n);
        buffer += n;
        retval += n;
    }
    free_page(reinterpret_cast<unsigned long>(page));
    return retval;
}

ssize_t proc_file_write(file* f, const char* buffer, size_t count, loff_t*) {
    proc_entry* de = entry_of_file(f);
    if (!de->write_proc) return -EIO;
    return de->write_proc(f, buffer, count, de->data);
}

loff_t proc_file_lseek(file* f, loff_t offset, int origin) {
    loff_t base = 0, target;
    // An origin other than 1 or 2 leaves the base at 0, so the offset is then absolute.
    if (origin == 1)
        base = f->f_pos;
    else if (origin == 2)
        base = f->f_dentry->d_inode->i_size;
    // Overflow is refused before the range test, so f_pos changes only for a true sum between 0
    // and sb_maxbytes.
    if (__builtin_add_overflow(base, offset, &target)) return -EINVAL;
    if (target < 0 || u64(target) > f->f_dentry->d_inode->i_sb->sb_maxbytes) return -EINVAL;
    if (target != f->f_pos) {
        f->f_pos = target;
        f->f_ra_next = 0;
    }
    return target;
}

int proc_readlink(dentry* d, char* buffer, int buflen) {
    proc_entry* de = proc_entry_of(d->d_inode);
    return vfs_readlink(d, buffer, buflen, static_cast<const char*>(de->data));
}

int proc_follow_link(dentry* d, path_walk_state* walk) {
    proc_entry* de = proc_entry_of(d->d_inode);
    return vfs_follow_link(walk, static_cast<const char*>(de->data));
}

int proc_delete_dentry(dentry*) { return 1; }

}  // namespace

extern "C" {

constexpr file_operations proc_file_operations = {
    .llseek = proc_file_lseek,
    .read = proc_file_read,
    .write = proc_file_write,
};

constexpr file_operations proc_dir_operations = {
    .read = generic_read_dir,
    .readdir = proc_readdir,
};

constexpr inode_operations proc_dir_inode_operations = {
    .lookup = proc_lookup,
};

constexpr inode_operations proc_link_inode_operations = {
    .readlink = proc_readlink,
    .follow_link = proc_follow_link,
};

constexpr dentry_operations proc_dentry_operations = {
    .delete_entry = proc_delete_dentry,
};

}  // extern "C"

// The position moves only after an entry is accepted, so a refused one is offered again on the
// next call.
bool proc_fill_dots(file* f, void* buffer, readdir_callback fill, u32 self_ino, u32 parent_ino) {
    if (f->f_pos == 0) {
        if (fill(buffer, ".", 1, 0, self_ino, DIRENT_TYPE_DIR) < 0) return false;
        f->f_pos = 1;
    }
    if (f->f_pos == 1) {
        if (fill(buffer, "..", 2, 1, parent_ino, DIRENT_TYPE_DIR) < 0) return false;
        f->f_pos = 2;
    }
    return true;
}

extern "C" {

// Returns null once the inode is attached to d and an error pointer otherwise; proc_root_lookup
// goes on to the processes only on an error.
dentry* proc_lookup(inode* dir, dentry* d) {
    proc_entry* de = proc_entry_of(dir);
    if (!de) return ERR_PTR<dentry>(-ENOENT);
    for (de = de->subdir; de; de = de->next) {
        if (!de->low_ino) continue;
        // The lengths must agree before the bytes are compared, so "net" does not match a longer
        // name that begins with it.
        if (de->namelen != d->d_name.len || memcmp(de->name, d->d_name.name, de->namelen))
            continue;
        inode* i = proc_iget(dir->i_sb, de->low_ino, de);
        if (!i) return ERR_PTR<dentry>(-EINVAL);
        d->d_ops = &proc_dentry_operations;
        d_add(d, i);
        return nullptr;
    }
    return ERR_PTR<dentry>(-ENOENT);
}

int proc_readdir(file* f, void* buffer, readdir_callback fill) {
    inode* i = f->f_dentry->d_inode;
    proc_entry* de = proc_entry_of(i);
    if (!de) return -EINVAL;
    if (!proc_fill_dots(f, buffer, fill, i->i_ino, f->f_dentry->d_parent->d_inode->i_ino))
        return 0;
    proc_entry* child = de->subdir;
    // Positions 0 and 1 belong to the dots, so an f_pos of 5 skips three children. If fewer are
    // left, child becomes null and the listing ends.
    for (loff_t skip = f->f_pos - 2; child && skip > 0; skip--) child = child->next;
    for (; child; child = child->next) {
        // The shift leaves the file type bits of the mode: 0040555 gives 4, the directory type.
        if (fill(buffer, child->name, child->namelen, f->f_pos, child->low_ino,
                 child->mode >> 12) < 0)
            return 0;
        f->f_pos++;
    }
    // 1 means the list was exhausted, 0 that the buffer was full; proc_root_readdir depends on the
    // difference.
    return 1;
}

}  // extern "C"
