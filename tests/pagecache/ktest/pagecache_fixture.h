// A fresh ramfs file on the root file system, open for reading and writing under its own
// descriptor, removed again at the end of the case. User pointers may name kernel buffers
// while a case runs; `user_limit` brings the range rule back for the cases about it.
#pragma once
#include "tests/sys/ktest/sys_fixture.h"
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>
#include <tavek/namei.h>
#include <tavek/pagemap.h>
#include <tavek/super.h>
#include <tavek/signal.h>
#include <tavek/syscalls.h>

struct cache_file : credentials_guard {
    char path[32];
    file* f = nullptr;
    int fd = -1;
    u64 saved_maxbytes = 0;

    explicit cache_file(const char* name, int flags = O_RDWR | O_CREAT | O_LARGEFILE) {
        sprintf(path, "/%s", name);
        file* opened = filp_open(path, flags, 0644);
        if (IS_ERR(opened)) return;
        fd = get_unused_fd();
        if (fd < 0) {
            fput(opened);
            return;
        }
        fd_install(unsigned(fd), opened);
        f = opened;
    }
    ~cache_file() {
        if (saved_maxbytes) node()->i_sb->sb_maxbytes = saved_maxbytes;
        if (fd >= 0) sys_close(unsigned(fd));
        sys_unlink(path);
        flush_signals(current);
    }
    bool ok() const { return f != nullptr; }
    // The root file system's largest file, for the length of the case.
    void set_maxbytes(u64 most) {
        if (!saved_maxbytes) saved_maxbytes = node()->i_sb->sb_maxbytes;
        node()->i_sb->sb_maxbytes = most;
    }
    inode* node() const { return f->f_dentry->d_inode; }
    address_space* mapping() const { return node()->i_mapping; }
    void user_limit() { current->thread.address_limit = address_limit ? address_limit : 0x80000000; }
    void kernel_limit() { current->thread.address_limit = 0; }

    long write_at(loff_t pos, const void* data, size_t n) {
        return sys_pwrite(unsigned(fd), static_cast<const char*>(data), n, 0, u32(u64(pos) >> 32),
                          u32(pos));
    }
    long read_at(loff_t pos, void* data, size_t n) {
        return sys_pread(unsigned(fd), static_cast<char*>(data), n, 0, u32(u64(pos) >> 32),
                         u32(pos));
    }
    // Whether page `index` of the file is in the cache.
    bool cached(u32 index) const {
        page* p = find_get_page(mapping(), index);
        if (!p) return false;
        __free_page(p);
        return true;
    }
};

inline bool signal_is_pending(int sig) {
    return current->pending.signal.sig[(sig - 1) / 32] & (1ul << ((sig - 1) % 32));
}

// A case that could not make its file fails and stops.
#define REQUIRE_OPEN(c)            \
    do {                           \
        KT_EXPECT((c).ok());       \
        if (!(c).ok()) return;     \
    } while (0)
