// Kernel threads through fork and exit: the thread runs, ends, and its parent collects the
// status with wait4, after which the task is gone.
#include "tests/fork/ktest/fork_fixture.h"

namespace {

// Counts runs of the thread bodies below; a test that checks it sets it to 0 before its spawn.
int ran;

int exit_with(void* status) {
    // The status travels in the pointer argument itself, so nothing has to outlive the spawn.
    // sys_exit does not come back, hence no return.
    ran++;
    sys_exit(long(status), 0, 0, 0, 0, 0, nullptr);
}

int note_run(void*) {
    ran++;
    return 0;
}

}  // namespace

KTEST(fork, thread_runs_exits_and_is_reaped_with_its_status) {
    struct {
        long exit_status;
        int reported;
    } cases[] = {{0, 0}, {3, 0x300}, {255, 0xff00}, {256, 0}};
    // Only the low byte of the exit status survives, moved up by eight bits: 3 gives 0x300, 255
    // gives 0xff00, and 256 has a zero low byte and gives 0.
    for (auto& c : cases) {
        ran = 0;
        int tasks = task_count;
        long pid = spawn(exit_with, reinterpret_cast<void*>(c.exit_status), SIGCHLD);
        KT_EXPECT(pid > 0);
        if (pid <= 0) return;
        // This holds whether or not the child has run yet: an ended child stays in the count, and
        // can be found by pid, until it is reaped.
        KT_EXPECT_EQ(task_count, tasks + 1);
        KT_EXPECT(task_of(pid) != nullptr);
        int status = -1;
        KT_EXPECT_EQ(reap(pid, &status), pid);
        KT_EXPECT_EQ(ran, 1);
        KT_EXPECT_EQ(status, c.reported);
        KT_EXPECT(task_of(pid) == nullptr);
        KT_EXPECT_EQ(task_count, tasks);
    }
}

KTEST(fork, child_shares_the_parents_thread_group_and_takes_half_its_slice) {
    // A parent left without ticks must give up the processor.
    struct {
        long parent_before, parent_after, child;
    } cases[] = {{3, 1, 2}, {1, 0, 1}, {10, 5, 5}};
    // The ticks are divided, not duplicated, so forking gains no processor time. The child gets
    // the rounded-up half: 3 becomes 2 for the child and 1 for the parent, 1 becomes 1 and 0.
    for (auto& c : cases) {
        test_gate gate;
        test_gate_init(&gate);
        task_struct* self = current;
        long saved = self->counter;
        self->counter = c.parent_before;
        // Cleared first, so that a flag left from earlier cannot pass for one set by this fork.
        self->resched_needed = 0;
        long pid = spawn(gated_thread, &gate, 0x10000 | SIGCHLD);
        // Both results are taken and the old ticks put back before any check, so the test does not
        // go on with the small count it set.
        long parent_after = self->counter;
        bool resched = self->resched_needed;
        self->counter = saved;
        task_struct* child = task_of(pid);
        KT_EXPECT(child != nullptr);
        if (!child) return;
        KT_EXPECT_EQ(parent_after, c.parent_after);
        KT_EXPECT_EQ(child->counter, c.child);
        if (!parent_after) KT_EXPECT(resched);
        KT_EXPECT_EQ(child->thread_group_id, self->thread_group_id);
        KT_EXPECT(child->parent == self && child->birth_parent == self);
        KT_EXPECT(self->youngest_child == child);
        test_gate_open(&gate);
        int status = -1;
        KT_EXPECT_EQ(reap(pid, &status), pid);
    }
}

KTEST(fork, vfork_parent_resumes_only_after_the_child_exited) {
    ran = 0;
    long pid = spawn(note_run, nullptr, CLONE_VFORK_WAIT | (unsigned long)SIGCHLD);
    KT_EXPECT(pid > 0);
    // No wait call has been made yet, so a count of 1 shows that spawn itself held the parent
    // until the child had run.
    KT_EXPECT_EQ(ran, 1);
    task_struct* child = task_of(pid);
    KT_EXPECT(child && child->state == TASK_ZOMBIE);
    int status = -1;
    // WNOHANG is enough because the child is already a zombie; a living one would give 0.
    KT_EXPECT_EQ(reap(pid, &status, WNOHANG), pid);
    KT_EXPECT_EQ(status, 0);
}

