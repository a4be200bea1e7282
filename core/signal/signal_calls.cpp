// The signal calls that leave the register frame alone: actions, masks, the pending set, the
// alternate stack and the wait for a signal.
#include "signal_internal.h"
#include <tavek/errno.h>
#include <tavek/time.h>
#include <tavek/timer.h>
#include <tavek/export.h>
#include <asm/ptrace.h>
#include <asm/system.h>
#include <asm/uaccess.h>

namespace {

// Handlers under which a pending instance can never be delivered.
bool discards_pending(int sig, unsigned long handler) {
    // A signal that is ignored now may still be pending, because send_sig_info keeps a blocked
    // signal, or one sent to a traced task, whatever its handler.
    if (handler == SIG_IGN) return true;
    // These four have no effect by default. The list has to match the default signals for which
    // signal_kind returns 0.
    return handler == SIG_DFL &&
           (sig == SIGCONT || sig == SIGCHLD || sig == SIGURG || sig == SIGWINCH);
}

void set_blocked(const sigset_t& set) {
    // send_sig_info can run from an interrupt and reads blocked, so the mask and the
    // signal_pending flag derived from it change as one step. Callers have already taken SIGKILL
    // and SIGSTOP out of the set.
    irq_save_guard masked;
    current->blocked = set;
    recalc_sigpending(current);
}

}  // namespace

// Both pointers are kernel memory; the system calls below do the copying from and to the user. A
// null act only queries, which is why SIGKILL and SIGSTOP are refused only when act is given.
extern "C" int set_signal_action(int sig, const signal_action* act, signal_action* oact) {
    if (sig < 1 || sig > SIGRTMAX || (act && (sig == SIGKILL || sig == SIGSTOP))) return -EINVAL;
    task_struct* self = current;
    signal_action* entry = task_action(self, sig);
    // The old action is copied out before the entry is overwritten below.
    if (oact) *oact = *entry;
    if (act) {
        *entry = *act;
        sigset_remove_unblockable(entry->mask);
        // An instance queued under the former handler must not outlive the change, or it would
        // still count as pending with nothing to deliver it to.
        if (discards_pending(sig, entry->handler)) {
            irq_save_guard masked;
            if (pending_remove(&self->pending, sig)) recalc_sigpending(self);
        }
    }
    return 0;
}

extern "C" int set_signal_stack(const signal_stack* new_stack, signal_stack* old_stack,
                                unsigned long sp) {
    task_struct* self = current;
    // The unsigned subtraction tests both ends at once. With base 0x1000 and size 0x2000, sp
    // 0x1800 gives 0x800 and is on the stack, while sp 0x0f00 wraps to a huge value and is not. A
    // size of 0 is never on the stack.
    bool on_stack = sp - self->altstack_sp < self->altstack_size;
    // Captured before any change, so the caller gets the former settings even when both pointers
    // name the same user memory.
    signal_stack old = {self->altstack_sp,
                        self->altstack_size == 0 ? SS_DISABLE : on_stack ? SS_ONSTACK : 0,
                        self->altstack_size};
    if (new_stack) {
        signal_stack s;
        if (user_read_block(&s, new_stack, sizeof(s))) return -EFAULT;
        // A handler is running on the present stack, so it cannot be replaced until that handler
        // has left it.
        if (on_stack) return -EPERM;
        if (s.flags != 0 && s.flags != SS_ONSTACK && s.flags != SS_DISABLE) return -EINVAL;
        if (s.flags == SS_DISABLE) {
            s.base = 0;
            s.size = 0;
        } else if (s.size < MINSIGSTKSZ) {
            return -ENOMEM;
        }
        self->altstack_sp = s.base;
        self->altstack_size = s.size;
    }
    // The new stack is already in force here; a failed write reports -EFAULT without restoring the
    // old one.
    if (old_stack && user_write_block(old_stack, &old, sizeof(old))) return -EFAULT;
    return 0;
}

