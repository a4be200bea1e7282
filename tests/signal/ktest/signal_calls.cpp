// The mask, action, pending-set and alternate-stack calls on the current task; user records
// are kernel buffers (the boot task may reach kernel addresses) unless a test limits it.
#include "signal_fixture.h"
#include "tests/sched/ktest/sched_fixture.h"
#include <tavek/errno.h>
#include <tavek/time.h>
#include <asm/ptrace.h>

namespace {

// Calls the signal system calls as plain functions, with record addresses cast to long, then
// checks both the result and the fields left in the task. The set size defaults to 8 bytes, two
// 32-bit words; signals above 32 fall in the second. Calls that refuse their input are also
// checked for leaving the old state alone. Waits that really sleep run in separate threads: the
// test sets up the thread's signal actions, wakes it, sends it a signal, and reads the result from
// static storage once the thread has finished.
long rt_mask(long how, const sigset_t* set, sigset_t* old, long size = 8) {
    return sys_rt_sigprocmask(how, (long)set, (long)old, size, 0, 0, nullptr);
}

}  // namespace

KTEST(signal_calls, rt_sigprocmask) {
    current_signal_state state;
    task_struct* self = current;
    const sigset_t start = sigset_of(SIGUSR1, 40);
    // SIGKILL and SIGSTOP are asked for but appear in no expected mask: they can't be blocked.
    // Signals 40 and 64 exercise the second word.
    const sigset_t given = sigset_of(SIGKILL, SIGSTOP, SIGUSR2, 40, 64);
    static const struct {
        // 0 adds the given set, 1 removes it, 2 replaces the mask. Removing {SIGUSR2, 40, 64} from
        // {SIGUSR1, 40} leaves SIGUSR1 alone.
        long how;
        long want;
        sigset_t blocked;
    } cases[] = {
        {0, 0, sigset_of(SIGUSR1, SIGUSR2, 40, 64)},
        {1, 0, sigset_of(SIGUSR1)},
        {2, 0, sigset_of(SIGUSR2, 40, 64)},
        {7, -EINVAL, start},  // refused with the mask unchanged
        {-1, -EINVAL, start},
        {3, -EINVAL, start},
    };
    for (const auto& c : cases) {
        self->blocked = start;
        // Filled with a value that differs from the starting mask, so an old mask that was never
        // written shows up.
        sigset_t old = {{1, 1}};
        KT_EXPECT_EQ(rt_mask(c.how, &given, &old), c.want);
        KT_EXPECT_EQ(self->blocked.sig[0], c.blocked.sig[0]);
        KT_EXPECT_EQ(self->blocked.sig[1], c.blocked.sig[1]);
        if (c.want == 0) KT_EXPECT_EQ(old.sig[1], start.sig[1]);
    }
    self->blocked = start;
    KT_EXPECT_EQ(rt_mask(0, &given, nullptr, 4), -EINVAL);
    // With no set given the call only asks, and the mask stays as it was.
    KT_EXPECT_EQ(rt_mask(0, nullptr, nullptr), 0);
    KT_EXPECT_EQ(self->blocked.sig[0], start.sig[0]);

    // Unblocking a pending signal raises the flag at once.
    send_sig_info(SIGUSR1, SEND_FROM_KERNEL, self);
    // SIGUSR1 is in the starting mask, so it is pending without raising the flag.
    KT_EXPECT_EQ(self->signal_pending, 0);
    sigset_t usr1 = sigset_of(SIGUSR1);
    rt_mask(1, &usr1, nullptr);
    KT_EXPECT_EQ(self->signal_pending, 1);

    // With the limit lowered, the kernel address of the set is refused. This comes last because
    // the calls above depend on kernel records being reachable.
    current->thread.address_limit = 1;
    KT_EXPECT_EQ(rt_mask(0, &given, nullptr), -EFAULT);
}

