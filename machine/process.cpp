// The processor side of tasks: the context switch, floating-point ownership, and the
// floating-point use of kernel code.
#include <asm/ptrace.h>
#include <asm/system.h>
#include <asm/thread.h>
#include <tavek/kernel.h>
#include <tavek/sched.h>

extern "C" {
task_struct* switch_stacks(thread_state* prev, thread_state* next);
void giveup_fpu(task_struct* task);
}

constinit task_struct* fpu_owner = nullptr;
constinit task_struct* vector_owner = nullptr;
constinit task_struct* current_task[1] = {&init_task_union.task};

asmlinkage void switch_task_context(task_struct* prev, task_struct* next, task_struct** last) {
    unsigned long flags;
    __save_flags_ptr(&flags);
    __cli();
    current_task[0] = next;
    *last = switch_stacks(&prev->thread, &next->thread);
    __restore_flags(flags);
}

asmlinkage void enable_kernel_fp() { giveup_fpu(fpu_owner); }

asmlinkage void kernel_fp_unavailable(exception_frame* frame) {
    frame->msr |= MSR_FP;
    printk("floating point used in kernel (task=%p, pc=%x)\n", current, unsigned(frame->nip));
}

asmlinkage void exit_thread_state() {
    if (fpu_owner == current) fpu_owner = nullptr;
    if (vector_owner == current) vector_owner = nullptr;
}

asmlinkage void flush_thread_state() { exit_thread_state(); }
asmlinkage void release_thread_state(task_struct*) {}
