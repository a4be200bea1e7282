// The processor side of tasks: the context switch, floating-point ownership, and the
// floating-point use of kernel code.
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/ptrace.h>
#include <asm/system.h>
#include <asm/thread.h>
#include <asm/traps.h>
#include <tavek/kernel.h>
#include <tavek/sched.h>
#include <tavek/binfmt.h>
#include <tavek/fork.h>
#include <tavek/namei.h>
#include <tavek/ptrace.h>
#include <tavek/signal.h>

// Manages tasks' stacks and register state, with the floating-point unit handed over lazily. A
// task's newest registers may sit in the unit while fpu_owner names it, so copy_thread_state and
// copy_fpu_regs call giveup_fpu before they read the saved copy. copy_thread_state also lays out
// the frames on which switch_stacks first resumes a child. get_wchan and print_task_call_chain
// start from the same thread.kernel_sp and follow the chain of saved stack pointers.
constinit task_struct* fpu_owner = nullptr;
constinit task_struct* vector_owner = nullptr;
constinit task_struct* current_task[1] = {&init_task_union.task};

asmlinkage void switch_task_context(task_struct* prev, task_struct* next, task_struct** last) {
    // Between the next two statements current_task already names the new task while the old stack
    // is still in use, so no interrupt may arrive there.
    irq_save_guard masked;
    current_task[0] = next;
    *last = switch_stacks(&prev->thread, &next->thread);
}

asmlinkage void enable_kernel_fp() { giveup_fpu(fpu_owner); }

asmlinkage void kernel_fp_unavailable(exception_frame* frame) {
    // The bit goes into the saved state, so the interrupted instruction runs again with the unit
    // enabled; without it the same trap would repeat.
    frame->msr |= MSR_FP;
    printk("floating point used in kernel (task=%p, pc=%x)\n", current, unsigned(frame->nip));
}

// Ownership is dropped without saving, because the registers are no longer wanted. A pointer left
// behind would make a later enable_kernel_fp pass this task to giveup_fpu.
asmlinkage void exit_thread_state() {
    if (fpu_owner == current) fpu_owner = nullptr;
    if (vector_owner == current) vector_owner = nullptr;
}

asmlinkage void flush_thread_state() { exit_thread_state(); }
asmlinkage void release_thread_state(task_struct*) {}



static bool in_task_block(const task_struct* t, unsigned long sp, unsigned long limit) {
    unsigned long base = reinterpret_cast<unsigned long>(t);
    return sp >= base && sp < base + limit;
}

asmlinkage unsigned long get_wchan(task_struct* t) {
    if (!t || t == current || t->state == TASK_RUNNING) return 0;
    unsigned long sp = t->thread.kernel_sp;
    for (int n = 0; n < 16; ++n) {
        sp = *reinterpret_cast<unsigned long*>(sp);
        // The limit leaves room for the word read after the saved pointer: the highest aligned sp
        // is base + 0x1ff8, whose second word ends at base + 0x2000.
        if (!in_task_block(t, sp, 0x1ffc)) return 0;
        if (n > 0) {
            unsigned long ret = reinterpret_cast<unsigned long*>(sp)[1];
            // Return addresses inside the scheduler's own code are passed over, so the result is
            // the place that went to sleep. If 16 steps find none, the answer is 0.
            if (ret < (unsigned long)&sched_code_start || ret >= (unsigned long)&sched_code_end)
                return ret;
        }
    }
    return 0;
}

asmlinkage void print_task_call_chain(task_struct* t) {
    if (!t) return;
    unsigned long sp = t->thread.kernel_sp, end = reinterpret_cast<unsigned long>(t) + TASK_UNION_SIZE;
    int frames = 0;
    while (frames < 16 && sp && sp < end && !(sp & 3)) {
        unsigned long* frame = reinterpret_cast<unsigned long*>(sp);
        if (frames > 0) printk("[%08lx] ", frame[1]);
        ++frames;
        unsigned long next = frame[0];
        // The stack grows down, so each caller's frame must lie higher. Stopping otherwise
        // prevents endless walks on a looped or damaged chain; a zero link ends here too.
        if (next <= sp) break;
        sp = next;
    }
    if (frames > 1) printk("\n");
}

