// Writing the register block of a signal frame, pointing the registers at the handler, and
// taking the frame down again in sigreturn and rt_sigreturn.
#include <asm/sigcontext.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <asm/cache.h>
#include <asm/system.h>
#include <asm/uaccess.h>
#include <tavek/signal_act.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include <asm/thread.h>

namespace {

// Builds and takes down the user-stack side of signal delivery. setup_frame and setup_rt_frame
// save the registers in the block above the context that handle_signal wrote, then aim the frame
// at the handler with link set to a trampoline. When the handler returns, the trampoline makes the
// matching sigreturn call, which finds the context again from gpr[1]. It then either puts the
// saved registers back or starts the handler of the next stacked context. siginfo_to_user stands
// apart and copies a signal record out to the user.
constexpr size_t frame_words_size = sizeof(exception_frame);
// Covers 32 registers of 8 bytes and the 8 bytes from fp_status on, 264 in all. The assertion
// below keeps the two adjacent, so one copy moves both.
constexpr size_t fp_block_size = sizeof(u64) * 33;
static_assert(__builtin_offsetof(thread_state, fp_status) ==
              __builtin_offsetof(thread_state, fp_regs) + 256);

void fpu_release(const exception_frame* frame) {
    // With MSR_FP set, the task's current values are in the FPU and not in its thread state. They
    // have to be moved out before thread.fp_regs is saved to the user, and before it is refilled,
    // or a later save would overwrite the restored values.
    if (frame->msr & MSR_FP) giveup_fpu(current);
}

// The register block, the trampoline and the stack frame under the context; the handler's
// registers are left to the caller.
int write_register_block(exception_frame* frame, signal_register_block* regs,
                         unsigned long tramp_first, void* context) {
    if (!user_range_ok(regs, sizeof(*regs))) return -EFAULT;
    task_struct* self = current;
    fpu_release(frame);
    const unsigned long tramp[2] = {tramp_first, trampoline_sc};
    // The frame is copied while gpr[1], nip and link still hold the interrupted values; they are
    // redirected only after this succeeds.
    if (user_write_block(regs->gregs, frame, frame_words_size) ||
        user_write_block(regs->fpregs, self->thread.fp_regs, fp_block_size) ||
        user_write_block(regs->tramp, tramp, sizeof(tramp)))
        return -EFAULT;
    // The trampoline was stored as data, and PowerPC does not keep the instruction cache in step
    // with such stores. Without the flush the handler could return into stale instructions.
    flush_icache_range((unsigned long)regs->tramp, (unsigned long)(regs->tramp + 2));
    self->thread.fp_status = 0;

    unsigned long sp = (unsigned long)context - signal_frame_size;
    // The interrupted stack pointer is stored at the new stack top as the back chain, so the
    // handler's frame links to the code it interrupted.
    if (user_write_value(frame->gpr[1], reinterpret_cast<unsigned long*>(sp))) return -EFAULT;
    frame->gpr[1] = sp;
    frame->link = (unsigned long)regs->tramp;
    return 0;
}

void set_blocked_from_user(sigset_t set) {
    set.sig[0] &= sig_unblockable_mask;
    irq_save_guard masked;
    current->blocked = set;
    // A signal held back by the old mask may be deliverable under the new one, so the pending
    // state is worked out again.
    recalc_sigpending(current);
}

// The saved registers back into the frame: the program chooses none of the machine state but
// its floating-point exception mode.
int restore_register_block(exception_frame* frame, const signal_register_block* regs) {
    // Read into a local first: a fault leaves the frame untouched, and the live msr is still there
    // for the merge.
    exception_frame saved;
    if (user_read_block(&saved, regs->gregs, frame_words_size)) return -EFAULT;
    saved.msr = (frame->msr & ~sigreturn_user_msr_bits) | (saved.msr & sigreturn_user_msr_bits);
    *frame = saved;
    if (user_read_block(current->thread.fp_regs, regs->fpregs, fp_block_size)) return -EFAULT;
    return 0;
}

}  // namespace

extern "C" int setup_frame(exception_frame* frame, signal_register_block* regs, sigcontext* context) {
    if (write_register_block(frame, regs, trampoline_sigreturn, context)) return -EFAULT;
    sigcontext c;
    if (user_read_block(&c, context, sizeof(c))) return -EFAULT;
    // The address comes from the context and not from the action, which SA_ONESHOT may already
    // have reset to SIG_DFL.
    frame->nip = c.handler;
    frame->gpr[3] = (unsigned long)c.signal;
    frame->gpr[4] = (unsigned long)context;
    return 0;
}

extern "C" int setup_rt_frame(exception_frame* frame, signal_register_block* regs,
                              rt_signal_frame* rt) {
    if (write_register_block(frame, regs, trampoline_rt_sigreturn, rt)) return -EFAULT;
    sigcontext c;
    if (user_read_block(&c, &rt->uc.mcontext, sizeof(c))) return -EFAULT;
    frame->nip = c.handler;
    frame->gpr[3] = (unsigned long)c.signal;
    frame->gpr[4] = (unsigned long)&rt->info;
    frame->gpr[5] = (unsigned long)&rt->uc;
    frame->gpr[6] = (unsigned long)rt;
    return 0;
}

