// Signal delivery on the way back to user mode: default actions, the stop of a traced task,
// the restart of an interrupted call, and the handler's context.
#include <asm/sigcontext.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <asm/system.h>
#include <asm/uaccess.h>
#include <tavek/signal_act.h>
#include <tavek/exit.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include <tavek/ptrace.h>
#include <tavek/binfmt.h>


namespace {

// Takes pending signals one at a time until one has a handler or none is left. do_signal lets a
// tracer change or drop a signal, applies ignored and default actions itself, and passes a caught
// one to handle_signal, which writes the context to the user stack and widens the blocked mask. An
// interrupted call is rewound after that, and setup_frame or setup_rt_frame saves the registers
// last, so the saved copy already holds the restart. A failed write to the user stack ends the
// task.
constexpr unsigned long trap_syscall = 0xc00;

bool in_syscall(const exception_frame* f) { return f->trap == trap_syscall; }

// Signals count from 1 and 32 of them share a word: signal 32 is in word 0, signal 33 in word 1.
bool sigset_has(const sigset_t& s, int sig) { return s.sig[(sig - 1) >> 5] & sigmask_bit(sig); }

int altstack_flags(const task_struct* t, unsigned long sp) {
    if (t->altstack_size == 0) return SS_DISABLE;
    // The unsigned difference tests both ends at once. With base 0x10000 and size 0x2000, 0x11000
    // gives 0x1000 and is on the stack, while 0xf000 wraps to a huge value and is not. A result of
    // 0 means a stack is set but not in use.
    return sp - t->altstack_sp < t->altstack_size ? SS_ONSTACK : 0;
}

bool dumps_core(int sig) {
    switch (sig) {
    case SIGQUIT: case SIGILL: case SIGTRAP: case SIGABRT: case SIGBUS: case SIGFPE:
    case SIGSEGV: case SIGXCPU: case SIGXFSZ: case SIGSYS:
        return true;
    default:
        return false;
    }
}

void stop_and_tell_parent(task_struct* self, int sig, bool notify) {
    // The state changes before the parent is told, so a parent that looks at once finds the task
    // stopped.
    self->state = TASK_STOPPED;
    self->exit_code = sig;
    if (notify) notify_parent(self, SIGCHLD);
    schedule();
}

// Reap every zombie child without waiting for one.
void reap_zombies() {
    // A reaped child gives its pid. 0 means the remaining children still run and a negative value
    // means there are none, so either ends the loop.
    while (sys_wait4(-1, 0, WNOHANG, 0, 0, 0, nullptr) > 0) {}
}

}  // namespace

extern "C" __noreturn void signal_frame_fault() { task_exit(SIGSEGV); }

extern "C" int handle_signal(int sig, signal_action* action, siginfo* info, sigset_t* oldset,
                             exception_frame* frame, unsigned long* newsp,
                             unsigned long* regblock) {
    task_struct* self = current;
    // A handler is about to run, so a call that may not restart across it becomes an EINTR failure
    // here. do_signal then finds no restart code in result and leaves nip alone.
    if (in_syscall(frame) && (long(frame->result) == -ERESTART_NO_HANDLER ||
                              (long(frame->result) == -ERESTART_IF_ALLOWED &&
                               !(action->flags & SA_RESTART)))) {
        frame->result = (unsigned long)-EINTR;
        frame->gpr[3] = EINTR;
        frame->ccr |= syscall_error_flag;
    }

    if (action->flags & SA_SIGINFO) {
        *newsp -= sizeof(rt_signal_frame);
        auto* rt = reinterpret_cast<rt_signal_frame*>(*newsp);
        if (!user_range_ok(rt, sizeof(*rt))) return -EFAULT;
        rt_signal_frame f;
        memset(&f, 0, sizeof(f));
        f.pinfo = &rt->info;
        f.puc = &rt->uc;
        f.info = *info;
        f.uc.flags = 0;
        f.uc.link = nullptr;
        f.uc.stack = {self->altstack_sp, altstack_flags(self, frame->gpr[1]), self->altstack_size};
        f.uc.mcontext.handler = action->handler;
        f.uc.mcontext.signal = sig;
        f.uc.mcontext.regs = reinterpret_cast<signal_register_block*>(*regblock);
        f.uc.mask = *oldset;
        // The words the layout leaves unwritten stay as the stack had them.
        if (user_write_block(&rt->pinfo, &f.pinfo, 8 + sizeof(siginfo) + 8 + sizeof(signal_stack)) ||
            user_write_value(f.uc.mcontext.signal, &rt->uc.mcontext.signal) ||
            user_write_value(f.uc.mcontext.handler, &rt->uc.mcontext.handler) ||
            user_write_value(f.uc.mcontext.regs, &rt->uc.mcontext.regs) ||
            user_write_block(&rt->uc.mask, &f.uc.mask, sizeof(f.uc.mask)))
            return -EFAULT;
    } else {
        *newsp -= sizeof(sigcontext);
        auto* sc = reinterpret_cast<sigcontext*>(*newsp);
        if (!user_range_ok(sc, sizeof(*sc))) return -EFAULT;
        sigcontext c;
        c.oldmask_high = oldset->sig[1];
        c.signal = sig;
        c.handler = action->handler;
        c.oldmask = oldset->sig[0];
        c.regs = reinterpret_cast<signal_register_block*>(*regblock);
        // The write begins at oldmask_high and is 12 bytes short of the whole record, which leaves
        // out the words of c that were never filled in.
        if (user_write_block(&sc->oldmask_high, &c.oldmask_high, sizeof(c) - 12)) return -EFAULT;
    }

    // The context already holds the handler's address, and setup_frame reads it from there, so the
    // reset touches only later deliveries.
    if (action->flags & SA_ONESHOT) action->handler = SIG_DFL;
    // oldset may point at self->blocked itself, so the old mask has to be in the context before
    // these bits are added.
    if (!(action->flags & SA_NODEFER)) {
        irq_save_guard masked;
        self->blocked.sig[0] |= action->mask.sig[0];
        self->blocked.sig[1] |= action->mask.sig[1];
        self->blocked.sig[sigmask_word(sig)] |= sigmask_bit(sig);
        recalc_sigpending(self);
    }
    return 0;
}

