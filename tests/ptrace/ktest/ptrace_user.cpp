// The user area a tracer reads and writes, the memory peeks, and the resume requests.
#include "ptrace_fixture.h"
#include "tests/sys/ktest/sys_fixture.h"
#include <tavek/errno.h>
#include <tavek/signal.h>
#include <asm/processor.h>

namespace {

// The call's return value carries only success or error. The word itself is stored through the
// pointer passed as the data argument, so callers check result and value separately.
long peek_user(pid_t pid, unsigned long offset, unsigned long* value) {
    return sys_ptrace(PTRACE_PEEKUSR, pid, long(offset), reinterpret_cast<long>(value), 0, 0,
                      nullptr);
}
// Unlike the peek, the data argument is the new word itself, not a pointer to it.
long poke_user(pid_t pid, unsigned long offset, unsigned long value) {
    return sys_ptrace(PTRACE_POKEUSR, pid, long(offset), long(value), 0, 0, nullptr);
}

}  // namespace

KTEST(ptrace, peek_user_area) {
    credentials_guard saved;
    ptrace_target t(960, 0, 0);
    t.trace_stopped();
    // A different value in each of the 44 frame words, so a wrong index reads back a wrong number:
    // word 33 must give 0x1000 + 33.
    for (unsigned i = 0; i < 44; ++i)
        reinterpret_cast<unsigned long*>(&t.frame)[i] = 0x1000 + i;
    // The halves of each 64-bit register differ, which shows which half a word offset reaches.
    // Register i starts at word 48 + 2 * i, high half first: word 48 gives 0xf000, and word 111 is
    // the low half of register 31.
    for (unsigned i = 0; i < 32; ++i) t.task.thread.fp_regs[i] = (u64(0xf000 + i) << 32) | i;
    t.task.thread.fp_status = (u64(0xabcd) << 32) | 0x82004000;

    // Words 44 to 47 lie between the frame and the floating-point registers and read as 0 with
    // success. Word 114 is past the end, and offset 2 is not a multiple of 4; both give -EIO.
    struct {
        unsigned long offset;
        long result;
        unsigned long value;
    } const cases[] = {
        {0, 0, 0x1000},          {4 * 33, 0, 0x1000 + 33}, {4 * 43, 0, 0x1000 + 43},
        {4 * 44, 0, 0},          {4 * 47, 0, 0},           {4 * 48, 0, 0xf000},
        {4 * 49, 0, 0},          {4 * 111, 0, 31},         {4 * 112, 0, 0xabcd},
        {4 * 113, 0, 0x82004000}, {4 * 114, -EIO, 0},       {2, -EIO, 0},
    };
    for (const auto& c : cases) {
        unsigned long value = 0;
        KT_EXPECT_EQ(peek_user(960, c.offset, &value), c.result);
        KT_EXPECT_EQ(value, c.value);
    }
    // Without a user frame the frame words read as 0.
    t.task.thread.user_frame = nullptr;
    // Starts at 1, so the 0 expected below must have been stored by the request.
    unsigned long value = 1;
    KT_EXPECT_EQ(peek_user(960, 4 * 32, &value), 0);
    KT_EXPECT_EQ(value, 0);
}

KTEST(ptrace, poke_user_area) {
    credentials_guard saved;
    ptrace_target t(961, 0, 0);
    t.trace_stopped();
    unsigned long msr = t.frame.msr;
    // A known nonzero value, so that a refused write to word 34 would show if it went through.
    t.frame.orig_gpr3 = 7;

    // Words 43 and 47 can be peeked but not poked, so the readable range is wider than the
    // writable one.
    struct {
        unsigned long index;
        long result;
    } const refused[] = {{34, -EIO}, {40, -EIO}, {43, -EIO}, {47, -EIO}, {114, -EIO}};
    for (const auto& c : refused) KT_EXPECT_EQ(poke_user(961, 4 * c.index, 0x55), c.result);
    KT_EXPECT_EQ(poke_user(961, 4 * 3 + 1, 0x55), -EIO);
    KT_EXPECT_EQ(t.frame.orig_gpr3, 7);
    KT_EXPECT_EQ(t.frame.trap, 0);
    KT_EXPECT_EQ(t.frame.result, 0);

    KT_EXPECT_EQ(poke_user(961, 4 * 3, 0x1234), 0);
    KT_EXPECT_EQ(t.frame.gpr[3], 0x1234);
    KT_EXPECT_EQ(poke_user(961, 4 * 32, 0x10000100), 0);
    KT_EXPECT_EQ(t.frame.nip, 0x10000100);
    KT_EXPECT_EQ(poke_user(961, 4 * 39, 0x99), 0);
    KT_EXPECT_EQ(t.frame.mq, 0x99);

    // Privilege, translation and interrupt bits stay the child's whatever the tracer writes.
    KT_EXPECT_EQ(poke_user(961, 4 * 33, 0xffffffff), 0);
    // Of the all-ones word only the bits in 0xf00 are taken over. The poke of 0 below clears the
    // same four bits and no others.
    KT_EXPECT_EQ(t.frame.msr, msr | 0xf00);
    KT_EXPECT_EQ(poke_user(961, 4 * 33, 0), 0);
    KT_EXPECT_EQ(t.frame.msr, msr & ~0xf00ul);
    KT_EXPECT_EQ(t.frame.msr & (MSR_PR | MSR_EE | MSR_IR | MSR_DR), MSR_PR | MSR_EE | MSR_IR | MSR_DR);

    // Word 50 is 48 + 2 * 1, the high half of register 1.
    KT_EXPECT_EQ(poke_user(961, 4 * 50, 0xdead), 0);
    KT_EXPECT_EQ(t.task.thread.fp_regs[1] >> 32, 0xdead);
    KT_EXPECT_EQ(poke_user(961, 4 * 113, 0x4000), 0);
    KT_EXPECT_EQ(t.task.thread.fp_status & 0xffffffff, 0x4000);

    t.task.thread.user_frame = nullptr;
    // A poke without a user frame fails, where a peek succeeds and gives 0.
    KT_EXPECT_EQ(poke_user(961, 4 * 3, 1), -EIO);
    t.task.thread.user_frame = &t.frame;
}

