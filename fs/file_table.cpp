// Open-file records: taken from the "filp" cache or the free list, opened on a dentry, and
// released at their last reference.
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/mount.h>
#include <tavek/super.h>
#include <tavek/file_lock.h>
#include <tavek/dnotify.h>
#include <tavek/iobuf.h>
#include <tavek/module.h>
#include <tavek/slab.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/init.h>

extern "C" {
// Hands out open-file records, ties them to a dentry and mount, and takes them back when the last
// reference goes. Through f_link a record from get_empty_filp moves from the anonymous list to its
// superblock's list and at the end to the free list. Records are reused from there and not
// returned to the slab cache, so nr_files counts those ever allocated and nr_free_files the idle
// ones among them. dentry_open uses up the caller's dentry and mount references whether it
// succeeds or fails; after success fput drops them.
constinit files_stat_struct files_stat = {0, 0, 8192};
constinit u32 event = 0;
constinit u32 files_lock = 0;
constinit list_link anon_file_list = LIST_HEAD_INIT(anon_file_list);
constinit list_link free_file_list = LIST_HEAD_INIT(free_file_list);
constinit kmem_cache* filp_cache = nullptr;
}

namespace {

constinit list_link discarded_file_list = LIST_HEAD_INIT(discarded_file_list);
constinit int max_files_reported = 0;

// Operations without an owning module need no pinning and count as taken.
bool fops_take(const file_operations* ops) {
    return !ops || !ops->owner || try_inc_mod_count(ops->owner);
}

void fops_put(const file_operations* ops) {
    if (!ops || !ops->owner) return;
    module_ref_drop(ops->owner);
}

}  // namespace

