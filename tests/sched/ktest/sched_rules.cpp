// Scheduler rules that need no second running task: goodness, time slices, the wake-up walk
// of a wait queue (on stand-in task records that are taken off the run queue again before
// anything schedules), the scheduling calls' argument checks and the signal-set text.
#include <tavek/sched.h>
#include <tavek/errno.h>
#include <tavek/ktest.h>
#include <tavek/mm_struct.h>
#include <asm/system.h>

namespace {

// Bare records with no stack or saved registers, so the scheduler must never switch to one. A test
// that queues them has to dequeue them before interrupts are unmasked.
task_struct stand_ins[4];

void stand_in_reset(task_struct* t, long state) {
    *t = {};
    t->state = state;
    t->allowed_cpu_mask = ~0ul;
}

// Takes every stand-in off the run queue again; the caller masks interrupts.
void stand_ins_dequeue() {
    for (auto& t : stand_ins)
        if (task_on_runqueue(&t)) {
            // The wake-up counted the record as running, so unlinking it by hand must take that
            // back too.
            nr_running--;
            list_del_null(&t.run_link);
        }
    current->resched_needed = 0;
}

}  // namespace

KTEST(sched, goodness_rules) {
    // The maps serve only as two different addresses to compare, so they stay empty.
    static mm_struct map_a, map_b;
    static const struct {
        unsigned long policy;
        unsigned long priority;
        long counter;
        long nice;
        mm_struct* mm;
        int want;
    } cases[] = {
        {SCHED_OTHER, 0, 6, 0, &map_b, 26},           // counter + 20 - nice
        {SCHED_OTHER, 0, 6, 0, &map_a, 27},           // same map: one more
        {SCHED_OTHER, 0, 6, 0, nullptr, 27},          // kernel thread: one more
        {SCHED_OTHER, 0, 0, -20, &map_a, 0},          // slice spent
        {SCHED_OTHER, 0, 21, -20, &map_a, 62},        // the most an ordinary task reaches
        {SCHED_OTHER, 0, 3, 19, &map_b, 4},
        {SCHED_FIFO, 1, 0, 0, &map_b, 1001},          // real time beats any ordinary task
        {SCHED_RR, 99, 5, 0, &map_b, 1099},
        {SCHED_OTHER | SCHED_YIELD, 0, 6, 0, &map_a, -1},
        {SCHED_FIFO | SCHED_YIELD, 50, 6, 0, &map_a, -1},
    };
    // Each case is weighed as if map_a were the map in use. A spent slice overrides the sum:
    // counter 0 with nice -20 on the same map would make 0 + 20 + 20 + 1 = 41, but 0 is wanted.
    // Real-time cases want 1000 plus the priority whatever the counter, so priority 99 with
    // counter 5 gives 1099.
    for (const auto& c : cases) {
        task_struct t = {};
        t.policy = c.policy;
        t.realtime_priority = c.priority;
        t.counter = c.counter;
        t.nice = c.nice;
        t.mm = c.mm;
        KT_EXPECT_EQ(goodness(&t, &map_a), c.want);
    }
}

KTEST(sched, time_slice_of_nice_values) {
    // The wanted ticks follow (20 - nice) / 4 + 1 in whole numbers: nice -20 gives 40 / 4 + 1 =
    // 11, nice 5 gives 15 / 4 + 1 = 4, and nice 19 gives 0 + 1 = 1. Neighbours such as 3 and 4
    // share a slice through the rounding.
    static const struct {
        long nice;
        long ticks;
    } cases[] = {{-20, 11}, {-1, 6}, {0, 6}, {3, 5}, {4, 5}, {5, 4}, {19, 1}};
    for (const auto& c : cases) KT_EXPECT_EQ(nice_to_slice(c.nice), c.ticks);
}

