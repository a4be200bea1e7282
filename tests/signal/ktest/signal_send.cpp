// Sending: classic signals coalesce, real-time ones queue, ignored ones are dropped, the
// permission rule, the stop and continue effects, and forcing.
#include "signal_fixture.h"
#include <tavek/errno.h>
#include <tavek/capability.h>

namespace {

siginfo queued_info(int sig, int word) {
    siginfo info = {};
    info.signo = sig;
    info.code = SI_QUEUE;
    info.pad[20] = word;  // beyond the 32 bytes kept of other records
    return info;
}

}  // namespace

// Two sends of SIGUSR1 leave one queue entry, while two sends of signal 40 leave two. The records
// made for the two special senders differ: one names the current task, the other has SI_KERNEL and
// pid 0.
KTEST(signal, classic_coalesce_realtime_queue) {
    signal_target t(7001);
    KT_EXPECT_EQ(send_sig_info(SIGUSR1, SEND_FROM_USER, &t.task), 0);
    KT_EXPECT_EQ(send_sig_info(SIGUSR1, SEND_FROM_USER, &t.task), 0);
    KT_EXPECT_EQ(t.queued(SIGUSR1), 1);
    KT_EXPECT(t.pending(SIGUSR1));
    KT_EXPECT_EQ(send_sig_info(40, SEND_FROM_USER, &t.task), 0);
    KT_EXPECT_EQ(send_sig_info(40, SEND_FROM_USER, &t.task), 0);
    KT_EXPECT_EQ(t.queued(40), 2);
    KT_EXPECT_EQ(t.task.signal_pending, 1);

    const siginfo* user = t.first_info(SIGUSR1);
    KT_EXPECT(user != nullptr);
    if (user) {
        KT_EXPECT_EQ(user->code, SI_USER);
        KT_EXPECT_EQ(user->kill.pid, current->pid);
        KT_EXPECT_EQ(user->kill.uid, current->uid);
    }
    KT_EXPECT_EQ(send_sig_info(SIGUSR2, SEND_FROM_KERNEL, &t.task), 0);
    const siginfo* kernel = t.first_info(SIGUSR2);
    KT_EXPECT(kernel && kernel->code == SI_KERNEL && kernel->kill.pid == 0);

    int in_use = queued_signal_count;
    flush_signals(&t.task);
    // The counter is shared by all tasks, so only the difference is checked: one SIGUSR1, two of
    // signal 40 and one SIGUSR2 make four.
    KT_EXPECT_EQ(queued_signal_count, in_use - 4);
    KT_EXPECT(!t.pending(40));
    KT_EXPECT_EQ(t.task.signal_pending, 0);
}

KTEST(signal, bad_numbers_and_probes) {
    signal_target t(7001);
    KT_EXPECT_EQ(send_sig_info(-1, SEND_FROM_KERNEL, &t.task), -EINVAL);
    // The two mask words hold signals 1 to 64, so 65 is the first number past the end.
    KT_EXPECT_EQ(send_sig_info(65, SEND_FROM_KERNEL, &t.task), -EINVAL);
    // Signal 0 runs the checks and leaves nothing pending.
    KT_EXPECT_EQ(send_sig_info(0, SEND_FROM_USER, &t.task), 0);
    KT_EXPECT_EQ(t.task.signal_pending, 0);
    // A zombie has no handler table: the send only probes.
    t.task.signal_actions = nullptr;
    KT_EXPECT_EQ(send_sig_info(SIGTERM, SEND_FROM_USER, &t.task), 0);
    KT_EXPECT(!t.pending(SIGTERM));
    t.task.signal_actions = &t.actions;
}