extern "C" int sigreturn_restore(exception_frame* frame, long* result) {
    // Reverses the subtraction in write_register_block: the handler returns with gpr[1] at the
    // stack frame just below its context.
    auto* sc = reinterpret_cast<sigcontext*>(frame->gpr[1] + signal_frame_size);
    sigcontext c;
    if (user_read_block(&c, sc, sizeof(c))) return -EFAULT;
    set_blocked_from_user({{c.oldmask, c.oldmask_high}});
    fpu_release(frame);
    // do_signal places the register block directly after the context, so equality means no other
    // handler is waiting and the interrupted code can resume.
    if (c.regs == reinterpret_cast<signal_register_block*>(sc + 1)) {
        if (restore_register_block(frame, c.regs)) return -EFAULT;
        *result = long(frame->result);
        return 0;
    }
    // Another context was stacked above this one: run its handler next.
    sigcontext* next = sc + 1;
    sigcontext n;
    if (user_read_block(&n, next, sizeof(n))) return -EFAULT;
    unsigned long saved_sp;
    // gpr[1] now points into the signal frames, so the interrupted stack pointer is taken from the
    // saved registers to form the next back chain.
    if (user_read_value(saved_sp, &n.regs->gregs[1])) return -EFAULT;
    unsigned long sp = (unsigned long)next - signal_frame_size;
    if (user_write_value(saved_sp, reinterpret_cast<unsigned long*>(sp))) return -EFAULT;
    frame->gpr[1] = sp;
    frame->nip = n.handler;
    frame->gpr[3] = (unsigned long)n.signal;
    frame->gpr[4] = (unsigned long)next;
    // The register block already holds a trampoline, so none is written here; this handler's
    // return enters sigreturn again for the context after it.
    frame->link = (unsigned long)n.regs->tramp;
    current->thread.fp_status = 0;
    *result = n.signal;
    return 0;
}

extern "C" int rt_sigreturn_restore(exception_frame* frame, long* result) {
    auto* rt = reinterpret_cast<rt_signal_frame*>(frame->gpr[1] + signal_frame_size);
    sigcontext c;
    sigset_t mask;
    if (user_read_block(&c, &rt->uc.mcontext, sizeof(c)) ||
        user_read_block(&mask, &rt->uc.mask, sizeof(mask)))
        return -EFAULT;
    // The mask is restored even when another context follows, so the next handler runs under the
    // mask saved in this one.
    set_blocked_from_user(mask);
    fpu_release(frame);
    if (c.regs == reinterpret_cast<signal_register_block*>(rt + 1)) {
        if (restore_register_block(frame, c.regs)) return -EFAULT;
        // A refused stack record leaves the current one; the registers are already back.
        set_signal_stack(&rt->uc.stack, nullptr, frame->gpr[1]);
        *result = long(frame->result);
        return 0;
    }
    // Contexts of this kind lie one rt_signal_frame apart, so the next begins where this one ends.
    rt_signal_frame* next = rt + 1;
    sigcontext n;
    if (user_read_block(&n, &next->uc.mcontext, sizeof(n))) return -EFAULT;
    unsigned long saved_sp;
    if (user_read_value(saved_sp, &n.regs->gregs[1])) return -EFAULT;
    unsigned long sp = (unsigned long)next - signal_frame_size;
    if (user_write_value(saved_sp, reinterpret_cast<unsigned long*>(sp))) return -EFAULT;
    frame->gpr[1] = sp;
    frame->nip = n.handler;
    frame->gpr[3] = (unsigned long)n.signal;
    frame->gpr[4] = (unsigned long)&next->info;
    frame->gpr[5] = (unsigned long)&next->uc;
    frame->gpr[6] = (unsigned long)next;
    frame->link = (unsigned long)n.regs->tramp;
    current->thread.fp_status = 0;
    *result = n.signal;
    return 0;
}

extern "C" long sys_sigreturn(long, long, long, long, long, long, exception_frame* frame) {
    long result;
    // signal_frame_fault does not return, so result is set whenever the return below is reached.
    // It is the saved call result after a full restore, or the signal number when another handler
    // runs next.
    if (sigreturn_restore(frame, &result)) signal_frame_fault();
    return result;
}

extern "C" long sys_rt_sigreturn(long, long, long, long, long, long, exception_frame* frame) {
    long result;
    if (rt_sigreturn_restore(frame, &result)) signal_frame_fault();
    return result;
}

// The fields a user may see of a record the kernel made; one a user sent goes out whole.
extern "C" int siginfo_to_user(siginfo* to, const siginfo* from) {
    if (!user_range_ok(to, sizeof(siginfo))) return -EFAULT;
    if (from->code < 0) return user_write_block(to, from, sizeof(siginfo)) ? -EFAULT : 0;
    auto* words = reinterpret_cast<const unsigned long*>(from);
    auto* out = reinterpret_cast<unsigned long*>(to);
    int error = 0;
    error |= user_write_value((unsigned long)from->signo, &out[0]);
    error |= user_write_value((unsigned long)from->error, &out[1]);
    // The user sees only the low half of the code; the high half is the class used by the switch
    // below. A code of 0x30001 goes out as 1 and selects class 3.
    error |= user_write_value((unsigned long)(long)(short)from->code, &out[2]);
    error |= user_write_value(words[3], &out[3]);
    // Words 0 to 3 are written by now. A fault record adds none, a child record adds words 4 to 7,
    // and other records add word 4 alone.
    switch (from->code >> 16) {
    case SI_CLASS_FAULT:
        break;
    case SI_CLASS_CHILD:
        error |= user_write_value(words[5], &out[5]);
        error |= user_write_value(words[6], &out[6]);
        error |= user_write_value(words[7], &out[7]);
        [[fallthrough]];
    default:
        error |= user_write_value(words[4], &out[4]);
    }
    return error ? -EFAULT : 0;
}
