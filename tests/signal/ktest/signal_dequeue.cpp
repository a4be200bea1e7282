// Taking signals for delivery from the current task: lowest first, the information each
// carries, real-time instances one by one, and the veto hook.
#include "signal_fixture.h"
#include <tavek/errno.h>
#include <asm/system.h>

namespace {

// Sends signals to the current task and takes them back one at a time, with interrupts masked
// around each dequeue. The mask passed in names signals to leave alone, so an empty one accepts
// anything, and 0 means nothing could be taken. After a take the tests also look at the pending
// set, the queue links and the signal_pending flag, which must agree with each other. The last
// test instead has a child notify its parent and reads the information queued there.
int take(sigset_t mask, siginfo* info) {
    irq_save_guard masked;
    return dequeue_signal(&mask, info);
}

int veto_calls;
int veto_answer;
// Adding the value behind data, not just 1, also proves that the registered pointer arrives. An
// answer of 0 holds the signal back; 1 lets it through.
int veto(void* data) {
    veto_calls += *static_cast<int*>(data);
    return veto_answer;
}

}  // namespace

KTEST(signal, dequeue_order_and_information) {
    current_signal_state state;
    task_struct* self = current;
    siginfo a = {}, b = {};
    a.signo = b.signo = 40;
    a.code = b.code = SI_QUEUE;
    // The marks tell the two instances of signal 40 apart; they must come out in the order they
    // were sent.
    a.pad[20] = 111;
    b.pad[20] = 222;
    send_sig_info(40, &a, self);
    send_sig_info(40, &b, self);
    // The lower signals are sent last, so taking them first can't be an effect of queue order.
    send_sig_info(SIGUSR2, SEND_FROM_KERNEL, self);
    send_sig_info(SIGUSR1, SEND_FROM_USER, self);
    KT_EXPECT_EQ(self->signal_pending, 1);

    siginfo info;
    KT_EXPECT_EQ(take({{0, 0}}, &info), SIGUSR1);
    KT_EXPECT_EQ(info.code, SI_USER);
    KT_EXPECT_EQ(take({{0, 0}}, &info), SIGUSR2);
    KT_EXPECT_EQ(info.code, SI_KERNEL);
    KT_EXPECT_EQ(take({{0, 0}}, &info), 40);
    KT_EXPECT_EQ(info.pad[20], 111);
    // One instance is still queued, so the pending bit and the flag have to survive the first
    // take.
    KT_EXPECT(sigset_has_signal(self->pending.signal, 40));
    KT_EXPECT_EQ(self->signal_pending, 1);
    KT_EXPECT_EQ(take({{0, 0}}, &info), 40);
    KT_EXPECT_EQ(info.pad[20], 222);
    KT_EXPECT(!sigset_has_signal(self->pending.signal, 40));
    KT_EXPECT_EQ(self->signal_pending, 0);
    KT_EXPECT_EQ(take({{0, 0}}, &info), 0);
}

// Taking the last entry must move the queue's tail back, or the next send is lost.
KTEST(signal, dequeue_last_entry_fixes_tail) {
    current_signal_state state;
    task_struct* self = current;
    send_sig_info(40, SEND_FROM_KERNEL, self);
    send_sig_info(41, SEND_FROM_KERNEL, self);
    siginfo info;
    // Masking 40 makes the take remove 41, the last entry, while 40 stays ahead of it. Signal 42
    // must then be linked behind 40.
    sigset_t not_40 = sigset_of(40);
    KT_EXPECT_EQ(take(not_40, &info), 41);
    send_sig_info(42, SEND_FROM_KERNEL, self);
    KT_EXPECT_EQ(take(not_40, &info), 42);
    KT_EXPECT_EQ(info.code, SI_KERNEL);
    KT_EXPECT_EQ(take({{0, 0}}, &info), 40);
    KT_EXPECT(self->pending.head == nullptr);
    // An empty queue has its tail pointing at its own head, where the next entry will be linked.
    KT_EXPECT(self->pending.tail == &self->pending.head);
}

