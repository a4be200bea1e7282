// Offsets of task-record fields that the entry code reaches, published as absolute link-time
// symbols so the assembly and the C++ layout cannot drift apart.
#include <tavek/sched.h>
#include <tavek/ptrace.h>
#include <asm/ptrace.h>
#include <asm/ppc_asm.h>

#define PUBLISH(sym, value) asm volatile(".globl " #sym "\n .set " #sym ", %0" : : "n"(value))

[[gnu::used]] static void publish_task_offsets() {
    PUBLISH(TSK_THREAD, __builtin_offsetof(task_struct, thread));
    PUBLISH(TSK_RESCHED, __builtin_offsetof(task_struct, resched_needed));
    PUBLISH(TSK_SIGPENDING, __builtin_offsetof(task_struct, signal_pending));
    PUBLISH(TSK_PTRACE, __builtin_offsetof(task_struct, ptrace));
    PUBLISH(TASK_STRUCT_SIZE, sizeof(task_struct));
    // Flag values the entry code tests, under the names of their one definition.
    PUBLISH(PT_SYSCALL_STOPS, PT_TRACED | PT_TRACESYS);
    PUBLISH(SYSCALL_ERROR_FLAG_HIGH, syscall_error_flag >> 16);
}

static_assert(__builtin_offsetof(task_struct, thread) < 0x8000);
static_assert(__builtin_offsetof(thread_state, user_frame) == THREAD_USER_FRAME);
static_assert(__builtin_offsetof(thread_state, page_dir) == THREAD_PGDIR);
static_assert(__builtin_offsetof(thread_state, last_syscall) == THREAD_LAST_SYSCALL);
static_assert(__builtin_offsetof(thread_state, fp_status) == THREAD_FPSCR);
static_assert(sizeof(task_union) == TASK_BLOCK_SIZE);
