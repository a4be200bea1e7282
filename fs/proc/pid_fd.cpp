// The fd directory of a process: one link per open descriptor, looked up anew on every use.
#include "pid_inode.h"
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/read_write.h>
#include <tavek/exit.h>
#include <tavek/sched.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

namespace {

// fd links have 16-bit types from 0x8000 up: the descriptors past that have no entry.
constexpr loff_t proc_fd_limit = 0x8000;

files_struct* task_files_get(task_struct* task) {
    files_struct* files = task->files;
    if (files) __atomic_add_fetch(&files->count, 1, __ATOMIC_SEQ_CST);
    return files;
}

int pid_fd_revalidate(dentry*, int) { return 0; }
int pid_fd_delete_dentry(dentry*) { return 1; }

int proc_readfd(file* f, void* buffer, readdir_callback fill) {
    inode* i = f->f_dentry->d_inode;
    task_struct* task = proc_task(i);
    int pid = task->pid;
    if (!pid) return -ENOENT;
    if (!proc_fill_dots(f, buffer, fill, i->i_ino, proc_pid_ino(pid, PROC_PID_INO))) return 0;
    loff_t pos = f->f_pos;
    files_struct* files = task_files_get(task);
    if (!files) return 0;
    // Only descriptors that have an entry of their own are listed; lookup refuses the rest.
    loff_t end = files->max_fds < proc_fd_limit ? files->max_fds : proc_fd_limit;
    for (loff_t fd = pos - 2; fd < end; fd++) {
        if (!files->fd[fd]) continue;
        char name[16];
        int len = snprintf(name, sizeof name, "%d", int(fd));
        if (fill(buffer, name, len, fd + 2, proc_pid_ino(pid, PROC_PID_FD_DIR + int(fd)),
                 S_IFLNK >> 12) < 0)
            break;
        f->f_pos = fd + 3;
    }
    files_struct_put(files);
    return 0;
}

dentry* proc_lookupfd(inode* dir, dentry* d) {
    task_struct* task = proc_task(dir);
    long fd = proc_name_number(d->d_name.name, d->d_name.len, true);
    if (fd < 0 || fd >= proc_fd_limit) return ERR_PTR<dentry>(-ENOENT);
    inode* i = proc_pid_make_inode(dir->i_sb, task, PROC_PID_FD_DIR + int(fd));
    if (!i) return ERR_PTR<dentry>(-ENOENT);
    files_struct* files = task_files_get(task);
    file* f = nullptr;
    if (files && fd < files->max_fds) f = files->fd[fd];
    if (f) file_take_ref(f);
    if (files) files_struct_put(files);
    if (!f) {
        iput(i);
        return ERR_PTR<dentry>(-ENOENT);
    }
    proc_inode_info* info = proc_info(i);
    info->held_file = f;
    info->op.get_link = proc_fd_link;
    i->i_mode = u16(S_IFLNK | ((f->f_mode & FMODE_READ) ? 0500 : 0) |
                    ((f->f_mode & FMODE_WRITE) ? 0300 : 0));
    i->i_size = 64;
    i->i_ops = &proc_pid_link_inode_operations;
    d->d_ops = &pid_fd_dentry_operations;
    d_add(d, i);
    return nullptr;
}

}  // namespace

constexpr dentry_operations pid_fd_dentry_operations = {
    .revalidate = pid_fd_revalidate,
    .delete_entry = pid_fd_delete_dentry,
};

constexpr inode_operations proc_fd_inode_operations = {
    .lookup = proc_lookupfd,
    .permission = proc_permission,
};

constexpr file_operations proc_fd_operations = {
    .read = generic_read_dir,
    .readdir = proc_readfd,
};
