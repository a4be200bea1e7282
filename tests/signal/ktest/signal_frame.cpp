// Delivery on kernel-built frames: the plain and extended frames and their layout, the
// restart rule of interrupted calls, sigreturn and rt_sigreturn putting the registers back,
// default actions, stops, the traced stop and sigsuspend. The "user" stacks are kernel
// buffers, which the boot task and the test threads may reach.
#include "signal_fixture.h"
#include "tests/sched/ktest/sched_fixture.h"
#include <tavek/errno.h>
#include <tavek/string.h>
#include <asm/sigcontext.h>
#include <asm/ptrace.h>
#include <asm/processor.h>

namespace {

constexpr unsigned long user_nip = 0x10002000;
constexpr unsigned long handler = 0x10001000;

alignas(16) unsigned char user_stack[8192];
// The alternate stack starts a little into its buffer: a stack pointer at the top of the
// buffer before it would otherwise count as on it.
alignas(16) unsigned char alt_buffer[64 + 4096];
constexpr size_t alt_size = 4096;
alignas(16) unsigned char thread_stack[4096];

// One past the last byte, which is the stack pointer of an empty stack that grows down.
unsigned long stack_top(unsigned char* s, size_t n) { return (unsigned long)(s + n); }

// Each register gets a value of its own, 0x100 plus its number, so gpr[3] starts as 0x103 and a
// value restored into the wrong register shows up. orig_gpr3 is set apart at 0x333 to tell a
// restarted call from an untouched one. The frame is not cleared first, so whatever a later
// comparison reads has to be set here.
exception_frame make_frame(unsigned long sp, long result, unsigned long trap = 0xc00) {
    exception_frame f;
    for (int i = 0; i < 32; ++i) f.gpr[i] = 0x100 + i;
    f.gpr[1] = sp;
    f.nip = user_nip;
    f.msr = MSR_USER;
    f.orig_gpr3 = 0x333;
    f.ctr = 0xc7;
    f.link = 0x1111;
    f.xer = 0x20000000;
    f.ccr = 0x24000000;
    f.mq = 0;
    f.trap = trap;
    f.dar = 0x44;
    f.dsisr = 0x55;
    f.result = (unsigned long)result;
    return f;
}

// Compares byte for byte, which relies on the saved registers starting with the same layout as the
// exception frame.
bool same_frame(const unsigned long* a, const exception_frame& b) {
    return memcmp(a, &b, sizeof(b)) == 0;
}

// Signals count from 1 and the table from 0, hence sig - 1. The entry is written straight into the
// current table, so a current_signal_state must be alive or the task's real handlers would change.
void set_action(int sig, unsigned long h, u32 flags, sigset_t mask = {{0, 0}}) {
    current->signal_actions->action[sig - 1] = {h, flags, 0, mask};
}

}  // namespace

