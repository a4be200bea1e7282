// What exit, exec and kernel threads release: the memory map, the open-file table and the
// file-system context, each on its last reference; and the lazy hold of a map.
#include "fork_internal.h"
#include "core/sched/sched_internal.h"
#include <tavek/kernel.h>
#include <tavek/slab.h>
#include <tavek/export.h>
#include <asm/system.h>

extern "C" void exit_mm(task_struct* task) {
    mm_vfork_release();
    mm_struct* map = task->mm;
    if (!map) return;
    // The map stays the active one until the next switch.
    __atomic_add_fetch(&map->refs, 1, __ATOMIC_SEQ_CST);
    if (map != task->active_map) BUG();
    task->mm = nullptr;
    mm_drop_user(map);
}

extern "C" void files_struct_put(files_struct* files) {
    if (__atomic_sub_fetch(&files->count, 1, __ATOMIC_SEQ_CST)) return;
    for (int word = 0; word * 32 < files->max_fdset && word * 32 < files->max_fds; ++word) {
        for (u32 set = files->open_fds[word]; set; set &= set - 1) {
            int fd = word * 32 + __builtin_ctz(set);
            file* f = __atomic_exchange_n(&files->fd[fd], nullptr, __ATOMIC_SEQ_CST);
            if (f) filp_close(f, files);
        }
    }
    files_struct_free(files);
}

extern "C" void exit_files(task_struct* task) {
    files_struct* files = task->files;
    if (!files) return;
    task->files = nullptr;
    files_struct_put(files);
}

extern "C" void fs_struct_put(fs_struct* fs) {
    if (__atomic_sub_fetch(&fs->count, 1, __ATOMIC_SEQ_CST)) return;
    dentry* dentries[] = {fs->root, fs->cwd, fs->altroot};
    for (dentry* d : dentries)
        dput(d);
    vfsmount* mounts[] = {fs->root_mnt, fs->cwd_mnt, fs->altroot_mnt};
    for (vfsmount* m : mounts)
        mount_put(m);
    kmem_cache_free(fs_cache, fs);
}

extern "C" void exit_fs(task_struct* task) {
    fs_struct* fs = task->fs;
    if (!fs) return;
    task->fs = nullptr;
    fs_struct_put(fs);
}

extern "C" mm_struct* lazy_mm_start() {
    task_struct* self = current;
    mm_struct* map = self->active_map;
    __atomic_add_fetch(&map->refs, 1, __ATOMIC_SEQ_CST);
    self->mm = nullptr;
    return map;
}

extern "C" void lazy_mm_end(mm_struct* map) {
    task_struct* self = current;
    mm_struct* old = self->active_map;
    self->mm = map;
    if (map != old) {
        // What schedule does when it switches to a task with its own map.
        irq_save_guard masked;
        self->thread.page_dir = map->page_dir;
        if (map->mmu_context == NO_CONTEXT) map->mmu_context = claim_mmu_context();
        set_context(map->mmu_context, map->page_dir);
        self->active_map = map;
    }
    if (__atomic_sub_fetch(&old->refs, 1, __ATOMIC_SEQ_CST) == 0) mm_free(old);
}

EXPORT_SYMBOL(exit_mm);
EXPORT_SYMBOL(exit_files);
EXPORT_SYMBOL(exit_fs);
