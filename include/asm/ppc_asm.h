// Assembly helpers: register-frame offsets, and the instructions that embed the offset between
// kernel virtual and physical addresses, patched at boot once the load address is known.
#pragma once
#include <asm/processor.h>
#include <asm/cputable.h>
#include <asm/page.h>

// The 192-byte stack frame of an exception: back chain, 12 bytes, then the exception_frame.
#define STACK_FRAME_OVERHEAD 16
// 16 bytes of overhead plus the 44 words of exception_frame: 16 + 176 = 192.
#define INT_FRAME_SIZE 192
#define GPR0 16
// Counted from the start of the stack frame, not of exception_frame, so the 16 bytes are already
// included: GPR(3) is 28, while gpr[3] lies 12 bytes into the structure. The offsets below count
// the same way.
#define GPR(n) (16 + 4 * (n))
#define _NIP 144
#define _MSR 148
#define ORIG_GPR3 152
#define _CTR 156
#define _LINK 160
#define _XER 164
#define _CCR 168
#define _MQ 172
#define TRAP 176
#define _DAR 180
#define _DSISR 184
#define RESULT 188

// thread_state fields.
#define THREAD_KSP 0
#define THREAD_USER_FRAME 8
#define THREAD_ADDR_LIMIT 12
#define THREAD_PGDIR 16
#define THREAD_LAST_SYSCALL 20
// Thirty-two 8-byte registers follow, so the area ends at 24 + 32 * 8 = 280, where THREAD_FPSCR
// begins.
#define THREAD_FPR0 24
#define THREAD_FPSCR 280

#define TASK_BLOCK_SIZE 8192

#ifdef __ASSEMBLY__
// Linked as if the kernel sat at physical 0; board_constant_fixup puts in the real offset.
#define tophys(rd, rs)                                                                       \
    99: addis rd, rs, 0x4000;                                                                \
    .pushsection .tophys_sites, "a"; .align 2;                                                       \
    .long 99b;                                                                               \
    .popsection
// addis adds its immediate shifted left by 16, so this adds 0xc0000000; tophys adds 0x40000000 and
// relies on 32-bit wrap, turning 0xc0123456 into 0x00123456. Each use records its instruction's
// address in a section, which is how the patching finds it; a hand-written addis would keep the
// link-time offset. rs must not be r0, which addis reads as the constant zero.
#define tovirt(rd, rs)                                                                       \
    99: addis rd, rs, 0xc000;                                                                \
    .pushsection .tovirt_sites, "a"; .align 2;                                                       \
    .long 99b;                                                                               \
    .popsection

// addi sign-extends its low half, and @ha makes up for that: for 0xc0128000 the low half counts as
// -0x8000, so lis loads 0xc013. rd must not be r0, since addi would then add to zero.
#define LOADADDR(rd, sym) lis rd, sym@ha; addi rd, rd, sym@l
#define _GLOBAL(n) .globl n; .type n, @function; n:
#endif

#ifdef __ASSEMBLY__
// n is pasted into the register name, so it must be a literal number; register 3 goes to offset 24
// + 8 * 3 = 48 from base. MSR_FP must be set, or the store traps.
#define SAVE_FPR(n, base) stfd %f##n, THREAD_FPR0 + 8 * (n)(base)
#define LOAD_FPR(n, base) lfd %f##n, THREAD_FPR0 + 8 * (n)(base)
#define SAVE_FPRS(b)                                                                         \
    SAVE_FPR(0, b); SAVE_FPR(1, b); SAVE_FPR(2, b); SAVE_FPR(3, b); SAVE_FPR(4, b);          \
    SAVE_FPR(5, b); SAVE_FPR(6, b); SAVE_FPR(7, b); SAVE_FPR(8, b); SAVE_FPR(9, b);          \
    SAVE_FPR(10, b); SAVE_FPR(11, b); SAVE_FPR(12, b); SAVE_FPR(13, b); SAVE_FPR(14, b);     \
    SAVE_FPR(15, b); SAVE_FPR(16, b); SAVE_FPR(17, b); SAVE_FPR(18, b); SAVE_FPR(19, b);     \
    SAVE_FPR(20, b); SAVE_FPR(21, b); SAVE_FPR(22, b); SAVE_FPR(23, b); SAVE_FPR(24, b);     \
    SAVE_FPR(25, b); SAVE_FPR(26, b); SAVE_FPR(27, b); SAVE_FPR(28, b); SAVE_FPR(29, b);     \
    SAVE_FPR(30, b); SAVE_FPR(31, b)
// FPSCR is not covered here. Restoring it passes through a floating-point register, so that has to
// happen before this macro loads the final values.
#define LOAD_FPRS(b)                                                                         \
    LOAD_FPR(0, b); LOAD_FPR(1, b); LOAD_FPR(2, b); LOAD_FPR(3, b); LOAD_FPR(4, b);          \
    LOAD_FPR(5, b); LOAD_FPR(6, b); LOAD_FPR(7, b); LOAD_FPR(8, b); LOAD_FPR(9, b);          \
    LOAD_FPR(10, b); LOAD_FPR(11, b); LOAD_FPR(12, b); LOAD_FPR(13, b); LOAD_FPR(14, b);     \
    LOAD_FPR(15, b); LOAD_FPR(16, b); LOAD_FPR(17, b); LOAD_FPR(18, b); LOAD_FPR(19, b);     \
    LOAD_FPR(20, b); LOAD_FPR(21, b); LOAD_FPR(22, b); LOAD_FPR(23, b); LOAD_FPR(24, b);     \
    LOAD_FPR(25, b); LOAD_FPR(26, b); LOAD_FPR(27, b); LOAD_FPR(28, b); LOAD_FPR(29, b);     \
    LOAD_FPR(30, b); LOAD_FPR(31, b)
#endif