// Follows one handled signal out through do_signal and back through sys_sigreturn. The signal
// interrupts a call that may be restarted, so the saved registers are expected in their restarted
// form and not as they were passed in.
KTEST(signal_frame, plain_frame_and_sigreturn) {
    current_signal_state state;
    task_struct* self = current;
    // The guard does not write floating-point registers back, so the test keeps this one itself
    // and restores it at the end.
    u64 saved_fp5 = self->thread.fp_regs[5];
    self->thread.fp_regs[5] = 0x0123456789abcdefull;
    self->thread.fp_status = 0x82004000;
    const sigset_t old_blocked = sigset_of(SIGALRM, 40);
    self->blocked = old_blocked;
    set_action(SIGUSR1, handler, SA_RESTART, sigset_of(SIGUSR2, SIGKILL));
    // The mask above also asks for SIGKILL. Installing the entry through set_signal_action drops
    // it: the blocked set expected in the handler has SIGUSR2 but no SIGKILL.
    set_signal_action(SIGUSR1, &self->signal_actions->action[SIGUSR1 - 1], nullptr);
    send_sig_info(SIGUSR1, SEND_FROM_KERNEL, self);

    unsigned long top = stack_top(user_stack, sizeof(user_stack));
    exception_frame frame = make_frame(top, -ERESTART_IF_ALLOWED);
    exception_frame expected = frame;
    expected.gpr[3] = 0x333;  // restarted: the call runs again after the handler
    // One instruction back, onto the call itself: 0x10002000 becomes 0x10001ffc.
    expected.nip = user_nip - 4;
    expected.result = 0;

    KT_EXPECT_EQ(do_signal(nullptr, &frame), 1);
    // From the top of the stack down come the register block at top - 688, the context at top -
    // 720 and the handler's stack pointer at top - 784. The word at that last address links back
    // to the interrupted stack pointer.
    auto* regs = reinterpret_cast<signal_register_block*>(top - 688);
    auto* sc = reinterpret_cast<sigcontext*>(top - 688 - 32);
    KT_EXPECT_EQ(frame.gpr[1], (unsigned long)sc - 64);
    KT_EXPECT_EQ(*reinterpret_cast<unsigned long*>(frame.gpr[1]), top);
    KT_EXPECT_EQ(sc->signal, SIGUSR1);
    KT_EXPECT_EQ(sc->handler, handler);
    KT_EXPECT_EQ(sc->oldmask, old_blocked.sig[0]);
    // Signal 40 falls in the second mask word and SIGALRM in the first, so both halves of the
    // saved mask are checked with a bit set.
    KT_EXPECT_EQ(sc->oldmask_high, old_blocked.sig[1]);
    KT_EXPECT(sc->regs == regs);
    KT_EXPECT(same_frame(regs->gregs, expected));
    KT_EXPECT_EQ(regs->fpregs[5], 0x0123456789abcdefull);
    // The slot after the 32 registers holds the floating-point status. The live status is then
    // zeroed, so the handler does not inherit the interrupted program's modes.
    KT_EXPECT_EQ(regs->fpregs[32], 0x82004000);
    KT_EXPECT_EQ(self->thread.fp_status, 0);
    KT_EXPECT_EQ(regs->tramp[0], 0x38007777);
    KT_EXPECT_EQ(regs->tramp[1], 0x44000002);
    KT_EXPECT_EQ(frame.link, (unsigned long)regs->tramp);
    KT_EXPECT_EQ(frame.nip, handler);
    KT_EXPECT_EQ(frame.gpr[3], SIGUSR1);
    KT_EXPECT_EQ(frame.gpr[4], (unsigned long)sc);
    // The handler runs with the old mask, the action's mask and the signal itself blocked, since
    // SA_NODEFER is not set.
    const sigset_t in_handler = sigset_of(SIGALRM, 40, SIGUSR1, SIGUSR2);
    KT_EXPECT_EQ(self->blocked.sig[0], in_handler.sig[0]);
    KT_EXPECT_EQ(self->blocked.sig[1], in_handler.sig[1]);

    // The program may hand back its floating-point exception mode, nothing else of the
    // machine state: this block asks for supervisor mode.
    regs->gregs[33] = 0x900;
    // A program can edit the saved mask as well. SIGKILL added here must not come back blocked, so
    // the mask checked below is the old one without it.
    sc->oldmask |= sigmask_bit(SIGKILL);
    // Overwritten so that the check after the return can pass only if the value came out of the
    // register block.
    self->thread.fp_regs[5] = 0;
    KT_EXPECT_EQ(sys_sigreturn(0, 0, 0, 0, 0, 0, &frame), 0);
    // The frame comes back as it was saved, with the restarted nip and gpr[3]. The msr alone
    // differs: bits 0x800 and 0x100 are taken from the block, while the rest stays MSR_USER.
    exception_frame back = expected;
    back.msr = MSR_USER | 0x900;
    KT_EXPECT(memcmp(&frame, &back, sizeof(frame)) == 0);
    KT_EXPECT_EQ(frame.msr, MSR_USER | 0x900);
    KT_EXPECT_EQ(self->thread.fp_regs[5], 0x0123456789abcdefull);
    KT_EXPECT_EQ(self->blocked.sig[0], old_blocked.sig[0]);
    KT_EXPECT_EQ(self->blocked.sig[1], old_blocked.sig[1]);
    self->thread.fp_regs[5] = saved_fp5;
}