KTEST(signal, queue_full) {
    signal_target t(7001);
    int saved_max = queued_signal_max;
    // With the limit lowered to the number already in use, the very next entry is refused and the
    // queue need not be filled.
    queued_signal_max = queued_signal_count;
    siginfo kill_info = {};
    kill_info.signo = 40;
    siginfo queued = queued_info(41, 5);
    int kill_result = send_sig_info(40, &kill_info, &t.task);
    int queue_result = send_sig_info(41, &queued, &t.task);
    int kernel_result = send_sig_info(42, SEND_FROM_KERNEL, &t.task);
    // The limit holds for the whole system, so it goes back before the checks, which work on the
    // kept results.
    queued_signal_max = saved_max;
    KT_EXPECT_EQ(kill_result, 0);
    // Without an entry the signal still arrives as a bit in the mask; just its information is
    // lost. The SI_QUEUE send carries a word the receiver expects, so it fails with -EAGAIN
    // instead and sets no bit.
    KT_EXPECT(t.pending(40));
    KT_EXPECT_EQ(t.queued(40), 0);
    KT_EXPECT_EQ(queue_result, -EAGAIN);
    KT_EXPECT(!t.pending(41));
    KT_EXPECT_EQ(kernel_result, 0);
    KT_EXPECT(t.pending(42));
}

// An ignored signal is dropped on sending unless it is blocked, when its action may yet change, or
// the target is traced, when the tracer wants to see it. SIGCHLD goes the other way round: dropped
// at its default action, kept when set to SIG_IGN.
KTEST(signal, ignored_and_blocked) {
    static const struct {
        int sig;
        unsigned long handler;
        bool blocked, traced, kept;
    } cases[] = {
        {SIGUSR1, SIG_DFL, false, false, true},  {SIGUSR1, SIG_IGN, false, false, false},
        {SIGUSR1, SIG_IGN, true, false, true},   {SIGUSR1, SIG_IGN, false, true, true},
        {SIGCHLD, SIG_DFL, false, false, false}, {SIGCHLD, SIG_IGN, false, false, true},
        {SIGWINCH, SIG_DFL, false, false, false}, {SIGURG, SIG_DFL, true, false, true},
        {SIGTSTP, SIG_DFL, false, false, true},  {SIGTERM, 0x10000, false, false, true},
        {40, SIG_IGN, false, false, false},
    };
    for (const auto& c : cases) {
        signal_target t(7001);
        t.handle(c.sig, c.handler);
        if (c.blocked) t.task.blocked = sigset_of(c.sig);
        if (c.traced) t.task.ptrace = 1;
        KT_EXPECT_EQ(send_sig_info(c.sig, SEND_FROM_KERNEL, &t.task), 0);
        // A failing case is folded into one number: signal times 100, plus 10 if blocked, plus 1
        // if traced. SIGUSR1 blocked gives 1010.
        if (t.pending(c.sig) != c.kept) KT_EXPECT_EQ(c.sig * 100 + c.blocked * 10 + c.traced, 0);
        // A blocked signal is kept but does not raise signal_pending.
        KT_EXPECT_EQ(t.task.signal_pending, c.kept && !c.blocked);
    }
}

KTEST(signal, permission) {
    struct ids {
        uid_t uid, euid;
        bool kill_cap;
        pid_t session;
    };
    static const struct {
        ids sender;
        uid_t target_uid, target_suid;
        int sig;
        int want;
    } cases[] = {
        {{500, 500, false, 1}, 500, 600, SIGTERM, 0},       // same real user
        {{500, 600, false, 1}, 700, 600, SIGTERM, 0},       // effective against saved
        {{600, 500, false, 1}, 700, 600, SIGTERM, 0},       // real against saved
        {{500, 500, false, 1}, 600, 600, SIGTERM, -EPERM},
        {{500, 500, false, 1}, 600, 600, 0, -EPERM},        // even a probe
        {{500, 500, true, 1}, 600, 600, SIGTERM, 0},        // CAP_KILL
        {{500, 500, false, 7001}, 600, 600, SIGCONT, 0},    // continue within the session
        {{500, 500, false, 1}, 600, 600, SIGCONT, -EPERM},
    };
    current_signal_state state;
    task_struct* self = current;
    for (const auto& c : cases) {
        signal_target t(7001);
        t.task.uid = c.target_uid;
        t.task.suid = c.target_suid;
        self->uid = self->suid = c.sender.uid;
        self->euid = c.sender.euid;
        // A target's session equals its pid unless changed, so a sender in session 7001 shares the
        // target's and may send it SIGCONT.
        self->session = c.sender.session;
        // The set holds CAP_KILL or nothing, so no other capability of the current task can
        // influence the outcome.
        self->caps_effective = c.sender.kill_cap ? 1ul << CAP_KILL : 0;
        KT_EXPECT_EQ(send_sig_info(c.sig, SEND_FROM_USER, &t.task), c.want);
        siginfo user = {};
        user.signo = c.sig;
        user.code = SI_QUEUE;
        // A record filled in by a user is held to the same rule as a plain user send.
        KT_EXPECT_EQ(send_sig_info(c.sig, &user, &t.task), c.want);
        // From the kernel no permission applies.
        KT_EXPECT_EQ(send_sig_info(c.sig, SEND_FROM_KERNEL, &t.task), 0);
    }
}

