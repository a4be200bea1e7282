// Sends to groups, sessions and every process, and the kill, tkill and sigqueue calls.
#include "signal_fixture.h"
#include <tavek/errno.h>
#include <tavek/capability.h>

namespace {

// Two processes of group 7101 in session 7100 (one of them with a second thread), a session
// leader, and a process of another group.
struct family {
    signal_target leader{7100, 500};
    signal_target a{7101, 500};
    signal_target b{7102, 500};
    signal_target b_thread{7103, 500};
    signal_target other{7104, 600};
    family() {
        leader.task.session_leader = 1;
        signal_target* members[] = {&a, &b, &b_thread};
        for (signal_target* t : members) {
            t->task.process_group = 7101;
            t->task.session = 7100;
        }
        b_thread.task.thread_group_id = 7102;
        list_add(&b_thread.task.thread_group, &b.task.thread_group);
        other.task.session = 7100;
    }
};

}  // namespace

KTEST(signal_kill, process_group_reaches_group_leaders) {
    family f;
    KT_EXPECT_EQ(kill_pg(7101, SIGUSR1, 1), 0);
    KT_EXPECT(f.a.pending(SIGUSR1));
    KT_EXPECT(f.b.pending(SIGUSR1));
    KT_EXPECT(!f.b_thread.pending(SIGUSR1));
    KT_EXPECT(!f.leader.pending(SIGUSR1));
    KT_EXPECT(!f.other.pending(SIGUSR1));
    KT_EXPECT_EQ(kill_pg(0, SIGUSR1, 1), -EINVAL);
    KT_EXPECT_EQ(kill_pg(-3, SIGUSR1, 1), -EINVAL);
    KT_EXPECT_EQ(kill_pg(7999, SIGUSR1, 1), -ESRCH);
    KT_EXPECT_EQ(kill_pg(7101, 99, 1), -EINVAL);
}

KTEST(signal_kill, session_reaches_its_leader) {
    family f;
    KT_EXPECT_EQ(kill_sl(7100, SIGHUP, 1), 0);
    KT_EXPECT(f.leader.pending(SIGHUP));
    KT_EXPECT(!f.a.pending(SIGHUP));
    KT_EXPECT(!f.other.pending(SIGHUP));
    KT_EXPECT_EQ(kill_sl(7999, SIGHUP, 1), -ESRCH);
}

KTEST(signal_kill, process_and_thread_sends) {
    family f;
    current_signal_state state;
    // A thread's pid reaches its group leader through kill, the thread itself through tkill.
    KT_EXPECT_EQ(kill_proc(7103, SIGUSR1, 1), 0);
    KT_EXPECT(f.b.pending(SIGUSR1));
    KT_EXPECT(!f.b_thread.pending(SIGUSR1));
    current->pid = 42;
    KT_EXPECT_EQ(sys_tkill(7103, SIGUSR2, 0, 0, 0, 0, nullptr), 0);
    KT_EXPECT(f.b_thread.pending(SIGUSR2));
    KT_EXPECT(!f.b.pending(SIGUSR2));
    const siginfo* info = f.b_thread.first_info(SIGUSR2);
    KT_EXPECT(info && info->code == SI_TKILL && info->kill.pid == 42);
    KT_EXPECT_EQ(sys_tkill(0, SIGUSR2, 0, 0, 0, 0, nullptr), -EINVAL);
    KT_EXPECT_EQ(sys_tkill(7999, SIGUSR2, 0, 0, 0, 0, nullptr), -ESRCH);
    KT_EXPECT_EQ(kill_proc(7999, SIGUSR2, 1), -ESRCH);

    KT_EXPECT_EQ(sys_kill(7101, SIGTERM, 0, 0, 0, 0, nullptr), 0);
    info = f.a.first_info(SIGTERM);
    KT_EXPECT(info && info->code == SI_USER && info->kill.pid == 42 && info->kill.uid == 0);
    KT_EXPECT_EQ(sys_kill(-7101, SIGINT, 0, 0, 0, 0, nullptr), 0);
    KT_EXPECT(f.a.pending(SIGINT) && f.b.pending(SIGINT) && !f.other.pending(SIGINT));
    current->process_group = 7101;
    KT_EXPECT_EQ(sys_kill(0, SIGQUIT, 0, 0, 0, 0, nullptr), 0);
    KT_EXPECT(f.a.pending(SIGQUIT) && f.b.pending(SIGQUIT) && !f.other.pending(SIGQUIT));
}

// Everyone: an unprivileged caller that may signal nobody used to get 0; it gets EPERM, and
// one that may signal some reaches exactly those.
KTEST(signal_kill, everyone_refused_by_all_is_eperm) {
    family f;
    current_signal_state state;
    task_struct* self = current;
    self->uid = self->euid = self->suid = 900;
    self->caps_effective = 0;
    KT_EXPECT_EQ(sys_kill(-1, SIGUSR1, 0, 0, 0, 0, nullptr), -EPERM);
    KT_EXPECT(!f.a.pending(SIGUSR1) && !f.other.pending(SIGUSR1));
    self->uid = self->euid = self->suid = 600;
    KT_EXPECT_EQ(sys_kill(-1, SIGUSR1, 0, 0, 0, 0, nullptr), 0);
    KT_EXPECT(f.other.pending(SIGUSR1));
    KT_EXPECT(!f.a.pending(SIGUSR1) && !f.b_thread.pending(SIGUSR1));
    KT_EXPECT_EQ(sys_kill(-1, 70, 0, 0, 0, 0, nullptr), -EINVAL);
    // A probe of another user's process is refused; of one's own process it succeeds.
    KT_EXPECT_EQ(sys_kill(7101, 0, 0, 0, 0, 0, nullptr), -EPERM);
    KT_EXPECT_EQ(sys_kill(7104, 0, 0, 0, 0, 0, nullptr), 0);
    f.other.task.signal_actions = nullptr;  // a zombie
    KT_EXPECT_EQ(sys_kill(7104, 0, 0, 0, 0, 0, nullptr), 0);
    f.other.task.signal_actions = &f.other.actions;
}

KTEST(signal_kill, sigqueue_takes_only_user_codes) {
    family f;
    current_signal_state state;
    siginfo info = {};
    info.signo = 99;
    info.code = SI_KERNEL;
    KT_EXPECT_EQ(sys_rt_sigqueueinfo(7101, 40, (long)&info, 0, 0, 0, nullptr), -EPERM);
    info.code = SI_USER;
    KT_EXPECT_EQ(sys_rt_sigqueueinfo(7101, 40, (long)&info, 0, 0, 0, nullptr), -EPERM);
    info.code = SI_QUEUE;
    info.pad[25] = 0x5eed;
    KT_EXPECT_EQ(sys_rt_sigqueueinfo(7101, 40, (long)&info, 0, 0, 0, nullptr), 0);
    const siginfo* got = f.a.first_info(40);
    KT_EXPECT(got && got->signo == 40 && got->pad[25] == 0x5eed);
    current->thread.address_limit = 1;
    KT_EXPECT_EQ(sys_rt_sigqueueinfo(7101, 40, (long)&info, 0, 0, 0, nullptr), -EFAULT);
}
