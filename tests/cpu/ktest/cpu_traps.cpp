// Exceptions the kernel survives: floating point used by kernel code, and a vector whose
// handler word has been redirected through the table of handler words.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <tavek/ktest.h>

KTEST(cpu_traps, kernel_floating_point) {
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


// The word the table names is the one the copied vector reads: a trap instruction in kernel
// mode reaches the replacement handler instead of the program-check handler.
KTEST(cpu_traps, intercepted_vector) {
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

#include <tavek/string.h>
#include "tests/mem/ktest/mem_log.h"


namespace {
char text[2048];
int count(const char* s, const char* what) {
    int n = 0;
    for (size_t len = strlen(what); (s = strstr(s, what)); s += len) ++n;
    return n;
}
}  // namespace

KTEST(cpu_traps, backtrace_stops_at_33) {
    static unsigned long frames[40][2];
    for (int i = 0; i < 40; ++i) {
        frames[i][0] = i + 1 < 40 ? reinterpret_cast<unsigned long>(frames[i + 1]) : 0;
        frames[i][1] = 0x1000 + i;
    }
    u32 mark = log_mark();
    print_backtrace(frames[0]);
    log_text_since(mark, text, sizeof text);
    KT_EXPECT(strstr(text, "Call backtrace: \n00001000 00001001 ") != nullptr);
    KT_EXPECT(strstr(text, "00001020 \n") != nullptr);
    KT_EXPECT(strstr(text, "00001021") == nullptr);
    KT_EXPECT_EQ(count(text, "0000"), 33);
    KT_EXPECT_EQ(count(text, "\n"), 6);
}

KTEST(cpu_traps, register_dump_and_tau_text) {
    exception_frame f = {};
    for (int i = 0; i < 32; ++i) f.gpr[i] = 0x100 + i;
    f.gpr[1] = 0;  // no back chain to follow
    f.nip = 0x1234;
    f.msr = 0x9032;
    f.trap = 0x300;
    f.dar = 0xdead0000;
    f.dsisr = 0x42000000;
    u32 mark = log_mark();
    print_registers(&f);
    log_text_since(mark, text, sizeof text);
    KT_EXPECT(strstr(text, "NIP: 00001234 XER: 00000000 LR: 00000000 SP: 00000000 REGS: ") == text);
    KT_EXPECT(strstr(text, "MSR: 00009032 EE: 1 PR: 0 FP: 0 ME: 1 IR/DR: 11\n") != nullptr);
    KT_EXPECT(strstr(text, "DAR: DEAD0000, DSISR: 42000000\n") != nullptr);
    KT_EXPECT(strstr(text, "GPR24: 00000118 00000119 ") != nullptr);
    f.trap = 0x700;
    mark = log_mark();
    print_registers(&f);
    log_text_since(mark, text, sizeof text);
    KT_EXPECT(strstr(text, "DAR:") == nullptr);

    f.trap = 0x1700;
    mark = log_mark();
    thermal_exception(&f);
    log_text_since(mark, text, sizeof text);
    KT_EXPECT(strstr(text, "TAU trap at PC: 1234, SR: 9032, vector=1700    ") == text);
    // the kernel's own mfpvr is not emulated
    f.msr = MSR_KERNEL;
    KT_EXPECT_EQ(emulate_instruction(&f), 22);
}

// A user program's move from the version register is done for it. The boot task works with
// kernel addresses, so the word can sit in kernel memory for the test.
KTEST(cpu_traps, user_mfpvr_emulated) {
    static const u32 words[] = {0x7cbf42a6, 0x7c1f42a6 | (31 << 21), 0x7cbe42a6};
    exception_frame f = {};
    f.msr = MSR_USER;
    f.nip = reinterpret_cast<unsigned long>(&words[0]);
    KT_EXPECT_EQ(emulate_instruction(&f), 0);
    KT_EXPECT_EQ(f.gpr[5], mfspr(SPRN_PVR));
    KT_EXPECT_EQ(f.nip, reinterpret_cast<unsigned long>(&words[1]));
    KT_EXPECT_EQ(emulate_instruction(&f), 0);
    KT_EXPECT_EQ(f.gpr[31], mfspr(SPRN_PVR));
    // SPR 286 is not the version register: left to the program-check signal
    KT_EXPECT_EQ(emulate_instruction(&f), 22);
    KT_EXPECT_EQ(f.nip, reinterpret_cast<unsigned long>(&words[2]));
}

#include <asm/thread.h>
#include <tavek/sched.h>
#include "tests/sched/ktest/sched_fixture.h"

namespace {
volatile int before_fault, after_fault;
int sleep_for_good(void*) {
    for (;;) {
        current->state = TASK_INTERRUPTIBLE;
        schedule();
    }
}
int illegal_instruction(void*) {
    before_fault = 1;
    asm volatile(".long 0");  // what a failed consistency check executes
    after_fault = 1;
    return 0;
}
}  // namespace

// An illegal instruction in a kernel thread: the oops report, the thread ends, the rest goes on.
KTEST(cpu_traps, oops_in_a_kernel_thread) {
    // pid 1 is init, whose end stops the system: let a sleeper have it if nobody has
    int sleeper = kernel_thread(sleep_for_good, nullptr, 0x10e00);
    KT_EXPECT(sleeper > 0);
    before_fault = 0;
    after_fault = 0;
    u32 mark = log_mark();
    int pid = kernel_thread(illegal_instruction, nullptr, 0x10e00);
    KT_EXPECT(pid > 1);
    if (pid <= 1) return;
    KT_EXPECT(test_run_until([&] {
        return before_fault && strstr(log_text_since(mark, text, sizeof text), "Call backtrace");
    }));
    KT_EXPECT_EQ(after_fault, 0);
    KT_EXPECT(strstr(text, "Oops: Exception in kernel mode, sig: 4\n") != nullptr);
    KT_EXPECT(strstr(text, "TRAP: 0700") != nullptr);
}
