// The signal calls that need the register frame: the old sigaction, the two suspends and
// sigaltstack.
#include <asm/sigcontext.h>
#include <asm/ptrace.h>
#include <asm/system.h>
#include <asm/uaccess.h>
#include <tavek/signal_act.h>
#include <tavek/errno.h>
#include <tavek/abi/signal.h>

namespace {

// Sleeps until a signal has a handler set up; the old mask goes into the handler's frame and
// the call reads as interrupted once the handler returns.
long suspend_with(sigset_t mask, exception_frame* frame) {
    task_struct* self = current;
    mask.sig[0] &= sig_unblockable_mask;
    sigset_t saved;
    {
        irq_save_guard masked;
        saved = self->blocked;
        self->blocked = mask;
        recalc_sigpending(self);
    }
    frame->result = (unsigned long)-EINTR;
    frame->gpr[3] = EINTR;
    frame->ccr |= syscall_error_flag;
    for (;;) {
        self->state = TASK_INTERRUPTIBLE;
        schedule();
        if (do_signal(&saved, frame)) return long(frame->gpr[3]);
    }
}

}  // namespace

extern "C" long sys_sigaction(long sig, long act, long oact, long, long, long, exception_frame*) {
    signal_action new_action, old_action;
    if (act) {
        old_signal_action a;
        if (user_read_block(&a, reinterpret_cast<const void*>(act), sizeof(a))) return -EFAULT;
        new_action = {reinterpret_cast<unsigned long>(a.sa_handler), u32(a.sa_flags),
                      reinterpret_cast<unsigned long>(a.sa_restorer), {{a.sa_mask, 0}}};
    }
    int error = set_signal_action(int(sig), act ? &new_action : nullptr, oact ? &old_action : nullptr);
    if (!error && oact) {
        old_signal_action o = {reinterpret_cast<void (*)(int)>(old_action.handler),
                               old_action.mask.sig[0], old_action.flags,
                               reinterpret_cast<void (*)()>(old_action.restorer)};
        if (user_write_block(reinterpret_cast<void*>(oact), &o, sizeof(o))) return -EFAULT;
    }
    return error;
}

extern "C" long sys_sigsuspend(long mask, long, long, long, long, long, exception_frame* frame) {
    return suspend_with({{(unsigned long)mask, 0}}, frame);
}

extern "C" long sys_rt_sigsuspend(long set, long size, long, long, long, long,
                                  exception_frame* frame) {
    if (size != sizeof(sigset_t)) return -EINVAL;
    sigset_t mask;
    if (user_read_block(&mask, reinterpret_cast<const void*>(set), sizeof(mask))) return -EFAULT;
    return suspend_with(mask, frame);
}

extern "C" long sys_sigaltstack(long new_stack, long old_stack, long, long, long, long,
                                exception_frame* frame) {
    return set_signal_stack(reinterpret_cast<const signal_stack*>(new_stack),
                            reinterpret_cast<signal_stack*>(old_stack), frame->gpr[1]);
}

// Sleeps until a signal arrives; restarted only when no handler runs for it.
extern "C" long sys_pause(long, long, long, long, long, long, exception_frame*) {
    current->state = TASK_INTERRUPTIBLE;
    schedule();
    return -ERESTART_NO_HANDLER;
}
