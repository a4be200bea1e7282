// A task's table of signal handlers, shared by the tasks cloned with shared handlers.
#pragma once
#include <tavek/sched.h>

// User-visible as the rt sigaction record.
struct signal_action {
    unsigned long handler;  // 0 default, 1 ignore, else a user address
    u32 flags;
    unsigned long restorer;
    sigset_t mask;
};
static_assert(sizeof(signal_action) == 20);

constexpr int NSIG = 64;

struct signal_act {
    int count;  // atomic
    signal_action action[NSIG];
    u32 lock;  // no-op lock on one processor
};
static_assert(sizeof(signal_act) == 1288);

extern "C" {
extern signal_act init_signal_actions;
void exit_sighand(task_struct* task);
}

struct signal_stack;

extern "C" {
// Installs a handler for the current task's table; either pointer may be null.
int set_signal_action(int sig, const signal_action* act, signal_action* oact);
// The alternate stack: both records are in user memory; sp is the caller's stack pointer.
int set_signal_stack(const signal_stack* new_stack, signal_stack* old_stack, unsigned long sp);
}
