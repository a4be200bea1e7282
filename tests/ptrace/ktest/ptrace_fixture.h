// Stand-in tracees: task records that never run, each with a memory map that has no areas,
// a user frame and a handler table, linked into the ring, the pid hash and the family of the
// parent for the test's length. They count as queued already, so a wake-up only sets
// their state. The records come from a static pool: they would not fit on the kernel stack.
#pragma once
#include <tavek/sched.h>
#include <tavek/signal_act.h>
#include <tavek/mm_struct.h>
#include <tavek/ptrace.h>
#include <tavek/ktest.h>
#include <asm/ptrace.h>

struct ptrace_target_record {
    task_struct task;
    signal_act actions;
    mm_struct map;
    exception_frame frame;
    bool in_use;
};

struct ptrace_target {
    ptrace_target_record* record;
    task_struct& task;
    exception_frame& frame;

    // Born to parent; real, effective, saved and file-system ids all uid and gid.
    ptrace_target(pid_t pid, uid_t uid, gid_t gid, task_struct* parent = &init_task_union.task);
    ~ptrace_target();
    ptrace_target(const ptrace_target&) = delete;
    ptrace_target& operator=(const ptrace_target&) = delete;

    bool sigstop_pending() const;
    // Traced by the boot task and stopped, as after an attach and the child's stop.
    void trace_stopped();
};

// The child is the youngest of parent's children, or an older sibling of it.
bool is_child_of(const task_struct* child, const task_struct* parent);