KTEST(signal_calls, old_mask_calls) {
    current_signal_state state;
    task_struct* self = current;
    self->blocked = sigset_of(SIGUSR1, 40);
    // The old calls pass a single word, so they can name signals 1 to 32 only.
    unsigned long set = sigmask_bit(SIGKILL) | sigmask_bit(SIGTERM), old = 0;
    KT_EXPECT_EQ(sys_sigprocmask(7, (long)&set, (long)&old, 0, 0, 0, nullptr), -EINVAL);
    KT_EXPECT_EQ(self->blocked.sig[0], sigmask_bit(SIGUSR1));
    KT_EXPECT_EQ(sys_sigprocmask(0, (long)&set, (long)&old, 0, 0, 0, nullptr), 0);
    KT_EXPECT_EQ(old, sigmask_bit(SIGUSR1));
    KT_EXPECT_EQ(self->blocked.sig[0], sigmask_bit(SIGUSR1) | sigmask_bit(SIGTERM));
    // Signal 40 stays blocked: this call changes the first word and leaves the second alone.
    KT_EXPECT_EQ(self->blocked.sig[1], sigset_of(40).sig[1]);

    // Returns the previous first word and installs the new one without SIGSTOP. Unlike the call
    // above it also clears the second word, which unblocks signal 40.
    KT_EXPECT_EQ(sys_ssetmask(long(sigmask_bit(SIGSTOP) | sigmask_bit(SIGHUP)), 0, 0, 0, 0, 0, nullptr),
                 long(sigmask_bit(SIGUSR1) | sigmask_bit(SIGTERM)));
    KT_EXPECT_EQ(sys_sgetmask(0, 0, 0, 0, 0, 0, nullptr), long(sigmask_bit(SIGHUP)));
    KT_EXPECT_EQ(self->blocked.sig[1], 0);

    // Pending shows only what is blocked.
    send_sig_info(SIGHUP, SEND_FROM_KERNEL, self);
    // SIGINT is not blocked, so it is pending too but must be missing from both reports below.
    send_sig_info(SIGINT, SEND_FROM_KERNEL, self);
    // Nonzero filler in both words shows that the call writes the second one even when it is
    // empty.
    sigset_t pending = {{7, 7}};
    KT_EXPECT_EQ(sys_rt_sigpending((long)&pending, 8, 0, 0, 0, 0, nullptr), 0);
    KT_EXPECT_EQ(pending.sig[0], sigmask_bit(SIGHUP));
    KT_EXPECT_EQ(pending.sig[1], 0);
    unsigned long word = 0;
    KT_EXPECT_EQ(sys_sigpending((long)&word, 0, 0, 0, 0, 0, nullptr), 0);
    KT_EXPECT_EQ(word, sigmask_bit(SIGHUP));
    KT_EXPECT_EQ(sys_rt_sigpending((long)&pending, 9, 0, 0, 0, 0, nullptr), -EINVAL);
}

KTEST(signal_calls, sigaction_rules) {
    current_signal_state state;
    task_struct* self = current;
    signal_action act = {0x10000, SA_RESTART, 0x20000, sigset_of(SIGKILL, SIGSTOP, SIGUSR2)};
    signal_action old;
    // 0 and 65 lie just outside the valid range of 1 to 64; the other two exist but their action
    // is fixed.
    const int refused[] = {0, SIGKILL, SIGSTOP, 65};
    for (int sig : refused)
        KT_EXPECT_EQ(sys_rt_sigaction(sig, (long)&act, 0, 8, 0, 0, nullptr), -EINVAL);
    // Asking about SIGKILL is allowed; changing it is not.
    KT_EXPECT_EQ(sys_rt_sigaction(SIGKILL, 0, (long)&old, 8, 0, 0, nullptr), 0);
    KT_EXPECT_EQ(sys_rt_sigaction(SIGUSR1, (long)&act, 0, 4, 0, 0, nullptr), -EINVAL);
    KT_EXPECT_EQ(sys_rt_sigaction(SIGUSR1, (long)&act, 0, 8, 0, 0, nullptr), 0);
    // A reference into the task's table, where signal n has slot n - 1. It follows the later
    // sys_sigaction and sys_signal calls, which change the same slot.
    const signal_action& stored = self->signal_actions->action[SIGUSR1 - 1];
    KT_EXPECT_EQ(stored.mask.sig[0], sigmask_bit(SIGUSR2));
    KT_EXPECT_EQ(stored.restorer, 0x20000);
    KT_EXPECT_EQ(sys_rt_sigaction(SIGUSR1, 0, (long)&old, 8, 0, 0, nullptr), 0);
    KT_EXPECT_EQ(old.handler, 0x10000);
    KT_EXPECT_EQ(old.flags, SA_RESTART);

    // The old form: one mask word, and the previous action comes back in the same layout.
    unsigned long old_form[4] = {0x30000, sigmask_bit(SIGKILL) | sigmask_bit(SIGALRM), SA_NOCLDSTOP, 0x40000};
    // The order is handler, mask, flags, restorer: the mask comes second here but last in
    // signal_action.
    unsigned long back[4] = {};
    KT_EXPECT_EQ(sys_sigaction(SIGUSR1, (long)old_form, (long)back, 0, 0, 0, nullptr), 0);
    KT_EXPECT_EQ(back[0], 0x10000);
    KT_EXPECT_EQ(back[1], sigmask_bit(SIGUSR2));
    KT_EXPECT_EQ(back[2], SA_RESTART);
    KT_EXPECT_EQ(back[3], 0x20000);
    // SIGKILL is dropped from the mask in the old form as well.
    KT_EXPECT_EQ(stored.mask.sig[0], sigmask_bit(SIGALRM));

    // signal(): one-shot, not blocked in its handler; the old handler is the result.
    KT_EXPECT_EQ(sys_signal(SIGUSR1, 0x50000, 0, 0, 0, 0, nullptr), 0x30000);
    KT_EXPECT_EQ(stored.flags, SA_ONESHOT | SA_NODEFER);
    KT_EXPECT_EQ(sys_signal(SIGKILL, SIG_IGN, 0, 0, 0, 0, nullptr), -EINVAL);
}

