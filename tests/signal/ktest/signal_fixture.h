// Signal targets for the in-kernel tests: task records that are never run, linked into the
// task ring and pid hash for the test's length, each with its own handler table; and a
// guard that puts back what a test changes of the current task. The records come from a
// static pool: a few of them would overflow the kernel stack.
#pragma once
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/signal_act.h>
#include <tavek/ktest.h>

struct signal_target_record {
    task_struct task;
    signal_act actions;
    bool in_use;
};

struct signal_target {
    signal_target_record* record;
    task_struct& task;
    signal_act& actions;

    // pid is also the thread group, the process group and the session unless set after.
    explicit signal_target(pid_t pid, uid_t uid = 0);
    ~signal_target();
    signal_target(const signal_target&) = delete;
    signal_target& operator=(const signal_target&) = delete;

    bool pending(int sig) const;
    int queued(int sig) const;  // entries of sig in the queue
    const siginfo* first_info(int sig) const;
    void handle(int sig, unsigned long handler, u32 flags = 0);
};

// Saves the current task's identity, masks, pending record, handlers and alternate stack,
// and gives it a handler table of its own; the destructor flushes and restores.
struct current_signal_state {
    task_struct& saved;
    signal_act& actions;
    signal_act* saved_actions;
    current_signal_state();
    ~current_signal_state();
    current_signal_state(const current_signal_state&) = delete;
    current_signal_state& operator=(const current_signal_state&) = delete;
};

template <typename... Sigs> constexpr sigset_t sigset_of(Sigs... sigs) {
    sigset_t s = {{0, 0}};
    ((s.sig[sigmask_word(sigs)] |= sigmask_bit(sigs)), ...);
    return s;
}

inline bool sigset_has_signal(const sigset_t& s, int sig) {
    return s.sig[sigmask_word(sig)] & sigmask_bit(sig);
}