extern "C" long sys_rt_sigaction(long sig, long act, long oact, long size, long, long,
                                 exception_frame*) {
    if (size != sizeof(sigset_t)) return -EINVAL;
    signal_action new_action, old_action;
    if (act && user_read_block(&new_action, reinterpret_cast<const void*>(act), sizeof(new_action)))
        return -EFAULT;
    // Null pointers are passed on as null, so set_signal_action can tell a query from a change; it
    // also checks the signal number.
    int error = set_signal_action(int(sig), act ? &new_action : nullptr, oact ? &old_action : nullptr);
    if (!error && oact &&
        user_write_block(reinterpret_cast<void*>(oact), &old_action, sizeof(old_action)))
        return -EFAULT;
    return error;
}

// The old one-shot form: the handler runs once, without its signal blocked.
extern "C" long sys_signal(long sig, long handler, long, long, long, long, exception_frame*) {
    signal_action action = {(unsigned long)handler, SA_ONESHOT | SA_NODEFER, 0, {{0, 0}}};
    signal_action old;
    int error = set_signal_action(int(sig), &action, &old);
    return error ? error : long(old.handler);
}

extern "C" long sys_rt_sigprocmask(long how, long set, long oset, long size, long, long,
                                   exception_frame*) {
    if (size != sizeof(sigset_t)) return -EINVAL;
    task_struct* self = current;
    sigset_t old = self->blocked;
    if (set) {
        // A bad way is refused before the mask changes.
        if (how < 0 || how > 2) return -EINVAL;
        sigset_t s;
        if (user_read_block(&s, reinterpret_cast<const void*>(set), sizeof(s))) return -EFAULT;
        sigset_remove_unblockable(s);
        // With how equal to 2 the set from the user replaces the mask as it is; 0 adds to the old
        // mask and 1 takes away from it.
        sigset_t result = s;
        if (how == 0) {
            result.sig[0] = old.sig[0] | s.sig[0];
            result.sig[1] = old.sig[1] | s.sig[1];
        } else if (how == 1) {
            result.sig[0] = old.sig[0] & ~s.sig[0];
            result.sig[1] = old.sig[1] & ~s.sig[1];
        }
        set_blocked(result);
    }
    if (oset && user_write_block(reinterpret_cast<void*>(oset), &old, sizeof(old))) return -EFAULT;
    return 0;
}

// Works on the first mask word only, signals 1 to 32; the second word is carried over from the
// current mask unchanged.
extern "C" long sys_sigprocmask(long how, long set, long oset, long, long, long, exception_frame*) {
    task_struct* self = current;
    unsigned long old = self->blocked.sig[0];
    if (set) {
        unsigned long s;
        if (user_read_value(s, reinterpret_cast<const unsigned long*>(set))) return -EFAULT;
        s &= sig_unblockable_mask;
        sigset_t result = self->blocked;
        if (how == 0) result.sig[0] = old | s;
        else if (how == 1) result.sig[0] = old & ~s;
        else if (how == 2) result.sig[0] = s;
        else return -EINVAL;
        set_blocked(result);
    }
    if (oset && user_write_value(old, reinterpret_cast<unsigned long*>(oset))) return -EFAULT;
    return 0;
}

extern "C" long sys_rt_sigpending(long set, long size, long, long, long, long, exception_frame*) {
    // A shorter size is allowed and yields just the leading bytes. The unsigned comparison also
    // refuses a negative size.
    if ((unsigned long)size > sizeof(sigset_t)) return -EINVAL;
    task_struct* self = current;
    sigset_t s;
    {
        // Both words are read with interrupts masked, so a signal arriving midway cannot give a
        // mixed picture.
        irq_save_guard masked;
        s.sig[0] = self->blocked.sig[0] & self->pending.signal.sig[0];
        s.sig[1] = self->blocked.sig[1] & self->pending.signal.sig[1];
    }
    if (user_write_block(reinterpret_cast<void*>(set), &s, (unsigned long)size)) return -EFAULT;
    return 0;
}

