// The open, creat and close road from a path name to a descriptor.
#include <tavek/file_table.h>
#include <tavek/namei.h>
#include <tavek/errno.h>
#include <tavek/export.h>

extern "C" {

file* filp_open(const char* name, int flags, int mode) {
    int walk_flags = flags;
    if (((walk_flags + 1) & O_ACCMODE) != 0) walk_flags++;
    if (walk_flags & O_TRUNC) walk_flags |= 2;
    path_walk_state walk;
    int error = open_path_lookup(name, walk_flags, mode, &walk);
    if (error) return ERR_PTR<file>(error);
    return dentry_open(walk.pw_dentry, walk.pw_mount, flags);
}

long sys_open(const char* path, int flags, int mode) {
    char* name = getname(path);
    if (IS_ERR(name)) return PTR_ERR(name);
    long fd = get_unused_fd();
    if (fd >= 0) {
        file* f = filp_open(name, flags, mode);
        if (IS_ERR(f)) {
            put_reserved_fd(unsigned(fd));
            fd = PTR_ERR(f);
        } else {
            fd_install(unsigned(fd), f);
        }
    }
    putname(name);
    return fd;
}

long sys_creat(const char* path, int mode) {
    return sys_open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

}  // extern "C"

EXPORT_SYMBOL(filp_open);
