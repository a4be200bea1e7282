// The stop a task traced with system-call tracing makes: a real thread stops in
// syscall_trace, its tracer sees it stopped with SIGTRAP, resumes it with a signal, and the
// thread finds that signal queued to itself.
#include "tests/fork/ktest/fork_fixture.h"
#include <tavek/ptrace.h>
#include <tavek/signal.h>

namespace {

struct stop_record {
    unsigned long trace_flags;
    int exit_code_after;
    bool usr1_pending;
    bool passed;
};

int stop_in_trace(void* arg) {
    auto* r = static_cast<stop_record*>(arg);
    task_struct* self = current;
    self->ptrace = r->trace_flags;
    syscall_trace();
    r->passed = true;
    r->exit_code_after = self->exit_code;
    r->usr1_pending = self->pending.signal.sig[sigmask_word(SIGUSR1)] & sigmask_bit(SIGUSR1);
    flush_signals(self);
    self->ptrace = 0;
    return 0;
}

}  // namespace

KTEST(ptrace, syscall_stop_and_resume_with_signal) {
    stop_record r = {PT_TRACED | PT_TRACESYS, -1, false, false};
    long pid = spawn(stop_in_trace, &r, SIGCHLD);
    KT_EXPECT(pid > 0);
    if (pid <= 0) return;
    task_struct* child = task_of(pid);
    for (int i = 0; i < 100 && child->state != TASK_STOPPED; ++i) {
        set_current_state(TASK_INTERRUPTIBLE);
        schedule_timeout(1);
    }
    KT_EXPECT_EQ(child->state, TASK_STOPPED);
    KT_EXPECT_EQ(child->exit_code, SIGTRAP);
    KT_EXPECT_EQ(r.passed, false);
    KT_EXPECT_EQ(sys_ptrace(PTRACE_CONT, pid, 0, SIGUSR1, 0, 0, nullptr), 0);
    int status = -1;
    KT_EXPECT_EQ(reap(pid, &status), pid);
    flush_signals(current);
    KT_EXPECT_EQ(r.passed, true);
    KT_EXPECT_EQ(r.exit_code_after, 0);
    KT_EXPECT_EQ(r.usr1_pending, true);
}

KTEST(ptrace, syscall_trace_needs_both_flags) {
    // Traced without system-call stops, or asking for them untraced: the thread runs through.
    const unsigned long flag_cases[] = {PT_TRACED, PT_TRACESYS};
    for (unsigned long flags : flag_cases) {
        stop_record r = {flags, -1, false, false};
        long pid = spawn(stop_in_trace, &r, SIGCHLD);
        KT_EXPECT(pid > 0);
        if (pid <= 0) return;
        int status = -1;
        KT_EXPECT_EQ(reap(pid, &status), pid);
        flush_signals(current);
        KT_EXPECT_EQ(r.passed, true);
        KT_EXPECT_EQ(r.exit_code_after, 0);
        KT_EXPECT_EQ(r.usr1_pending, false);
    }
}