// The child's frame is a copy of the parent's at the top of its block, with a switch frame
// below it that returns into fork_return.
asmlinkage int copy_thread_state(int, unsigned long, unsigned long, unsigned long,
                                 task_struct* child, exception_frame* parent) {
    unsigned long top = reinterpret_cast<unsigned long>(child) + TASK_UNION_SIZE;
    auto* frame = reinterpret_cast<exception_frame*>(top - sizeof(exception_frame));
    *frame = *parent;
    // A child of kernel code has no user registers to return to, so it gets a fresh stack pointer
    // and its own task pointer in r2. A null user_frame tells the ptrace code that there is no
    // frame to edit.
    if (!user_mode(frame)) {
        frame->gpr[1] = top;
        frame->gpr[2] = reinterpret_cast<unsigned long>(child);
        child->thread.user_frame = nullptr;
    } else {
        child->thread.user_frame = frame;
    }
    // r3 carries the system-call result, so the child sees fork return 0.
    frame->gpr[3] = 0;
    unsigned long switch_base = reinterpret_cast<unsigned long>(frame) - STACK_FRAME_OVERHEAD -
                                INT_FRAME_SIZE;
    auto* sw = reinterpret_cast<exception_frame*>(switch_base + STACK_FRAME_OVERHEAD);
    memset(reinterpret_cast<void*>(switch_base), 0, INT_FRAME_SIZE);
    *reinterpret_cast<unsigned long*>(switch_base) = reinterpret_cast<unsigned long>(frame) -
                                                     STACK_FRAME_OVERHEAD;
    sw->nip = sw->link = reinterpret_cast<unsigned long>(&fork_return);
    sw->gpr[2] = reinterpret_cast<unsigned long>(child);
    sw->msr = MSR_KERNEL;
    sw->trap = 0xff0;
    child->thread.kernel_sp = switch_base;
    if (parent->msr & MSR_FP) {
        // The parent's live registers must reach its thread state before the memcpy below, or the
        // child would inherit old values. With MSR_FP cleared, the child's first floating-point
        // instruction traps instead of using registers that are not its own.
        giveup_fpu(current);
        frame->msr &= ~(MSR_FP | MSR_FE0 | MSR_FE1);
    }
    memcpy(child->thread.fp_regs, current->thread.fp_regs, sizeof(child->thread.fp_regs));
    child->thread.fp_status = current->thread.fp_status;
    child->thread.last_syscall = -1;
    return 0;
}

asmlinkage void start_thread(exception_frame* frame, unsigned long entry, unsigned long stack) {
    current->thread.address_limit = 1;
    memset(frame->gpr, 0, sizeof(frame->gpr));
    frame->ctr = frame->link = frame->xer = frame->ccr = frame->mq = 0;
    frame->msr = MSR_USER;
    frame->nip = entry;
    // Has to follow the memset above, which clears r1 with the other registers.
    frame->gpr[1] = stack;
    if (fpu_owner == current) fpu_owner = nullptr;
    if (vector_owner == current) vector_owner = nullptr;
    current->thread.fp_status = 0;
}

// The 32 registers and the status slot, 264 bytes, for a core dump.
asmlinkage int copy_fpu_regs(exception_frame* frame, void* area) {
    if (frame->msr & MSR_FP) giveup_fpu(current);
    // The extra 8 bytes run on from fp_regs into fp_status, so the two fields must stay adjacent;
    // fp_word in ptrace.cpp asserts this at compile time.
    memcpy(area, current->thread.fp_regs, sizeof(current->thread.fp_regs) + 8);
    return 1;
}

static long fork_with(unsigned long flags, unsigned long stack, exception_frame* frame) {
    return fork_task(flags, stack, frame, 0);
}

asmlinkage long sys_fork(long, long, long, long, long, long, exception_frame* frame) {
    return fork_with(SIGCHLD, frame->gpr[1], frame);
}

asmlinkage long sys_vfork(long, long, long, long, long, long, exception_frame* frame) {
    return fork_with(CLONE_VFORK_WAIT | CLONE_SHARE_MAP | SIGCHLD, frame->gpr[1], frame);
}

asmlinkage long sys_clone(long flags, long, long, long, long, long, exception_frame* frame) {
    return fork_with((unsigned long)flags, frame->gpr[1], frame);
}

asmlinkage long sys_execve(long path, long argv, long envp, long, long, long,
                           exception_frame* frame) {
    char* name = getname(reinterpret_cast<const char*>(path));
    long error = reinterpret_cast<long>(name);
    // getname reports failure as a negative error number in the pointer itself, so there is no
    // name to release here. Past this point putname runs whether or not do_execve succeeds.
    if (IS_ERR_VALUE((unsigned long)error)) return error;
    if (frame->msr & MSR_FP) giveup_fpu(current);
    error = do_execve(name, reinterpret_cast<char**>(argv), reinterpret_cast<char**>(envp), frame);
    if (error == 0) current->ptrace &= ~PT_DTRACE;
    putname(name);
    return error;
}
