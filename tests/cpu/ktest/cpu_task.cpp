// The processor side of tasks: the frames a child gets at fork, a new program's registers,
// and where a sleeping task waits.
#include <asm/ptrace.h>
#include <asm/thread.h>
#include <tavek/kernel.h>
#include <tavek/ktest.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include "tests/mem/ktest/mem_log.h"
#include "tests/sched/ktest/sched_fixture.h"


namespace {
alignas(TASK_UNION_SIZE) task_union child_block;
}

KTEST(cpu_task, child_frames_of_a_kernel_thread) {
    memset(&child_block, 0, sizeof child_block);
    task_struct* child = &child_block.task;
    exception_frame parent = {};
    for (int i = 0; i < 32; ++i) parent.gpr[i] = 0x1000 + i;
    parent.msr = MSR_KERNEL;
    parent.nip = 0xc0001234;
    KT_EXPECT_EQ(copy_thread_state(0, 0x100, 0, 0, child, &parent), 0);

    unsigned long top = reinterpret_cast<unsigned long>(child) + TASK_UNION_SIZE;
    auto* frame = reinterpret_cast<exception_frame*>(top - 176);
    KT_EXPECT_EQ(frame->nip, 0xc0001234ul);
    KT_EXPECT_EQ(frame->gpr[1], top);
    KT_EXPECT_EQ(frame->gpr[2], reinterpret_cast<unsigned long>(child));
    KT_EXPECT_EQ(frame->gpr[3], 0ul);
    KT_EXPECT_EQ(frame->gpr[31], 0x101ful);
    KT_EXPECT(child->thread.user_frame == nullptr);
    KT_EXPECT_EQ(child->thread.last_syscall, -1);
    // the switch frame ends 16 bytes below the child's frame and returns into fork_return
    KT_EXPECT_EQ(child->thread.kernel_sp, top - 176 - 16 - 192);
    auto* sw = reinterpret_cast<exception_frame*>(child->thread.kernel_sp + 16);
    KT_EXPECT_EQ(sw->nip, reinterpret_cast<unsigned long>(&fork_return));
    KT_EXPECT_EQ(sw->trap, 0xff0ul);
}

KTEST(cpu_task, child_of_a_user_program) {
    memset(&child_block, 0, sizeof child_block);
    task_struct* child = &child_block.task;
    exception_frame parent = {};
    parent.msr = MSR_USER;
    parent.gpr[1] = 0x7fff0000;
    parent.gpr[3] = 99;
    copy_thread_state(0, 17, 0x7fff0000, 0, child, &parent);
    unsigned long top = reinterpret_cast<unsigned long>(child) + TASK_UNION_SIZE;
    auto* frame = reinterpret_cast<exception_frame*>(top - 176);
    KT_EXPECT(child->thread.user_frame == frame);
    KT_EXPECT_EQ(frame->gpr[1], 0x7fff0000ul);  // the user stack, as the parent had it
    KT_EXPECT_EQ(frame->gpr[3], 0ul);
    KT_EXPECT_EQ(frame->msr, (unsigned long)MSR_USER);
}

KTEST(cpu_task, new_program_registers) {
    exception_frame f;
    memset(&f, 0x5a, sizeof f);
    thread_state saved = current->thread;
    task_struct* owner = fpu_owner;
    fpu_owner = current;
    start_thread(&f, 0x10000074, 0x7ffffe00);
    KT_EXPECT_EQ(f.msr, 0xd072ul);
    KT_EXPECT_EQ(f.nip, 0x10000074ul);
    KT_EXPECT_EQ(f.gpr[1], 0x7ffffe00ul);
    KT_EXPECT_EQ(f.gpr[0], 0ul);
    KT_EXPECT_EQ(f.gpr[31], 0ul);
    KT_EXPECT_EQ(f.link, 0ul);
    KT_EXPECT_EQ(f.ccr, 0ul);
    KT_EXPECT_EQ(current->thread.address_limit, 1ul);
    KT_EXPECT(fpu_owner == nullptr);
    current->thread = saved;
    fpu_owner = owner;
}

namespace {
volatile int napping;
[[gnu::noinline]] int nap_long(void*) {
    napping = 1;
    current->state = TASK_INTERRUPTIBLE;
    schedule_timeout(1000);
    return 0;
}
}  // namespace

KTEST(cpu_task, wchan_of_a_sleeper) {
    KT_EXPECT_EQ(get_wchan(current), 0ul);
    KT_EXPECT_EQ(get_wchan(nullptr), 0ul);
    napping = 0;
    task_struct* t = test_thread_start(0, nap_long, nullptr);
    KT_EXPECT(t != nullptr);
    if (!t) return;
    KT_EXPECT(test_run_until([&] { return napping && t->state == TASK_INTERRUPTIBLE; }));
    unsigned long w = get_wchan(t);
    KT_EXPECT(w != 0);
    KT_EXPECT(w < reinterpret_cast<unsigned long>(&sched_code_start) ||
              w >= reinterpret_cast<unsigned long>(&sched_code_end));
    // the sleeper waits in the function that called schedule_timeout
    KT_EXPECT(w > reinterpret_cast<unsigned long>(&nap_long) &&
              w < reinterpret_cast<unsigned long>(&nap_long) + 0x100);
    u32 mark = log_mark();
    print_task_call_chain(t);
    char text[256];
    log_text_since(mark, text, sizeof text);
    KT_EXPECT(text[0] == '[');
    KT_EXPECT(strchr(text, '\n') != nullptr);
    wake_up_process(t);
    test_threads_reap(kt, 1);
}

namespace {
volatile int thread_ran;
task_struct* volatile thread_self;
// Sleeps for good instead of exiting: in the test image the child may be pid 1.
int thread_fn(void* arg) {
    thread_self = current;
    thread_ran = *static_cast<int*>(arg);
    for (;;) {
        current->state = TASK_INTERRUPTIBLE;
        schedule();
    }
}
}  // namespace

// The clone call from kernel mode: the child runs the function on its own stack with
// register 2 pointing at itself, and the parent gets the child's pid.
KTEST(cpu_task, kernel_thread_through_clone) {
    static int value = 42;
    thread_ran = 0;
    thread_self = nullptr;
    int pid = kernel_thread(thread_fn, &value, 0x10e00);
    KT_EXPECT(pid > 0);
    if (pid <= 0) return;
    KT_EXPECT(test_run_until([] { return thread_ran != 0; }));
    KT_EXPECT_EQ(thread_ran, 42);
    KT_EXPECT(thread_self != nullptr && thread_self != current);
    if (thread_self) KT_EXPECT_EQ(thread_self->pid, pid);
}
