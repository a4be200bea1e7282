// keventd: work queued once however often it is asked for, from a timer as from a task, and
// a flush that returns only when everything queued before it has run.
#include "tests/sched/ktest/sched_fixture.h"
#include <tavek/keventd.h>
#include <tavek/interrupt.h>

namespace {

struct work {
    task_queue_entry entry;
    int runs;
    int in_keventd;
    int in_interrupt_context;
    int sleep_ticks;
};

void note_run(void* data) {
    work* w = static_cast<work*>(data);
    w->runs++;
    if (current == keventd_task) w->in_keventd++;
    if (in_interrupt()) w->in_interrupt_context++;
    if (w->sleep_ticks) {
        current->state = TASK_UNINTERRUPTIBLE;
        schedule_timeout(w->sleep_ticks);
    }
}

void work_init(work* w, int sleep_ticks = 0) {
    *w = {};
    w->entry.routine = note_run;
    w->entry.data = w;
    w->sleep_ticks = sleep_ticks;
}

bool keventd_up(ktest_context* kt) {
    if (!keventd_started) keventd_start();
    KT_EXPECT_EQ(keventd_started, 1);
    return keventd_started;
}

}  // namespace

// Runs first: the thread does not exist yet.
KTEST(keventd, queued_before_start_runs_once_started) {
    static work w;
    work_init(&w);
    KT_EXPECT_EQ(schedule_task(&w.entry), 1);
    KT_EXPECT_EQ(w.runs, 0);
    if (!keventd_up(kt)) return;
    KT_EXPECT_STREQ(keventd_task->command_name, "keventd");
    KT_EXPECT(test_run_until([] { return w.runs == 1; }));
    KT_EXPECT_EQ(w.in_keventd, 1);
}

KTEST(keventd, same_entry_twice_queued_once) {
    if (!keventd_up(kt)) return;
    static work w;
    work_init(&w);
    KT_EXPECT_EQ(schedule_task(&w.entry), 1);
    KT_EXPECT_EQ(schedule_task(&w.entry), 0);
    flush_scheduled_tasks();
    KT_EXPECT_EQ(w.runs, 1);
    KT_EXPECT_EQ(w.entry.sync, 0u);
    // Once run it may be queued again.
    KT_EXPECT_EQ(schedule_task(&w.entry), 1);
    flush_scheduled_tasks();
    KT_EXPECT_EQ(w.runs, 2);
}

KTEST(keventd, queued_from_a_timer_runs_in_process_context) {
    if (!keventd_up(kt)) return;
    static work w;
    static int queued;
    work_init(&w);
    queued = -1;
    kernel_timer timer;
    init_timer(&timer);
    timer.expires = jiffies + 2;
    timer.function = [](unsigned long) { queued = schedule_task(&w.entry); };
    add_timer(&timer);
    KT_EXPECT(test_run_until([] { return w.runs == 1; }));
    KT_EXPECT_EQ(queued, 1);
    KT_EXPECT_EQ(w.in_keventd, 1);
    KT_EXPECT_EQ(w.in_interrupt_context, 0);
    del_timer(&timer);
}

// The flush runs on a thread of its own: the boot task that runs the tests gets the
// processor back whenever nothing else can run, asleep or not.
KTEST(keventd, flush_waits_for_work_that_sleeps) {
    if (!keventd_up(kt)) return;
    static work slow[3];
    static int runs_seen[2];
    static unsigned long waited;
    for (work& w : slow) {
        work_init(&w, 3);
        KT_EXPECT_EQ(schedule_task(&w.entry), 1);
    }
    auto flusher = [](void*) -> int {
        unsigned long start = jiffies;
        flush_scheduled_tasks();
        waited = jiffies - start;
        runs_seen[0] = slow[0].runs + slow[1].runs + slow[2].runs;
        // Nothing queued: two passes of the thread and back.
        flush_scheduled_tasks();
        runs_seen[1] = task_queue_empty(&keventd_queue);
        return 0;
    };
    KT_EXPECT(test_thread_start(0, flusher, nullptr) != nullptr);
    test_threads_reap(kt, 1);
    KT_EXPECT_EQ(runs_seen[0], 3);
    KT_EXPECT(waited >= 9);
    KT_EXPECT_EQ(runs_seen[1], 1);
}
