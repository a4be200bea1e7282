// Limits, usage, times, the file-creation mask, prctl, priorities and process groups.
#include "sys_fixture.h"
#include <tavek/fork.h>
#include <tavek/capability.h>
#include <tavek/fs_struct.h>
#include <tavek/mm_struct.h>
#include <tavek/errno.h>
#include <tavek/timer.h>
#include <asm/system.h>

namespace {
// Saves the whole limits table, which credentials_guard does not cover.
struct limit_guard {
    rlimit saved[RLIM_NLIMITS];
    limit_guard() { memcpy(saved, current->limits, sizeof saved); }
    ~limit_guard() { memcpy(current->limits, saved, sizeof saved); }
};
}

KTEST(sys, setrlimit_raise_needs_capability_and_open_files_have_a_ceiling) {
    credentials_guard g;
    limit_guard l;
    current->limits[RLIMIT_CORE] = {100, 200};
    // The rows build on each other, since a granted one sets the limits the next starts from.
    // {100, 200} becomes {150, 200}, so 300 is then above the maximum; with the capability it
    // becomes {300, 400}, and later the current limit may climb to 400 without one. A current
    // limit above its maximum is -EINVAL whatever the capabilities are, and the open-files ceiling
    // of 1048576 holds even with all of them.
    struct {
        unsigned resource;
        rlimit value;
        unsigned long caps;
        long result;
    } cases[] = {
        {RLIMIT_CORE, {150, 200}, 0, 0},
        {RLIMIT_CORE, {300, 300}, 0, -EPERM},      // current above the old maximum
        {RLIMIT_CORE, {50, 250}, 0, -EPERM},
        {RLIMIT_CORE, {300, 400}, 1ul << CAP_SYS_RESOURCE, 0},
        {RLIMIT_CORE, {350, 100}, 0, -EINVAL},     // a soft limit above its hard limit
        {RLIMIT_CORE, {401, 400}, ~0ul, -EINVAL},
        {RLIMIT_CORE, {RLIM_INFINITY, 400}, ~0ul, -EINVAL},
        {RLIMIT_CORE, {400, 400}, 0, 0},
        {RLIMIT_NOFILE, {2000000, 2000000}, ~0ul, -EPERM},
        {RLIMIT_NOFILE, {1048576, 1048576}, ~0ul, 0},
        {11, {0, 0}, ~0ul, -EINVAL},
        {~0u, {0, 0}, ~0ul, -EINVAL},
    };
    for (auto& c : cases) {
        current->caps_effective = c.caps;
        KT_EXPECT_EQ(sys_setrlimit(c.resource, &c.value), c.result);
        // Only a granted row is read back, as a refused one leaves the earlier limits in place.
        if (c.result == 0) {
            rlimit back;
            KT_EXPECT_EQ(sys_getrlimit(c.resource, &back), 0);
            KT_EXPECT(back.rlim_cur == c.value.rlim_cur && back.rlim_max == c.value.rlim_max);
        }
    }
    rlimit r;
    KT_EXPECT_EQ(sys_getrlimit(11, &r), -EINVAL);
    // The old call cuts anything larger down to 0x7fffffff, so both infinity and 0x80000001 come
    // back as that value.
    current->limits[RLIMIT_AS] = {RLIM_INFINITY, 0x80000001};
    KT_EXPECT_EQ(sys_old_getrlimit(RLIMIT_AS, &r), 0);
    KT_EXPECT(r.rlim_cur == 0x7fffffff && r.rlim_max == 0x7fffffff);
    current->thread.address_limit = 1;
    KT_EXPECT_EQ(sys_getrlimit(RLIMIT_AS, reinterpret_cast<rlimit*>(0xc0000000)), -EFAULT);
    KT_EXPECT_EQ(sys_setrlimit(RLIMIT_AS, reinterpret_cast<rlimit*>(0xc0000000)), -EFAULT);
}

KTEST(sys, getrusage_converts_ticks_and_picks_who) {
    credentials_guard g;
    task_struct* t = current;
    // The tick and fault counts are not part of credentials_guard, so they are kept here and put
    // back at the end.
    long saved[4] = {t->user_ticks, t->system_ticks, t->child_user_ticks, t->child_system_ticks};
    unsigned long faults[2] = {t->minor_faults, t->child_minor_faults};
    t->user_ticks = 250, t->system_ticks = 7, t->child_user_ticks = 100, t->child_system_ticks = 1;
    t->minor_faults = 33, t->child_minor_faults = 44;
    unsigned long record[18];
    // The fill of ones makes the last word prove that unused fields are written as 0.
    memset(record, 0xff, sizeof record);
    KT_EXPECT_EQ(sys_getrusage(0, record), 0);
    // Words 0 and 1 are user seconds and microseconds, 2 and 3 the system time, word 8 the minor
    // faults. At 100 ticks a second 250 ticks are 2 s and 500000 us, and 7 ticks are 70000 us.
    KT_EXPECT(record[0] == 2 && record[1] == 500000 && record[2] == 0 && record[3] == 70000);
    KT_EXPECT_EQ(record[8], 33u);
    KT_EXPECT_EQ(record[17], 0u);
    // -1 asks for the children: 100 ticks are 1 s exactly and 1 tick is 10000 us.
    KT_EXPECT_EQ(sys_getrusage(-1, record), 0);
    KT_EXPECT(record[0] == 1 && record[1] == 0 && record[3] == 10000 && record[8] == 44);
    KT_EXPECT_EQ(sys_getrusage(1, record), -EINVAL);

    long times[4];
    long now = sys_times(times);
    // jiffies is read after the call, so it cannot be behind the returned count.
    KT_EXPECT(now >= 0 && (unsigned long)now <= jiffies);
    // Unlike getrusage, this call stores raw ticks.
    KT_EXPECT(times[0] == 250 && times[1] == 7 && times[2] == 100 && times[3] == 1);
    // With a null pointer nothing is stored and only the tick count is returned.
    KT_EXPECT(sys_times(nullptr) >= now);
    t->user_ticks = saved[0], t->system_ticks = saved[1];
    t->child_user_ticks = saved[2], t->child_system_ticks = saved[3];
    t->minor_faults = faults[0], t->child_minor_faults = faults[1];
}

