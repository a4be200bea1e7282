// Descriptor tables: the boot task's table, finding a file by descriptor, reserving and
// installing descriptors, growing the array and bitmaps on demand, and close.
#include <tavek/file_table.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/vmalloc.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>

extern "C" {
constinit files_struct init_files = {
    .count = 1,
    .max_fds = NR_OPEN_DEFAULT,
    .max_fdset = FDSET_INLINE_BITS,
    .next_fd = 0,
    .fd = init_files.fd_inline,
    .close_on_exec = init_files.close_on_exec_inline,
    .open_fds = init_files.open_fds_inline,
    .close_on_exec_inline = {},
    .open_fds_inline = {},
    .fd_inline = {},
};
}

namespace {

int first_clear_bit(const u32* set, int size, int from) {
    for (int n = from; n < size; ++n) {
        if (set[n / 32] == 0xffffffff && n % 32 == 0) {
            n += 31;
            continue;
        }
        if (!fd_bit_test(set, unsigned(n))) return n;
    }
    return size;
}

void* table_alloc(unsigned long bytes) {
    return bytes <= 4096 ? kmalloc(bytes, gfp_kernel) : vmalloc(bytes);
}
void table_free(void* p, unsigned long bytes) {
    if (bytes <= 4096)
        kfree(p);
    else
        vfree(p);
}

}  // namespace

extern "C" {

file* fget(unsigned int fd) {
    files_struct* files = current->files;
    if (fd >= unsigned(files->max_fds)) return nullptr;
    file* f = files->fd[fd];
    if (f) file_take_ref(f);
    return f;
}

int grow_fd_array(files_struct* files, int nr) {
    if (files->max_fds >= NR_OPEN || nr >= NR_OPEN) return -EMFILE;
    int n = files->max_fds;
    while (n <= nr) {
        if (n < 256)
            n = 256;
        else if (n < 1024)
            n = 1024;
        else
            n = n * 2 > NR_OPEN ? NR_OPEN : n * 2;
    }
    auto* array = static_cast<file**>(table_alloc(unsigned(n) * sizeof(file*)));
    if (!array) return -ENOMEM;
    if (files->max_fds < n) {
        file** old = files->fd;
        int old_n = files->max_fds;
        memcpy(array, old, unsigned(old_n) * sizeof(file*));
        memset(array + old_n, 0, unsigned(n - old_n) * sizeof(file*));
        files->fd = array;
        files->max_fds = n;
        free_fd_array(old, old_n);
    } else {
        table_free(array, unsigned(n) * sizeof(file*));
    }
    return 0;
}

void free_fd_array(file** array, int n) {
    if (!array) {
        printk("<3>%s array = 0 (num = %d)\n", "free_fd_array", n);
        return;
    }
    if (n <= NR_OPEN_DEFAULT) return;
    table_free(array, unsigned(n) * sizeof(file*));
}

int grow_fdset(files_struct* files, int nr) {
    if (files->max_fdset >= NR_OPEN || nr >= NR_OPEN) return -EMFILE;
    int n = files->max_fdset;
    while (n <= nr) {
        if (n < 32768)
            n = 32768;
        else
            n = n * 2 > NR_OPEN ? NR_OPEN : n * 2;
    }
    unsigned bytes = unsigned(n) / 8;
    auto* open = static_cast<u32*>(table_alloc(bytes));
    auto* exec = static_cast<u32*>(table_alloc(bytes));
    if (!open || !exec) {
        if (open) table_free(open, bytes);
        if (exec) table_free(exec, bytes);
        return -ENOMEM;
    }
    if (files->max_fdset < n) {
        int old_n = files->max_fdset;
        unsigned old_bytes = unsigned(old_n) / 8;
        memcpy(open, files->open_fds, old_bytes);
        memcpy(exec, files->close_on_exec, old_bytes);
        memset(reinterpret_cast<u8*>(open) + old_bytes, 0, bytes - old_bytes);
        memset(reinterpret_cast<u8*>(exec) + old_bytes, 0, bytes - old_bytes);
        u32* old_open = files->open_fds;
        u32* old_exec = files->close_on_exec;
        files->open_fds = open;
        files->close_on_exec = exec;
        files->max_fdset = n;
        free_fdset(old_open, old_n);
        free_fdset(old_exec, old_n);
    } else {
        table_free(open, bytes);
        table_free(exec, bytes);
    }
    return 0;
}

void free_fdset(u32* set, int n) {
    if (!set) {
        printk("<3>%s array = 0 (num = %d)\n", "free_fdset", n);
        return;
    }
    if (n <= FDSET_INLINE_BITS) return;
    table_free(set, unsigned(n) / 8);
}

int expand_files(files_struct* files, int nr) {
    int grown = 0;
    if (nr >= files->max_fdset) {
        if (int error = grow_fdset(files, nr)) return error;
        grown = 1;
    }
    if (nr >= files->max_fds) {
        if (int error = grow_fd_array(files, nr)) return error;
        grown = 1;
    }
    return grown;
}

int get_unused_fd() {
    files_struct* files = current->files;
    for (;;) {
        int fd = first_clear_bit(files->open_fds, files->max_fdset, files->next_fd);
        if ((unsigned long)fd >= current->limits[RLIMIT_NOFILE].rlim_cur) return -EMFILE;
        if (fd >= files->max_fdset) {
            if (int error = grow_fdset(files, fd)) return error;
            continue;
        }
        if (fd >= files->max_fds) {
            if (int error = grow_fd_array(files, fd)) return error;
            continue;
        }
        fd_bit_set(files->open_fds, unsigned(fd));
        fd_bit_clear(files->close_on_exec, unsigned(fd));
        files->next_fd = fd + 1;
        if (files->fd[fd]) {
            printk("<4>get_unused_fd: slot %d not NULL!\n", fd);
            files->fd[fd] = nullptr;
        }
        return fd;
    }
}

void put_reserved_fd(unsigned int fd) {
    files_struct* files = current->files;
    fd_bit_clear(files->open_fds, fd);
    if (int(fd) < files->next_fd) files->next_fd = int(fd);
}

void fd_install(unsigned int fd, file* f) {
    files_struct* files = current->files;
    if (files->fd[fd]) BUG();
    files->fd[fd] = f;
}

long sys_close(unsigned int fd) {
    files_struct* files = current->files;
    if (fd >= unsigned(files->max_fds)) return -EBADF;
    file* f = files->fd[fd];
    if (!f) return -EBADF;
    files->fd[fd] = nullptr;
    fd_bit_clear(files->open_fds, fd);
    fd_bit_clear(files->close_on_exec, fd);
    if (int(fd) < files->next_fd) files->next_fd = int(fd);
    return filp_close(f, files);
}

}  // extern "C"

EXPORT_SYMBOL(fget);
EXPORT_SYMBOL(get_unused_fd);
EXPORT_SYMBOL(fd_install);