KTEST(signal, stop_and_continue_discard_each_other) {
    signal_target t(7001);
    // While blocked, SIGCONT stays pending whatever its action, which gives the later SIGSTOP
    // something to discard.
    t.task.blocked = sigset_of(SIGCONT);
    send_sig_info(SIGTSTP, SEND_FROM_KERNEL, &t.task);
    send_sig_info(SIGTTIN, SEND_FROM_KERNEL, &t.task);
    // Set beforehand so that the zero below shows SIGCONT clearing it.
    t.task.exit_code = SIGTSTP;
    send_sig_info(SIGCONT, SEND_FROM_KERNEL, &t.task);
    KT_EXPECT(!t.pending(SIGTSTP));
    KT_EXPECT(!t.pending(SIGTTIN));
    KT_EXPECT(t.pending(SIGCONT));
    KT_EXPECT_EQ(t.task.exit_code, 0);
    KT_EXPECT_EQ(t.queued(SIGTSTP), 0);
    send_sig_info(SIGSTOP, SEND_FROM_KERNEL, &t.task);
    KT_EXPECT(!t.pending(SIGCONT));
    KT_EXPECT_EQ(t.queued(SIGCONT), 0);
    KT_EXPECT(t.pending(SIGSTOP));
    // SIGKILL discards a pending stop as well, so a task about to die does not halt first.
    send_sig_info(SIGKILL, SEND_FROM_KERNEL, &t.task);
    KT_EXPECT(!t.pending(SIGSTOP));
    KT_EXPECT(t.pending(SIGKILL));
    // The queue's tail survived the removals: a new entry is found.
    send_sig_info(45, SEND_FROM_KERNEL, &t.task);
    KT_EXPECT_EQ(t.queued(45), 1);
}

KTEST(signal, force_unblocks_and_unignores) {
    signal_target t(7001);
    t.handle(SIGSEGV, SIG_IGN);
    // SIGUSR1 is blocked too, to show that forcing unblocks the forced signal and no other.
    t.task.blocked = sigset_of(SIGSEGV, SIGUSR1);
    KT_EXPECT_EQ(force_sig(SIGSEGV, &t.task), 0);
    KT_EXPECT_EQ(t.actions.action[SIGSEGV - 1].handler, SIG_DFL);
    KT_EXPECT(!sigset_has_signal(t.task.blocked, SIGSEGV));
    KT_EXPECT(sigset_has_signal(t.task.blocked, SIGUSR1));
    KT_EXPECT(t.pending(SIGSEGV));
    KT_EXPECT_EQ(t.task.signal_pending, 1);
    t.task.signal_actions = nullptr;
    // A plain send to a task without a handler table returns 0, but forcing needs an action to
    // reset and reports -ESRCH.
    KT_EXPECT_EQ(force_sig(SIGSEGV, &t.task), -ESRCH);
    t.task.signal_actions = &t.actions;
}