// Setting an action under which a pending signal can never arrive discards it.
KTEST(signal_calls, sigaction_discards_pending) {
    static const struct {
        int sig;
        unsigned long handler;
        // SIGCHLD and SIGWINCH are ignored by default, so SIG_DFL discards them just as SIG_IGN
        // does. The default for SIGUSR1 ends the process, so it has to stay pending.
        bool discarded;
    } cases[] = {
        {SIGCHLD, SIG_DFL, true}, {SIGUSR1, SIG_IGN, true}, {SIGWINCH, SIG_DFL, true},
        {SIGUSR1, SIG_DFL, false}, {SIGCHLD, 0x10000, false},
    };
    for (const auto& c : cases) {
        current_signal_state state;
        task_struct* self = current;
        // A handler is in place before the send, so the signal becomes pending whatever its
        // default action is.
        self->signal_actions->action[c.sig - 1].handler = 0x10000;
        send_sig_info(c.sig, SEND_FROM_KERNEL, self);
        KT_EXPECT_EQ(self->signal_pending, 1);
        signal_action act = {c.handler, 0, 0, {{0, 0}}};
        KT_EXPECT_EQ(set_signal_action(c.sig, &act, nullptr), 0);
        KT_EXPECT_EQ(sigset_has_signal(self->pending.signal, c.sig), !c.discarded);
        // The flag must fall with the discarded signal, or the task would go on looking for one
        // that is gone.
        KT_EXPECT_EQ(self->signal_pending, !c.discarded);
    }
}

KTEST(signal_calls, sigaltstack) {
    current_signal_state state;
    task_struct* self = current;
    // A size of zero means no alternate stack, which is reported as SS_DISABLE.
    self->altstack_sp = 0;
    self->altstack_size = 0;
    signal_stack old;
    KT_EXPECT_EQ(set_signal_stack(nullptr, &old, 0x5000), 0);
    KT_EXPECT_EQ(old.flags, SS_DISABLE);

    // The rows build on each other: stored_size is what remains after the row has run. The refused
    // flags value 5 keeps the 4096 of the row before, and SS_DISABLE stores 0 without minding that
    // 16 is too small for a stack.
    static const struct {
        int flags;
        unsigned long size;
        int want;
        unsigned long stored_size;
    } cases[] = {
        {0, 1024, -ENOMEM, 0},    {0, 8192, 0, 8192},  {SS_ONSTACK, 4096, 0, 4096},
        {5, 8192, -EINVAL, 4096}, {SS_DISABLE, 16, 0, 0},
    };
    for (const auto& c : cases) {
        signal_stack s = {0x100000, c.flags, c.size};
        // The last argument is the caller's stack pointer; 0x5000 is far below the base, so the
        // stack counts as not in use.
        KT_EXPECT_EQ(set_signal_stack(&s, nullptr, 0x5000), c.want);
        KT_EXPECT_EQ(self->altstack_size, c.stored_size);
    }
    KT_EXPECT_EQ(self->altstack_sp, 0);

    signal_stack s = {0x100000, 0, 8192};
    exception_frame frame = {};
    // The system call takes the stack pointer from register 1 of the frame, where set_signal_stack
    // gets it as an argument.
    frame.gpr[1] = 0x5000;
    KT_EXPECT_EQ(sys_sigaltstack((long)&s, 0, 0, 0, 0, 0, &frame), 0);
    frame.gpr[1] = 0x101000;  // on the stack: it may not change, and says so
    KT_EXPECT_EQ(sys_sigaltstack((long)&s, (long)&old, 0, 0, 0, 0, &frame), -EPERM);
    // Asking alone is allowed while running on the stack.
    KT_EXPECT_EQ(sys_sigaltstack(0, (long)&old, 0, 0, 0, 0, &frame), 0);
    KT_EXPECT_EQ(old.flags, SS_ONSTACK);
    KT_EXPECT_EQ(old.base, 0x100000);
    KT_EXPECT_EQ(old.size, 8192);
    // The stack covers 0x100000 up to, but not including, 0x102000 (8192 is 0x2000), so this
    // pointer is just off it.
    frame.gpr[1] = 0x102000;
    KT_EXPECT_EQ(sys_sigaltstack(0, (long)&old, 0, 0, 0, 0, &frame), 0);
    KT_EXPECT_EQ(old.flags, 0);
}