// With a handler, -ERESTART_IF_ALLOWED restarts only under SA_RESTART, -ERESTART_ALWAYS restarts
// regardless and -ERESTART_NO_HANDLER is interrupted even under SA_RESTART. Without a handler all
// three restart. Other results, and frames whose trap is not 0xc00, are left as they are, so an
// ordinary value that happens to look like a restart code is not taken for one.
KTEST(signal_frame, restart_rule) {
    enum outcome { restarted, interrupted, untouched };
    static const struct {
        long result;
        bool handler;
        u32 flags;
        unsigned long trap;
        outcome want;
    } cases[] = {
        {-ERESTART_IF_ALLOWED, true, SA_RESTART, 0xc00, restarted},
        {-ERESTART_IF_ALLOWED, true, 0, 0xc00, interrupted},
        {-ERESTART_ALWAYS, true, 0, 0xc00, restarted},
        {-ERESTART_NO_HANDLER, true, SA_RESTART, 0xc00, interrupted},
        {-ERESTART_IF_ALLOWED, false, 0, 0xc00, restarted},
        {-ERESTART_ALWAYS, false, 0, 0xc00, restarted},
        {-ERESTART_NO_HANDLER, false, 0, 0xc00, restarted},
        {-EINTR, true, 0, 0xc00, untouched},
        {-ENOIOCTLCMD, false, 0, 0xc00, untouched},
        {-ERESTART_IF_ALLOWED, true, 0, 0x900, untouched},
        {-ERESTART_NO_HANDLER, false, 0, 0x500, untouched},
    };
    unsigned long top = stack_top(user_stack, sizeof(user_stack));
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        // A guard for each case: its destructor flushes the queue and resets the mask, so SIGUSR1,
        // blocked by one delivery, can be delivered again in the next.
        current_signal_state state;
        set_action(SIGUSR1, handler, c.flags);
        if (c.handler) send_sig_info(SIGUSR1, SEND_FROM_KERNEL, current);
        exception_frame frame = make_frame(top, c.result, c.trap);
        // The result is 1 when a handler was set up and 0 when there was nothing to run, which
        // matches the flag of the case.
        KT_EXPECT_EQ(do_signal(nullptr, &frame), c.handler);
        // With a handler the interrupted state is in the register block.
        const auto* seen = c.handler ? reinterpret_cast<const exception_frame*>(top - 688) : &frame;
        unsigned long r3 = 0x103, nip = user_nip, result = (unsigned long)c.result;
        if (c.want == restarted) r3 = 0x333, nip = user_nip - 4, result = 0;
        // An interrupted call shows the positive error number in gpr[3] together with the error
        // flag in ccr, while result keeps the negative form.
        if (c.want == interrupted) r3 = EINTR, result = (unsigned long)-EINTR;
        // n is never 0 here, so the failing comparison carries the number of the case, counted
        // from 1: a 4 means the -ERESTART_NO_HANDLER case with a handler.
        if (seen->gpr[3] != r3 || seen->nip != nip || seen->result != result)
            KT_EXPECT_EQ(n, 0);
        KT_EXPECT_EQ((seen->ccr & syscall_error_flag) != 0, c.want == interrupted);
    }
}

