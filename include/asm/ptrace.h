// The register frame saved at every entry into the kernel. It sits 16 bytes into a 192-byte
// stack frame whose first word chains back to the interrupted stack.
#pragma once
#include <tavek/types.h>
#include <asm/ppc_asm.h>

struct exception_frame {
    unsigned long gpr[32];
    unsigned long nip;
    unsigned long msr;
    unsigned long orig_gpr3;
    unsigned long ctr;
    unsigned long link;
    unsigned long xer;
    unsigned long ccr;
    unsigned long mq;
    unsigned long trap;
    unsigned long dar;
    unsigned long dsisr;
    unsigned long result;
};
static_assert(sizeof(exception_frame) == INT_FRAME_SIZE - STACK_FRAME_OVERHEAD);
static_assert(__builtin_offsetof(exception_frame, nip) == _NIP - STACK_FRAME_OVERHEAD);
static_assert(__builtin_offsetof(exception_frame, orig_gpr3) == ORIG_GPR3 - STACK_FRAME_OVERHEAD);
static_assert(__builtin_offsetof(exception_frame, ccr) == _CCR - STACK_FRAME_OVERHEAD);
static_assert(__builtin_offsetof(exception_frame, trap) == TRAP - STACK_FRAME_OVERHEAD);
static_assert(__builtin_offsetof(exception_frame, result) == RESULT - STACK_FRAME_OVERHEAD);

// Summary overflow of the first condition field: the system call failed.
constexpr unsigned long syscall_error_flag = 0x10000000;

inline bool user_mode(const exception_frame* f) { return f->msr & MSR_PR; }

// The last words of the return from an exception (machine/entry.S): from its start to its
// end SRR0/SRR1 hold the return, so nothing in it may take a TLB miss.
extern "C" const u32 restore_srr_window[], restore_srr_window_end[];
