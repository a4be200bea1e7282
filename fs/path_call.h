// Calls that act on a file named by a user path or by a descriptor: the walk or the file
// reference is released on every road.
#pragma once
#include <tavek/namei.h>
#include <tavek/file_table.h>
#include <tavek/errno.h>

template <typename Op> long on_path(const char* path, u32 flags, Op op) {
    path_walk_state walk;
    int error = __user_walk(path, flags | WALK_POSITIVE, &walk);
    if (error) return error;
    long result = op(walk.pw_dentry);
    path_release(&walk);
    return result;
}

template <typename Op> long on_fd(unsigned int fd, Op op) {
    file_ref ref(fd);
    if (!ref.f) return -EBADF;
    return op(ref.f->f_dentry);
}
