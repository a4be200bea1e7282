// Exceptions the kernel survives: floating point used by kernel code, and a vector whose
// handler word has been redirected through the table of handler words.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <tavek/ktest.h>

KTEST(proc_traps, kernel_floating_point) {
    unsigned long before = mfmsr();
    mtmsr(before & ~MSR_FP);
    asm volatile("fmr 0, 0" : : : "memory");  // traps once, then runs with the unit on
    unsigned long after = mfmsr();
    KT_EXPECT(after & MSR_FP);
    mtmsr(after & ~MSR_FP);
    KT_EXPECT_EQ(mfmsr() & MSR_FP, 0u);
}

namespace {
int redirected_calls;
unsigned long redirected_trap;
void redirected(exception_frame* frame) {
    ++redirected_calls;
    redirected_trap = frame->trap;
    frame->nip += 4;
}
}  // namespace

extern "C" u32 intercept_table[48];

// The word the table names is the one the copied vector reads: a trap instruction in kernel
// mode reaches the replacement handler instead of the program-check handler.
KTEST(proc_traps, intercepted_vector) {
    u32* word = reinterpret_cast<u32*>(intercept_table[7]);
    KT_EXPECT_EQ(reinterpret_cast<unsigned long>(word) & 0xfffff000, 0xfff00000ul);
    u32 saved = *word;
    *word = reinterpret_cast<u32>(&redirected);
    asm volatile("sync; tw 31, 0, 0" : : : "memory");
    *word = saved;
    asm volatile("sync" : : : "memory");
    KT_EXPECT_EQ(redirected_calls, 1);
    KT_EXPECT_EQ(redirected_trap, 0x700ul);
    KT_EXPECT_EQ(intercept_table[5], 0u);
    KT_EXPECT(intercept_table[3] != 0);
}