KTEST(signal_calls, siginfo_to_user_fields) {
    current_signal_state state;
    siginfo from;
    // Each word gets its own value, so a word copied to the wrong place is noticed. The pad starts
    // at word 3, after signo, error and code.
    for (int i = 0; i < 29; ++i) from.pad[i] = 0x1000 + i;
    from.signo = SIGCHLD;
    from.error = 3;
    // written: bit n for word n of the first eight; a user's record goes out whole.
    static const struct {
        int code;
        // The user sees the low 16 bits of the code, sign-extended: 0x30002 gives 2 and 0x2ffff
        // gives -1. The upper bits select which words are copied.
        int shown_code;
        // Bit 2 is clear in the partial masks because the code is checked apart. 0x1b is binary
        // 11011: words 0, 1, 3 and 4.
        unsigned written;
    } cases[] = {
        {CLD_EXITED, 1, 0xfb},  {SI_KERNEL, 0x80, 0x1b}, {0x30002, 2, 0x0b},
        {0x2ffff, -1, 0x1b},    {SI_QUEUE, -1, ~0u},
    };
    for (const auto& c : cases) {
        from.code = c.code;
        unsigned long out[32];
        // A filler that no source word holds, so words the copy leaves alone can be told from
        // written ones.
        for (unsigned long& w : out) w = 0xaaaaaaaa;
        KT_EXPECT_EQ(siginfo_to_user(reinterpret_cast<siginfo*>(out), &from), 0);
        KT_EXPECT_EQ(long(out[2]), c.shown_code);
        auto* words = reinterpret_cast<const unsigned long*>(&from);
        for (int w = 0; w < 32; ++w) {
            // The code word is changed on its way out and was compared above.
            if (w == 2) continue;
            bool written = c.written == ~0u || (w < 8 && ((c.written >> w) & 1));
            unsigned long want = written ? words[w] : 0xaaaaaaaa;
            // The failing value names the case and the word: code 0x30002 (196610) with word 4
            // reports 19661004.
            if (out[w] != want) KT_EXPECT_EQ(c.code * 100 + w, 0);
        }
    }
    current->thread.address_limit = 1;
    KT_EXPECT_EQ(siginfo_to_user(reinterpret_cast<siginfo*>(0x7fffffc0), &from), -EFAULT);
}

// The timed wait runs in a thread of its own: it sleeps.
namespace {

struct wait_case {
    sigset_t set;
    timespec timeout;
    // When false, a null timeout is passed and the wait has no limit; a timeout of {0, 0} instead
    // looks once and returns.
    bool with_timeout;
    siginfo info;
    long result;
    int blocked_usr1_while_waiting;
};

long timed_wait(wait_case* c) {
    return sys_rt_sigtimedwait((long)&c->set, (long)&c->info,
                               c->with_timeout ? (long)&c->timeout : 0, 8, 0, 0, nullptr);
}

int wait_thread(void* arg) {
    auto* c = static_cast<wait_case*>(arg);
    // Blocked by the thread itself before it waits, so the test can see the wait lift the block
    // and put it back.
    current->blocked = sigset_of(SIGUSR1);
    c->result = timed_wait(c);
    return 0;
}

}  // namespace