// Builds the SA_SIGINFO form of the frame on the alternate stack, nests a plain frame below it,
// then returns from the outer one and expects the registers, the mask and the stack settings to be
// as before.
KTEST(signal_frame, extended_frame_on_alternate_stack) {
    current_signal_state state;
    task_struct* self = current;
    const sigset_t old_blocked = sigset_of(SIGALRM, 50);
    self->blocked = old_blocked;
    // SA_ONESHOT puts the action back to SIG_DFL on delivery. SA_NODEFER leaves the mask alone, so
    // neither SIGUSR2 nor the SIGHUP of the action's mask gets blocked.
    set_action(SIGUSR2, handler, SA_SIGINFO | SA_ONSTACK | SA_ONESHOT | SA_NODEFER,
               sigset_of(SIGHUP));
    unsigned long alt = (unsigned long)alt_buffer + 64;
    self->altstack_sp = alt;
    self->altstack_size = alt_size;
    siginfo sent = {};
    sent.signo = SIGUSR2;
    sent.code = SI_QUEUE;
    // A word deep in the record shows that the queued information reaches the handler beyond its
    // leading fields.
    sent.pad[20] = 0xabc;
    send_sig_info(SIGUSR2, &sent, self);

    unsigned long top = stack_top(user_stack, sizeof(user_stack));
    // A trap other than 0xc00 keeps the restart rule out, so the saved registers must equal this
    // frame exactly.
    exception_frame frame = make_frame(top, 0, 0x900);
    const exception_frame before = frame;
    KT_EXPECT_EQ(do_signal(nullptr, &frame), 1);

    unsigned long alt_top = alt + alt_size;
    // The order is that of the plain frame, but from the top of the alternate stack: register
    // block at alt_top - 688, extended frame 204 bytes lower at alt_top - 892, stack pointer at
    // alt_top - 956. The link word still names the top of the ordinary stack, which was the one
    // interrupted.
    auto* regs = reinterpret_cast<signal_register_block*>(alt_top - 688);
    auto* rt = reinterpret_cast<rt_signal_frame*>(alt_top - 688 - 204);
    KT_EXPECT(rt->pinfo == &rt->info);
    KT_EXPECT(rt->puc == &rt->uc);
    KT_EXPECT_EQ(rt->info.signo, SIGUSR2);
    KT_EXPECT_EQ(rt->info.code, SI_QUEUE);
    KT_EXPECT_EQ(rt->info.pad[20], 0xabc);
    KT_EXPECT_EQ(rt->uc.flags, 0);
    KT_EXPECT(rt->uc.link == nullptr);
    KT_EXPECT_EQ(rt->uc.stack.base, alt);
    // Zero because the interrupted stack pointer was not on the alternate stack.
    KT_EXPECT_EQ(rt->uc.stack.flags, 0);
    KT_EXPECT_EQ(rt->uc.stack.size, alt_size);
    KT_EXPECT_EQ(rt->uc.mcontext.signal, SIGUSR2);
    KT_EXPECT_EQ(rt->uc.mcontext.handler, handler);
    KT_EXPECT(rt->uc.mcontext.regs == regs);
    KT_EXPECT_EQ(rt->uc.mask.sig[1], old_blocked.sig[1]);
    KT_EXPECT(same_frame(regs->gregs, before));
    KT_EXPECT_EQ(regs->tramp[0], 0x38006666);
    KT_EXPECT_EQ(frame.gpr[1], (unsigned long)rt - 64);
    KT_EXPECT_EQ(*reinterpret_cast<unsigned long*>(frame.gpr[1]), top);
    KT_EXPECT_EQ(frame.gpr[3], SIGUSR2);
    KT_EXPECT_EQ(frame.gpr[4], (unsigned long)&rt->info);
    KT_EXPECT_EQ(frame.gpr[5], (unsigned long)&rt->uc);
    KT_EXPECT_EQ(frame.gpr[6], (unsigned long)rt);
    KT_EXPECT_EQ(frame.link, (unsigned long)regs->tramp);
    KT_EXPECT_EQ(self->signal_actions->action[SIGUSR2 - 1].handler, SIG_DFL);
    KT_EXPECT_EQ(self->blocked.sig[0], old_blocked.sig[0]);

    // A nested frame for a handler already on the alternate stack goes below it.
    frame.gpr[1] = (unsigned long)rt - 64;
    set_action(SIGUSR1, handler, SA_ONSTACK);
    send_sig_info(SIGUSR1, SEND_FROM_KERNEL, self);
    // Delivery works on a copy, so frame keeps the outer handler's stack pointer for the return
    // below. The nested frame is written under that pointer and leaves the outer one intact.
    exception_frame nested = frame;
    KT_EXPECT_EQ(do_signal(nullptr, &nested), 1);
    // Counted from the current stack pointer and not from alt_top, which would overwrite the outer
    // frame. A plain frame takes 688 + 32 + 64 = 784 bytes.
    KT_EXPECT_EQ(nested.gpr[1], (unsigned long)rt - 64 - 688 - 32 - 64);

    // rt_sigreturn: registers, mask and the alternate stack of the frame come back.
    self->altstack_size = 0;
    // The mask and the alternate stack size are both wrong by now, so the checks pass only with
    // values read from the frame.
    self->blocked = sigset_of(SIGINT);
    KT_EXPECT_EQ(sys_rt_sigreturn(0, 0, 0, 0, 0, 0, &frame), 0);
    KT_EXPECT(memcmp(&frame, &before, sizeof(frame)) == 0);
    KT_EXPECT_EQ(self->blocked.sig[0], old_blocked.sig[0]);
    KT_EXPECT_EQ(self->blocked.sig[1], old_blocked.sig[1]);
    KT_EXPECT_EQ(self->altstack_sp, alt);
    KT_EXPECT_EQ(self->altstack_size, alt_size);
}

