// Inode attributes read out to user programs: the three stat records (old, new and 64-bit)
// by path, by path without the final link, and by descriptor; and readlink.
#include <tavek/stat.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>
#include <tavek/namei.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/syscalls.h>
#include <asm/uaccess.h>

namespace {

// Warnings left for programs that still use the old record.
constinit int old_stat_warnings = 5;

// Lets the file system bring the inode up to date before its fields are read. Without such an
// operation the fields are taken as they are.
int revalidate(dentry* d) {
    inode* i = d->d_inode;
    if (i->i_ops && i->i_ops->revalidate) return i->i_ops->revalidate(d);
    return 0;
}

// Sizes and block counts for inodes whose file system keeps none: a file of 1 KB blocks with
// seven direct blocks and 512 block numbers per indirect block.
void estimate_blocks(const inode* i, u32* blksize, u64* blocks) {
    if (i->i_blksize) {
        *blksize = i->i_blksize;
        *blocks = i->i_blocks;
        return;
    }
    // A 1 MB file has b = 1024. Past the 7 direct blocks lie 1017, which need 2 indirect blocks;
    // the second of these needs a double indirect block, so b becomes 1027 and 2054 units of 512
    // bytes are reported.
    constexpr u64 direct = 7, per_indirect = 512;
    u64 b = (u64(i->i_size) + 1023) >> 10;
    if (b > direct) {
        u64 ind = (b - direct + per_indirect - 1) / per_indirect;
        b += ind;
        if (ind > 1) {
            u64 ind2 = (ind - 1 + per_indirect - 1) / per_indirect;
            b += ind2;
            // More than one second-level block needs one block above them to hold their numbers.
            if (ind2 > 1) b += 1;
        }
    }
    *blksize = 1024;
    *blocks = 2 * b;
}

int fill_old(const inode* i, old_stat* st) {
    // A warning is spent on each call until the count reaches 0, also when the size check below
    // then refuses the file.
    if (old_stat_warnings > 0) {
        --old_stat_warnings;
        printk("<4>VFS: Warning: %s using old stat() call. Recompile your binary.\n",
               current->command_name);
    } else if (old_stat_warnings < 0) {
        old_stat_warnings = 0;
    }
    // A size above 2^31 - 1 is refused rather than reported cut short.
    if (i->i_size > 0x7fffffff) return -EOVERFLOW;
    // The whole record is copied to user space, so padding and unset fields must not carry old
    // stack contents.
    memset(st, 0, sizeof(*st));
    // The old record holds these numbers in 16 bits: inode 70000 shows as 4464.
    st->st_dev = u16(i->i_dev);
    st->st_ino = u16(i->i_ino);
    st->st_mode = i->i_mode;
    st->st_nlink = i->i_nlink;
    st->st_uid = u16(i->i_uid);
    st->st_gid = u16(i->i_gid);
    st->st_rdev = u16(i->i_rdev);
    st->st_size = u32(i->i_size);
    st->st_atime = u32(i->i_atime);
    st->st_mtime = u32(i->i_mtime);
    st->st_ctime = u32(i->i_ctime);
    return 0;
}

// Keeps the size limit of fill_old but carries wider device, inode and owner numbers, and adds
// block figures.
int fill_new(const inode* i, new_stat* st) {
    if (i->i_size > 0x7fffffff) return -EOVERFLOW;
    memset(st, 0, sizeof(*st));
    st->st_dev = i->i_dev;
    st->st_ino = i->i_ino;
    st->st_mode = i->i_mode;
    st->st_nlink = i->i_nlink;
    st->st_uid = u32(i->i_uid);
    st->st_gid = u32(i->i_gid);
    st->st_rdev = i->i_rdev;
    st->st_size = u32(i->i_size);
    // The estimate goes through locals because its 64-bit block count is narrowed to 32 bits for
    // this record.
    u32 blksize;
    u64 blocks;
    estimate_blocks(i, &blksize, &blocks);
    st->st_blksize = blksize;
    st->st_blocks = u32(blocks);
    st->st_atime = u32(i->i_atime);
    st->st_mtime = u32(i->i_mtime);
    st->st_ctime = u32(i->i_ctime);
    return 0;
}

// The size is stored without a limit check, so this filler cannot fail; it returns int to fit the
// fill parameter of the templates.
int fill_64(const inode* i, stat64_record* st) {
    memset(st, 0, sizeof(*st));
    st->st_dev = i->i_dev;
    st->st_ino = i->i_ino;
    st->st_mode = i->i_mode;
    st->st_nlink = i->i_nlink;
    st->st_uid = u32(i->i_uid);
    st->st_gid = u32(i->i_gid);
    st->st_rdev = i->i_rdev;
    st->st_size = i->i_size;
    estimate_blocks(i, &st->st_blksize, &st->st_blocks);
    st->st_atime = u32(i->i_atime);
    st->st_mtime = u32(i->i_mtime);
    st->st_ctime = u32(i->i_ctime);
    return 0;
}

// The record is built on the kernel stack and copied out in one piece, after revalidate, so a
// failed refresh or a refused size leaves the user's buffer untouched. The dentry must have an
// inode, as revalidate reads it unchecked.
template <typename Record, int (*fill)(const inode*, Record*)>
long copy_out(dentry* d, Record* user) {
    int error = revalidate(d);
    if (error) return error;
    Record st;
    error = fill(d->d_inode, &st);
    if (error) return error;
    return user_write_block(user, &st, sizeof(st)) ? -EFAULT : 0;
}

// Once the walk has succeeded, path_release runs whatever copy_out returned, and its result is
// kept until then. A failed walk returns at once and releases nothing.
template <typename Record, int (*fill)(const inode*, Record*)>
long stat_path(const char* path, Record* user, bool follow) {
    path_walk_state walk;
    int error = follow ? user_path_walk(path, &walk) : user_path_walk_link(path, &walk);
    if (error) return error;
    long result = copy_out<Record, fill>(walk.pw_dentry, user);
    path_release(&walk);
    return result;
}

// ref lives to the end of the function, so the file and its dentry stay held while copy_out, which
// may sleep on user memory, is running.
template <typename Record, int (*fill)(const inode*, Record*)>
long stat_fd(unsigned int fd, Record* user) {
    file_ref ref(fd);
    file* f = ref.f;
    if (!f) return -EBADF;
    long result = copy_out<Record, fill>(f->f_dentry, user);
    return result;
}

}  // namespace