KTEST(fork, wait_without_children_blocking_or_of_another_kind) {
    int status = -1;
    KT_EXPECT_EQ(reap(-1, &status, WNOHANG), -ECHILD);
    // The unknown option is refused before children are looked for, otherwise the answer would be
    // -ECHILD as above.
    KT_EXPECT_EQ(reap(-1, &status, 0x4), -EINVAL);

    test_gate gate;
    test_gate_init(&gate);
    long pid = spawn(gated_thread, &gate, SIGCHLD);
    KT_EXPECT(pid > 0);
    // A living child with nothing to report gives 0, which sets it apart from having no matching
    // child at all.
    KT_EXPECT_EQ(reap(-1, &status, WNOHANG), 0);
    KT_EXPECT_EQ(reap(pid + 1000, &status, WNOHANG), -ECHILD);
    test_gate_open(&gate);
    KT_EXPECT_EQ(reap(-1, &status), pid);

    // A child whose exit signal is not SIGCHLD is a clone child.
    struct {
        unsigned long options;
        bool seen;
    } kinds[] = {{0, false}, {WAIT_CLONE_CHILDREN, true}, {WAIT_ALL_CHILDREN, true}};
    for (auto& k : kinds) {
        pid = spawn(note_run, nullptr, SIGUSR1);
        KT_EXPECT(pid > 0);
        // WNOHANG also gives 0 for a child still running, so the thread must have ended before the
        // answer says anything about its kind.
        bool ended = test_run_until([pid] { return task_of(pid)->state == TASK_ZOMBIE; });
        KT_EXPECT(ended);
        long got = reap(pid, &status, k.options | WNOHANG);
        KT_EXPECT_EQ(got, k.seen ? pid : -ECHILD);
        // The plain wait passed this zombie over, so it is collected here; otherwise it would stay
        // behind as a child of the boot task.
        if (!k.seen) KT_EXPECT_EQ(reap(pid, &status, WAIT_ALL_CHILDREN), pid);
    }
}

KTEST(fork, stopped_child_is_reported_once_and_only_with_wuntraced) {
    test_gate gate;
    test_gate_init(&gate);
    long pid = spawn(gated_thread, &gate, SIGCHLD);
    task_struct* child = task_of(pid);
    KT_EXPECT(child != nullptr);
    if (!child) return;
    // The child must be asleep at its gate before its state is overwritten, or it could still be
    // running and change the state itself.
    bool asleep = test_run_until([child] { return child->state == TASK_UNINTERRUPTIBLE; });
    KT_EXPECT(asleep);
    // Stopped by SIGSTOP, as signal delivery leaves a task.
    long state = child->state;
    child->state = TASK_STOPPED;
    child->exit_code = SIGSTOP;
    int status = -1;
    // Three waits in order: without WUNTRACED the stop is not shown, with it the child is
    // reported, and the repeat gives 0 because the report cleared exit_code.
    long plain = reap(pid, &status, WNOHANG);
    long first = reap(pid, &status, WNOHANG | WUNTRACED);
    int reported = status;
    long again = reap(pid, &status, WNOHANG | WUNTRACED);
    // The sleeping state goes back before the gate opens, so the child is woken from the sleep it
    // was really in.
    child->state = state;
    KT_EXPECT_EQ(plain, 0);
    KT_EXPECT_EQ(first, pid);
    // The stop signal sits above a low byte of 0x7f, which tells a stop from an exit; with SIGSTOP
    // as 19 this is 0x137f.
    KT_EXPECT_EQ(reported, (SIGSTOP << 8) | 0x7f);
    KT_EXPECT_EQ(child->exit_code, 0);
    KT_EXPECT_EQ(again, 0);
    test_gate_open(&gate);
    KT_EXPECT_EQ(reap(pid, &status), pid);
}

