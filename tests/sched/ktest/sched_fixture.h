// Kernel threads for the scheduler tests, made by hand so that the tests do not need fork:
// a static 8 KB block, a task record and a switch frame that starts the thread function.
// The tests run on the boot task, which is never queued: it gets the processor back only
// when no test thread can run.
#pragma once
#include <tavek/sched.h>
#include <tavek/timer.h>
#include <tavek/ktest.h>

constexpr int test_thread_slots = 6;

// Starts fn(arg) as a kernel thread; queued at once unless `queued` is false (then it waits
// for test_thread_wake). Null when the slot is still taken by a thread that did not end.
task_struct* test_thread_start(int slot, int (*fn)(void*), void* arg, long nice = 0,
                               unsigned long policy = SCHED_OTHER, unsigned long priority = 0,
                               bool queued = true);
void test_thread_wake(task_struct* t);
bool test_thread_finished(int slot);
int test_thread_result(int slot);

// Lets the threads run until cond() holds, at most max_ticks; false on timeout.
template <typename Cond> bool test_run_until(Cond cond, unsigned long max_ticks = 200) {
    unsigned long end = jiffies + max_ticks;
    while (!cond()) {
        if (time_after(jiffies, end)) return false;
        schedule();
    }
    return true;
}

// Waits for the threads of slots [0, n) to end and takes them off the task ring; a thread
// that does not end keeps its slot and fails the test.
void test_threads_reap(ktest_context* kt, int n, unsigned long max_ticks = 200);

// A gate that test threads sleep at until the boot task opens it.
struct test_gate {
    int open;
    wait_queue_head wait;
};
void test_gate_init(test_gate* g);
void test_gate_pass(test_gate* g);
void test_gate_open(test_gate* g);