// Each step that writes or reads a frame must turn a bad address into -EFAULT. The builders and
// the restore functions are called directly, so the error is seen as a return value.
KTEST(signal_frame, refused_frame_addresses) {
    current_signal_state state;
    // The current task may normally use kernel buffers as user memory. With this limit kernel
    // addresses are refused as they are for a program; the guard puts the old limit back.
    current->thread.address_limit = 1;
    signal_action action = {handler, 0, 0, {{0, 0}}};
    siginfo info = {};
    sigset_t mask = {{0, 0}};
    // The first two stacks give a register block that starts below 0x80000000 and ends above it:
    // 0x80000100 - 688 is 0x7ffffe50. A check of the start address alone would let them pass. The
    // third block lies wholly above.
    static const unsigned long stacks[] = {0x80000100, 0x80000010, 0xc0000000};
    for (unsigned long sp : stacks) {
        static const u32 forms[] = {0, SA_SIGINFO};
        for (u32 flags : forms) {
            action.flags = flags;
            exception_frame frame = make_frame(sp, 0);
            // Space for the register block is taken first, and the context is to go below it, so
            // newsp starts out equal to regblock.
            unsigned long regblock = sp - 688, newsp = regblock;
            KT_EXPECT_EQ(handle_signal(SIGUSR1, &action, &info, &mask, &frame, &newsp, &regblock),
                         -EFAULT);
        }
    }
    exception_frame frame = make_frame(0x7fffffff, 0);
    // The register block alone is out of range here: it would run from 0x7fffff00 to 0x800001b0,
    // while the context at 0x7ffffe00 stays below 0x80000000.
    KT_EXPECT_EQ(setup_frame(&frame, reinterpret_cast<signal_register_block*>(0x7fffff00),
                             reinterpret_cast<sigcontext*>(0x7ffffe00)),
                 -EFAULT);
    long result;
    frame.gpr[1] = 0x7fffffa0;  // the context would cross into kernel space
    KT_EXPECT_EQ(sigreturn_restore(&frame, &result), -EFAULT);
    frame.gpr[1] = 0xc0001000;
    KT_EXPECT_EQ(rt_sigreturn_restore(&frame, &result), -EFAULT);
}

