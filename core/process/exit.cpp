// The end of a task: its resources go in a fixed order, it becomes a zombie, its children
// go to the reaper, its parent is told, and it schedules away for good.
#include <asm/thread.h>
#include "fork_internal.h"
#include <tavek/kernel.h>
#include <tavek/interrupt.h>
#include <tavek/signal.h>
#include <tavek/tty.h>
#include <tavek/capability.h>
#include <tavek/mm.h>
#include <tavek/export.h>
#include <asm/system.h>

// A task ends in two halves. task_exit runs in the dying task, gives up its resources and lets
// exit_notify hand over the children and signal the parent, after which only the zombie record is
// left. task_release runs later in another task, takes that record out of the shared lists, adds
// its counts to the caller and frees it. Orphans go to the task named here.
constinit task_struct* orphan_reaper = &init_task_union.task;

namespace {

bool has_stopped_member(int group) {
    for_each_task(p)
        if (p->process_group == group && p->state == TASK_STOPPED) return true;
    return false;
}

// SIGCONT follows so that stopped members run again and can act on the hangup.
void hangup_orphaned_group(int group) {
    kill_pg(group, SIGHUP, 1);
    kill_pg(group, SIGCONT, 1);
}

void exit_notify(task_struct* self) {
    for_each_task(p) {
        // Birth parent and current parent can differ, so the whole ring is searched, not just the
        // list of children.
        if (p->birth_parent != self) continue;
        p->exit_signal = SIGCHLD;
        p->exec_generation++;
        p->birth_parent = orphan_reaper;
        if (p->parent_death_signal) send_sig(p->parent_death_signal, p, 0);
    }

    task_struct* parent = self->parent;
    // Self is passed as ignored because it is not yet a zombie and would otherwise still count as
    // a member that keeps the group from being orphaned.
    if (parent->process_group != self->process_group && parent->session == self->session &&
        pgrp_orphan_check(self->process_group, self) && has_stopped_member(self->process_group))
        hangup_orphaned_group(self->process_group);

    // A special exit signal survives only if the task's generation, the recorded parent generation
    // and the parent's present one all agree, or the task has CAP_KILL.
    if (self->exit_signal != SIGCHLD &&
        (self->parent_exec_generation != parent->exec_generation ||
         self->exec_generation != self->parent_exec_generation) &&
        !capable(CAP_KILL))
        self->exit_signal = SIGCHLD;

    __cli();
    self->state = TASK_ZOMBIE;
    child_state_notify(self, self->exit_signal);
    // The loop ends because the walk above has already pointed birth_parent away from self. Each
    // child is unlinked before its parent changes and linked again afterwards.
    while (task_struct* p = self->youngest_child) {
        family_unlink(p);
        p->ptrace = 0;
        p->parent = p->birth_parent;
        family_link(p);
        // This child died earlier and told its old parent, so the new one must be told too.
        if (p->state == TASK_ZOMBIE) child_state_notify(p, p->exit_signal);
        if (p->process_group != self->process_group && p->session == self->session) {
            irq_save_guard::unmasked hangup_open;
            if (pgrp_is_orphaned(p->process_group) && has_stopped_member(p->process_group))
                hangup_orphaned_group(p->process_group);
        }
    }
}

}  // namespace

extern "C" __noreturn void task_exit(long code) {
    task_struct* self = current;
    if (in_interrupt()) panic("Aiee, killing interrupt handler!");
    if (!self->pid) panic("Attempted to kill the idle task!");
    if (self->pid == 1) panic("Attempted to kill init!");

    self->flags |= PF_EXITING;
    del_timer(&self->itimer_real_timer);
    exit_mm(self);
    sem_exit();
    exit_files(self);
    exit_fs(self);
    if (namespace_* ns = self->name_space) {
        self->name_space = nullptr;
        put_namespace(ns);
    }
    exit_sighand(self);
    exit_thread_state();
    if (self->session_leader) drop_controlling_tty(1);
    exec_domain_use_put(self);

    // The code must be in place before exit_notify, since the parent may collect it once told.
    self->exit_code = int(code);
    exit_notify(self);
    schedule();
    BUG();
    for (;;) {}
}

extern "C" __noreturn void complete_and_exit(completion* done, long code) {
    // The waiter may go on at once, so done must not be touched after this.
    if (done) complete(done);
    task_exit(code);
}

extern "C" __noreturn long sys_exit(long status, long, long, long, long, long, exception_frame*) {
    // Only the low byte counts and it lands in bits 8 to 15: status 3 gives 0x300, status 256
    // gives 0.
    task_exit((status & 0xff) << 8);
}

extern "C" void task_release(task_struct* p) {
    task_struct* self = current;
    if (p == self) {
        printk("task releasing itself\n");
        return;
    }
    user_counts_down(p->user);
    if (task_on_runqueue(p)) __out_of_line_bug(__LINE__);
    {
        irq_save_guard masked;
        task_count--;
        pid_hash_remove(p);
        task_ring_remove(p);
        family_unlink(p);
        list_del(&p->thread_group);
    }
    release_thread_state(p);
    self->child_minor_faults += p->minor_faults + p->child_minor_faults;
    self->child_major_faults += p->major_faults + p->child_major_faults;
    self->child_swaps += p->swaps + p->child_swaps;
    // The unused time slice goes to the caller, capped at 20: 15 + 8 is cut to 20.
    self->counter += p->counter;
    if (self->counter > 20) self->counter = 20;
    p->pid = 0;
    // The task record lies in these pages, so this must come last.
    free_pages(reinterpret_cast<unsigned long>(p), 1);
}

EXPORT_SYMBOL(complete_and_exit);
