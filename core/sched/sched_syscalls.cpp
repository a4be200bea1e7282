// The scheduling system calls: nice, policies and priorities, yield and the round-robin
// interval.
#include "sched_internal.h"
#include <tavek/errno.h>
#include <tavek/capability.h>
#include <tavek/time.h>
#include <asm/system.h>
#include <asm/uaccess.h>

namespace {

// Lets a task read and change how it or another task is scheduled. Requests are checked first,
// then the policy, priority or nice value is written to the task record, where goodness and
// schedule() pick it up. Changes of policy and yields also set resched_needed, so the new order
// takes effect at the next reschedule. The yield mark shares the policy word and is stripped
// before a policy is reported.
struct sched_param {
    unsigned long sched_priority;
};

// Pid 0 stands for the caller; null means no such task.
task_struct* find_process_by_pid(pid_t pid) { return pid ? pid_task_lookup(pid) : current; }

long set_scheduler(pid_t pid, long policy, const sched_param* param) {
    if (!param || pid < 0) return -EINVAL;
    sched_param lp;
    if (user_read_block(&lp, param, sizeof(lp))) return -EFAULT;

    irq_save_guard masked;
    task_struct* p = find_process_by_pid(pid);
    if (!p) return -ESRCH;
    // sys_sched_setparam passes -1 to keep the policy. The yield mark is removed so that the
    // comparisons below see a plain policy.
    if (policy < 0) {
        policy = long(p->policy & ~SCHED_YIELD);
    } else if (policy != SCHED_OTHER && policy != SCHED_FIFO && policy != SCHED_RR) {
        return -EINVAL;
    }
    if (lp.sched_priority > 99) return -EINVAL;
    // Priority 0 goes with SCHED_OTHER and 1 to 99 with the real-time policies; SCHED_FIFO with 0
    // is refused, as is SCHED_OTHER with 5.
    if ((policy == SCHED_OTHER) != (lp.sched_priority == 0)) return -EINVAL;

    if (policy != SCHED_OTHER && !capable(CAP_SYS_NICE)) return -EPERM;
    if (current->euid != p->euid && current->euid != p->uid && !capable(CAP_SYS_NICE))
        return -EPERM;

    p->policy = (unsigned long)policy;
    p->realtime_priority = lp.sched_priority;
    // The changed task may now outrank the caller, or the caller may have lowered itself.
    current->resched_needed = 1;
    return 0;
}

}  // namespace

extern "C" long sys_nice(int increment) {
    long inc = increment;
    if (inc < 0) {
        if (!capable(CAP_SYS_NICE)) return -EPERM;
        // Forty steps cross the whole range from -20 to 19, so clamping loses nothing: nice 19
        // with -100 becomes -21, then -20.
        if (inc < -40) inc = -40;
    }
    if (inc > 40) inc = 40;
    long nice = current->nice + inc;
    if (nice < -20) nice = -20;
    if (nice > 19) nice = 19;
    current->nice = nice;
    return 0;
}

extern "C" long sys_sched_setscheduler(pid_t pid, int policy, const void* param) {
    return set_scheduler(pid, policy, static_cast<const sched_param*>(param));
}

extern "C" long sys_sched_setparam(pid_t pid, const void* param) {
    return set_scheduler(pid, -1, static_cast<const sched_param*>(param));
}

extern "C" long sys_sched_getscheduler(pid_t pid) {
    if (pid < 0) return -EINVAL;
    task_struct* p = find_process_by_pid(pid);
    if (!p) return -ESRCH;
    return long(p->policy & ~SCHED_YIELD);
}

extern "C" long sys_sched_getparam(pid_t pid, void* param) {
    if (!param || pid < 0) return -EINVAL;
    task_struct* p = find_process_by_pid(pid);
    if (!p) return -ESRCH;
    sched_param lp = {p->realtime_priority};
    return user_write_block(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

extern "C" long sys_sched_yield() {
    if (nr_running == 1) return 0;
    task_struct* self = current;
    // The mark makes goodness -1, below even a spent slice. Real-time tasks are not marked and
    // only go behind their equals.
    if (self->policy == SCHED_OTHER) self->policy |= SCHED_YIELD;
    self->resched_needed = 1;
    irq_save_guard masked;
    if (task_on_runqueue(self) && self != &init_task_union.task) move_last_runqueue(self);
    return 0;
}

extern "C" long sys_sched_get_priority_max(int policy) {
    switch (policy) {
    case SCHED_FIFO:
    case SCHED_RR: return 99;
    case SCHED_OTHER: return 0;
    default: return -EINVAL;
    }
}

extern "C" long sys_sched_get_priority_min(int policy) {
    switch (policy) {
    case SCHED_FIFO:
    case SCHED_RR: return 1;
    case SCHED_OTHER: return 0;
    default: return -EINVAL;
    }
}

extern "C" long sys_sched_rr_get_interval(pid_t pid, void* interval) {
    if (pid < 0) return -EINVAL;
    task_struct* p = find_process_by_pid(pid);
    if (!p) return -ESRCH;
    long ticks = (p->policy & ~SCHED_YIELD) == SCHED_FIFO ? 0 : nice_to_slice(p->nice);
    // Each leftover tick counts as 10 ms, so with HZ at 100, 15 ticks give 0 seconds and 150000000
    // nanoseconds.
    timespec t = {ticks / HZ, (ticks % HZ) * 10000000};
    return user_write_block(interval, &t, sizeof(t)) ? -EFAULT : 0;
}