KTEST(sched, wake_up_with_one_exclusive_stops_after_first_exclusive) {
    // Queue order: non-exclusive, exclusive, non-exclusive, exclusive.
    wait_queue_head q;
    init_waitqueue_head(&q);
    wait_queue_entry e[4];
    for (int i = 0; i < 4; ++i) {
        stand_in_reset(&stand_ins[i], TASK_INTERRUPTIBLE);
        init_waitqueue_entry(&e[i], &stand_ins[i]);
        e[i].flags = (i & 1) ? WQ_FLAG_EXCLUSIVE : 0;
        // Linked at the tail directly, so that the order on the queue is the index order whatever
        // the flags are.
        list_add_tail(&e[i].task_list, &q.task_list);
    }
    int before = nr_running;
    long states[4];
    {
        // Masked from the wake-up to the dequeue, so that no interrupt comes in while records
        // without a stack are on the run queue.
        irq_save_guard masked;
        __wake_up(&q, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1);
        for (int i = 0; i < 4; ++i) states[i] = stand_ins[i].state;
        // Two were queued: entry 0, which is not exclusive and uses up nothing, and entry 1, which
        // uses up the one exclusive wake-up allowed.
        KT_EXPECT_EQ(nr_running, before + 2);
        stand_ins_dequeue();
    }
    KT_EXPECT_EQ(states[0], TASK_RUNNING);
    KT_EXPECT_EQ(states[1], TASK_RUNNING);
    // Not exclusive either, but it lies behind the exclusive waiter that ended the walk, so it
    // sleeps on.
    KT_EXPECT_EQ(states[2], TASK_INTERRUPTIBLE);
    KT_EXPECT_EQ(states[3], TASK_INTERRUPTIBLE);
}

KTEST(sched, wake_up_mask_and_already_queued_waiters) {
    wait_queue_head q;
    init_waitqueue_head(&q);
    wait_queue_entry e[3];
    // An uninterruptible sleeper, an exclusive waiter already on the run queue, and a
    // second exclusive interruptible sleeper.
    stand_in_reset(&stand_ins[0], TASK_UNINTERRUPTIBLE);
    stand_in_reset(&stand_ins[1], TASK_INTERRUPTIBLE);
    stand_in_reset(&stand_ins[2], TASK_INTERRUPTIBLE);
    for (int i = 0; i < 3; ++i) {
        init_waitqueue_entry(&e[i], &stand_ins[i]);
        e[i].flags = i ? WQ_FLAG_EXCLUSIVE : 0;
        list_add_tail(&e[i].task_list, &q.task_list);
    }
    long states[3];
    {
        irq_save_guard masked;
        // Queues the record; the next line then changes its state alone. That is how a waiter
        // looks after it has set its sleeping state but before it has called schedule().
        wake_up_process(&stand_ins[1]);
        stand_ins[1].state = TASK_INTERRUPTIBLE;  // queued, but asleep again
        // One exclusive wake-up is allowed. Record 1 does not use it up, so the walk must go on to
        // record 2; stopping at record 1 would lose the wake-up, since that task was going to run
        // anyway.
        __wake_up(&q, TASK_INTERRUPTIBLE, 1);
        for (int i = 0; i < 3; ++i) states[i] = stand_ins[i].state;
        stand_ins_dequeue();
    }
    KT_EXPECT_EQ(states[0], TASK_UNINTERRUPTIBLE);  // not in the mask
    KT_EXPECT_EQ(states[1], TASK_RUNNING);          // woken, but it was queued: not counted
    KT_EXPECT_EQ(states[2], TASK_RUNNING);
}

KTEST(sched, wake_up_process_queues_once) {
    stand_in_reset(&stand_ins[0], TASK_UNINTERRUPTIBLE);
    int first, second, queued_now;
    {
        irq_save_guard masked;
        first = wake_up_process(&stand_ins[0]);
        // The record is already on the run queue, so this call must not link it a second time; the
        // return value tells whether the call queued the task.
        second = wake_up_process(&stand_ins[0]);
        queued_now = task_on_runqueue(&stand_ins[0]);
        stand_ins_dequeue();
    }
    KT_EXPECT_EQ(first, 1);
    KT_EXPECT_EQ(second, 0);
    KT_EXPECT(queued_now);
    KT_EXPECT_EQ(stand_ins[0].state, TASK_RUNNING);
}

