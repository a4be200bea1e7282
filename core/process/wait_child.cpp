// wait4 and waitpid: the parent collects a child that stopped or exited, reporting its
// status and resource usage; a zombie collected here is freed.
#include "fork_internal.h"
#include <tavek/errno.h>
#include <tavek/signal.h>
#include <tavek/string.h>
#include <asm/uaccess.h>
#include <asm/system.h>

namespace {

// A wait scans the children of the caller, and unless told otherwise those of its whole thread
// group, for one that selected accepts and that has something to report. The first such child ends
// the call through report_stopped or report_zombie, which write the usage record and the status to
// user memory before changing any state, so a failed write loses nothing. If there are matching
// children but none is ready, the caller sleeps on its child_exit_wait queue and scans again after
// each wake-up.
constexpr unsigned long wait_options = WNOHANG | WUNTRACED | WAIT_OWN_CHILDREN |
                                       WAIT_ALL_CHILDREN | WAIT_CLONE_CHILDREN;

// A positive pid names one child, 0 the caller's process group, -1 any child, and another negative
// value a group: -500 selects group 500. Then the exit signal counts: children that do not send
// SIGCHLD are seen only with WAIT_CLONE_CHILDREN, the others only without it, and
// WAIT_ALL_CHILDREN takes both.
bool selected(const task_struct* child, long pid, const task_struct* self, unsigned long options) {
    if (pid > 0) {
        if (child->pid != pid) return false;
    } else if (pid == 0) {
        if (child->process_group != self->process_group) return false;
    } else if (pid != -1) {
        if (child->process_group != -pid) return false;
    }
    if (options & WAIT_ALL_CHILDREN) return true;
    bool clone_child = child->exit_signal != SIGCHLD;
    return clone_child == bool(options & WAIT_CLONE_CHILDREN);
}

// The 72-byte usage record: the child's own and its children's ticks and counts.
int usage_copy(const task_struct* p, void* usage) {
    if (!usage) return 0;
    u32 record[18] = {};
    long user = p->user_ticks + p->child_user_ticks;
    long system = p->system_ticks + p->child_system_ticks;
    // Ticks are hundredths of a second, split into seconds and microseconds: 250 ticks give 2 and
    // 500000.
    record[0] = u32(user / 100);
    record[1] = u32(user % 100 * 10000);
    record[2] = u32(system / 100);
    record[3] = u32(system % 100 * 10000);
    record[8] = u32(p->minor_faults + p->child_minor_faults);
    record[9] = u32(p->major_faults + p->child_major_faults);
    record[10] = u32(p->swaps + p->child_swaps);
    return user_write_block(usage, record, sizeof(record)) ? -EFAULT : 0;
}

int status_copy(int value, int* status) {
    if (!status) return 0;
    return user_write_value(value, status) ? -EFAULT : 0;
}

long report_stopped(task_struct* p, int* status, void* usage) {
    int error = usage_copy(p, usage);
    // The low byte 0x7f marks a stop and the next byte holds the signal: a stop by signal 19 is
    // reported as 0x137f.
    if (!error) error = status_copy((p->exit_code << 8) | 0x7f, status);
    if (error) return error;
    // sys_wait4 skips stopped children with a zero exit_code, so each stop is reported once.
    p->exit_code = 0;
    return p->pid;
}

long report_zombie(task_struct* self, task_struct* p, int* status, void* usage) {
    int error = usage_copy(p, usage);
    if (!error) error = status_copy(p->exit_code, status);
    // A failed copy leaves the zombie for the next wait, which must not count it again.
    if (error) return error;
    self->child_user_ticks += p->user_ticks + p->child_user_ticks;
    self->child_system_ticks += p->system_ticks + p->child_system_ticks;
    // Saved now, since task_release may free the record.
    pid_t pid = p->pid;
    if (p->birth_parent != p->parent) {
        // A tracer saw it first; now its own parent is told.
        irq_save_guard masked;
        // Unlinking uses p->parent to find the list, so it comes before the change of parent and
        // linking after it. The zombie stays until its own parent waits for it.
        family_unlink(p);
        p->parent = p->birth_parent;
        family_link(p);
        child_state_notify(p, SIGCHLD);
    } else {
        task_release(p);
    }
    return pid;
}

}  // namespace

extern "C" long sys_wait4(long pid, long status_address, long options_word, long usage_address,
                          long, long, exception_frame*) {
    unsigned long options = (unsigned long)options_word;
    // Unknown option bits are refused before the caller is queued.
    if (options & ~wait_options) return -EINVAL;
    auto* status = reinterpret_cast<int*>(status_address);
    auto* usage = reinterpret_cast<void*>(usage_address);
    task_struct* self = current;
    wait_queue_entry entry;
    init_waitqueue_entry(&entry, self);
    add_wait_queue(&self->child_exit_wait, &entry);

    long result;
    for (;;) {
        // Set before the scan: a child that changes state after it was looked at wakes the caller,
        // the state returns to running, and schedule does not sleep through the event.
        self->state = TASK_INTERRUPTIBLE;
        bool found = false;
        result = 0;
        task_struct* t = self;
        do {
            for (task_struct* p = t->youngest_child; p; p = p->older_sibling) {
                if (!selected(p, pid, self, options)) continue;
                found = true;
                // A traced child's stop is reported even without WUNTRACED.
                if (p->state == TASK_STOPPED && p->exit_code &&
                    ((options & WUNTRACED) || (p->ptrace & PT_TRACED))) {
                    result = report_stopped(p, status, usage);
                    goto done;
                }
                if (p->state == TASK_ZOMBIE) {
                    result = report_zombie(self, p, status, usage);
                    goto done;
                }
            }
            if (options & WAIT_OWN_CHILDREN) break;
            t = list_entry(t->thread_group.next, task_struct, thread_group);
        } while (t != self);

        if (!found) {
            // No child matches, ready or not, so sleeping could last forever.
            result = -ECHILD;
            break;
        }
        // result is still 0 here, which tells the caller that children exist but none is ready.
        if (options & WNOHANG) break;
        // Tested after the scan, so a child that is ready is reported even when a signal is
        // pending.
        if (self->signal_pending) {
            result = -ERESTART_IF_ALLOWED;
            break;
        }
        schedule();
    }
done:
    self->state = TASK_RUNNING;
    remove_wait_queue(&self->child_exit_wait, &entry);
    return result;
}

extern "C" long sys_waitpid(long pid, long status, long options, long, long, long,
                            exception_frame* frame) {
    // The zero usage address makes usage_copy skip the record.
    return sys_wait4(pid, status, options, 0, 0, 0, frame);
}