// Signals whose action is to do nothing must be used up by do_signal without touching the frame.
// The cases with pid 1 show that SIGTERM and SIGSEGV, fatal by default elsewhere, are also
// discarded for that process.
KTEST(signal_frame, default_and_ignore_actions) {
    unsigned long top = stack_top(user_stack, sizeof(user_stack));
    // Signals sent while blocked reach delivery; then nothing is set up for them.
    static const struct {
        int sig;
        unsigned long handler;
        pid_t pid;
    } ignored[] = {
        {SIGWINCH, SIG_DFL, 0}, {SIGCHLD, SIG_DFL, 0}, {SIGCONT, SIG_DFL, 0},
        {SIGUSR1, SIG_IGN, 0},  {SIGCHLD, SIG_IGN, 0}, {SIGTERM, SIG_DFL, 1},
        {SIGSEGV, SIG_DFL, 1},
    };
    for (const auto& c : ignored) {
        current_signal_state state;
        task_struct* self = current;
        self->pid = c.pid;
        set_action(c.sig, c.handler, 0);
        self->blocked = sigset_of(c.sig);
        send_sig_info(c.sig, SEND_FROM_KERNEL, self);
        self->blocked = {{0, 0}};
        // The mask was written directly, so signal_pending has to be worked out again before
        // delivery.
        recalc_sigpending(self);
        exception_frame frame = make_frame(top, 0, 0x900);
        const exception_frame before = frame;
        KT_EXPECT_EQ(do_signal(nullptr, &frame), 0);
        KT_EXPECT(memcmp(&frame, &before, sizeof(frame)) == 0);
        KT_EXPECT(!sigset_has_signal(self->pending.signal, c.sig));
        KT_EXPECT_EQ(self->signal_pending, 0);
    }
}

namespace {

struct stop_case {
    exception_frame frame;
    int result;
    int exit_code_after;
};

// Runs delivery in a thread of its own, because a stop puts the caller to sleep inside do_signal.
// The result keeps its initial -1 for as long as the thread is stopped, and exit_code is read
// after the stop has ended.
int deliver_in_thread(void* arg) {
    auto* c = static_cast<stop_case*>(arg);
    // Two threads may name the same stack, since with no handler installed its address is used but
    // nothing is written there.
    c->frame = make_frame(stack_top(thread_stack, sizeof(thread_stack)), 0, 0x900);
    c->result = do_signal(nullptr, &c->frame);
    c->exit_code_after = current->exit_code;
    return 0;
}

signal_act thread_actions[2];

// Creates the thread without letting it run, so that the caller can still set its mask, trace flag
// and pending signals. The caller must wake it. Returns null when no thread could be started. The
// zeroed handler table leaves every signal at its default action.
task_struct* start_signal_thread(int slot, stop_case* c, pid_t group, pid_t session) {
    task_struct* t = test_thread_start(slot, deliver_in_thread, c, 0, SCHED_OTHER, 0, false);
    if (!t) return nullptr;
    memset(&thread_actions[slot], 0, sizeof(signal_act));
    thread_actions[slot].count = 1;
    t->signal_actions = &thread_actions[slot];
    t->process_group = group;
    t->session = session;
    return t;
}

// The state changes before the thread has left the processor, so it counts as stopped only once it
// is off the run queue too. exit_code carries the number of the stopping signal.
bool stopped_with(task_struct* t, int code) {
    return t->state == TASK_STOPPED && !task_on_runqueue(t) && t->exit_code == code;
}

}  // namespace

// Job-control stops: a stop signal halts the thread until SIGCONT, except in an orphaned
// process group, where the default action is to ignore it.
KTEST(signal_frame, job_control_stop) {
    current_signal_state state;
    static stop_case joined, orphaned;
    joined = orphaned = {{}, -1, -1};
    // The boot task, the parent, is in session 0: group 7200 of session 0 has a parent
    // outside it in the same session; group 7201 of session 7201 does not.
    task_struct* a = start_signal_thread(0, &joined, 7200, 0);
    task_struct* b = start_signal_thread(1, &orphaned, 7201, 7201);
    KT_EXPECT(a && b);
    if (!a || !b) return;
    send_sig_info(SIGTSTP, SEND_FROM_KERNEL, a);
    send_sig_info(SIGTTOU, SEND_FROM_KERNEL, b);
    test_thread_wake(a);
    test_thread_wake(b);
    // This thread ends without help: SIGTTOU is ignored in the orphaned group and do_signal
    // returns 0.
    KT_EXPECT(test_run_until([&] { return test_thread_finished(1); }));
    KT_EXPECT_EQ(orphaned.result, 0);
    KT_EXPECT(test_run_until([&] { return stopped_with(a, SIGTSTP); }));
    KT_EXPECT(!test_thread_finished(0));
    // Besides letting the thread go on, SIGCONT clears exit_code, so the thread finds 0 there and
    // not SIGTSTP.
    KT_EXPECT_EQ(send_sig_info(SIGCONT, SEND_FROM_KERNEL, a), 0);
    // Waits for both threads to end; the results of the first are not settled before that.
    test_threads_reap(kt, 2);
    KT_EXPECT_EQ(joined.result, 0);
    KT_EXPECT_EQ(joined.exit_code_after, 0);
}

