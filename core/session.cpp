// Process groups and sessions: the calls that move a task between groups, make a session
// leader, and report a task's group and session.
#include <tavek/sched.h>
#include <tavek/errno.h>

namespace {

// The boot task is not on its own ring walk, so it is looked at separately.
template <typename Fn> bool any_task(Fn fn) {
    if (fn(&init_task_union.task)) return true;
    for_each_task(p) {
        if (fn(p)) return true;
    }
    return false;
}

task_struct* task_of_pid(pid_t pid) {
    return pid == current->pid ? current : pid_task_lookup(pid);
}

}  // namespace

extern "C" long sys_setpgid(pid_t pid, pid_t pgid) {
    task_struct* self = current;
    if (!pid) pid = self->pid;
    if (!pgid) pgid = pid;
    if (pgid < 0) return -EINVAL;
    task_struct* p = task_of_pid(pid);
    if (!p) return -ESRCH;
    if (p->parent == self || p->birth_parent == self) {
        if (p->session != self->session) return -EPERM;
        if (p->did_exec) return -EACCES;
    } else if (p != self) {
        return -ESRCH;
    }
    if (p->session_leader) return -EPERM;
    if (pgid != pid) {
        pid_t session = self->session;
        bool joinable = any_task([&](task_struct* q) {
            return q->process_group == pgid && q->session == session;
        });
        if (!joinable) return -EPERM;
    }
    p->process_group = pgid;
    return 0;
}

extern "C" long sys_getpgid(pid_t pid) {
    if (!pid) return current->process_group;
    task_struct* p = task_of_pid(pid);
    return p ? p->process_group : -ESRCH;
}

extern "C" long sys_getpgrp() { return current->process_group; }

extern "C" long sys_getsid(pid_t pid) {
    if (!pid) return current->session;
    task_struct* p = task_of_pid(pid);
    return p ? p->session : -ESRCH;
}

extern "C" long sys_setsid() {
    task_struct* self = current;
    pid_t pid = self->pid;
    if (any_task([pid](task_struct* q) { return q->process_group == pid; })) return -EPERM;
    self->session_leader = 1;
    self->session = self->process_group = pid;
    self->tty = nullptr;
    self->old_tty_process_group = 0;
    return pid;
}
