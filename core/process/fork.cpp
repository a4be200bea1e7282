// Task creation: a copy of the caller's record in a new 8 KB block, with its own pid and the
// resources the clone flags do not share, linked into the ring, its family and the pid hash.
#include <tavek/time.h>
#include <asm/thread.h>
#include "fork_internal.h"
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/mm.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/signal.h>
#include <tavek/capability.h>
#include <tavek/user.h>
#include <tavek/export.h>
#include <asm/system.h>
#include <asm/ptrace.h>

// Boot code sets the task limits and builds the slab caches the fork path allocates from, so both
// init functions have to run before the first fork_task. fork_task copies the caller's whole
// record, then replaces what the two tasks must not have in common: reset_child clears private
// state, and the copy functions share or duplicate each resource. The child becomes visible to
// others in link_child and is made runnable after that. A failure before linking unwinds through
// the labels at the end, in reverse order of acquisition.
constinit int task_count = 1;
constinit int task_limit = 0;
constinit unsigned long fork_total = 0;

constinit kmem_cache* signal_act_cache = nullptr;
constinit kmem_cache* files_cache = nullptr;
constinit kmem_cache* fs_cache = nullptr;
constinit kmem_cache* vm_area_cache = nullptr;
constinit kmem_cache* mm_cache = nullptr;

extern "C" void __init fork_boot_init(unsigned long mempages) {
    // With 32768 pages the limit is 2048 tasks, and the per-user limit set below is 1024.
    task_limit = int(mempages / 16);
    // Written into the first task's record; later tasks inherit it because fork_task copies the
    // record whole.
    rlimit& nproc = init_task_union.task.limits[RLIMIT_NPROC];
    nproc.rlim_cur = nproc.rlim_max = unsigned(task_limit / 2);
}

namespace {

kmem_cache* __init make_cache(const char* name, size_t size, const char* failure) {
    kmem_cache* cache = kmem_cache_create(name, size, 0, slab_hwcache_align, nullptr, nullptr);
    // A missing cache stops the boot, so the allocating code does not test the cache pointers.
    if (!cache) panic("%s", failure);
    return cache;
}

}  // namespace

extern "C" void __init process_caches_init() {
    signal_act_cache = make_cache("signal_act", sizeof(signal_act),
                                  "Cannot create signal action SLAB cache");
    files_cache = make_cache("files_cache", sizeof(files_struct), "Cannot create files SLAB cache");
    fs_cache = make_cache("fs_cache", sizeof(fs_struct), "Cannot create fs_struct SLAB cache");
    vm_area_cache = make_cache("vm_area_struct", sizeof(vm_area_struct),
                               "vma_init: Cannot alloc vm_area_struct SLAB cache");
    mm_cache = make_cache("mm_struct", sizeof(mm_struct),
                          "vma_init: Cannot alloc mm_struct SLAB cache");
}

namespace {

// Takes one reference and one process count, the pair that user_counts_down gives back on the undo
// path. A task without a user record is not counted.
void user_counts_up(user_struct* user) {
    if (!user) return;
    __atomic_add_fetch(&user->count, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&user->processes, 1, __ATOMIC_SEQ_CST);
}

void reset_child(task_struct* p, completion* vfork_done) {
    p->run_link.next = p->run_link.prev = nullptr;
    p->youngest_child = p->younger_sibling = p->older_sibling = nullptr;
    init_waitqueue_head(&p->child_exit_wait);
    p->vfork_completion = vfork_done;
    p->signal_pending = 0;
    p->pending.head = nullptr;
    // The tail of an empty queue points at the queue's own head. The copied value would still
    // point into the parent's record or its queue.
    p->pending.tail = &p->pending.head;
    p->pending.signal = {{0, 0}};
    p->itimer_real_value = p->itimer_prof_value = p->itimer_virt_value = 0;
    p->itimer_real_incr = p->itimer_prof_incr = p->itimer_virt_incr = 0;
    p->itimer_real_timer.list.next = p->itimer_real_timer.list.prev = nullptr;
    // The timer's argument has to be the child; the copied one names the task whose timer it was.
    p->itimer_real_timer.data = reinterpret_cast<unsigned long>(p);
    p->itimer_real_timer.function = itimer_real_expire;
    p->session_leader = 0;
    p->old_tty_process_group = 0;
    p->user_ticks = p->system_ticks = p->child_user_ticks = p->child_system_ticks = 0;
    p->big_lock_depth = -1;
    // The child holds none of its parent's file locks.
    p->file_lock_count = 0;
    p->start_time = jiffies;
    list_init(&p->reclaimed_pages);
}

// The caller's interrupts are masked.
void link_child(task_struct* self, task_struct* p, unsigned long flags) {
    p->birth_parent = self->birth_parent;
    p->parent = self->parent;
    if (!(flags & CLONE_SAME_PARENT)) {
        p->birth_parent = self;
        // A child that stays traced keeps the caller's parent, the tracer, while birth_parent
        // already names the caller. family_link uses parent, so both must be settled before it
        // runs.
        if (!(p->ptrace & PT_TRACED)) p->parent = self;
    }
    if (flags & CLONE_THREAD_GROUP) {
        // Replaces the group of one that fork_task set up just before.
        p->thread_group_id = self->thread_group_id;
        list_add(&p->thread_group, &self->thread_group);
    }
    task_ring_add(p);
    family_link(p);
    pid_hash_add(p);
    task_count++;
}

}  // namespace

