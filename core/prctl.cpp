// The process-control call: the signal sent on the parent's death, the dumpable flag and
// the keep-capabilities flag.
#include <tavek/sched.h>
#include <tavek/mm_struct.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {
enum : int {
    PR_SET_PDEATHSIG = 1,
    PR_GET_PDEATHSIG = 2,
    PR_GET_DUMPABLE = 3,
    PR_SET_DUMPABLE = 4,
    PR_GET_KEEPCAPS = 7,
    PR_SET_KEEPCAPS = 8,
};
constexpr unsigned long highest_signal = 64;
}

// The setters check the argument before they touch the task, so a refused call changes nothing.
extern "C" long sys_prctl(int option, unsigned long argument) {
    task_struct* t = current;
    switch (option) {
    case PR_SET_PDEATHSIG:
        // Zero passes and turns the signal off, since exit_notify sends only a nonzero one. A
        // negative value arrives as a huge unsigned number and is refused.
        if (argument > highest_signal) return -EINVAL;
        t->parent_death_signal = int(argument);
        return 0;
    case PR_GET_PDEATHSIG:
        // Unlike the other getters, this one stores its answer through the caller's pointer and
        // returns only the status.
        return user_write_value(t->parent_death_signal, reinterpret_cast<int*>(argument));
    case PR_GET_DUMPABLE:
        return t->mm && t->mm->dumpable ? 1 : 0;
    case PR_SET_DUMPABLE:
        if (argument > 1) return -EINVAL;
        // A task without a map has no flag to set, yet the call still succeeds.
        if (t->mm) t->mm->dumpable = argument;
        return 0;
    case PR_GET_KEEPCAPS:
        return t->keep_capabilities;
    case PR_SET_KEEPCAPS:
        if (argument > 1) return -EINVAL;
        t->keep_capabilities = argument;
        return 0;
    default:
        return -EINVAL;
    }
}