namespace {

struct exit_signal_case {
    bool exec_since_fork;
    bool may_kill;
};

int change_and_exit(void* arg) {
    auto* c = static_cast<exit_signal_case*>(arg);
    task_struct* self = current;
    // Stands in for an exec: the generation no longer matches the one from the fork. The thread
    // changes its own record, so the parent keeps its capabilities.
    if (c->exec_since_fork) self->exec_generation++;
    if (!c->may_kill) self->caps_effective &= ~(1ul << 5);
    return 0;
}

}  // namespace

KTEST(fork, exit_signal_falls_back_to_sigchld_after_exec_without_cap_kill) {
    struct {
        exit_signal_case c;
        int signal;
    } cases[] = {
        {{false, false}, SIGUSR1},
        {{true, true}, SIGUSR1},
        {{true, false}, SIGCHLD},
    };
    // Both conditions are needed for the fallback: the first case lacks the capability but had no
    // exec, the second had one but kept the capability.
    for (auto& k : cases) {
        long pid = spawn(change_and_exit, &k.c, SIGUSR1);
        task_struct* child = task_of(pid);
        KT_EXPECT(child != nullptr);
        if (!child) return;
        bool ended = test_run_until([child] { return child->state == TASK_ZOMBIE; });
        KT_EXPECT(ended);
        // Exit settles the signal, and the zombie's record can still be read because nobody has
        // reaped it.
        KT_EXPECT_EQ(child->exit_signal, k.signal);
        int status;
        // Two of the cases keep SIGUSR1, and a wait without this option would not see those
        // children.
        KT_EXPECT_EQ(reap(pid, &status, WAIT_ALL_CHILDREN), pid);
    }
}

KTEST(fork, status_store_refused_leaves_the_zombie_for_the_next_wait) {
    long pid = spawn(note_run, nullptr, SIGCHLD);
    task_struct* child = task_of(pid);
    KT_EXPECT(child != nullptr);
    if (!child) return;
    bool ended = test_run_until([child] { return child->state == TASK_ZOMBIE; });
    KT_EXPECT(ended);
    // Under the user limit a kernel address is refused by the range rule.
    unsigned long& limit = current->thread.address_limit;
    unsigned long saved = limit;
    // Lowered for a single call and restored at once, since the later wait stores to a status on
    // the kernel stack.
    limit = 1;
    long refused = reap(pid, reinterpret_cast<int*>(0xc0000000), WNOHANG);
    limit = saved;
    KT_EXPECT_EQ(refused, -EFAULT);
    KT_EXPECT(task_of(pid) == child);
    int status = -1;
    KT_EXPECT_EQ(reap(pid, &status, WNOHANG), pid);
    KT_EXPECT_EQ(status, 0);
}

// Each wait that failed to copy the status out added the zombie's times to the parent again.
KTEST(fork, wait_that_faults_counts_the_child_times_once) {
    task_struct* self = current;
    long pid = spawn(note_run, nullptr, SIGCHLD);
    KT_EXPECT(pid > 0);
    if (pid <= 0) return;
    int* bad = reinterpret_cast<int*>(0x10);
    // This wait blocks until the thread has ended and fails only at the status store, so the child
    // is a zombie from here on.
    KT_EXPECT_EQ(reap(pid, bad), -EFAULT);
    task_struct* zombie = task_of(pid);
    KT_EXPECT(zombie != nullptr);
    if (!zombie) return;
    // A zombie no longer runs, so ticks written by hand stay as they are. With its children's
    // ticks at zero the sums to expect are exactly 5 and 3.
    zombie->user_ticks = 5;
    zombie->system_ticks = 3;
    zombie->child_user_ticks = zombie->child_system_ticks = 0;
    unsigned long user = self->child_user_ticks, system = self->child_system_ticks;
    KT_EXPECT_EQ(reap(pid, bad), -EFAULT);
    KT_EXPECT_EQ(self->child_user_ticks, user);
    KT_EXPECT_EQ(self->child_system_ticks, system);
    int status = -1;
    KT_EXPECT_EQ(reap(pid, &status), pid);
    // Only the wait that delivers the status adds the times; had the failed one added them too,
    // this would be user + 10.
    KT_EXPECT_EQ(self->child_user_ticks, user + 5);
    KT_EXPECT_EQ(self->child_system_ticks, system + 3);
}
