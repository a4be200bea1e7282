// kjournald: one thread per journal that commits the running transaction when asked or when
// its commit timer fires.
#include <tavek/jbd.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/timer.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/thread.h>
#include <asm/system.h>

namespace {

// Journals whose thread runs.
constinit list_link all_journals = LIST_HEAD_INIT(all_journals);

constexpr unsigned long KJOURNALD_CLONE_FLAGS = 0x700;

// Only wakes the thread; kjournald itself compares jiffies with t_deadline to decide whether a
// commit is due.
void commit_timer_fired(unsigned long data) {
    auto* j = reinterpret_cast<journal*>(data);
    wake_up(&j->j_wait_commit_request);
}

void cancel_commit_timer(journal* j) {
    if (j->j_commit_timer_active) {
        del_timer(j->j_timer);
        j->j_commit_timer_active = 0;
    }
}

int kjournald(void* argument) {
    auto* j = static_cast<journal*>(argument);
    task_struct* self = current;
    daemonize();
    reparent_to_init();
    {
        irq_save_guard masked;
        flush_signals(self);
        // With every signal blocked, the interruptible sleep below ends through a wake-up and not
        // through a stray signal.
        self->blocked.sig[0] = self->blocked.sig[1] = ~0ul;
        recalc_sigpending(self);
    }
    strcpy(self->command_name, "kjournald");
    // The timer lives on this thread's stack, so it must be cancelled and j_timer cleared before
    // the function returns.
    kernel_timer timer;
    init_timer(&timer);
    timer.data = reinterpret_cast<unsigned long>(j);
    timer.function = commit_timer_fired;
    j->j_timer = &timer;
    // A non-null j_thread is what kjournald_start waits for.
    j->j_thread = self;
    wake_up(&j->j_wait_commit_done);
    printk(KERN_INFO "kjournald starting.  Commit interval %ld seconds\n", long(j->j_commit_ticks / HZ));
    list_add(&j->j_list_link, &all_journals);
    // The flag is tested ahead of the request, so once it is set no further commit is started
    // here, even for a tid already requested.
    while (!(j->j_flags & JFS_STOPPING)) {
        if (j->j_committed_tid != j->j_requested_tid) {
            cancel_commit_timer(j);
            journal_commit_transaction(j);
            continue;
        }
        wake_up(&j->j_wait_commit_done);
        // Queued before the last look, so that a request or the timer in between is not lost.
        wait_queue_entry wait;
        init_waitqueue_entry(&wait, self);
        add_wait_queue(&j->j_wait_commit_request, &wait);
        set_current_state(TASK_INTERRUPTIBLE);
        if (j->j_committed_tid == j->j_requested_tid && !(j->j_flags & JFS_STOPPING)) schedule();
        set_current_state(TASK_RUNNING);
        remove_wait_queue(&j->j_wait_commit_request, &wait);
        // An expired deadline becomes an ordinary request. With transaction 42 running and 41
        // committed, j_requested_tid becomes 42, and the next turn sees the difference and
        // commits.
        transaction* t = j->j_running_transaction;
        if (t && time_after_eq(jiffies, t->t_deadline)) j->j_requested_tid = t->t_id;
    }
    cancel_commit_timer(j);
    list_del(&j->j_list_link);
    list_init(&j->j_list_link);
    j->j_thread = nullptr;
    j->j_timer = nullptr;
    wake_up(&j->j_wait_commit_done);
    return 0;
}

}  // namespace

extern "C" int kjournald_start(journal* j) {
    int pid = kernel_thread(kjournald, j, KJOURNALD_CLONE_FLAGS);
    if (pid < 0) return pid;
    while (!j->j_thread) sleep_on(&j->j_wait_commit_done);
    return 0;
}

extern "C" void kjournald_stop(journal* j) {
    j->j_flags |= JFS_STOPPING;
    // j_wait_commit_done is also woken when the thread goes idle, so a wake-up alone proves
    // nothing; the loop ends only when the thread has cleared j_thread.
    while (j->j_thread) {
        wake_up(&j->j_wait_commit_request);
        sleep_on(&j->j_wait_commit_done);
    }
}
