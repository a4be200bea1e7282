// Softirqs, tasklets, bottom halves and task queues, run by calling do_softirq from the test
// as an interrupt exit would. Slots 10 to 12 and bottom half 20 are unused by the kernel.
#include <tavek/interrupt.h>
#include <tavek/sched.h>
#include <tavek/ktest.h>
#include <asm/system.h>

namespace {

int runs[32];
int raise_on_run[32];  // slot that a run of this slot raises (first run only), or -1
char order[8];
int order_len;

void counting_action(softirq_handler* h) {
    int slot = int(h - softirq_vec);
    if (runs[slot]++ == 0 && raise_on_run[slot] >= 0) {
        irq_save_guard masked;
        cpu_raise_softirq(0, raise_on_run[slot]);
    }
}

void install(int slot, int raises) {
    runs[slot] = 0;
    raise_on_run[slot] = raises;
    softirq_set_handler(slot, counting_action, nullptr);
}

void uninstall(int slot) {
    irq_save_guard masked;
    irq_stat[0].softirq_pending &= ~(1u << slot);
    softirq_set_handler(slot, nullptr, nullptr);
}

void log_tasklet(unsigned long tag) { order[order_len++] = char(tag); }

// A task record that only stands in for ksoftirqd, to see whether it is woken; the real
// thread, when one runs, is put back afterwards.
task_struct stand_in;
task_struct* real_ksoftirqd;

void stand_in_install() {
    if (irq_stat[0].ksoftirqd_task != &stand_in) real_ksoftirqd = irq_stat[0].ksoftirqd_task;
    stand_in = {};
    stand_in.state = TASK_INTERRUPTIBLE;
    stand_in.allowed_cpu_mask = ~0ul;
    irq_stat[0].ksoftirqd_task = &stand_in;
}

bool stand_in_woken_and_removed() {
    irq_save_guard masked;
    irq_stat[0].ksoftirqd_task = real_ksoftirqd;
    bool woken = stand_in.state == TASK_RUNNING && task_on_runqueue(&stand_in);
    if (task_on_runqueue(&stand_in)) {
        nr_running--;
        list_del_null(&stand_in.run_link);
    }
    current->resched_needed = 0;
    return woken;
}

}  // namespace

KTEST(softirq, slot_raised_again_by_itself_waits_for_ksoftirqd) {
    install(10, 10);
    stand_in_install();
    u32 pending_after;
    {
        // Masked throughout, so no tick's interrupt exit runs the slot before do_softirq.
        irq_save_guard masked;
        raise_softirq(10);
        // Outside interrupts a raise wakes the thread at once; take that wake-up back.
        stand_in_woken_and_removed();
        stand_in_install();
        do_softirq();
        pending_after = irq_stat[0].softirq_pending;
    }
    KT_EXPECT_EQ(runs[10], 1);
    KT_EXPECT(pending_after & (1u << 10));
    KT_EXPECT(stand_in_woken_and_removed());
    uninstall(10);
}

KTEST(softirq, newly_raised_slot_gets_a_second_pass) {
    install(10, 11);
    install(11, -1);
    {
        irq_save_guard masked;
        irq_stat[0].softirq_pending |= 1u << 10;
    }
    do_softirq();
    KT_EXPECT_EQ(runs[10], 1);
    KT_EXPECT_EQ(runs[11], 1);
    KT_EXPECT_EQ(irq_stat[0].softirq_pending & (3u << 10), 0u);
    uninstall(10);
    uninstall(11);
}

KTEST(softirq, nothing_runs_inside_an_interrupt_until_its_exit) {
    install(12, -1);
    {
        irq_save_guard masked;
        irq_stat[0].hardirq_count++;
        cpu_raise_softirq(0, 12);
    }
    do_softirq();
    KT_EXPECT_EQ(runs[12], 0);
    {
        irq_save_guard masked;
        irq_stat[0].hardirq_count--;
    }
    do_softirq();  // what the interrupt exit does once the nesting count is back to 0
    KT_EXPECT_EQ(runs[12], 1);
    uninstall(12);
}

KTEST(softirq, tasklets_run_newest_first_high_priority_before_normal) {
    static tasklet a, b, h;
    tasklet_init(&a, log_tasklet, 'a');
    tasklet_init(&b, log_tasklet, 'b');
    tasklet_init(&h, log_tasklet, 'h');
    order_len = 0;
    tasklet_schedule(&a);
    tasklet_schedule(&b);
    tasklet_schedule(&a);  // already scheduled: not queued twice
    tasklet_hi_schedule(&h);
    do_softirq();
    KT_EXPECT_EQ(order_len, 3);
    order[order_len] = 0;
    KT_EXPECT_STREQ(order, "hba");
    KT_EXPECT_EQ(a.state, 0ul);
}

KTEST(softirq, disabled_tasklet_stays_queued_until_enabled) {
    static tasklet t;
    tasklet_init(&t, log_tasklet, 'd');
    order_len = 0;
    tasklet_disable(&t);
    tasklet_schedule(&t);
    do_softirq();
    KT_EXPECT_EQ(order_len, 0);
    KT_EXPECT(tasklet_vec == &t);
    KT_EXPECT(irq_stat[0].softirq_pending & (1u << TASKLET_SOFTIRQ));
    tasklet_enable(&t);
    do_softirq();
    KT_EXPECT_EQ(order_len, 1);
    KT_EXPECT(tasklet_vec == nullptr);
}

KTEST(softirq, bottom_half_marked_twice_runs_once) {
    static int bh_runs;
    bh_runs = 0;
    init_bh(20, [] { bh_runs++; });
    mark_bh(20);
    mark_bh(20);
    do_softirq();
    KT_EXPECT_EQ(bh_runs, 1);
    remove_bh(20);
    KT_EXPECT(bh_base[20] == nullptr);
}

KTEST(softirq, remove_bh_waits_until_a_scheduled_bottom_half_has_run) {
    static int bh_runs;
    bh_runs = 0;
    init_bh(21, [] { bh_runs++; });
    {
        // Marked from process context with no ksoftirqd: it waits for an interrupt exit.
        irq_save_guard masked;
        mark_bh(21);
    }
    remove_bh(21);
    KT_EXPECT_EQ(bh_runs, 1);
    KT_EXPECT(bh_base[21] == nullptr);
    KT_EXPECT_EQ(bh_task_vec[21].state, 0ul);
}

KTEST(softirq, task_queue_entry_queued_once_and_requeueable_while_running) {
    static task_queue q = LIST_HEAD_INIT(q);
    static task_queue_entry e;
    static int entry_runs;
    entry_runs = 0;
    e = {};
    e.routine = [](void*) {
        // Its sync word is clear again by now, so it can queue itself for the next run.
        if (entry_runs++ == 0) queue_task(&e, &q);
    };
    KT_EXPECT_EQ(queue_task(&e, &q), 1);
    KT_EXPECT_EQ(queue_task(&e, &q), 0);
    run_task_queue(&q);
    KT_EXPECT_EQ(entry_runs, 1);
    KT_EXPECT(!list_empty(&q));
    run_task_queue(&q);
    KT_EXPECT_EQ(entry_runs, 2);
    KT_EXPECT(list_empty(&q));
}
