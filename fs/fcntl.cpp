// Descriptor control: dup, dup2 and the fcntl commands that act on the descriptor or the open
// file itself; the lock and lease commands belong to the lock layer.
#include <tavek/net.h>
#include <tavek/fcntl.h>
#include <tavek/file_table.h>
#include <tavek/fasync.h>
#include <tavek/dnotify.h>
#include <tavek/file_lock.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/iobuf.h>
#include <tavek/sched.h>
#include <tavek/errno.h>

namespace {

// The lowest free descriptor at or above start.
int locate_fd(files_struct* files, unsigned long start) {
    unsigned long limit = current->limits[RLIMIT_NOFILE].rlim_cur;
    if (start >= limit) return -EINVAL;
    for (;;) {
        int from = int(start);
        if (files->next_fd > from) from = files->next_fd;
        int fd = from;
        if (from < files->max_fdset) {
            fd = from;
            while (fd < files->max_fdset && fd_bit_test(files->open_fds, unsigned(fd))) ++fd;
        }
        if ((unsigned long)fd >= limit) return -EMFILE;
        int grown = expand_files(files, fd);
        if (grown < 0) return grown;
        if (grown) continue;
        if (int(start) <= files->next_fd) files->next_fd = fd + 1;
        return fd;
    }
}

// Installs f, whose reference the caller passes, at the lowest free descriptor >= start.
long fd_dup_at(file* f, unsigned long start) {
    files_struct* files = current->files;
    int fd = locate_fd(files, start);
    if (fd < 0) {
        fput(f);
        return fd;
    }
    fd_bit_set(files->open_fds, unsigned(fd));
    fd_bit_clear(files->close_on_exec, unsigned(fd));
    fd_install(unsigned(fd), f);
    return fd;
}

constexpr u32 SETFL_MASK = O_APPEND | O_NONBLOCK | FASYNC | O_DIRECT;

long file_flags_set(unsigned int fd, file* f, unsigned long arg) {
    inode* i = f->f_dentry->d_inode;
    if (!(arg & O_APPEND) && (i->i_flags & INODE_FLAG_APPEND)) return -EPERM;
    if (((arg ^ f->f_flags) & FASYNC) && f->f_ops && f->f_ops->fasync) {
        int error = f->f_ops->fasync(int(fd), f, (arg & FASYNC) != 0);
        if (error < 0) return error;
    }
    if ((arg & O_DIRECT) && !f->f_iobuf) {
        int error;
        {
            semaphore_guard held(&i->i_content_sem);
            error = f->f_iobuf ? 0 : alloc_kiovec(1, &f->f_iobuf);
        }
        if (error) return error;
    }
    f->f_flags = (u32(arg) & SETFL_MASK) | (f->f_flags & ~SETFL_MASK);
    return 0;
}

long do_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg, file* f) {
    files_struct* files = current->files;
    switch (cmd) {
    case F_DUPFD:
        if (arg >= unsigned(NR_OPEN)) return -EINVAL;
        file_take_ref(f);
        return fd_dup_at(f, arg);
    case F_GETFD:
        return fd_bit_test(files->close_on_exec, fd) ? 1 : 0;
    case F_SETFD:
        if (arg & 1)
            fd_bit_set(files->close_on_exec, fd);
        else
            fd_bit_clear(files->close_on_exec, fd);
        return 0;
    case F_GETFL:
        return long(f->f_flags);
    case F_SETFL:
        return file_flags_set(fd, f, arg);
    case F_GETLK:
        return fcntl_getlk(fd, reinterpret_cast<user_flock*>(arg));
    case F_SETLK:
    case F_SETLKW:
        return fcntl_setlk(fd, cmd, reinterpret_cast<user_flock*>(arg));
    case F_SETOWN:
        // A socket keeps its own owner too, who may be signalled of urgent data.
        if (file_is_socket(f)) {
            long error = sock_file_fcntl(f, cmd, arg);
            if (error < 0) return error;
        }
        f->f_owner.fo_pid = int(arg);
        f->f_owner.fo_uid = current->uid;
        f->f_owner.fo_euid = current->euid;
        return 0;
    case F_GETOWN:
        if (file_is_socket(f)) return sock_file_fcntl(f, cmd, arg);
        return f->f_owner.fo_pid;
    case F_SETSIGNAL:
        if (arg > 64) return -EINVAL;
        f->f_owner.fo_signum = int(arg);
        return 0;
    case F_GETSIGNAL:
        return f->f_owner.fo_signum;
    case F_SETLEASE:
        return fcntl_setlease(fd, f, long(arg));
    case F_GETLEASE:
        return fcntl_getlease(f);
    case F_DIRNOTIFY:
        return fcntl_dirnotify(int(fd), f, arg);
    default:
        return -EINVAL;
    }
}

}  // namespace

extern "C" {

long sys_dup(unsigned int fd) {
    file_ref ref(fd);
    if (!ref.f) return -EBADF;
    return fd_dup_at(ref.hand_over(), 0);
}

long sys_dup2(unsigned int old_fd, unsigned int new_fd) {
    files_struct* files = current->files;
    file_ref ref(old_fd);
    if (!ref.f) return -EBADF;
    if (new_fd == old_fd) return new_fd;
    if (new_fd >= current->limits[RLIMIT_NOFILE].rlim_cur || new_fd >= unsigned(NR_OPEN))
        return -EBADF;
    int grown = expand_files(files, int(new_fd));
    if (grown < 0) return grown;
    file* old = files->fd[new_fd];
    // An open in progress holds the slot: reserved, not yet filled.
    if (!old && fd_bit_test(files->open_fds, new_fd)) return -EBUSY;
    files->fd[new_fd] = ref.hand_over();
    fd_bit_set(files->open_fds, new_fd);
    fd_bit_clear(files->close_on_exec, new_fd);
    if (old) filp_close(old, files);
    return new_fd;
}

long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg) {
    file_ref ref(fd);
    file* f = ref.f;
    if (!f) return -EBADF;
    long result = do_fcntl(fd, cmd, arg, f);
    return result;
}

long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg) {
    file_ref ref(fd);
    file* f = ref.f;
    if (!f) return -EBADF;
    long result;
    switch (cmd) {
    case F_GETLK64:
        result = fcntl_getlk64(fd, reinterpret_cast<user_flock64*>(arg));
        break;
    case F_SETLK64:
    case F_SETLKW64:
        result = fcntl_setlk64(fd, cmd, reinterpret_cast<user_flock64*>(arg));
        break;
    default:
        result = do_fcntl(fd, cmd, arg, f);
    }
    return result;
}

}  // extern "C"