extern "C" long fork_task(unsigned long flags, unsigned long stack, exception_frame* frame,
                          unsigned long stack_size) {
    if ((flags & CLONE_NEW_NAMESPACE) && (flags & CLONE_SHARE_FS)) return -EINVAL;
    // A name space of one's own lets a task mount over what others trust: an administrator's
    // right, checked before anything is copied.
    if ((flags & CLONE_NEW_NAMESPACE) && !capable(CAP_SYS_ADMIN)) return -EPERM;
    task_struct* self = current;
    if ((flags & CLONE_KEEP_PID) && self->pid) return -EPERM;

    auto* p = reinterpret_cast<task_struct*>(__get_free_pages(gfp_kernel, 1));
    if (!p) return -ENOMEM;
    memcpy(p, self, sizeof(task_struct));

    user_struct* user = p->user;
    // The new task is not counted yet, hence the >=: with a limit of 1024, a user who has 1024
    // processes is refused. Nothing but the block has been taken so far, so freeing it is the
    // whole undo.
    if (user && (unsigned long)user->processes >= p->limits[RLIMIT_NPROC].rlim_cur &&
        !capable(CAP_SYS_ADMIN) && !capable(CAP_SYS_RESOURCE)) {
        free_pages(reinterpret_cast<unsigned long>(p), 1);
        return -EAGAIN;
    }
    user_counts_up(user);

    long error = -EAGAIN;
    completion vfork_done;
    pid_t pid;
    if (task_count >= task_limit) goto undo_user;
    exec_domain_use_get(p);

    p->did_exec = 0;
    p->swappable = 0;
    // Keeps the child from being run until wake_up_process, when its record is complete.
    p->state = TASK_UNINTERRUPTIBLE;
    if (!(flags & CLONE_KEEP_TRACE)) p->ptrace = 0;
    p->flags = (p->flags & ~PF_SUPERPRIV) | PF_FORKNOEXEC;

    // Only the caller that keeps its pid may have a child with pid 0.
    pid = pid_allocate(flags);
    if (!pid && !(flags & CLONE_KEEP_PID)) goto undo_modules;
    p->pid = pid;

    if (flags & CLONE_VFORK_WAIT) init_completion(&vfork_done);
    reset_child(p, (flags & CLONE_VFORK_WAIT) ? &vfork_done : nullptr);

    error = -ENOMEM;
    // A copy that fails jumps past its own undo label. After a failed files_copy, p->files is
    // still the parent's table, and dropping it would take away a reference the child never had.
    if (files_copy(flags, p)) goto undo_modules;
    if (fs_copy(flags, p)) goto undo_files;
    if (sighand_copy(flags, p)) goto undo_fs;
    if (mm_copy(flags, p)) goto undo_sighand;
    if ((error = clone_namespace(flags, p))) goto undo_mm;
    if ((error = copy_thread_state(0, flags, stack, stack_size, p, frame))) goto undo_namespace;

    p->sem_undo_list = nullptr;
    p->parent_exec_generation = p->exec_generation;
    p->swappable = 1;
    p->exit_signal = int(flags & CLONE_SIGNAL_MASK);
    p->parent_death_signal = 0;

    // The remaining time slice is split, not doubled: 5 ticks become 3 for the child and 2 for the
    // caller. With 1 tick the child gets it and the caller, left with 0, asks to be rescheduled.
    p->counter = (self->counter + 1) >> 1;
    self->counter >>= 1;
    if (!self->counter) self->resched_needed = 1;

    // By default the child leads a thread group of its own; link_child changes this for
    // CLONE_THREAD_GROUP.
    p->thread_group_id = pid;
    list_init(&p->thread_group);
    {
        irq_save_guard masked;
        link_child(self, p, flags);
    }

    // Sent before the wake-up, so the stop is already pending when the child first runs.
    if (p->ptrace & PT_TRACED) send_kernel_signal(SIGSTOP, p);
    wake_up_process(p);
    fork_total++;

    // vfork_done lives on this stack and the child points to it, so this function must not return
    // before mm_vfork_release has completed it.
    if (flags & CLONE_VFORK_WAIT) wait_for_completion(&vfork_done);
    // The local copy is used because the child may have run, exited and been freed by now.
    return pid;

undo_namespace:
    if (p->name_space) put_namespace(p->name_space);
undo_mm:
    if (p->mm) mm_drop_user(p->mm);
undo_sighand:
    sighand_drop(p->signal_actions);
undo_fs:
    if (p->fs) fs_struct_put(p->fs);
undo_files:
    if (p->files) files_struct_put(p->files);
undo_modules:
    exec_domain_use_put(p);
undo_user:
    user_counts_down(user);
    free_pages(reinterpret_cast<unsigned long>(p), 1);
    return error;
}

EXPORT_SYMBOL(fork_task);