KTEST(sched, schedule_timeout_rejects_negative) {
    KT_EXPECT_EQ(schedule_timeout(-5), 0);
    // The refusal must also leave the caller runnable, or its next schedule() would treat it as
    // asleep.
    KT_EXPECT_EQ(current->state, TASK_RUNNING);
}

KTEST(sched, nice_limits) {
    task_struct* self = current;
    long saved_nice = self->nice;
    unsigned long saved_caps = self->caps_effective;

    // Bit 23 decides whether sys_nice may lower the value: with it cleared the call gives -EPERM,
    // with it set further down the same kind of call succeeds.
    self->caps_effective &= ~(1ul << 23);
    KT_EXPECT_EQ(sys_nice(-5), -EPERM);
    self->nice = 0;
    // Raising the value needs no capability, and the result stops at the limit: 0 + 100 becomes
    // 19.
    KT_EXPECT_EQ(sys_nice(100), 0);
    KT_EXPECT_EQ(self->nice, 19);
    self->caps_effective |= 1ul << 23;
    // From 19 the plain sum would be -81; it stops at -20.
    KT_EXPECT_EQ(sys_nice(-100), 0);
    KT_EXPECT_EQ(self->nice, -20);

    // The test changed the very task it runs on, so both values must go back before other tests
    // run.
    self->nice = saved_nice;
    self->caps_effective = saved_caps;
}

KTEST(sched, priority_ranges_and_argument_checks) {
    // The ordinary policy allows priority 0 alone, the two real-time ones 1 to 99; 3 and -1 are no
    // policies.
    static const struct {
        int policy;
        long max, min;
    } cases[] = {{0, 0, 0}, {1, 99, 1}, {2, 99, 1}, {3, -EINVAL, -EINVAL}, {-1, -EINVAL, -EINVAL}};
    for (const auto& c : cases) {
        KT_EXPECT_EQ(sys_sched_get_priority_max(c.policy), c.max);
        KT_EXPECT_EQ(sys_sched_get_priority_min(c.policy), c.min);
    }
    KT_EXPECT_EQ(sys_sched_setscheduler(0, SCHED_RR, nullptr), -EINVAL);
    // Any non-null pointer will do here: the negative pid has to be refused first.
    KT_EXPECT_EQ(sys_sched_setparam(-1, &cases[0]), -EINVAL);
    KT_EXPECT_EQ(sys_sched_getscheduler(-1), -EINVAL);
    // A well-formed pid that no task has gives -ESRCH, unlike a negative one; pid 0 means the
    // caller.
    KT_EXPECT_EQ(sys_sched_getscheduler(32000), -ESRCH);
    KT_EXPECT_EQ(sys_sched_getscheduler(0), long(SCHED_OTHER));
    KT_EXPECT_EQ(sys_sched_rr_get_interval(-1, nullptr), -EINVAL);
}

KTEST(sched, policy_and_priority_must_agree) {
    const unsigned long zero = 0, five = 5, hundred = 100;
    // Real-time policies need a priority of 1 to 99 and the ordinary one needs 0, so each of these
    // pairs breaks the rule from a different side; the fourth call names an unknown policy.
    KT_EXPECT_EQ(sys_sched_setscheduler(0, SCHED_RR, &zero), -EINVAL);
    KT_EXPECT_EQ(sys_sched_setscheduler(0, SCHED_OTHER, &five), -EINVAL);
    KT_EXPECT_EQ(sys_sched_setscheduler(0, SCHED_FIFO, &hundred), -EINVAL);
    KT_EXPECT_EQ(sys_sched_setscheduler(0, 7, &zero), -EINVAL);
    // Policy and priority agree here, which leaves the missing task as the reason for the error.
    KT_EXPECT_EQ(sys_sched_setscheduler(32000, SCHED_OTHER, &zero), -ESRCH);
    KT_EXPECT_EQ(sys_sched_setparam(0, &zero), 0);  // keeps SCHED_OTHER
    // Drops any reschedule request that the successful change left on the running task.
    current->resched_needed = 0;

    // Starts at a value other than the expected 0, to show that the call wrote it. The -1 pair
    // below does the same for the interval.
    unsigned long priority = 77;
    KT_EXPECT_EQ(sys_sched_getparam(0, &priority), 0);
    KT_EXPECT_EQ(priority, 0ul);

    struct {
        long seconds, nanoseconds;
    } interval = {-1, -1};
    long saved_nice = current->nice;
    // The interval depends on nice, so it is pinned: nice 0 gives 6 ticks, and 60000000 ns over 6
    // ticks is 10 ms a tick.
    current->nice = 0;
    KT_EXPECT_EQ(sys_sched_rr_get_interval(0, &interval), 0);
    current->nice = saved_nice;
    KT_EXPECT_EQ(interval.seconds, 0);
    KT_EXPECT_EQ(interval.nanoseconds, 60000000);  // six ticks
}

