// Moving the file position: the generic seek bounded by the file system's largest file, the
// default one for files without a seek operation, and the refusal of unseekable files.
#include <tavek/read_write.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/pagemap.h>
#include <tavek/super.h>

namespace {

enum : int { SEEK_SET = 0, SEEK_CUR = 1, SEEK_END = 2 };

// The target of a seek, or -EINVAL when it lies below 0 or above `most`.
loff_t seek_to(file* f, loff_t offset, int origin, u64 most) {
    loff_t base = 0;
    if (origin == SEEK_END)
        base = f->f_dentry->d_inode->i_size;
    else if (origin == SEEK_CUR)
        base = f->f_pos;
    loff_t target;
    if (__builtin_add_overflow(base, offset, &target)) return -EINVAL;
    if (target < 0 || u64(target) > most) return -EINVAL;
    if (target != f->f_pos) {
        f->f_pos = target;
        f->f_ra_next = 0;
        f->f_version = ++event;
    }
    return target;
}

}  // namespace

loff_t generic_file_llseek(file* f, loff_t offset, int origin) {
    return seek_to(f, offset, origin, f->f_dentry->d_inode->i_sb->sb_maxbytes);
}

loff_t default_llseek(file* f, loff_t offset, int origin) {
    return seek_to(f, offset, origin, ~0ull);
}

loff_t no_llseek(file*, loff_t, int) { return -ESPIPE; }

ssize_t generic_read_dir(file*, char*, size_t, loff_t*) { return -EISDIR; }

constinit const file_operations generic_ro_fops = {
    .llseek = generic_file_llseek,
    .read = generic_file_read,
    .mmap = generic_file_mmap,
};

EXPORT_SYMBOL(generic_file_llseek);
EXPORT_SYMBOL(default_llseek);
EXPORT_SYMBOL(no_llseek);
EXPORT_SYMBOL(generic_read_dir);
EXPORT_SYMBOL(generic_ro_fops);