extern "C" long sys_sigpending(long set, long, long, long, long, long, exception_frame* frame) {
    // Four bytes are the first word of the set, signals 1 to 32.
    return sys_rt_sigpending(set, 4, 0, 0, 0, 0, frame);
}

extern "C" long sys_sgetmask(long, long, long, long, long, long, exception_frame*) {
    return long(current->blocked.sig[0]);
}

extern "C" long sys_ssetmask(long mask, long, long, long, long, long, exception_frame*) {
    long old = long(current->blocked.sig[0]);
    // The second word becomes 0, so this call also unblocks every signal above 32.
    set_blocked({{(unsigned long)mask & sig_unblockable_mask, 0}});
    return old;
}

namespace {

// Ticks to wait for a timeout, rounded up, and one more so that a wait is never short.
long timeout_ticks(const timespec& ts) {
    if (ts.tv_sec == 0 && ts.tv_nsec == 0) return 0;
    // A tick is 10000000 ns here: 15 ms rounds up to 2 ticks and returns 3. The cap keeps the
    // product within 32 bits, and with the added tick it comes to 2147483647.
    long ticks = ts.tv_sec >= 21474836
                     ? 2147483646
                     : ts.tv_sec * HZ + (ts.tv_nsec + 9999999) / 10000000;
    return ticks + 1;
}

}  // namespace

extern "C" long sys_rt_sigtimedwait(long set, long uinfo, long utimeout, long size, long, long,
                                    exception_frame*) {
    if (size != sizeof(sigset_t)) return -EINVAL;
    sigset_t others;
    if (user_read_block(&others, reinterpret_cast<const void*>(set), sizeof(others))) return -EFAULT;
    // dequeue_signal skips the signals in its mask, so the wanted set is inverted. Clearing
    // SIGKILL and SIGSTOP first leaves their bits set after the inversion, and the wait never
    // consumes them.
    sigset_remove_unblockable(others);
    others.sig[0] = ~others.sig[0];
    others.sig[1] = ~others.sig[1];

    long wait = MAX_SCHEDULE_TIMEOUT;
    if (utimeout) {
        timespec ts;
        if (user_read_block(&ts, reinterpret_cast<const void*>(utimeout), sizeof(ts)))
            return -EFAULT;
        if (ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000 || ts.tv_sec < 0) return -EINVAL;
        wait = timeout_ticks(ts);
    }

    task_struct* self = current;
    siginfo info;
    int sig;
    {
        // A signal that is already pending is taken at once, without sleeping and even with a zero
        // timeout.
        irq_save_guard masked;
        sig = dequeue_signal(&others, &info);
    }
    if (!sig && wait) {
        sigset_t saved;
        {
            irq_save_guard masked;
            saved = self->blocked;
            // Unblocks the awaited signals for the length of the sleep, since send_sig_info wakes
            // a task only for a signal it does not block.
            self->blocked.sig[0] &= others.sig[0];
            self->blocked.sig[1] &= others.sig[1];
            recalc_sigpending(self);
        }
        self->state = TASK_INTERRUPTIBLE;
        wait = schedule_timeout(wait);
        // The guard lasts to the end of this block, so taking the signal and restoring the mask
        // are one step, and an awaited signal cannot slip in between as an ordinary delivery.
        irq_save_guard masked;
        sig = dequeue_signal(&others, &info);
        self->blocked = saved;
        recalc_sigpending(self);
    }
    if (sig) {
        if (uinfo && siginfo_to_user(reinterpret_cast<siginfo*>(uinfo), &info)) return -EFAULT;
        return sig;
    }
    // Ticks left over mean that something else ended the sleep early; 0 means that the time ran
    // out or that the caller asked only to poll.
    return wait ? -EINTR : -EAGAIN;
}

EXPORT_SYMBOL(set_signal_action);
