// keventd: a kernel thread that runs deferred work in process context for code that must
// not sleep, interrupt handlers included. It also reaps the programs it starts for others.
#include <tavek/keventd.h>
#include <tavek/fork.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <tavek/wait.h>
#include <tavek/signal.h>
#include <tavek/signal_act.h>
#include <tavek/exit.h>
#include <tavek/export.h>
#include <asm/system.h>
#include <asm/thread.h>

extern "C" {
constinit task_queue keventd_queue = LIST_HEAD_INIT(keventd_queue);
static constinit wait_queue_head keventd_wait = WAIT_QUEUE_HEAD_INIT(keventd_wait);
static constinit wait_queue_head keventd_done_wait = WAIT_QUEUE_HEAD_INIT(keventd_done_wait);
constinit int keventd_started = 0;
constinit task_struct* keventd_task = nullptr;
}

namespace {

constinit task_queue_entry keventd_flush_marker = {};
__initdata completion keventd_startup = COMPLETION_INIT(keventd_startup);

// Share the file-system context and the descriptor table only: the thread keeps signal
// actions of its own.
constexpr unsigned long KEVENTD_CLONE_FLAGS = CLONE_SHARE_FS | CLONE_SHARE_FILES;
// Every child, and never block.
constexpr long KEVENTD_REAP_OPTIONS = WAIT_ALL_CHILDREN | WNOHANG;

int keventd_check(const char* caller) {
    if (!keventd_started) printk("<3>%s(): keventd has not started\n", caller);
    return keventd_started;
}

void keventd_signals_setup(task_struct* self) {
    {
        irq_save_guard masked;
        self->blocked.sig[0] = ~sigmask_bit(SIGCHLD);
        self->blocked.sig[1] = ~0ul;
        recalc_sigpending(self);
    }
    complete(&keventd_startup);
    // Ignored but not blocked: a child's exit stays visible as a pending signal.
    signal_action& chld = self->signal_actions->action[SIGCHLD - 1];
    irq_save_guard masked;
    chld.handler = 1;
    chld.flags = 0;
    chld.restorer = 0;
    chld.mask.sig[0] = sigmask_bit(SIGCHLD);
    chld.mask.sig[1] = 0;
}

void keventd_reap(task_struct* self) {
    while (sys_wait4(-1, 0, KEVENTD_REAP_OPTIONS, 0, 0, 0, nullptr) > 0) {}
    irq_save_guard masked;
    flush_signals(self);
    recalc_sigpending(self);
}

int keventd_thread(void*) {
    task_struct* self = current;
    daemonize();
    strcpy(self->command_name, "keventd");
    keventd_task = self;
    keventd_started = 1;
    keventd_signals_setup(self);

    wait_queue_entry wait;
    init_waitqueue_entry(&wait, self);
    for (;;) {
        self->state = TASK_INTERRUPTIBLE;
        add_wait_queue(&keventd_wait, &wait);
        if (!task_queue_empty(&keventd_queue)) self->state = TASK_RUNNING;
        schedule();
        remove_wait_queue(&keventd_wait, &wait);

        run_task_queue(&keventd_queue);
        wake_up(&keventd_done_wait);
        if (self->signal_pending) keventd_reap(self);
    }
}

}  // namespace

extern "C" int schedule_task(task_queue_entry* entry) {
    keventd_check("schedule_task");
    int queued = queue_task(entry, &keventd_queue);
    wake_up(&keventd_wait);
    return queued;
}

// Two passes: keventd may have taken the queue already, but not yet woken its waiters, when
// the marker of the first pass went in.
extern "C" void flush_scheduled_tasks() {
    task_struct* self = current;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, self);
    add_wait_queue(&keventd_done_wait, &wait);
    for (int pass = 0; pass < 2; ++pass) {
        self->state = TASK_UNINTERRUPTIBLE;
        schedule_task(&keventd_flush_marker);
        schedule();
    }
    remove_wait_queue(&keventd_done_wait, &wait);
}

extern "C" int current_is_keventd() {
    if (!keventd_check("current_is_keventd")) return 0;
    return current == keventd_task;
}

extern "C" int __init keventd_start() {
    if (kernel_thread(keventd_thread, &keventd_startup, KEVENTD_CLONE_FLAGS) >= 0)
        wait_for_completion(&keventd_startup);
    return 0;
}

EXPORT_SYMBOL(schedule_task);
EXPORT_SYMBOL(flush_scheduled_tasks);
