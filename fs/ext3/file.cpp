// The file operations of ext3 files and directories, and the fast symbolic links whose text
// lives in the inode's pointer area.
#include "ext3.h"
#include <tavek/pagemap.h>
#include <tavek/read_write.h>
#include <tavek/file_table.h>
#include <tavek/buffer_head.h>
#include <tavek/namei.h>
#include <tavek/dcache.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// A file longer than 2147483647 bytes opens only with O_LARGEFILE, so a program with 32-bit
// offsets gets no descriptor whose size it cannot represent; a size of exactly 0x7FFFFFFF still
// passes.
int ext3_file_open(inode* i, file* f) {
    if (!(f->f_flags & O_LARGEFILE) && i->i_size > 0x7FFFFFFF) return -EFBIG;
    return 0;
}

int ext3_file_release(inode*, file*) { return 0; }

ssize_t ext3_write_file(file* f, const char* buffer, size_t count, loff_t* pos) {
    inode* i = f->f_dentry->d_inode;
    ssize_t ret = generic_file_write(f, buffer, count, pos);
    if (ret <= 0) return ret;
    // With O_SYNC the commit is made here only if the file's data itself goes through the journal;
    // without O_SYNC it is the inode's own sync setting that asks for it. A commit error replaces
    // the byte count.
    bool commit = (f->f_flags & O_SYNC) ? ext3_should_journal_data(i) : ext3_inode_is_sync(i);
    if (commit) {
        int err = ext3_commit_now(i->i_sb);
        if (err) ret = err;
    }
    // A synchronous write whose commit aborted the journal did not reach the disk.
    journal* j = EXT3_SB(i->i_sb)->s_journal;
    if (ret > 0 && ((f->f_flags & O_SYNC) || ext3_inode_is_sync(i)) && j && is_journal_aborted(j)) ret = -EIO;
    return ret;
}

int ext3_readlink(dentry* d, char* buffer, int length) {
    const char* text = ext2_fast_link_text(EXT3_I(d->d_inode)->i_data);
    if (IS_ERR(text)) return int(PTR_ERR(text));
    return vfs_readlink(d, buffer, length, text);
}

int ext3_follow_link(dentry* d, path_walk_state* walk) {
    return vfs_follow_link(walk, ext2_fast_link_text(EXT3_I(d->d_inode)->i_data));
}

}  // namespace

int ext3_sync_file(file*, dentry* d, int) {
    // A commit waits for open handles to finish, so a task that still held one would wait for
    // itself.
    J_ASSERT(journal_current_handle() == 0);
    inode* i = d->d_inode;
    int ret = fsync_buffers_list(&i->i_dirty_buffers);
    // Writeback mode ties no file data to the commit, so the data buffers have to be flushed by
    // hand.
    if (ext3_data_mode(i->i_sb) == EXT3_MOUNT_WRITEBACK_DATA) ret |= fsync_buffers_list(&i->i_dirty_data_buffers);
    int err = ext3_commit_now(i->i_sb);
    // Two error codes ORed together give no meaningful number, so a buffer failure becomes -EIO
    // and takes precedence over the commit's own error.
    return ret ? -EIO : err;
}

constinit const file_operations ext3_file_operations = {
    .llseek = generic_file_llseek,
    .read = generic_file_read,
    .write = ext3_write_file,
    .ioctl = ext3_ioctl,
    .mmap = generic_file_mmap,
    .open = ext3_file_open,
    .release = ext3_file_release,
    .fsync = ext3_sync_file,
};

constinit const file_operations ext3_dir_operations = {
    .read = generic_read_dir,
    .readdir = ext3_readdir,
    .ioctl = ext3_ioctl,
    .fsync = ext3_sync_file,
};

constinit const inode_operations ext3_file_inode_operations = {
    .truncate = ext3_truncate,
    .setattr = ext3_setattr,
};

constinit const inode_operations ext3_fast_symlink_inode_operations = {
    .readlink = ext3_readlink,
    .follow_link = ext3_follow_link,
};