// This call and the eight below differ in three choices: the record with its matching filler, path
// or descriptor, and whether a final link is followed.
long sys_stat(const char* path, old_stat* buffer) {
    return stat_path<old_stat, fill_old>(path, buffer, true);
}
long sys_lstat(const char* path, old_stat* buffer) {
    return stat_path<old_stat, fill_old>(path, buffer, false);
}
long sys_fstat(unsigned int fd, old_stat* buffer) {
    return stat_fd<old_stat, fill_old>(fd, buffer);
}
long sys_newstat(const char* path, new_stat* buffer) {
    return stat_path<new_stat, fill_new>(path, buffer, true);
}
long sys_newlstat(const char* path, new_stat* buffer) {
    return stat_path<new_stat, fill_new>(path, buffer, false);
}
long sys_newfstat(unsigned int fd, new_stat* buffer) {
    return stat_fd<new_stat, fill_new>(fd, buffer);
}
long sys_stat64(const char* path, stat64_record* buffer) {
    return stat_path<stat64_record, fill_64>(path, buffer, true);
}
long sys_lstat64(const char* path, stat64_record* buffer) {
    return stat_path<stat64_record, fill_64>(path, buffer, false);
}
long sys_fstat64(unsigned int fd, stat64_record* buffer) {
    return stat_fd<stat64_record, fill_64>(fd, buffer);
}

// The walk stops at the final link itself, since following it would lead to the target instead of
// the text wanted here.
long sys_readlink(const char* path, char* buffer, int size) {
    if (size <= 0) return -EINVAL;
    path_walk_state walk;
    int error = user_path_walk_link(path, &walk);
    if (error) return error;
    inode* i = walk.pw_dentry->d_inode;
    // This stays the answer for an inode that has no readlink operation, such as one that is not a
    // symbolic link.
    long result = -EINVAL;
    if (i->i_ops && i->i_ops->readlink) {
        result = revalidate(walk.pw_dentry);
        if (!result) {
            update_atime(i);
            result = i->i_ops->readlink(walk.pw_dentry, buffer, size);
        }
    }
    path_release(&walk);
    return result;
}
