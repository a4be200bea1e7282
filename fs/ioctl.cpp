// The ioctl system call: the commands every open file answers, the ones of regular files, and
// the file's own ioctl operation for the rest.
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/super.h>
#include <tavek/address_space.h>
#include <tavek/capability.h>
#include <tavek/sched.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

enum : unsigned int {
    FIOCLEX = 0x20006601,
    FIONCLEX = 0x20006602,
    FIONBIO = 0x8004667e,
    FIOASYNC = 0x8004667d,
    FILE_BMAP = 0x20000001,
    FILE_GET_BLOCKSIZE = 0x20000002,
    FIONREAD = 0x4004667f,
};

long file_own_ioctl(file* f, unsigned int cmd, unsigned long arg) {
    if (!f->f_ops || !f->f_ops->ioctl) return -ENOTTY;
    return f->f_ops->ioctl(f->f_dentry->d_inode, f, cmd, arg);
}

long file_ioctl(file* f, unsigned int cmd, unsigned long arg) {
    inode* i = f->f_dentry->d_inode;
    int* user = reinterpret_cast<int*>(arg);
    switch (cmd) {
    case FILE_BMAP: {
        address_space* mapping = i->i_mapping;
        if (!mapping->a_ops || !mapping->a_ops->bmap) return -EINVAL;
        if (!capable(CAP_SYS_RAWIO)) return -EPERM;
        int block;
        if (user_read_value(block, user)) return -EFAULT;
        return user_write_value(mapping->a_ops->bmap(mapping, block), user) ? -EFAULT : 0;
    }
    case FILE_GET_BLOCKSIZE:
        if (!i->i_sb) return -EBADF;
        return user_write_value(int(i->i_sb->sb_blocksize), user) ? -EFAULT : 0;
    case FIONREAD:
        // A position past the end has nothing left to read, not a negative count.
        return user_write_value(int(f->f_pos < i->i_size ? i->i_size - f->f_pos : 0), user) ? -EFAULT : 0;
    default:
        return file_own_ioctl(f, cmd, arg);
    }
}

long fioasync(unsigned int fd, file* f, const int* user) {
    int on;
    if (user_read_value(on, user)) return -EFAULT;
    u32 flags = on ? f->f_flags | FASYNC : f->f_flags & ~FASYNC;
    if (flags == f->f_flags) return 0;
    if (!f->f_ops || !f->f_ops->fasync) return -ENOTTY;
    int error = f->f_ops->fasync(int(fd), f, on != 0);
    if (error < 0) return error;
    f->f_flags = flags;
    return 0;
}

}  // namespace

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg) {
    file_ref ref(fd);
    file* f = ref.f;
    if (!f) return -EBADF;
    files_struct* files = current->files;
    long result = 0;
    switch (cmd) {
    case FIOCLEX:
        fd_bit_set(files->close_on_exec, fd);
        break;
    case FIONCLEX:
        fd_bit_clear(files->close_on_exec, fd);
        break;
    case FIONBIO: {
        int on;
        if (user_read_value(on, reinterpret_cast<const int*>(arg))) {
            result = -EFAULT;
            break;
        }
        if (on)
            f->f_flags |= O_NONBLOCK;
        else
            f->f_flags &= ~O_NONBLOCK;
        break;
    }
    case FIOASYNC:
        result = fioasync(fd, f, reinterpret_cast<const int*>(arg));
        break;
    default:
        result = S_ISREG(f->f_dentry->d_inode->i_mode) ? file_ioctl(f, cmd, arg)
                                                         : file_own_ioctl(f, cmd, arg);
    }
    return result;
}