// A traced task stops for each signal; the tracer may swap it for another, which, blocked,
// is sent again as if by the parent.
KTEST(signal_frame, traced_stop) {
    current_signal_state state;
    static stop_case traced;
    traced = {{}, -1, -1};
    task_struct* t = start_signal_thread(0, &traced, 7300, 0);
    KT_EXPECT(t != nullptr);
    if (!t) return;
    t->ptrace = 1;
    // Blocks the signal that will be swapped in, so that it has to be queued again and cannot act
    // at once.
    t->blocked = sigset_of(SIGUSR2);
    send_sig_info(SIGUSR1, SEND_FROM_KERNEL, t);
    test_thread_wake(t);
    KT_EXPECT(test_run_until([&] { return stopped_with(t, SIGUSR1); }));
    // Plays the tracer's part: the field that reported SIGUSR1 now carries the replacement back,
    // and the thread reads it when it wakes.
    t->exit_code = SIGUSR2;
    wake_up_process(t);
    test_threads_reap(kt, 1);
    KT_EXPECT_EQ(traced.result, 0);
    KT_EXPECT(sigset_has_signal(t->pending.signal, SIGUSR2));
    KT_EXPECT(!sigset_has_signal(t->pending.signal, SIGUSR1));
    const siginfo* info = t->pending.head ? &t->pending.head->info : nullptr;
    // The sender is given as pid 0, the boot task, which is the parent here.
    KT_EXPECT(info && info->signo == SIGUSR2 && info->code == SI_USER && info->kill.pid == 0);
    // SIGUSR2 was queued again but never delivered, so its entry is released here.
    flush_signals(t);
}

namespace {

struct suspend_case {
    exception_frame frame;
    long result;
};

int suspend_thread(void* arg) {
    auto* c = static_cast<suspend_case*>(arg);
    // SIGUSR1 is blocked outside the call and let through by the call's own mask, so it can be
    // handled only while the thread is suspended.
    current->blocked = sigset_of(SIGUSR1);
    c->frame = make_frame(stack_top(thread_stack, sizeof(thread_stack)), 0);
    c->result = sys_sigsuspend(long(sigmask_bit(SIGKILL) | sigmask_bit(SIGUSR2)), 0, 0, 0, 0, 0,
                               &c->frame);
    return 0;
}

}  // namespace