KTEST(ptrace, peek_poke_unmapped_memory) {
    credentials_guard saved;
    ptrace_target t(962, 0, 0);
    t.trace_stopped();
    // A marker value: it must survive the failed peek, which may not store anything on error.
    unsigned long word = 0x5a5a;
    // The child's map has no areas: nothing is copied either way.
    KT_EXPECT_EQ(process_vm_copy(&t.task, 0x10000000, &word, 4, 0), 0);
    KT_EXPECT_EQ(sys_ptrace(PTRACE_PEEKDATA, 962, 0x10000000, reinterpret_cast<long>(&word), 0,
                            0, nullptr),
                 -EIO);
    KT_EXPECT_EQ(word, 0x5a5a);
    KT_EXPECT_EQ(sys_ptrace(PTRACE_POKETEXT, 962, 0x10000000, 1, 0, 0, nullptr), -EIO);
    char buffer[8];
    // The block read turns a copy of zero bytes into -EIO, while process_vm_copy itself reports
    // the count, 0.
    KT_EXPECT_EQ(ptrace_read_block(&t.task, 0x10000000, buffer, 8), -EIO);
    // A copy that kept a reference to the map would show here as a higher count.
    KT_EXPECT_EQ(t.task.mm->users, 2);
    t.task.mm = nullptr;
    // A task without a map is treated like an unmapped address: zero bytes copied, no error.
    KT_EXPECT_EQ(process_vm_copy(&t.task, 0x10000000, &word, 4, 0), 0);
    t.task.mm = &t.record->map;
}

KTEST(ptrace, resume_requests) {
    credentials_guard saved;
    // The data argument is the signal to resume with: 0 to 64 are accepted, 65 and -1 refused. A
    // refused request must leave the child stopped, with its flags, trace bit and exit code as
    // they were. PTRACE_KILL ignores its data, so 3 still ends as SIGKILL.
    struct {
        long request, data, result;
        unsigned long flags;  // the ptrace word after
        bool step;            // trace bit after
        int exit_code;
        long state;
    } const cases[] = {
        {PTRACE_SYSCALL, 65, -EIO, PT_TRACED, true, 0, TASK_STOPPED},
        {PTRACE_SYSCALL, -1, -EIO, PT_TRACED, true, 0, TASK_STOPPED},
        {PTRACE_SYSCALL, 0, 0, PT_TRACED | PT_TRACESYS, false, 0, TASK_RUNNING},
        {PTRACE_CONT, SIGUSR2, 0, PT_TRACED, false, SIGUSR2, TASK_RUNNING},
        {PTRACE_CONT, 65, -EIO, PT_TRACED, true, 0, TASK_STOPPED},
        {PTRACE_SINGLESTEP, 64, 0, PT_TRACED, true, 64, TASK_RUNNING},
        {PTRACE_SINGLESTEP, 65, -EIO, PT_TRACED, true, 0, TASK_STOPPED},
        {PTRACE_KILL, 3, 0, PT_TRACED, false, SIGKILL, TASK_RUNNING},
        {99, 0, -EIO, PT_TRACED, true, 0, TASK_STOPPED},
    };
    for (const auto& c : cases) {
        ptrace_target t(963, 0, 0);
        t.trace_stopped();
        // Set beforehand, so that the rows expecting false prove the request cleared the bit.
        t.frame.msr |= MSR_SE;
        KT_EXPECT_EQ(sys_ptrace(c.request, 963, 0, c.data, 0, 0, nullptr), c.result);
        KT_EXPECT_EQ(t.task.ptrace & ~PT_TRACESYS, PT_TRACED);
        KT_EXPECT_EQ(t.task.ptrace, c.flags);
        KT_EXPECT_EQ(!!(t.frame.msr & MSR_SE), c.step);
        KT_EXPECT_EQ(t.task.exit_code, c.exit_code);
        KT_EXPECT_EQ(t.task.state, c.state);
    }
    // Single step turns system-call stops off and sets the trace bit.
    ptrace_target t(964, 0, 0);
    t.trace_stopped();
    t.task.ptrace |= PT_TRACESYS;
    KT_EXPECT_EQ(sys_ptrace(PTRACE_SINGLESTEP, 964, 0, 0, 0, 0, nullptr), 0);
    KT_EXPECT_EQ(t.task.ptrace, PT_TRACED);
    KT_EXPECT_EQ(t.frame.msr & MSR_SE, MSR_SE);
    // A dead child is not killed again.
    t.task.state = TASK_ZOMBIE;
    // The request still reports success. The exit code is 0 from the single step above, which
    // passed no signal; a kill that went through would have left SIGKILL there.
    KT_EXPECT_EQ(sys_ptrace(PTRACE_KILL, 964, 0, 0, 0, 0, nullptr), 0);
    KT_EXPECT_EQ(t.task.exit_code, 0);
}