KTEST(signal, blocked_signal_waits_for_unblock) {
    current_signal_state state;
    task_struct* self = current;
    self->blocked = sigset_of(SIGUSR1);
    send_sig_info(SIGUSR1, SEND_FROM_KERNEL, self);
    KT_EXPECT_EQ(self->signal_pending, 0);
    siginfo info;
    KT_EXPECT_EQ(take(self->blocked, &info), 0);
    self->blocked = {{0, 0}};
    // Writing the mask directly doesn't update the flag, so it is recomputed by hand.
    recalc_sigpending(self);
    KT_EXPECT_EQ(self->signal_pending, 1);
    KT_EXPECT_EQ(take(self->blocked, &info), SIGUSR1);
}

KTEST(signal, veto_hook) {
    current_signal_state state;
    task_struct* self = current;
    sigset_t vetoed = sigset_of(SIGINT);
    int weight = 1;
    veto_calls = 0;
    veto_answer = 0;
    block_all_signals(veto, &weight, &vetoed);
    send_sig_info(SIGINT, SEND_FROM_KERNEL, self);
    siginfo info;
    KT_EXPECT_EQ(take({{0, 0}}, &info), 0);
    KT_EXPECT_EQ(veto_calls, 1);
    // The refused signal stays pending but the flag drops, so the task isn't sent back for it
    // again and again.
    KT_EXPECT_EQ(self->signal_pending, 0);
    KT_EXPECT(sigset_has_signal(self->pending.signal, SIGINT));
    veto_answer = 1;
    KT_EXPECT_EQ(take({{0, 0}}, &info), SIGINT);
    // The hook was registered with the address of a local variable, so it must be gone before the
    // test returns.
    unblock_all_signals();
    KT_EXPECT(self->signal_notifier == nullptr);
}

KTEST(signal, child_state_codes) {
    static const struct {
        long state;
        unsigned long ptrace;
        // For a zombie this is a wait status: 0x0300 is exit code 3 in the second byte, the low
        // seven bits are a killing signal, and 0x80 marks a core dump. For a stopped child it is
        // the signal itself, and ptrace tells trapped from stopped.
        int exit_code;
        int code, status;
    } cases[] = {
        {TASK_ZOMBIE, 0, 0x0300, CLD_EXITED, 3},
        {TASK_ZOMBIE, 0, SIGKILL, CLD_KILLED, SIGKILL},
        {TASK_ZOMBIE, 0, 0x80 | SIGSEGV, CLD_DUMPED, SIGSEGV},
        {TASK_STOPPED, 0, SIGTSTP, CLD_STOPPED, SIGTSTP},
        {TASK_STOPPED, 1, SIGTRAP, CLD_TRAPPED, SIGTRAP},
    };
    signal_target parent(7010);
    // SIGCHLD is ignored by default; with a handler the parent has a use for it.
    parent.handle(SIGCHLD, 0x10000);
    for (const auto& c : cases) {
        signal_target child(7011, 321);
        child.task.parent = &parent.task;
        child.task.state = c.state;
        child.task.ptrace = c.ptrace;
        child.task.exit_code = c.exit_code;
        child.task.user_ticks = 17;
        child.task.system_ticks = 4;
        notify_parent(&child.task, SIGCHLD);
        const siginfo* info = parent.first_info(SIGCHLD);
        KT_EXPECT(info != nullptr);
        if (info) {
            KT_EXPECT_EQ(info->code, c.code);
            KT_EXPECT_EQ(info->child.status, c.status);
            KT_EXPECT_EQ(info->child.pid, 7011);
            KT_EXPECT_EQ(info->child.uid, 321);
            KT_EXPECT_EQ(info->child.user_ticks, 17);
            KT_EXPECT_EQ(info->child.system_ticks, 4);
        }
        // Empties the parent's queue, so the next round finds its own SIGCHLD and not this one.
        flush_signals(&parent.task);
        child.task.state = TASK_RUNNING;
    }
}
