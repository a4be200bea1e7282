// The file operations of ext2 files and directories, and the fast symbolic links whose text
// lives in the inode's pointer area.
#include "ext2.h"
#include <tavek/pagemap.h>
#include <tavek/read_write.h>
#include <tavek/file_table.h>
#include <tavek/buffer_head.h>
#include <tavek/namei.h>
#include <tavek/dcache.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Gives ext2 inodes their behaviour through constant operation tables, which mix generic kernel
// routines with the few ext2 versions defined here. Closing a writer gives back preallocated
// blocks, and sync writes an inode's buffers and then its record. Both link operations get their
// text from one helper that checks it ends inside the pointer area.
int ext2_release_file(inode* i, file* f) {
    if (f->f_mode & FMODE_WRITE) ext2_release_prealloc(i);
    return 0;
}

int ext2_sync_file(file*, dentry* d, int datasync) {
    inode* i = d->d_inode;
    // Buffers go out before the inode, so the record is written after the blocks it may point to.
    int error = fsync_buffers_list(&i->i_dirty_buffers);
    error |= fsync_buffers_list(&i->i_dirty_data_buffers);
    if (!(i->i_state & INODE_DIRTY)) return error;
    // A datasync caller skips the inode write when only fields not needed to reach the data have
    // changed.
    if (datasync && !(i->i_state & INODE_DIRTY_DATASYNC)) return error;
    error |= ext2_write_inode(i, 1);
    return error ? -EIO : 0;
}

int ext2_readlink(dentry* d, char* buffer, int length) {
    const char* text = ext2_fast_link_text(EXT2_I(d->d_inode)->i_data);
    if (IS_ERR(text)) return int(PTR_ERR(text));
    return vfs_readlink(d, buffer, length, text);
}

int ext2_follow_link(dentry* d, path_walk_state* walk) {
    return vfs_follow_link(walk, ext2_fast_link_text(EXT2_I(d->d_inode)->i_data));
}

}  // namespace

const char* ext2_fast_link_text(const u32 (&data)[EXT2_N_BLOCKS]) {
    const char* text = reinterpret_cast<const char*>(data);
    // strnlen returns the full size when it meets no zero byte; with 15 pointers that is 60, so
    // the longest accepted text is 59 bytes.
    if (strnlen(text, sizeof data) == sizeof data) return ERR_PTR<const char>(-EIO);
    return text;
}

constinit const file_operations ext2_file_operations = {
    .llseek = generic_file_llseek,
    .read = generic_file_read,
    .write = generic_file_write,
    .ioctl = ext2_ioctl,
    .mmap = generic_file_mmap,
    .open = generic_file_open,
    .release = ext2_release_file,
    .fsync = ext2_sync_file,
};

constinit const file_operations ext2_dir_operations = {
    .read = generic_read_dir,
    .readdir = ext2_readdir,
    .ioctl = ext2_ioctl,
    .fsync = ext2_sync_file,
};

constinit const inode_operations ext2_file_inode_operations = {
    .truncate = ext2_truncate,
};

constinit const inode_operations ext2_fast_symlink_inode_operations = {
    .readlink = ext2_readlink,
    .follow_link = ext2_follow_link,
};
