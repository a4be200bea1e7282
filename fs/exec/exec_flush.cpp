// The common start of every loader: the old program's memory, handlers, thread group and
// close-on-exec descriptors go; after the map is replaced there is no way back.
#include <tavek/binfmt.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/exit.h>
#include <tavek/file_table.h>
#include <tavek/fork.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>
#include <tavek/mm_struct.h>
#include <tavek/namei.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/signal_act.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/vm_area.h>
#include <asm/system.h>
#include <asm/thread.h>

namespace {

// Strips the task of what belonged to its old program. flush_old_exec first makes a private
// handler table if the old one is shared, because that can fail and still be undone, then has
// exec_mmap empty or replace the memory map. Once that succeeds nothing later returns an error:
// the name, thread state, thread group, handlers and marked descriptors are dealt with in turn.
void drop_map_ref(mm_struct* map) {
    if (__atomic_sub_fetch(&map->refs, 1, __ATOMIC_SEQ_CST) == 0) mm_free(map);
}

int exec_mmap() {
    task_struct* self = current;
    mm_struct* old = self->mm;
    // The sole user of a map keeps it and only empties it; a shared map is left to its other users
    // and a new one is made.
    if (old && old->users == 1) {
        mm_vfork_release();
        release_all_areas(old);
        return 0;
    }
    mm_struct* fresh = mm_new();
    // Fails before anything has changed, which lets flush_old_exec put the old handlers back.
    if (!fresh) return -ENOMEM;
    {
        irq_save_guard masked;
        list_add(&fresh->map_list_link, &init_mm.map_list_link);
    }
    mm_struct* borrowed = lazy_mm_start();
    lazy_mm_end(fresh);
    // Comes after the switch to the new map, while the old one is still referenced.
    mm_vfork_release();
    if (old)
        mm_drop_user(old);
    else
        drop_map_ref(borrowed);  // the reference a task without a map holds on the one it ran on
    return 0;
}

void close_on_exec_files(files_struct* files) {
    for (int word = 0;; ++word) {
        // Each word covers 32 descriptors: bit 5 of word 2 is descriptor 64 + 5 = 69.
        int fd = word * 32;
        if (fd >= files->max_fds || fd >= files->max_fdset) break;
        u32 set = files->close_on_exec[word];
        if (!set) continue;
        // The whole word is cleared first; the loop works on the copy in set.
        files->close_on_exec[word] = 0;
        for (; set; ++fd, set >>= 1)
            if (set & 1) sys_close(fd);
    }
}

}  // namespace

extern "C" int flush_old_exec(binprm* bprm) {
    task_struct* self = current;
    signal_act* old_actions = self->signal_actions;
    signal_act* fresh_actions = nullptr;
    // Resetting handlers in a shared table would change them for the other tasks, so this task
    // gets its own copy first.
    if (old_actions && old_actions->count > 1) {
        fresh_actions = static_cast<signal_act*>(kmem_cache_alloc(signal_act_cache, gfp_kernel));
        if (!fresh_actions) return -ENOMEM;
        fresh_actions->count = 1;
        memcpy(fresh_actions->action, old_actions->action, sizeof fresh_actions->action);
        fresh_actions->lock = 0;
        irq_save_guard masked;
        self->signal_actions = fresh_actions;
    }

    int error = exec_mmap();
    if (error) {
        if (fresh_actions) {
            {
                irq_save_guard masked;
                self->signal_actions = old_actions;
            }
            kmem_cache_free(signal_act_cache, fresh_actions);
        }
        return error;
    }

    // The old table's reference is dropped only now, because the undo path above still needed it.
    if (fresh_actions && __atomic_sub_fetch(&old_actions->count, 1, __ATOMIC_SEQ_CST) == 0)
        kmem_cache_free(signal_act_cache, old_actions);
    self->altstack_sp = self->altstack_size = 0;

    // The new map starts out dumpable only if effective and real ids agree. The later check can
    // take that away again, so it has to stay after this one.
    if (self->euid == self->uid && self->egid == self->gid) self->mm->dumpable = 1;

    const char* name = bprm->bp_filename;
    if (const char* slash = strrchr(name, '/')) name = slash + 1;
    // Keeps the part after the last slash, so "/bin/ls" gives "ls", cut to leave room for the NUL.
    size_t len = strnlen(name, sizeof self->command_name - 1);
    memcpy(self->command_name, name, len);
    self->command_name[len] = 0;

    flush_thread_state();

    // The task leaves its old thread group and leads a new one under its own pid.
    if (!list_empty(&self->thread_group)) {
        irq_save_guard masked;
        list_del(&self->thread_group);
        list_init(&self->thread_group);
        self->thread_group_id = self->pid;
    }

    // A program that changes the ids, or that the user may run but not read, must not reveal its
    // memory through a core.
    if (bprm->bp_euid != self->euid || bprm->bp_egid != self->egid ||
        permission(bprm->bp_file->f_dentry->d_inode, PERM_READ))
        self->mm->dumpable = 0;

    self->exec_generation++;
    // The table is private by now, so the reset reaches no other task.
    if (self->signal_actions) reset_signal_handlers(self);
    if (self->files) close_on_exec_files(self->files);
    return 0;
}
