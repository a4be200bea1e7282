// Kernel threads started by fork, as every thread after the boot task is, and reaped by the
// boot task with wait4. Threads that must stay alive for a while sleep at a test_gate.
#pragma once
#include "tests/sched/ktest/sched_fixture.h"
#include <tavek/sched.h>
#include <tavek/fork.h>
#include <tavek/exit.h>
#include <tavek/signal.h>
#include <tavek/errno.h>
#include <asm/thread.h>

// Pid 1 is the init thread's, whose end stops the kernel; the tests run before it starts.
inline long spawn(int (*fn)(void*), void* arg, unsigned long flags) {
    if (pid_cursor < 1) pid_cursor = 1;
    return kernel_thread(fn, arg, flags);
}

// Kernel threads take no signals: what their children send them is dropped, so that a
// blocking wait sleeps instead of returning for a restart.
inline long reap(long pid, int* status, unsigned long options = 0) {
    for (;;) {
        long r = sys_wait4(pid, reinterpret_cast<long>(status), long(options), 0, 0, 0, nullptr);
        if (r != -ERESTART_IF_ALLOWED) return r;
        flush_signals(current);
    }
}

// A thread that waits at the gate, then returns (and so exits with status 0).
inline int gated_thread(void* gate) {
    test_gate_pass(static_cast<test_gate*>(gate));
    return 0;
}

// The child's record while it lives.
inline task_struct* task_of(long pid) { return pid > 0 ? pid_task_lookup(pid_t(pid)) : nullptr; }
