// Scheduling priority of a process, a process group or all tasks of a user.
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <tavek/errno.h>

namespace {

enum : int { PRIO_PROCESS = 0, PRIO_PGRP = 1, PRIO_USER = 2 };

bool selected(const task_struct* p, int which, int who) {
    // The idle task has pid 0 and is never selected.
    if (!p->pid) return false;
    switch (which) {
    case PRIO_PROCESS: return p->pid == who;
    case PRIO_PGRP: return p->process_group == who;
    default: return p->uid == uid_t(who);
    }
}

// Who 0 stands for the caller, its group or its uid.
int resolve_who(int which, int who) {
    if (who) return who;
    switch (which) {
    case PRIO_PROCESS: return current->pid;
    case PRIO_PGRP: return current->process_group;
    default: return int(current->uid);
    }
}

}  // namespace

extern "C" long sys_getpriority(int which, int who) {
    if (which < PRIO_PROCESS || which > PRIO_USER) return -EINVAL;
    who = resolve_who(which, who);
    // Results are 20 - nice, from 1 for nice 19 to 40 for nice -20, so a real priority is positive
    // and cannot be taken for an error. The most favoured match wins.
    long best = -ESRCH;
    for_each_task(p) {
        if (!selected(p, which, who)) continue;
        long value = 20 - p->nice;
        if (value > best) best = value;
    }
    return best;
}

extern "C" long sys_setpriority(int which, int who, int nice) {
    if (which < PRIO_PROCESS || which > PRIO_USER) return -EINVAL;
    who = resolve_who(which, who);
    if (nice < -20) nice = -20;
    if (nice > 19) nice = 19;
    task_struct* self = current;
    // One refused task does not stop the walk. The first permitted match turns -ESRCH into 0, but
    // an earlier refusal is kept, so an error can be returned although some tasks were changed.
    long result = -ESRCH;
    for_each_task(p) {
        if (!selected(p, which, who)) continue;
        if (p->uid != self->euid && p->uid != self->uid && !capable(CAP_SYS_NICE)) {
            result = -EPERM;
            continue;
        }
        if (result == -ESRCH) result = 0;
        // A lower nice value is a higher priority, so it needs the capability even on the caller's
        // own tasks.
        if (nice < p->nice && !capable(CAP_SYS_NICE)) {
            result = -EACCES;
            continue;
        }
        p->nice = nice;
    }
    return result;
}
