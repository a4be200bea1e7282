// Shared by the pipe suites: pipefs and the notification caches set up once (the suites run
// before the boot-time initialisation list), and a pipe whose ends close with the scope.
#pragma once
#include "tests/vfs/ktest/vfs_fixture.h"
#include <tavek/pipe_fs.h>
#include <tavek/fs.h>
#include <tavek/poll.h>
#include <tavek/fcntl.h>
#include <tavek/initcalls.h>
#include <tavek/signal.h>

inline void pipe_layer_ready() {
    static bool ready = false;
    if (ready) return;
    if (!pipe_mnt) pipefs_boot_init();
    fasync_cache_init();
    dnotify_cache_init();
    ready = true;
}

struct test_pipe {
    int fd[2] = {-1, -1};
    int error;
    test_pipe() {
        pipe_layer_ready();
        error = create_pipe_pair(fd);
    }
    ~test_pipe() {
        close_end(0);
        close_end(1);
    }
    void close_end(int n) {
        if (fd[n] >= 0) sys_close(unsigned(fd[n]));
        fd[n] = -1;
    }
    long write(int n, const void* data, size_t count) {
        return sys_write(unsigned(fd[n]), static_cast<const char*>(data), count);
    }
    long read(int n, void* data, size_t count) {
        return sys_read(unsigned(fd[n]), static_cast<char*>(data), count);
    }
    long fill(int n, size_t count);
    unsigned poll(int n) {
        file* f = fget(unsigned(fd[n]));
        unsigned mask = f->f_ops->poll(f, nullptr);
        fput(f);
        return mask;
    }
};

// Writes count bytes of 'x' in one call.
inline long test_pipe::fill(int n, size_t count) {
    static char bytes[8192];
    memset(bytes, 'x', sizeof bytes);
    return write(n, bytes, count);
}

inline unsigned file_poll(long fd) {
    file* f = fget(unsigned(fd));
    unsigned mask = f->f_ops->poll(f, nullptr);
    fput(f);
    return mask;
}

inline bool signal_is_pending(int sig) {
    return (current->pending.signal.sig[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1;
}
