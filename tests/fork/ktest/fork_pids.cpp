// Pid allocation and the limits of fork: pids restart at 300 after 32767 and skip every value
// a task uses as pid, process group, thread group or session; a full task table refuses.
#include "tests/fork/ktest/fork_fixture.h"
#include <tavek/user.h>
#include <tavek/capability.h>

namespace {

struct pid_state {
    pid_t cursor = pid_cursor, next_safe = pid_next_safe;
    ~pid_state() {
        pid_cursor = cursor;
        pid_next_safe = next_safe;
    }
};

}  // namespace

KTEST(fork, pids_restart_at_300_and_skip_values_in_use) {
    pid_state saved;
    test_gate gate;
    test_gate_init(&gate);
    // A live task on 300, and one whose process group is 305.
    pid_cursor = 299;
    pid_next_safe = PID_MAX;
    long holder = spawn(gated_thread, &gate, SIGCHLD);
    KT_EXPECT_EQ(holder, 300);
    long grouped = spawn(gated_thread, &gate, SIGCHLD);
    task_struct* g = task_of(grouped);
    KT_EXPECT(g != nullptr);
    if (g) g->process_group = 305;

    struct {
        pid_t cursor, next_safe;
        unsigned long flags;
        pid_t want;
    } cases[] = {
        {32766, PID_MAX, 0, 32767},
        {32767, PID_MAX, 0, 302},         // 300 and 301 are taken
        {303, 305, 0, 304},
        {304, 305, 0, 306},               // 305 is a process group
        {1000, PID_MAX, CLONE_KEEP_PID, 0},  // the boot task's own
    };
    for (auto& c : cases) {
        pid_cursor = c.cursor;
        pid_next_safe = c.next_safe;
        KT_EXPECT_EQ(pid_allocate(c.flags), c.want);
    }
    // A fork right after 32767 gets the first free value from 300 on.
    pid_cursor = 32767;
    pid_next_safe = PID_MAX;
    long wrapped = spawn(gated_thread, &gate, SIGCHLD);
    KT_EXPECT_EQ(wrapped, 302);

    test_gate_open(&gate);
    int status;
    long children[] = {holder, grouped, wrapped};
    for (long pid : children)
        if (pid > 0) KT_EXPECT_EQ(reap(pid, &status), pid);
}

KTEST(fork, full_task_table_and_bad_flags_are_refused) {
    int saved_limit = task_limit;
    task_limit = task_count;
    long pid = spawn(gated_thread, nullptr, SIGCHLD);
    task_limit = saved_limit;
    KT_EXPECT_EQ(pid, -EAGAIN);

    // Refused before anything is taken, so no frame is needed.
    int tasks = task_count;
    KT_EXPECT_EQ(fork_task(CLONE_NEW_NAMESPACE | CLONE_SHARE_FS, 0, nullptr, 0), -EINVAL);
    KT_EXPECT_EQ(task_count, tasks);
}

// A name space of its own was given to any caller.
KTEST(fork, new_name_space_needs_cap_sys_admin) {
    unsigned long caps = current->caps_effective;
    int tasks = task_count;
    current->caps_effective = caps & ~(1ul << CAP_SYS_ADMIN);
    long pid = spawn(gated_thread, nullptr, unsigned(SIGCHLD) | CLONE_NEW_NAMESPACE);
    current->caps_effective = caps;
    KT_EXPECT_EQ(pid, -EPERM);
    KT_EXPECT_EQ(task_count, tasks);
}

namespace {

long keep_pid_result;

int fork_keeping_pid(void*) {
    keep_pid_result = fork_task(CLONE_KEEP_PID, 0, nullptr, 0);
    return 0;
}

}  // namespace

KTEST(fork, only_pid_0_may_keep_its_pid) {
    keep_pid_result = 0;
    long pid = spawn(fork_keeping_pid, nullptr, SIGCHLD);
    int status;
    KT_EXPECT_EQ(reap(pid, &status), pid);
    KT_EXPECT_EQ(keep_pid_result, -EPERM);
}

KTEST(fork, user_at_its_process_limit_needs_a_capability) {
    user_struct user = {};
    user.count = 1;
    user.processes = 2;
    task_struct* self = current;
    user_struct* saved_user = self->user;
    rlimit saved_limit = self->limits[RLIMIT_NPROC];
    unsigned long saved_caps = self->caps_effective;
    self->user = &user;
    self->limits[RLIMIT_NPROC].rlim_cur = 2;

    self->caps_effective = saved_caps & ~((1ul << CAP_SYS_ADMIN) | (1ul << CAP_SYS_RESOURCE));
    long refused = spawn(gated_thread, nullptr, SIGCHLD);
    int processes_refused = user.processes, count_refused = user.count;

    self->caps_effective = saved_caps & ~(1ul << CAP_SYS_ADMIN);
    test_gate gate;
    test_gate_init(&gate);
    long pid = spawn(gated_thread, &gate, SIGCHLD);
    int processes_forked = user.processes, count_forked = user.count;
    self->caps_effective = saved_caps;
    self->user = saved_user;
    self->limits[RLIMIT_NPROC] = saved_limit;

    KT_EXPECT_EQ(refused, -EAGAIN);
    KT_EXPECT_EQ(processes_refused, 2);
    KT_EXPECT_EQ(count_refused, 1);
    KT_EXPECT(pid > 0);
    KT_EXPECT_EQ(processes_forked, 3);
    KT_EXPECT_EQ(count_forked, 2);
    test_gate_open(&gate);
    int status;
    KT_EXPECT_EQ(reap(pid, &status), pid);
    // The reaped child's counts go back.
    KT_EXPECT_EQ(user.processes, 2);
    KT_EXPECT_EQ(user.count, 1);
}
