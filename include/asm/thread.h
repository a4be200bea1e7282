// The processor side of a task: the thread state kept in its task record, and the switch.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>

struct task_struct;
struct exception_frame;

struct thread_state {
    unsigned long kernel_sp;
    unsigned long unused;
    exception_frame* user_frame;
    unsigned long address_limit;
    unsigned long* page_dir;
    long last_syscall;
    u64 fp_regs[32];
    u64 fp_status;  // FPSCR in the low word
} __aligned(8);
static_assert(sizeof(thread_state) == 288);
static_assert(__builtin_offsetof(thread_state, page_dir) == 16);
static_assert(__builtin_offsetof(thread_state, fp_regs) == 24);
static_assert(__builtin_offsetof(thread_state, fp_status) == 280);

extern "C" {
// The tasks whose values are in the floating-point and vector registers, or none.
extern task_struct* fpu_owner;
extern task_struct* vector_owner;
void switch_task_context(task_struct* prev, task_struct* next, task_struct** last);
void set_context(unsigned long context, unsigned long* page_dir);
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
void print_task_call_chain(task_struct* task);
unsigned long get_wchan(task_struct* task);
// A new program: entry and stack pointer into the frame, user state reset.
void start_thread(exception_frame* frame, unsigned long entry, unsigned long stack);
void exit_thread_state();
void flush_thread_state();
void release_thread_state(task_struct* task);
// The floating-point registers and status word (264 bytes) for a core file; 1.
int copy_fpu_regs(exception_frame* frame, void* area);
// Where a forked child first runs: the return to user mode with 0 (machine/entry.S).
void fork_return();
// The child's frames at the top of its block, returning into fork_return; 0.
int copy_thread_state(int index, unsigned long flags, unsigned long stack, unsigned long size,
                      task_struct* child, exception_frame* parent);
// Gives the floating-point unit up, so that kernel code may use it.
void enable_kernel_fp();
// Saves the task's floating-point registers and takes the unit from it (machine/switch.S).
void giveup_fpu(task_struct* task);
// Stacks of two tasks exchanged; the task that ran before (machine/switch.S).
task_struct* switch_stacks(thread_state* prev, thread_state* next);
// The task running on the processor; current reads it.
extern task_struct* current_task[1];
}