extern "C" {

void __init files_init(unsigned long mempages) {
    // 100000 pages give a limit of 40000; 10000 pages would give 4000, so the floor of 8192
    // applies.
    int n = int(mempages * 4 / 10);
    files_stat.max_files = n < 8192 ? 8192 : n;
}

file* get_empty_filp() {
    file* f = nullptr;
    // The last ten free records are kept for euid 0: with exactly 10 free, other callers must
    // allocate a new one.
    if (files_stat.nr_free_files > 10 || (files_stat.nr_free_files > 0 && current->euid == 0)) {
        f = list_entry(free_file_list.next, file, f_link);
        list_del(&f->f_link);
        files_stat.nr_free_files--;
    } else if (files_stat.nr_files < files_stat.max_files) {
        f = static_cast<file*>(kmem_cache_alloc(filp_cache, gfp_kernel));
        if (!f) {
            printk("<4>VFS: filp allocation failed\n");
            return nullptr;
        }
        files_stat.nr_files++;
    } else {
        // Logs once per limit: the message returns only after max_files is raised above the value
        // last reported.
        if (files_stat.max_files > max_files_reported) {
            printk("<6>VFS: file-max limit %d reached\n", files_stat.max_files);
            max_files_reported = files_stat.max_files;
        }
        return nullptr;
    }
    // Wipes f_link too, so a reused record must be off the free list before this and join the
    // anonymous list after it.
    memset(f, 0, sizeof *f);
    f->f_count = 1;
    f->f_version = ++event;
    f->f_uid = current->fsuid;
    f->f_gid = current->fsgid;
    list_add(&f->f_link, &anon_file_list);
    return f;
}

// Gives back a record without running the release hook or dropping dentry, mount or write access;
// dentry_open's failure paths undo those themselves.
void put_filp(file* f) {
    if (__atomic_sub_fetch(&f->f_count, 1, __ATOMIC_SEQ_CST)) return;
    list_del(&f->f_link);
    list_add(&f->f_link, &free_file_list);
    files_stat.nr_free_files++;
}

void fput(file* f) {
    if (__atomic_sub_fetch(&f->f_count, 1, __ATOMIC_SEQ_CST)) return;
    // Kept in locals because the record's fields are cleared below, while the dentry and mount
    // references must last until the inode is no longer used.
    dentry* d = f->f_dentry;
    vfsmount* mnt = f->f_mount;
    inode* i = d->d_inode;
    locks_remove_flock(f);
    if (f->f_iobuf) free_kiovec(1, &f->f_iobuf);
    if (f->f_ops && f->f_ops->release) f->f_ops->release(i, f);
    // Comes after release, whose code lies in the module this reference pins.
    fops_put(f->f_ops);
    if (f->f_mode & FMODE_WRITE) put_write_access(i);
    f->f_dentry = nullptr;
    f->f_mount = nullptr;
    list_del(&f->f_link);
    list_add(&f->f_link, &free_file_list);
    files_stat.nr_free_files++;
    dput(d);
    mount_put(mnt);
}

file* dentry_open(dentry* d, vfsmount* mnt, int flags) {
    file* f = get_empty_filp();
    int error = -ENFILE;
    if (!f) goto cleanup;
    {
        f->f_flags = u32(flags);
        // Adding one turns the access mode into separate bits: O_RDONLY 0 becomes 1, O_WRONLY 1
        // becomes 2, O_RDWR 2 becomes 3. An access mode of 3 wraps to 0, neither read nor write.
        f->f_mode = (u32(flags) + 1) & O_ACCMODE;
        inode* i = d->d_inode;
        if (f->f_mode & FMODE_WRITE) {
            error = get_write_access(i);
            if (error) {
                put_filp(f);
                goto cleanup;
            }
        }
        f->f_dentry = d;
        f->f_mount = mnt;
        f->f_pos = 0;
        f->f_ra_next = 0;
        // If the module cannot be pinned, f_ops stays null, so the open hook is skipped and
        // fops_put has nothing to drop.
        f->f_ops = fops_take(i->i_fops) ? i->i_fops : nullptr;
        move_file_to_list(f, &i->i_sb->sb_files);
        f->f_iobuf = nullptr;
        f->f_iobuf_busy = 0;
        if (flags & O_DIRECT) error = alloc_kiovec(1, &f->f_iobuf);
        else error = 0;
        if (!error && f->f_ops && f->f_ops->open) error = f->f_ops->open(i, f);
        if (!error) {
            f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
            return f;
        }
        if (f->f_iobuf) free_kiovec(1, &f->f_iobuf);
        fops_put(f->f_ops);
        if (f->f_mode & FMODE_WRITE) put_write_access(i);
        // Leaves the superblock's list before f_dentry is cleared, because fs_may_remount_ro
        // follows the dentry of each file it finds there.
        move_file_to_list(f, &discarded_file_list);
        f->f_dentry = nullptr;
        f->f_mount = nullptr;
        put_filp(f);
    }
cleanup:
    dput(d);
    mount_put(mnt);
    return ERR_PTR<file>(error);
}

// Sets up a record the caller supplies. It joins no list and takes no write access, module
// reference or dentry reference, all of which fput would give back.
int init_private_file(file* f, dentry* d, int mode) {
    memset(f, 0, sizeof *f);
    f->f_mode = u32(mode);
    f->f_count = 1;
    f->f_dentry = d;
    f->f_uid = current->fsuid;
    f->f_gid = current->fsgid;
    f->f_ops = d->d_inode->i_fops;
    if (f->f_ops && f->f_ops->open) return f->f_ops->open(d->d_inode, f);
    return 0;
}

int filp_close(file* f, files_struct* owner) {
    if (!f->f_count) {
        printk("<3>VFS: Close: file count is 0\n");
        return 0;
    }
    int result = 0;
    // A flush error is passed to the caller but does not stop the close.
    if (f->f_ops && f->f_ops->flush) result = f->f_ops->flush(f);
    dnotify_flush(f, owner);
    // POSIX locks go at each close by this owner, even if other references remain; flock locks
    // wait for the last fput.
    locks_remove_posix(f, owner);
    fput(f);
    return result;
}

void move_file_to_list(file* f, list_link* list) {
    if (!list) return;
    list_del(&f->f_link);
    list_add(&f->f_link, list);
}

int fs_may_remount_ro(super_block* sb) {
    list_for_each(l, &sb->sb_files) {
        file* f = list_entry(l, file, f_link);
        inode* i = f->f_dentry->d_inode;
        // An open inode without links still has its deletion to come, which needs a writable file
        // system.
        if (!i->i_nlink) return 0;
        if (S_ISREG(i->i_mode) && (f->f_mode & FMODE_WRITE)) return 0;
    }
    return 1;
}

int generic_file_open(inode* i, file* f) {
    if (!(f->f_flags & O_LARGEFILE) && i->i_size > 0x7fffffff) return -EFBIG;
    return 0;
}

// i_writecount is positive while writers hold the inode and negative while writes are forbidden:
// two writers make 2, two forbidders make -2. Each side gets -ETXTBSY while the other is present.
int get_write_access(inode* i) {
    if (i->i_writecount < 0) return -ETXTBSY;
    __atomic_add_fetch(&i->i_writecount, 1, __ATOMIC_SEQ_CST);
    return 0;
}

int forbid_file_writes(file* f) {
    inode* i = f->f_dentry->d_inode;
    if (i->i_writecount > 0) return -ETXTBSY;
    __atomic_sub_fetch(&i->i_writecount, 1, __ATOMIC_SEQ_CST);
    return 0;
}

void put_write_access(inode* i) { __atomic_sub_fetch(&i->i_writecount, 1, __ATOMIC_SEQ_CST); }

}  // extern "C"

EXPORT_SYMBOL(fput);
EXPORT_SYMBOL(dentry_open);
EXPORT_SYMBOL(filp_close);
EXPORT_SYMBOL(event);
EXPORT_SYMBOL(files_stat);