extern "C" int do_signal(sigset_t* oldset, exception_frame* frame) {
    task_struct* self = current;
    if (!oldset) oldset = &self->blocked;
    unsigned long newsp = 0, regblock = 0;
    bool delivered = false, extended = false;
    siginfo info;

    for (;;) {
        memset(&info, 0, sizeof(info));
        int sig;
        {
            irq_save_guard masked;
            sig = dequeue_signal(&self->blocked, &info);
        }
        if (!sig) break;

        if ((self->ptrace & PT_TRACED) && sig != SIGKILL) {
            stop_and_tell_parent(self, sig, true);
            int chosen = self->exit_code;
            self->exit_code = 0;
            // The tracer leaves its choice in exit_code: 0 drops the signal and another number
            // replaces it.
            if (chosen == 0 || chosen == SIGSTOP) continue;
            if (chosen != sig) {
                sig = chosen;
                memset(&info, 0, sizeof(info));
                info.signo = sig;
                info.code = SI_USER;
                info.kill.pid = self->parent->pid;
                info.kill.uid = self->parent->uid;
            }
            if (sigset_has(self->blocked, sig)) {
                // A replacement that the task blocks is queued again instead of being delivered
                // past the mask.
                send_sig_info(sig, &info, self);
                continue;
            }
        }

        signal_action* action = &self->signal_actions->action[sig - 1];
        if (action->handler == SIG_IGN) {
            if (sig == SIGCHLD) reap_zombies();
            continue;
        }
        if (action->handler == SIG_DFL) {
            if (self->pid == 1) continue;
            switch (sig) {
            case SIGCHLD: case SIGCONT: case SIGURG: case SIGWINCH:
                continue;
            case SIGTSTP: case SIGTTIN: case SIGTTOU:
                if (pgrp_is_orphaned(self->process_group)) continue;
                [[fallthrough]];
            case SIGSTOP: {
                signal_action* parent_chld = self->parent->signal_actions
                                                 ? &self->parent->signal_actions->action[SIGCHLD - 1]
                                                 : nullptr;
                // A parent without an action table is told too; only SA_NOCLDSTOP on its SIGCHLD
                // action keeps the stop quiet.
                stop_and_tell_parent(self, sig, !parent_chld || !(parent_chld->flags & SA_NOCLDSTOP));
                continue;
            }
            default: {
                long code = sig;
                // Bit 0x80 records that a core was written: SIGSEGV is 11, so the code becomes
                // 0x8b.
                if (dumps_core(sig) && write_core_dump(sig, frame)) code |= 0x80;
                exit_on_fatal_signal(sig, code, &info);
            }
            }
        }

        newsp = frame->gpr[1];
        // A task already on its alternate stack carries on below its current pointer; starting
        // from the top again would overwrite the outer handler's frames.
        if ((action->flags & SA_ONSTACK) && altstack_flags(self, newsp) == 0)
            newsp = self->altstack_sp + self->altstack_size;
        // The register block goes on top and handle_signal puts the context directly below it. The
        // sigreturn code relies on the two touching.
        regblock = newsp - sizeof(signal_register_block);
        newsp = regblock;
        extended = action->flags & SA_SIGINFO;
        if (handle_signal(sig, action, &info, oldset, frame, &newsp, &regblock))
            signal_frame_fault();
        delivered = true;
        break;
    }

    // This also runs when no handler was found. The result overwrote the first argument, so it is
    // put back, and nip steps back one 4-byte instruction to issue the call again: 0x1004 becomes
    // 0x1000.
    if (in_syscall(frame)) {
        long result = long(frame->result);
        if (result == -ERESTART_IF_ALLOWED || result == -ERESTART_ALWAYS ||
            result == -ERESTART_NO_HANDLER) {
            frame->gpr[3] = frame->orig_gpr3;
            frame->nip -= 4;
            frame->result = 0;
        }
    }

    // On 0 suspend_with goes back to sleep; on 1 it returns so that the handler can run.
    if (!delivered) return 0;
    auto* regs = reinterpret_cast<signal_register_block*>(regblock);
    int error = extended ? setup_rt_frame(frame, regs, reinterpret_cast<rt_signal_frame*>(newsp))
                    : setup_frame(frame, regs, reinterpret_cast<sigcontext*>(newsp));
    if (error) signal_frame_fault();
    return 1;
}