KTEST(signal_frame, sigsuspend) {
    current_signal_state state;
    static suspend_case c;
    c = {{}, -1};
    task_struct* t = test_thread_start(0, suspend_thread, &c, 0, SCHED_OTHER, 0, false);
    KT_EXPECT(t != nullptr);
    if (!t) return;
    memset(&thread_actions[0], 0, sizeof(signal_act));
    thread_actions[0].count = 1;
    thread_actions[0].action[SIGUSR1 - 1] = {handler, 0, 0, {{0, 0}}};
    t->signal_actions = &thread_actions[0];
    test_thread_wake(t);
    // Waits until the thread is asleep in the call; before that its mask could still be the old
    // one.
    KT_EXPECT(test_run_until([&] { return t->state == TASK_INTERRUPTIBLE && !task_on_runqueue(t); }));
    // SIGKILL stays deliverable whatever the mask asked.
    KT_EXPECT_EQ(t->blocked.sig[0], sigmask_bit(SIGUSR2));
    // Blocked by the temporary mask, this signal stays pending and does not end the call. SIGUSR1
    // below does.
    send_sig_info(SIGUSR2, SEND_FROM_KERNEL, t);
    KT_EXPECT(!test_thread_finished(0));
    send_sig_info(SIGUSR1, SEND_FROM_KERNEL, t);
    test_threads_reap(kt, 1);
    // The call returns the signal number, which is also the handler's first argument in gpr[3].
    KT_EXPECT_EQ(c.result, SIGUSR1);
    unsigned long top = stack_top(thread_stack, sizeof(thread_stack));
    // The frame lies on the thread's stack at the plain offsets, and its registers show a call
    // that failed with EINTR.
    const auto* saved = reinterpret_cast<const exception_frame*>(top - 688);
    const auto* sc = reinterpret_cast<const sigcontext*>(top - 688 - 32);
    KT_EXPECT_EQ(saved->gpr[3], EINTR);
    KT_EXPECT_EQ(long(saved->result), -EINTR);
    KT_EXPECT(saved->ccr & syscall_error_flag);
    // The context records the mask from before the call, so returning from the handler also undoes
    // the temporary mask. The handler itself runs with the temporary mask plus its own signal.
    KT_EXPECT_EQ(sc->oldmask, sigmask_bit(SIGUSR1));
    KT_EXPECT_EQ(c.frame.nip, handler);
    KT_EXPECT_EQ(t->blocked.sig[0], sigmask_bit(SIGUSR1) | sigmask_bit(SIGUSR2));
    flush_signals(t);
}

// A context whose register block is not directly above it has another context stacked above:
// sigreturn sets up that one's handler instead of restoring registers.
KTEST(signal_frame, sigreturn_runs_a_stacked_context) {
    current_signal_state state;
    task_struct* self = current;
    unsigned long top = stack_top(user_stack, sizeof(user_stack));
    auto* regs = reinterpret_cast<signal_register_block*>(top - 688);
    auto* second = reinterpret_cast<sigcontext*>(top - 688 - 32);
    // The two 32-byte contexts lie back to back, the second directly under the register block.
    // What follows the first is therefore not the block its regs field names, and that marks it as
    // stacked.
    auto* first = second - 1;
    memset(first, 0, 2 * sizeof(sigcontext));
    regs->gregs[1] = 0x7ff0;
    // The mask is to come from the first context, less SIGSTOP, which cannot be blocked: SIGHUP
    // alone is left in the low word.
    first->oldmask = sigmask_bit(SIGHUP) | sigmask_bit(SIGSTOP);
    first->oldmask_high = sigset_of(60).sig[1];
    first->regs = regs;
    *second = {{0, 0, 0}, 0, SIGUSR2, 0x10005000, 0, regs};
    // Any nonzero value will do: the zero checked below shows that it was cleared for the next
    // handler.
    self->thread.fp_status = 7;

    // A handler's stack pointer lies 64 bytes below its context, which is how sigreturn finds the
    // first one.
    exception_frame frame = make_frame((unsigned long)first - 64, 0, 0xc00);
    KT_EXPECT_EQ(sys_sigreturn(0, 0, 0, 0, 0, 0, &frame), SIGUSR2);
    KT_EXPECT_EQ(frame.gpr[1], (unsigned long)second - 64);
    // The link word comes from the saved gpr[1] in the register block, not from the frame passed
    // in.
    KT_EXPECT_EQ(*reinterpret_cast<unsigned long*>(frame.gpr[1]), 0x7ff0);
    KT_EXPECT_EQ(frame.nip, 0x10005000);
    KT_EXPECT_EQ(frame.gpr[3], SIGUSR2);
    KT_EXPECT_EQ(frame.gpr[4], (unsigned long)second);
    KT_EXPECT_EQ(frame.link, (unsigned long)regs->tramp);
    KT_EXPECT_EQ(self->thread.fp_status, 0);
    KT_EXPECT_EQ(self->blocked.sig[0], sigmask_bit(SIGHUP));
    KT_EXPECT_EQ(self->blocked.sig[1], sigset_of(60).sig[1]);
}
