// The records a child either shares with its parent (one more reference) or gets a copy of:
// open files, file-system context and signal handlers.
#include "fork_internal.h"
#include <tavek/errno.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/mm.h>

namespace {

// Each copy function follows one pattern: no record in the caller means nothing to do, a share
// flag adds a reference to the record the child already points to, and otherwise a new record with
// a count of one is stored in the child. On failure no reference is left behind, so fork_task
// undoes just the earlier steps. The file table is the involved case, since its bit sets and
// pointer array may have to grow before they can be filled.
void count_up(int* count) { __atomic_add_fetch(count, 1, __ATOMIC_SEQ_CST); }

// Descriptors up to the last word of the open set with a bit in it, at least 32.
int open_files_span(const files_struct* files) {
    int words = files->max_fdset / 32;
    while (words > 0 && !files->open_fds[words - 1]) --words;
    // If descriptor 40 is the highest open one, its bit is in the second word, so the span is 64.
    // If it is 3, the span is 32.
    int n = words * 32;
    return n < NR_OPEN_DEFAULT ? NR_OPEN_DEFAULT : n;
}

void files_init(files_struct* f) {
    memset(f, 0, sizeof(*f));
    f->count = 1;
    f->max_fds = NR_OPEN_DEFAULT;
    f->max_fdset = FDSET_INLINE_BITS;
    f->next_fd = 0;
    f->fd = f->fd_inline;
    f->close_on_exec = f->close_on_exec_inline;
    f->open_fds = f->open_fds_inline;
}

}  // namespace

void files_struct_free(files_struct* f) {
    // The sizes tell whether a part was grown: at the inline size the pointers lead into the
    // record itself and must not be freed separately.
    if (f->max_fdset > FDSET_INLINE_BITS) {
        free_fdset(f->open_fds, f->max_fdset);
        free_fdset(f->close_on_exec, f->max_fdset);
    }
    if (f->max_fds > NR_OPEN_DEFAULT) free_fd_array(f->fd, f->max_fds);
    kmem_cache_free(files_cache, f);
}

int files_copy(unsigned long flags, task_struct* child) {
    files_struct* old = current->files;
    if (!old) return 0;
    if (flags & CLONE_SHARE_FILES) {
        count_up(&old->count);
        return 0;
    }
    auto* f = static_cast<files_struct*>(kmem_cache_alloc(files_cache, gfp_kernel));
    if (!f) return -ENOMEM;
    files_init(f);
    // Growing is the open-file layer's; without it a table never outgrows the inline parts.
    int n = open_files_span(old);
    if ((old->max_fdset > f->max_fdset && grow_fdset(f, old->max_fdset - 1)) ||
        (n > f->max_fds && grow_fd_array(f, n - 1))) {
        // files_init has set inline sizes and pointers, so a table with neither part, or just the
        // bit sets, grown can be freed here. No file reference has been taken yet.
        files_struct_free(f);
        return -ENOMEM;
    }
    memcpy(f->open_fds, old->open_fds, n / 8);
    memcpy(f->close_on_exec, old->close_on_exec, n / 8);
    for (int i = 0; i < n; ++i) {
        file* file = old->fd[i];
        // Each descriptor holds its own reference, so a file open under two numbers is counted
        // twice.
        if (file) file_take_ref(file);
        f->fd[i] = file;
    }
    for (int i = n; i < f->max_fds; ++i) f->fd[i] = nullptr;
    // n is a multiple of 32, so the byte counts are exact. For n = 64, 8 bytes are copied and the
    // rest of the set is cleared.
    memset(reinterpret_cast<char*>(f->open_fds) + n / 8, 0, (f->max_fdset - n) / 8);
    memset(reinterpret_cast<char*>(f->close_on_exec) + n / 8, 0, (f->max_fdset - n) / 8);
    child->files = f;
    return 0;
}

extern "C" fs_struct* fs_struct_copy(fs_struct* old) {
    auto* fs = static_cast<fs_struct*>(kmem_cache_alloc(fs_cache, gfp_kernel));
    if (!fs) return nullptr;
    fs->count = 1;
    fs->umask = old->umask;
    fs->root = old->root;
    fs->cwd = old->cwd;
    fs->root_mnt = old->root_mnt;
    fs->cwd_mnt = old->cwd_mnt;
    fs->altroot = old->altroot;
    // Without an alternate root its mount is not carried over, so no reference is taken on it.
    fs->altroot_mnt = old->altroot ? old->altroot_mnt : nullptr;
    dentry* dentries[] = {fs->root, fs->cwd, fs->altroot};
    for (dentry* d : dentries)
        dget(d);
    vfsmount* mounts[] = {fs->root_mnt, fs->cwd_mnt, fs->altroot_mnt};
    for (vfsmount* m : mounts)
        mount_get(m);
    return fs;
}

int fs_copy(unsigned long flags, task_struct* child) {
    fs_struct* old = current->fs;
    if (!old) return 0;
    if (flags & CLONE_SHARE_FS) {
        count_up(&old->count);
        return 0;
    }
    child->fs = fs_struct_copy(old);
    return child->fs ? 0 : -ENOMEM;
}

int sighand_copy(unsigned long flags, task_struct* child) {
    signal_act* old = current->signal_actions;
    if (!old) return 0;
    if (flags & CLONE_SHARE_SIGHAND) {
        count_up(&old->count);
        return 0;
    }
    auto* actions = static_cast<signal_act*>(kmem_cache_alloc(signal_act_cache, gfp_kernel));
    if (!actions) return -ENOMEM;
    actions->count = 1;
    // Handlers changed later in one task do not affect the other, as the table itself is copied.
    memcpy(actions->action, old->action, sizeof(actions->action));
    actions->lock = 0;
    child->signal_actions = actions;
    return 0;
}

// Undoes sighand_copy after a failed fork.
void sighand_drop(signal_act* actions) {
    // Serves both outcomes of sighand_copy: a shared table just loses the child's reference, a
    // private one reaches zero and is freed.
    if (actions && __atomic_sub_fetch(&actions->count, 1, __ATOMIC_SEQ_CST) == 0)
        kmem_cache_free(signal_act_cache, actions);
}