KTEST(sched, signal_set_text) {
    // The second word holds the high half and is printed first, with leading zeros kept:
    // {0xdeadbeef, 0x0123abcd} reads 0123abcd, then deadbeef.
    static const struct {
        sigset_t set;
        const char* text;
    } cases[] = {
        {{{0x1, 0}}, "0000000000000001"},
        {{{0, 0x80000000}}, "8000000000000000"},
        {{{0xdeadbeef, 0x0123abcd}}, "0123abcddeadbeef"},
    };
    for (const auto& c : cases) {
        char buf[17];
        char* end = sigset_to_hex(&c.set, buf);
        KT_EXPECT_STREQ(buf, c.text);
        // The returned pointer is at the terminating zero, after 16 digits, so a caller can go on
        // writing from there.
        KT_EXPECT(end == buf + 16);
    }
}

KTEST(sched, scheduler_routines_lie_inside_the_marked_span) {
    auto start = reinterpret_cast<uintptr_t>(sched_code_start);
    auto end = reinterpret_cast<uintptr_t>(sched_code_end);
    const uintptr_t inside[] = {
        reinterpret_cast<uintptr_t>(schedule),
        reinterpret_cast<uintptr_t>(schedule_timeout),
        reinterpret_cast<uintptr_t>(sched_after_switch),
        reinterpret_cast<uintptr_t>(wake_up_process),
        reinterpret_cast<uintptr_t>(__wake_up),
        reinterpret_cast<uintptr_t>(wait_for_completion),
        reinterpret_cast<uintptr_t>(complete),
        reinterpret_cast<uintptr_t>(sleep_on),
        reinterpret_cast<uintptr_t>(interruptible_sleep_on_timeout),
    };
    // The wait-channel test in sched_threads.cpp takes an address between the same two marks to be
    // scheduler code, so a routine that sleeps on behalf of its caller has to lie between them.
    for (uintptr_t a : inside) KT_EXPECT(a > start && a < end);
}

KTEST(sched, pid_lookup_walks_its_chain) {
    stand_in_reset(&stand_ins[0], TASK_RUNNING);
    stand_in_reset(&stand_ins[1], TASK_RUNNING);
    stand_ins[0].pid = 30001;
    stand_ins[1].pid = 2381;  // a different pid in the same bucket
    // Checks the premise: if the hash function changed and the two pids fell into different
    // buckets, the lookups below would no longer test the chain.
    KT_EXPECT_EQ(pid_hashfn(stand_ins[0].pid), pid_hashfn(stand_ins[1].pid));
    task_struct** bucket = &pidhash[pid_hashfn(30001)];
    task_struct* saved = *bucket;
    {
        irq_save_guard masked;
        stand_ins[1].pid_chain_next = saved;
        stand_ins[0].pid_chain_next = &stand_ins[1];
        *bucket = &stand_ins[0];
    }
    KT_EXPECT(pid_task_lookup(30001) == &stand_ins[0]);
    // This record is second in the chain, so the lookup has to compare pids and step past the
    // first one.
    KT_EXPECT(pid_task_lookup(2381) == &stand_ins[1]);
    KT_EXPECT(pid_task_lookup(1345) == nullptr);
    irq_save_guard masked;
    *bucket = saved;
}
