// Tracing of one task by another: the flags of a task's ptrace word and the routines the
// ptrace call builds on.
#pragma once
#include <tavek/types.h>

struct task_struct;
struct exception_frame;

constexpr unsigned long PT_TRACED = 0x1;
constexpr unsigned long PT_TRACESYS = 0x2;   // stop at the entry and exit of system calls
constexpr unsigned long PT_DTRACE = 0x4;     // delayed trace, cleared by execve
constexpr unsigned long PT_PTRACE_CAP = 0x10;  // the tracer had CAP_SYS_PTRACE at attach

enum : long {
    PTRACE_TRACEME = 0,
    PTRACE_PEEKTEXT = 1,
    PTRACE_PEEKDATA = 2,
    PTRACE_PEEKUSR = 3,
    PTRACE_POKETEXT = 4,
    PTRACE_POKEDATA = 5,
    PTRACE_POKEUSR = 6,
    PTRACE_CONT = 7,
    PTRACE_KILL = 8,
    PTRACE_SINGLESTEP = 9,
    PTRACE_ATTACH = 16,
    PTRACE_DETACH = 17,
    PTRACE_SYSCALL = 24,
};

extern "C" {
int ptrace_check_child(task_struct* child, int kill);
int ptrace_attach_task(task_struct* task);
// Whether the current task could trace task: its own ids, dumpable, or CAP_SYS_PTRACE.
bool may_trace_task(const task_struct* task);
int ptrace_detach_task(task_struct* child, unsigned long sig);
// Bytes copied between buffer and the task's memory; write non-zero stores into the task.
int process_vm_copy(task_struct* task, unsigned long address, void* buffer, int length,
                    int write);
int ptrace_read_block(task_struct* task, unsigned long address, void* user_buffer, int length);
int ptrace_write_block(task_struct* task, unsigned long address, const void* user_buffer,
                       int length);
void disable_single_step(task_struct* task);
void syscall_trace();
}
