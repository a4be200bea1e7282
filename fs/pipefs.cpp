// The internal pipe file system: the inodes and dentries of anonymous pipes, and the pipe
// system call's pair of open files over one of them.
#include <tavek/pipe_fs.h>
#include <tavek/fs.h>
#include <tavek/file_table.h>
#include <tavek/super.h>
#include <tavek/pseudo_fs.h>
#include <tavek/mount.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/statfs.h>
#include <tavek/sched.h>
#include <tavek/time.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/init.h>
#include <tavek/initcalls.h>
#include <tavek/mm.h>

namespace {

// Mounts an internal file system at boot and builds each anonymous pipe on it. create_pipe_pair
// takes two empty files, then an inode with its ring from pipe_inode_get, and pipe_files_install
// joins them through one dentry and two descriptors. Each stage undoes its own work when it fails,
// and create_pipe_pair gives back what earlier stages made. pipefs_boot_init must have set
// pipe_mnt before the first pipe is made.
constexpr super_operations pipefs_super_operations = {.statfs = pseudo_fs_statfs};

super_block* pipefs_read_super(super_block* sb, void*, int) {
    return pseudo_fs_fill_super(sb, PIPE_FS_MAGIC, "pipe:", &pipefs_super_operations);
}

constinit file_system_type pipefs_fs_type = {"pipefs", FSTYPE_NOMOUNT, pipefs_read_super,
                                             nullptr, nullptr, {nullptr, nullptr}};

inode* pipe_inode_get() {
    inode* i = get_empty_inode();
    if (!i) return nullptr;
    if (!pipe_new(i)) {
        iput(i);
        return nullptr;
    }
    super_block* sb = pipe_mnt->mnt_sb;
    i->i_sb = sb;
    i->i_dev = sb->sb_dev;
    i->i_fops = &rdwr_pipe_fops;
    // The two files are put together by hand and no open operation runs, so their ends are counted
    // here. The release operations take them off again.
    i->i_pipe->readers = i->i_pipe->writers = 1;
    // Marked dirty from the start, so it never joins the dirty list.
    i->i_state = INODE_DIRTY;
    i->i_mode = u16(S_IFIFO | 0600);
    i->i_uid = current->fsuid;
    i->i_gid = current->fsgid;
    i->i_atime = i->i_mtime = i->i_ctime = xtime.tv_sec;
    i->i_blksize = PAGE_SIZE;
    return i;
}

void pipe_file_set(file* f, dentry* d, u32 flags, const file_operations* ops, u32 mode) {
    f->f_mount = mount_get(pipe_mnt);
    f->f_dentry = dget(d);
    f->f_pos = 0;
    // pipe_new starts w_counter at 1, so 0 differs from it and pipe_poll reports a hang-up once
    // the writers are gone.
    f->f_version = 0;
    f->f_flags = flags;
    f->f_ops = ops;
    f->f_mode = mode;
}

// Two descriptors and a pipefs dentry for the pipe; nothing is kept on failure.
int pipe_files_install(inode* i, file* reader, file* writer, int fds[2]) {
    // The number is only reserved until fd_install, so each failure below must give it back.
    int rfd = get_unused_fd();
    if (rfd < 0) return rfd;
    int wfd = get_unused_fd();
    if (wfd < 0) {
        put_reserved_fd(unsigned(rfd));
        return wfd;
    }
    char text[32];
    // Inode number 123 gives the name "[123]"; the number also serves as the name's hash.
    snprintf(text, sizeof text, "[%lu]", (unsigned long)i->i_ino);
    hashed_name name = {reinterpret_cast<const u8*>(text), u32(strlen(text)), i->i_ino};
    dentry* d = d_alloc(pipe_mnt->mnt_sb->sb_root, &name);
    if (!d) {
        put_reserved_fd(unsigned(wfd));
        put_reserved_fd(unsigned(rfd));
        return -ENOMEM;
    }
    d->d_ops = &pseudo_fs_dentry_operations;
    // Nothing after this step can fail, so the caller's cleanup never meets an inode that the
    // dentry already owns.
    d_add(d, i);
    pipe_file_set(reader, d, O_RDONLY, &read_pipe_fops, FMODE_READ);
    pipe_file_set(writer, d, O_WRONLY, &write_pipe_fops, FMODE_WRITE);
    dput(d);  // each file holds its own reference now
    // Installed last: from here on another thread sharing the table can use or close the
    // descriptor, so both files must be complete.
    fd_install(unsigned(rfd), reader);
    fd_install(unsigned(wfd), writer);
    fds[0] = rfd;
    fds[1] = wfd;
    return 0;
}

}  // namespace

extern "C" {

int create_pipe_pair(int fds[2]) {
    file* reader = get_empty_filp();
    if (!reader) return -ENFILE;
    file* writer = get_empty_filp();
    if (!writer) {
        put_filp(reader);
        return -ENFILE;
    }
    inode* i = pipe_inode_get();
    if (!i) {
        put_filp(reader);
        put_filp(writer);
        return -ENFILE;
    }
    int error = pipe_files_install(i, reader, writer, fds);
    if (error) {
        // No release will run for files that were never set up, so the ring is freed by hand,
        // while the inode is still held.
        pipe_free(i);
        iput(i);
        put_filp(reader);
        put_filp(writer);
    }
    return error;
}

int __init pipefs_boot_init() {
    int error = register_filesystem(&pipefs_fs_type);
    if (error) return error;
    vfsmount* mnt = kern_mount(&pipefs_fs_type);
    // The type must not stay registered without its mount; pipe_mnt stays null in this case.
    if (IS_ERR(mnt)) {
        unregister_filesystem(&pipefs_fs_type);
        return int(PTR_ERR(mnt));
    }
    pipe_mnt = mnt;
    return 0;
}

}  // extern "C"
