// Pid allocation: pids count up from the last one handed out and restart at 300 after 32767.
// A value is free when no task uses it as pid, process group, thread group or session;
// pid_next_safe remembers the lowest used value above the cursor, so that most forks need no
// walk of the task ring.
#include "core/process/fork_internal.h"

constinit pid_t pid_cursor = 0;
constinit pid_t pid_next_safe = PID_MAX;

namespace {

bool uses(const task_struct* p, pid_t value) {
    return p->pid == value || p->process_group == value || p->thread_group_id == value ||
           p->session == value;
}

void lower_next_safe(pid_t value) {
    if (value > pid_cursor && value < pid_next_safe) pid_next_safe = value;
}

}  // namespace

extern "C" pid_t pid_allocate(unsigned long flags) {
    if (flags & CLONE_KEEP_PID) return current->pid;
    pid_t begin = pid_cursor;
    if (++pid_cursor & ~(PID_MAX - 1)) {
        pid_cursor = PID_RESTART;
    } else if (pid_cursor < pid_next_safe) {
        return pid_cursor;
    }
    pid_next_safe = PID_MAX;
repeat:
    for_each_task(p) {
        if (uses(p, pid_cursor)) {
            if (++pid_cursor >= pid_next_safe) {
                if (pid_cursor & ~(PID_MAX - 1)) pid_cursor = PID_RESTART;
                pid_next_safe = PID_MAX;
            }
            if (pid_cursor == begin) return 0;
            goto repeat;
        }
        lower_next_safe(p->pid);
        lower_next_safe(p->process_group);
        lower_next_safe(p->thread_group_id);
        lower_next_safe(p->session);
    }
    return pid_cursor;
}
