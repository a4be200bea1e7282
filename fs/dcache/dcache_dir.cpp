// The directory operations of file systems whose directories exist only as dentries: the
// listing walks the children with a cursor entry that stands before the next one to report.
#include <tavek/readdir.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/read_write.h>
#include <tavek/export.h>

namespace {

// A listing reports only hashed entries with an inode, which leaves out negative entries and the
// cursors themselves. Opening a directory makes a cursor as one of its children, readdir and lseek
// move it through the child list, and closing drops it. Positions 0 and 1 stand for "." and "..",
// and from 2 on the position counts reportable children, so both movers must count alike.
bool reportable(const dentry* d) { return d->d_inode && !d_unhashed(d); }

}  // namespace

extern "C" {
int dcache_dir_empty(dentry* d) {
    list_for_each(l, &d->d_children)
        if (reportable(list_entry(l, dentry, d_child_link))) return 0;
    return 1;
}


int dcache_dir_open(inode*, file* f) {
    static const u8 dot[] = ".";
    hashed_name name = {dot, 1, 0};
    // The cursor is never hashed, so it cannot be looked up, and the single dput at close frees
    // it.
    f->f_private = d_alloc(f->f_dentry, &name);
    return f->f_private ? 0 : -ENOMEM;
}

int dcache_dir_close(inode*, file* f) {
    dput(static_cast<dentry*>(f->f_private));
    return 0;
}

loff_t dcache_dir_lseek(file* f, loff_t offset, int origin) {
    dentry* dir = f->f_dentry;
    semaphore_guard held(&dir->d_inode->i_content_sem);
    switch (origin) {
    case 1:
        // A sum that wraps would land on a position nobody asked for.
        if (__builtin_add_overflow(offset, f->f_pos, &offset)) offset = -1;
        [[fallthrough]];
    case 0:
        if (offset >= 0) break;
        [[fallthrough]];
    default:
        return -EINVAL;
    }
    if (offset != f->f_pos) {
        f->f_pos = offset;
        if (offset >= 2) {
            auto* cursor = static_cast<dentry*>(f->f_private);
            // Taken out first, so that p cannot stop at the cursor and insert it before itself.
            list_del(&cursor->d_child_link);
            // Offset 5 skips three reportable children, leaving the cursor before the fourth. An
            // offset past the end leaves it last, where readdir finds nothing more.
            loff_t n = offset - 2;
            list_link* p = dir->d_children.next;
            while (n && p != &dir->d_children) {
                if (reportable(list_entry(p, dentry, d_child_link))) --n;
                p = p->next;
            }
            list_add_tail(&cursor->d_child_link, p);
        }
    }
    return offset;
}

int dcache_dir_fsync(file*, dentry*, int) { return 0; }

// A negative result from fill means the entry was not taken. The position and cursor then stay
// put, so the next call offers the same entry again.
int dcache_readdir(file* f, void* buffer, readdir_callback fill) {
    dentry* dir = f->f_dentry;
    auto* cursor = static_cast<dentry*>(f->f_private);
    if (f->f_pos == 0) {
        if (fill(buffer, ".", 1, 0, dir->d_inode->i_ino, DIRENT_TYPE_DIR) < 0) return 0;
        f->f_pos = 1;
    }
    if (f->f_pos == 1) {
        if (fill(buffer, "..", 2, 1, dir->d_parent->d_inode->i_ino, DIRENT_TYPE_DIR) < 0) return 0;
        f->f_pos = 2;
    }
    // At position 2 the listing starts over from the first child, wherever the cursor stood; this
    // also covers a seek back to 0 or 1.
    if (f->f_pos == 2) list_move(&cursor->d_child_link, &dir->d_children);
    // The next entry is read from the cursor each time round, since the cursor is what moves.
    for (list_link* p = cursor->d_child_link.next; p != &dir->d_children; p = cursor->d_child_link.next) {
        dentry* d = list_entry(p, dentry, d_child_link);
        if (!reportable(d)) {
            // Step the cursor over it so the walk goes on from there.
            list_del(&cursor->d_child_link);
            list_add(&cursor->d_child_link, p);
            continue;
        }
        if (fill(buffer, reinterpret_cast<const char*>(d->d_name.name), int(d->d_name.len), f->f_pos,
                 d->d_inode->i_ino, DIRENT_TYPE_UNKNOWN) < 0)
            return 0;
        list_del(&cursor->d_child_link);
        list_add(&cursor->d_child_link, p);
        // Skipped entries do not advance the position, matching the count in dcache_dir_lseek.
        f->f_pos++;
    }
    return 0;
}

constinit const file_operations dcache_dir_ops = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .readdir = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = dcache_dir_fsync,
};

}  // extern "C"

EXPORT_SYMBOL(dcache_dir_ops);