KTEST(signal_calls, rt_sigtimedwait) {
    current_signal_state state;
    task_struct* self = current;
    static wait_case c;
    c = {sigset_of(SIGUSR1), {0, 0}, true, {}, 0, 0};
    // Nothing is pending and the timeout is zero, so the call returns without sleeping.
    KT_EXPECT_EQ(timed_wait(&c), -EAGAIN);
    c.timeout = {0, 1000000000};
    KT_EXPECT_EQ(timed_wait(&c), -EINVAL);
    c.timeout = {-1, 0};
    KT_EXPECT_EQ(timed_wait(&c), -EINVAL);
    KT_EXPECT_EQ(sys_rt_sigtimedwait((long)&c.set, 0, 0, 4, 0, 0, nullptr), -EINVAL);

    // Already pending: taken at once with its information, the rest left pending.
    self->blocked = sigset_of(SIGUSR1, SIGUSR2);
    send_sig_info(SIGUSR2, SEND_FROM_KERNEL, self);
    send_sig_info(SIGUSR1, SEND_FROM_USER, self);
    c.timeout = {0, 0};
    // SIGUSR2 was sent first but is not in the set, so it is passed over.
    KT_EXPECT_EQ(timed_wait(&c), SIGUSR1);
    KT_EXPECT_EQ(c.info.signo, SIGUSR1);
    KT_EXPECT_EQ(c.info.code, SI_USER);
    KT_EXPECT(sigset_has_signal(self->pending.signal, SIGUSR2));

    // A thread that blocks SIGUSR1 and waits for it: the send wakes it; a wait that runs out
    // gives -EAGAIN.
    static signal_act thread_actions;
    thread_actions.count = 1;
    static wait_case forever, short_wait;
    // The result starts as 1, which is neither of the expected outcomes, so a thread that never
    // stored one is noticed.
    forever = {sigset_of(SIGUSR1), {0, 0}, false, {}, 1, 0};
    short_wait = {sigset_of(SIGUSR2), {0, 20000000}, true, {}, 1, 0};
    task_struct* t0 = test_thread_start(0, wait_thread, &forever, 0, SCHED_OTHER, 0, false);
    task_struct* t1 = test_thread_start(1, wait_thread, &short_wait, 0, SCHED_OTHER, 0, false);
    KT_EXPECT(t0 && t1);
    if (!t0 || !t1) return;
    // Set before the threads are woken, so both already have their action table when they run.
    t0->signal_actions = t1->signal_actions = &thread_actions;
    test_thread_wake(t0);
    test_thread_wake(t1);
    KT_EXPECT(test_run_until([&] { return test_thread_finished(1); }));
    KT_EXPECT_EQ(short_wait.result, -EAGAIN);
    // The send must find the thread asleep; otherwise the wait could take a signal already pending
    // and the wakeup would go untested.
    KT_EXPECT(test_run_until([&] { return t0->state == TASK_INTERRUPTIBLE; }));
    // While waiting, the signal is taken out of the blocked mask, since a blocked one would not
    // wake the thread.
    KT_EXPECT(!sigset_has_signal(t0->blocked, SIGUSR1));
    KT_EXPECT_EQ(send_sig_info(SIGUSR1, SEND_FROM_KERNEL, t0), 0);
    test_threads_reap(kt, 2);
    KT_EXPECT_EQ(forever.result, SIGUSR1);
    KT_EXPECT_EQ(forever.info.code, SI_KERNEL);
    // The mask the thread had before the wait is back.
    KT_EXPECT(sigset_has_signal(t0->blocked, SIGUSR1));
}

namespace {

long pause_result;
int pause_thread(void*) {
    pause_result = sys_pause(0, 0, 0, 0, 0, 0, nullptr);
    return 0;
}

}  // namespace

// pause sleeps through a blocked signal and ends at one that is not, asking for a restart
// that only a handler prevents.
KTEST(signal_calls, pause) {
    static signal_act actions;
    actions.count = 1;
    // pause has no result of 1, so this value shows a thread that never returned from it.
    pause_result = 1;
    task_struct* t = test_thread_start(0, pause_thread, nullptr, 0, SCHED_OTHER, 0, false);
    KT_EXPECT(t != nullptr);
    if (!t) return;
    t->signal_actions = &actions;
    // Written before the wake, so SIGUSR2 is blocked from the thread's first step.
    t->blocked = sigset_of(SIGUSR2);
    test_thread_wake(t);
    // The state alone is not enough: a task marks itself sleeping before it leaves the run queue,
    // and the check after the first send needs it to be off already.
    KT_EXPECT(test_run_until([&] { return t->state == TASK_INTERRUPTIBLE && !task_on_runqueue(t); }));
    send_sig_info(SIGUSR2, SEND_FROM_KERNEL, t);
    KT_EXPECT(!task_on_runqueue(t));
    send_sig_info(SIGUSR1, SEND_FROM_KERNEL, t);
    test_threads_reap(kt, 1);
    KT_EXPECT_EQ(pause_result, -ERESTART_NO_HANDLER);
    // Nothing here takes SIGUSR2 from the queue, so what is still pending is dropped.
    flush_signals(t);
}
