// The file operations of NFS regular files: page-cache reads, writes and maps after an
// attribute check, write-back on close and fsync, and POSIX locks through the lock manager.
#include <tavek/nfs_fs.h>
#include <tavek/lockd.h>
#include <tavek/file_lock.h>
#include <tavek/file_table.h>
#include <tavek/fcntl.h>
#include <tavek/pagemap.h>
#include <tavek/read_write.h>
#include <tavek/errno.h>
#include <asm/semaphore.h>

namespace {

// Puts attribute checks, write-back and locking around the generic page-cache routines. Reads,
// writes and maps first revalidate the inode, so cached pages are not used on outdated attributes.
// Close and fsync wait for outstanding requests and then hand over the error stored in the file. A
// lock flushes the inode before the lock manager is asked, and taking one also drops the caches,
// so data read under it comes from the server.
constexpr u8 lock_flag_not_plain = 0x4;

// Four arguments, for the parent's and the file's own name, matching "%.*s/%.*s".
#define FNAME(f) int((f)->f_dentry->d_parent->d_name.len), (f)->f_dentry->d_parent->d_name.name, \
                 int((f)->f_dentry->d_name.len), (f)->f_dentry->d_name.name

bool is_setlk(int cmd) { return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_SETLK64 || cmd == F_SETLKW64; }
bool is_getlk(int cmd) { return cmd == F_GETLK || cmd == F_GETLK64; }

// Starts write-out of dirty pages, waits for the NFS requests, then waits for the pages. All three
// steps run even if one fails, and the first error is returned.
int flush_inode(inode* i) {
    int error = filemap_fdatasync(i->i_mapping);
    down(&i->i_content_sem);
    int status = nfs_sync_requests(i, nullptr, 0, 0, FLUSH_WAIT);
    up(&i->i_content_sem);
    if (!error && status < 0) error = status;
    status = filemap_fdatawait(i->i_mapping);
    if (!error) error = status;
    return error;
}

// Reading the error clears it, so it is reported once.
int take_file_error(file* f) {
    int error = f->f_error;
    f->f_error = 0;
    return error;
}

}  // namespace

extern "C" {

ssize_t nfs_read_file(file* f, char* buffer, size_t count, loff_t* pos) {
    nfs_dprintk(NFSDBG_VFS, "nfs: read(%.*s/%.*s, %lu@%lu)\n", FNAME(f), (unsigned long)count, (unsigned long)*pos);
    if (int error = nfs_revalidate_if_needed(f->f_dentry->d_inode)) return error;
    return generic_file_read(f, buffer, count, pos);
}

ssize_t nfs_write_file(file* f, const char* buffer, size_t count, loff_t* pos) {
    inode* i = f->f_dentry->d_inode;
    nfs_dprintk(NFSDBG_VFS, "nfs: write(%.*s/%.*s(%ld), %lu@%lu)\n", FNAME(f), long(i->i_ino),
                (unsigned long)count, (unsigned long)*pos);
    if (int error = nfs_revalidate_if_needed(i)) return error;
    // Comes after the check, so an empty write still reports a failed revalidation.
    if (!count) return 0;
    return generic_file_write(f, buffer, count, pos);
}

int nfs_map_file(file* f, vm_area_struct* area) {
    nfs_dprintk(NFSDBG_VFS, "nfs: mmap(%.*s/%.*s)\n", FNAME(f));
    if (int error = nfs_revalidate_if_needed(f->f_dentry->d_inode)) return error;
    return generic_file_mmap(f, area);
}

int nfs_close_flush(file* f) {
    inode* i = f->f_dentry->d_inode;
    nfs_dprintk(NFSDBG_VFS, "nfs: flush(%x/%ld)\n", unsigned(i->i_dev), long(i->i_ino));
    if (f->f_mode & FMODE_READ) nfs_pagein_inode(i, 0, 0);
    // Passing f limits the wait to this open file's requests; fsync passes null for the whole
    // inode.
    int status = nfs_sync_requests(i, f, 0, 0, FLUSH_WAIT);
    // Returning here leaves f_error in place for a later flush or fsync to report.
    if (status < 0) return status;
    return take_file_error(f);
}

int nfs_fsync_file(file* f, dentry* d, int) {
    inode* i = d->d_inode;
    nfs_dprintk(NFSDBG_VFS, "nfs: fsync(%x/%ld)\n", unsigned(i->i_dev), long(i->i_ino));
    // All of the file's data, also what a shared mapping wrote, which belongs to no open file.
    int status = nfs_sync_requests(i, nullptr, 0, 0, FLUSH_WAIT);
    if (status < 0) return status;
    return take_file_error(f);
}

int nfs_lock(file* f, int cmd, file_lock* fl) {
    inode* i = f->f_dentry ? f->f_dentry->d_inode : nullptr;
    nfs_dprintk(NFSDBG_FILE, "NFS: nfs_lock(f=%4x/%ld, t=%x, fl=%x, r=%Ld:%Ld)\n", i ? unsigned(i->i_dev) : 0u,
                i ? long(i->i_ino) : 0L, unsigned(fl->type), unsigned(fl->flags), (long long)fl->start,
                (long long)fl->end);
    if (!i) return -EINVAL;
    // Mandatory locking is not offered over NFS.
    if ((i->i_mode & (S_ISGID | 0010)) == S_ISGID) return -ENOLCK;
    int status;
    if (NFS_SERVER(i)->flags & NFS_MOUNT_NONLM) {
        // Without a lock manager nothing is sent: a query gives 1, any other command 0.
        status = is_getlk(cmd) ? 1 : 0;
    } else {
        if (!fl->owner || !(fl->flags & FL_POSIX) || (fl->flags & lock_flag_not_plain)) return -ENOLCK;
        // Written data must reach the server before an unlock lets another client in to read it. A
        // failed flush ends the call with no request sent.
        if (int error = flush_inode(i)) return error;
        status = nlmclnt_proc(i, cmd, fl);
        if (status < 0) return status;
        status = 0;
    }
    // A lock taken is a point of coherence: what was cached may be another client's past.
    if (is_setlk(cmd) && fl->type != F_UNLCK) {
        // Waiting for the lock may have taken a while, so pages dirtied since the first flush are
        // written before the caches go.
        flush_inode(i);
        nfs_drop_inode_caches(i);
    }
    return status;
}

const file_operations nfs_file_ops = {
    .owner = nullptr,
    .llseek = generic_file_llseek,
    .read = nfs_read_file,
    .write = nfs_write_file,
    .mmap = nfs_map_file,
    .open = nfs_open_credential,
    .flush = nfs_close_flush,
    .release = nfs_release_credential,
    .fsync = nfs_fsync_file,
    .lock = nfs_lock,
};

}
