// Signal frames on the user stack. Below the interrupted stack pointer lies the register
// block, directly under it the plain context or the extended frame, and under that a 64-byte
// frame for the handler whose back chain is the interrupted stack pointer.
#pragma once
#include <tavek/types.h>
#include <tavek/signal.h>
#include <tavek/sched.h>

constexpr unsigned long trampoline_sigreturn = 0x38007777;     // li r0, 0x7777
constexpr unsigned long trampoline_rt_sigreturn = 0x38006666;  // li r0, 0x6666
constexpr unsigned long trampoline_sc = 0x44000002;
constexpr unsigned long signal_frame_size = 64;
// The machine-state bits a program may hand back through sigreturn.
constexpr unsigned long sigreturn_user_msr_bits = 0x900;

struct signal_register_block {
    unsigned long gregs[48];  // the exception frame's 44 words, 16 bytes left unwritten
    u64 fpregs[33];           // 32 registers, then the FPSCR
    unsigned long tramp[2];
    unsigned long abigap[56];  // left to callers that use the space below their stack pointer
};
static_assert(sizeof(signal_register_block) == 688);
static_assert(__builtin_offsetof(signal_register_block, fpregs) == 192);
static_assert(__builtin_offsetof(signal_register_block, tramp) == 456);

struct sigcontext {
    unsigned long unused[3];
    unsigned long oldmask_high;
    int signal;
    unsigned long handler;
    unsigned long oldmask;
    signal_register_block* regs;
};
static_assert(sizeof(sigcontext) == 32);
static_assert(__builtin_offsetof(sigcontext, oldmask_high) == 12);
static_assert(__builtin_offsetof(sigcontext, signal) == 16);
static_assert(__builtin_offsetof(sigcontext, handler) == 20);
static_assert(__builtin_offsetof(sigcontext, oldmask) == 24);
static_assert(__builtin_offsetof(sigcontext, regs) == 28);

struct user_context {
    unsigned long flags;
    user_context* link;
    signal_stack stack;
    sigcontext mcontext;
    sigset_t mask;
};

struct rt_signal_frame {
    unsigned long unused[2];
    siginfo* pinfo;
    user_context* puc;
    siginfo info;
    user_context uc;
};
static_assert(sizeof(rt_signal_frame) == 204);
static_assert(__builtin_offsetof(rt_signal_frame, pinfo) == 8);
static_assert(__builtin_offsetof(rt_signal_frame, puc) == 12);
static_assert(__builtin_offsetof(rt_signal_frame, info) == 16);
static_assert(__builtin_offsetof(rt_signal_frame, uc) == 144);
static_assert(__builtin_offsetof(rt_signal_frame, uc.stack) == 152);
static_assert(__builtin_offsetof(rt_signal_frame, uc.mcontext) == 164);
static_assert(__builtin_offsetof(rt_signal_frame, uc.mcontext.signal) == 180);
static_assert(__builtin_offsetof(rt_signal_frame, uc.mcontext.handler) == 184);
static_assert(__builtin_offsetof(rt_signal_frame, uc.mcontext.regs) == 192);
static_assert(__builtin_offsetof(rt_signal_frame, uc.mask) == 196);

struct exception_frame;
struct signal_action;

extern "C" {
// Each returns 0, or -EFAULT when a user write was refused or faulted; the caller then ends
// the task with SIGSEGV.
int handle_signal(int sig, signal_action* action, siginfo* info, sigset_t* oldset,
                  exception_frame* frame, unsigned long* newsp, unsigned long* regblock);
int setup_frame(exception_frame* frame, signal_register_block* regs, sigcontext* context);
int setup_rt_frame(exception_frame* frame, signal_register_block* regs, rt_signal_frame* rt);
// Take a frame down into the register frame; *result is what the call returns.
int sigreturn_restore(exception_frame* frame, long* result);
int rt_sigreturn_restore(exception_frame* frame, long* result);
__noreturn void signal_frame_fault();
}
