// A task's table of open files: descriptor slots and the open and close-on-exec bitmaps, the
// first 32 slots and 1024 bits inline.
#pragma once
#include <tavek/types.h>

struct file;

constexpr int NR_OPEN_DEFAULT = 32;
constexpr int FDSET_INLINE_BITS = 1024;

struct files_struct {
    int count;  // atomic
    int max_fds;
    int max_fdset;
    int next_fd;
    file** fd;
    u32* close_on_exec;
    u32* open_fds;
    u32 close_on_exec_inline[FDSET_INLINE_BITS / 32];
    u32 open_fds_inline[FDSET_INLINE_BITS / 32];
    file* fd_inline[NR_OPEN_DEFAULT];
};
static_assert(sizeof(files_struct) == 412);

extern "C" {
[[gnu::weak]] extern files_struct init_files;
// Weak until the open-file layer is linked in; callers test them.
[[gnu::weak]] int grow_fd_array(files_struct* files, int nr);
[[gnu::weak]] int grow_fdset(files_struct* files, int nr);
[[gnu::weak]] void free_fd_array(file** array, int n);
[[gnu::weak]] void free_fdset(u32* set, int n);
[[gnu::weak]] int filp_close(file* f, files_struct* owner);
}

// A file's reference count follows its list link and three pointers.
inline void file_take_ref(file* f) {
    __atomic_add_fetch(reinterpret_cast<int*>(reinterpret_cast<char*>(f) + 20), 1,
                       __ATOMIC_SEQ_CST);
}