KTEST(sys, umask_keeps_permission_bits) {
    fs_struct* saved = current->fs;
    fs_struct own = {1, 027, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    // The record lives on this stack frame, so the saved pointer must be back before the test
    // returns.
    current->fs = &own;
    KT_EXPECT_EQ(sys_umask(07777), 027);
    // Each call returns the mask before it. The 0777 here shows that 07777 was stored without its
    // top three bits.
    KT_EXPECT_EQ(sys_umask(022), 0777);
    KT_EXPECT_EQ(own.umask, 022u);
    current->fs = saved;
}

KTEST(sys, prctl_options) {
    credentials_guard g;
    task_struct* t = current;
    int saved = t->parent_death_signal;
    // Options 1 and 2 set and get the parent-death signal, with 64 the highest accepted.
    KT_EXPECT_EQ(sys_prctl(1, 65), -EINVAL);
    KT_EXPECT_EQ(sys_prctl(1, 64), 0);
    int sig = 0;
    // This option stores its answer through the pointer, while options 3 and 7 return theirs as
    // the result.
    KT_EXPECT_EQ(sys_prctl(2, reinterpret_cast<unsigned long>(&sig)), 0);
    KT_EXPECT_EQ(sig, 64);
    KT_EXPECT_EQ(sys_prctl(8, 2), -EINVAL);
    KT_EXPECT_EQ(sys_prctl(8, 1), 0);
    // 8 sets the keep-capabilities flag to 0 or 1, and 7 reads it.
    KT_EXPECT_EQ(sys_prctl(7, 0), 1);
    KT_EXPECT_EQ(sys_prctl(4, 2), -EINVAL);
    KT_EXPECT_EQ(sys_prctl(5, 0), -EINVAL);
    current->thread.address_limit = 1;
    KT_EXPECT_EQ(sys_prctl(2, 0xc0000000), -EFAULT);
    t->parent_death_signal = saved;
}

// The boot task has no map of its own; one stands in while the flag is looked at.
KTEST(sys, dumpable_flag_by_prctl_and_lost_with_the_effective_id) {
    credentials_guard g;
    task_struct* t = current;
    mm_struct map = {};
    mm_struct* saved = t->mm;
    t->mm = &map;
    // The results are collected first and checked only after t->mm is back, so no check runs while
    // the task points at a map on this stack frame.
    long set = sys_prctl(4, 1), got = sys_prctl(3, 0);
    // Setting the effective gid to the value it already has is no change and keeps the flag; only
    // a different one clears it.
    long same_id = sys_setresgid(~0u, t->egid, ~0u);
    unsigned kept = map.dumpable;
    long other_id = sys_setresgid(~0u, t->egid + 1, ~0u);
    unsigned after = map.dumpable;
    t->mm = saved;
    KT_EXPECT(set == 0 && got == 1);
    KT_EXPECT(same_id == 0 && kept == 1);
    KT_EXPECT(other_id == 0 && after == 0);
}

KTEST(sys, priority_by_pid_group_and_user) {
    credentials_guard g;
    ghost_task a(7001), b(7002);
    if (!a.t || !b.t) {
        KT_EXPECT(false);
        return;
    }
    a.t->nice = 0, a.t->uid = 500, a.t->process_group = 7001;
    b.t->nice = -5, b.t->uid = 600, b.t->process_group = 7001;
    // The answer is 20 - nice, which keeps it positive and apart from error codes: nice 0 gives 20
    // and nice -5 gives 25.
    KT_EXPECT_EQ(sys_getpriority(0, 7001), 20);
    // For a group the most favoured task counts: of 20 and 25 the answer is 25.
    KT_EXPECT_EQ(sys_getpriority(1, 7001), 25);
    KT_EXPECT_EQ(sys_getpriority(2, 600), 25);
    KT_EXPECT_EQ(sys_getpriority(0, 7999), -ESRCH);
    KT_EXPECT_EQ(sys_getpriority(3, 0), -EINVAL);

    // A privileged caller: the value is clamped to -20.
    KT_EXPECT_EQ(sys_setpriority(0, 7001, -25), 0);
    KT_EXPECT_EQ(a.t->nice, -20);

    // Unprivileged uid 500: its own task may only be lowered; uid 600's is not its own.
    credentials_guard::become(500, 500, 500);
    // 30 is clamped to 19, the lowest priority there is.
    KT_EXPECT_EQ(sys_setpriority(0, 7001, 30), 0);
    KT_EXPECT_EQ(a.t->nice, 19);
    KT_EXPECT_EQ(sys_setpriority(0, 7001, -25), -EACCES);
    KT_EXPECT_EQ(a.t->nice, 19);
    // Nice 5 leaves room to go down to 10 without privilege. The walk over the group changes every
    // task it may and still reports the refusal of the other.
    a.t->nice = 5;
    KT_EXPECT_EQ(sys_setpriority(1, 7001, 10), -EPERM);  // b refused, a changed
    KT_EXPECT_EQ(a.t->nice, 10);
    KT_EXPECT_EQ(b.t->nice, -5);
}

// The task ring is whole from the boot task on: every walk returns to where it started, and
// the priority calls that walk it answer on the boot task whatever else exists.
KTEST(sys, priority_walk_of_the_task_ring_from_the_boot_task) {
    credentials_guard g;
    list_link* first = &init_task_union.task.task_ring;
    KT_EXPECT(first->next && first->prev);
    int steps = 0;
    // The bound on steps ends the walk even if the ring never leads back to its start.
    for (list_link* p = first->next; p && p != first && steps <= task_count; p = p->next, ++steps)
        KT_EXPECT(p->next && p->next->prev == p);
    KT_EXPECT(steps < task_count + 1);
    for (int which = 0; which < 3; ++which) {
        long r = sys_getpriority(which, 0);
        // Nice -20 to 19 gives 40 down to 1, so anything else must be -ESRCH.
        KT_EXPECT(r == -ESRCH || (r >= 1 && r <= 40));
    }
}

KTEST(sys, process_groups_and_sessions) {
    credentials_guard g;
    task_struct* self = current;
    // credentials_guard does not cover group, session or leadership, so they are kept by hand.
    pid_t saved_group = self->process_group, saved_session = self->session;
    int saved_leader = self->session_leader;
    self->session = 1, self->process_group = 1;
    {
        // The inner block ends the ghosts' lives, and takes them off the ring, before the caller's
        // own group and session are put back.
        ghost_task child(7101), other(7102);
        if (!child.t || !other.t) {
        KT_EXPECT(false);
        return;
    }
        // The child shares the caller's session and may be moved; the other ghost sits in session
        // 2 with a group of its own.
        child.t->session = 1, child.t->process_group = 1;
        other.t->parent = other.t->birth_parent = &init_task_union.task;
        other.t->session = 2, other.t->process_group = 7102;

        KT_EXPECT_EQ(sys_setpgid(7101, -1), -EINVAL);
        KT_EXPECT_EQ(sys_setpgid(7999, 0), -ESRCH);
        // Group 0 stands for the target's own pid, here 7101.
        KT_EXPECT_EQ(sys_setpgid(7101, 0), 0);  // its own group
        KT_EXPECT_EQ(sys_getpgid(7101), 7101);
        KT_EXPECT_EQ(sys_setpgid(7101, 7102), -EPERM);  // a group of another session
        KT_EXPECT_EQ(sys_setpgid(7102, 0), -EPERM);     // a child in another session
        KT_EXPECT_EQ(sys_setpgid(7101, 1), 0);
        // Once a child has run exec, its parent may no longer move it. A session leader cannot be
        // moved at all.
        child.t->did_exec = 1;
        KT_EXPECT_EQ(sys_setpgid(7101, 0), -EACCES);
        child.t->did_exec = 0;
        child.t->session_leader = 1;
        KT_EXPECT_EQ(sys_setpgid(7101, 0), -EPERM);
        KT_EXPECT_EQ(sys_getsid(7102), 2);
        KT_EXPECT_EQ(sys_getsid(7999), -ESRCH);
        KT_EXPECT_EQ(sys_getsid(0), 1);

        // The boot task has pid 0, which kernel threads' groups share; for setsid it takes
        // a pid of its own, with interrupts masked so that no tick sees it.
        long refused, made;
        {
            irq_save_guard masked;
            pid_t saved_pid = self->pid;
            self->pid = 7100;
            // While a task is in group 7100, pid 7100 may not start a session, as the new group
            // would take that same number. With the child back in group 1 the call succeeds.
            child.t->process_group = 7100;
            refused = sys_setsid();
            child.t->process_group = 1;
            made = sys_setsid();
            self->pid = saved_pid;
        }
        // The results are checked only here, after the real pid is back and interrupts are on
        // again.
        KT_EXPECT_EQ(refused, -EPERM);
        KT_EXPECT_EQ(made, 7100);
        KT_EXPECT(self->session_leader && self->session == 7100 && self->process_group == 7100);
    }
    self->process_group = saved_group, self->session = saved_session;
    self->session_leader = saved_leader;
}
