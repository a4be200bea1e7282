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



static bool in_task_block(const task_struct* t, unsigned long sp, unsigned long limit) {
    unsigned long base = reinterpret_cast<unsigned long>(t);
    return sp >= base && sp < base + limit;
}

asmlinkage unsigned long get_wchan(task_struct* t) {
    if (!t || t == current || t->state == TASK_RUNNING) return 0;
    unsigned long sp = t->thread.kernel_sp;
    for (int n = 0; n < 16; ++n) {
        if (!in_task_block(t, sp, 0x1ffc)) return 0;
        unsigned long* frame = reinterpret_cast<unsigned long*>(sp);
        if (n > 0) {
            unsigned long ret = frame[1];
            if (ret < (unsigned long)&sched_code_start ||
                ret >= (unsigned long)&sched_code_end)
                return ret;
        }
        sp = frame[0];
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
        if (next <= sp) break;
        sp = next;
    }
    if (frames > 1) printk("\n");
}
