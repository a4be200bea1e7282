// The scheduler proper: choosing the next task by goodness, switching to it, and the
// wake-up and sleep routines. Everything between sched_code_start and sched_code_end counts
// as "inside the scheduler" for the wait-channel lookup, so this file keeps them together.
#include "sched_internal.h"
#include <tavek/kernel.h>
#include <tavek/interrupt.h>
#include <tavek/mm_struct.h>
#include <tavek/export.h>
#include <asm/system.h>
#include <asm/thread.h>

// Picks the runnable task with the highest goodness and switches to it, and moves tasks on and off
// the run queue as they wake and sleep. A sleeper sets its state, links itself to a wait queue and
// calls schedule(), which takes it off the run queue; a wake-up sets it running, queues it again
// and may mark the current task for a reschedule. Interrupt masking guards both kinds of queue,
// and because schedule() returns with interrupts on, callers mask again before touching shared
// lists.
list_link run_queue = LIST_HEAD_INIT(run_queue);
int nr_running;
kernel_stat kstat;
schedule_data sched_cpu_data = {&init_task_union.task, 0};

namespace {

[[gnu::always_inline]] inline task_struct* idle_task() { return &init_task_union.task; }

// Weighs a task: -1 if it has just yielded, 1000 and up for real-time, 0 for a spent slice,
// otherwise ticks left plus 20 minus nice, with one extra point when no map change is needed. Six
// ticks left, nice 0 and the same map give 6 + 1 + 20 = 27. As nice is at most 19, an ordinary
// task with ticks left weighs at least 2, so 0 from it means a spent slice.
[[gnu::always_inline]] inline int goodness_of(task_struct* p, mm_struct* this_mm) {
    if (p->policy & SCHED_YIELD) return -1;
    if (p->policy != SCHED_OTHER) return 1000 + int(p->realtime_priority);
    int weight = int(p->counter);
    if (!weight) return 0;
    if (p->mm == this_mm || !p->mm) weight += 1;
    return weight + 20 - int(p->nice);
}

// A woken task that beats the running one asks for a reschedule.
[[gnu::always_inline]] inline void preemption_check(task_struct* p) {
    // Both tasks are weighed against active_map, which is set even when the running task is a
    // kernel thread borrowing a map. An equal weight does not preempt.
    task_struct* cur = sched_cpu_data.curr;
    mm_struct* mm = cur->active_map;
    if (goodness_of(p, mm) - goodness_of(cur, mm) > 0) cur->resched_needed = 1;
}

[[gnu::always_inline]] inline int wake_up_and_check(task_struct* p, bool sync) {
    irq_save_guard masked;
    p->state = TASK_RUNNING;
    // A task that has set its sleeping state but not yet reached schedule() is still queued.
    // Resetting the state is enough to cancel that sleep, and queueing it twice would corrupt the
    // list.
    if (task_on_runqueue(p)) return 0;
    add_to_runqueue(p);
    if (!sync || !(p->allowed_cpu_mask & 1)) preemption_check(p);
    return 1;
}

[[gnu::always_inline]] inline void wake_up_common(wait_queue_head* q, unsigned int mode,
                                                  int nr_exclusive, bool sync) {
    if (!q) return;
    irq_save_guard masked;
    for (list_link* l = q->task_list.next; l != &q->task_list;) {
        auto* e = container_of(l, wait_queue_entry, task_list);
        l = l->next;
        task_struct* p = e->task;
        if (!(p->state & long(mode))) continue;
        p->state = TASK_RUNNING;
        // A task still on the run queue is not counted against nr_exclusive.
        if (task_on_runqueue(p)) continue;
        add_to_runqueue(p);
        if (!sync || !(p->allowed_cpu_mask & 1)) preemption_check(p);
        // Only exclusive waiters count down. With nr_exclusive 1 the loop ends at the first one
        // queued; with 0 the count goes to -1 and onwards, so no waiter ends it.
        if ((e->flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive) break;
    }
}

// The caller waits on `q` in `state` around `sleep`, schedule or schedule_timeout; inlined so
// that the sleeping calls stay inside the scheduler's code range.
template <typename Sleep>
[[gnu::always_inline]] inline void sleep_on_queue(wait_queue_head* q, long state, Sleep sleep) {
    task_struct* tsk = current;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, tsk);
    tsk->state = state;
    irq_save_guard masked;
    list_add(&wait.task_list, &q->task_list);
    sleep();
    // The sleep came back with interrupts on. The entry lives on this stack, so it must be
    // unlinked, under the mask, before the function returns.
    masked.mask_again();
    list_del_null(&wait.task_list);
}

[[gnu::always_inline]] inline void sleep_on_common(wait_queue_head* q, long state) {
    sleep_on_queue(q, state, [] { schedule(); });
}

[[gnu::always_inline]] inline long sleep_on_timeout_common(wait_queue_head* q, long state,
                                                           long timeout) {
    // Captured by reference, so the ticks left over replace the timeout and are returned.
    sleep_on_queue(q, state, [&] { timeout = schedule_timeout(timeout); });
    return timeout;
}

}  // namespace

extern "C" void sched_code_start() {}

namespace sched_detail {
// Timer function of schedule_timeout; external so that it lies inside the scheduler's code.
void timeout_expired(unsigned long data);
void timeout_expired(unsigned long data) { wake_up_process(reinterpret_cast<task_struct*>(data)); }
}  // namespace sched_detail

// The caller sets its sleeping state first; a task still marked running stays on the run queue and
// may return early. The result is the number of ticks left, or 0 once the time is up.
extern "C" long schedule_timeout(long timeout) {
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        printk(KERN_ERR "schedule_timeout: wrong timeout value %lx from %p\n",
               (unsigned long)timeout, __builtin_return_address(0));
        // The caller has already marked itself as sleeping; undone here because no sleep follows.
        current->state = TASK_RUNNING;
        return 0;
    }
    unsigned long expire = jiffies + (unsigned long)timeout;
    kernel_timer timer;
    init_timer(&timer);
    timer.expires = expire;
    timer.data = reinterpret_cast<unsigned long>(current);
    timer.function = sched_detail::timeout_expired;
    add_timer(&timer);
    schedule();
    // Another wake-up may have come before the timer ran out. The timer is on this stack, so it
    // must leave the timer lists before the return.
    del_timer(&timer);
    // The signed difference survives a wrap of jiffies. A timeout of 10 set at tick 100 leaves 6
    // when woken at 104, and -2, reported as 0, at 112.
    long left = long(expire - jiffies);
    return left < 0 ? 0 : left;
}

extern "C" void sched_after_switch(task_struct* prev) { prev->policy &= ~SCHED_YIELD; }

extern "C" void schedule() {
    task_struct* prev;
    task_struct* next;

again:
    prev = current;
    if (!prev->active_map) BUG();
    if (in_interrupt()) {
        printk("Scheduling in interrupt\n");
        BUG();
    }

    {
        // The switch and whatever runs next need interrupts on, whatever the caller had.
        irq_save_guard masked;
        masked.unmask_on_exit();
        // A spent round-robin task gets a new slice and goes to the tail, behind others of its
        // priority.
        if (prev->policy == SCHED_RR && prev->counter == 0) {
            prev->counter = nice_to_slice(prev->nice);
            move_last_runqueue(prev);
    }
    // A pending signal cancels an interruptible sleep before the task is dequeued. The idle task
    // is exempt from dequeueing because it is the fallback choice rather than a queue member.
    if (prev->state == TASK_INTERRUPTIBLE && prev->signal_pending)
        prev->state = TASK_RUNNING;
    else if (prev->state != TASK_RUNNING && prev != idle_task())
        del_from_runqueue(prev);
    // Cleared before the scan, so that a request raised during a recalculation or after the switch
    // is still seen by the test at the end.
    prev->resched_needed = 0;

    for (;;) {
        next = idle_task();
        int best = -1000;
        mm_struct* mm = prev->active_map;
        for (list_link* l = run_queue.next; l != &run_queue; l = l->next) {
            __builtin_prefetch(l->next);
            task_struct* p = container_of(l, task_struct, run_link);
            int weight = goodness_of(p, mm);
            // Strictly greater, so among equals the one nearest the head wins; this is what gives
            // a move to the tail its effect.
            if (weight > best) {
                best = weight;
                next = p;
            }
        }
        // An empty queue leaves -1000 and the idle task is chosen; a lone yielding task leaves -1
        // and runs again. Only 0 calls for new slices.
        if (best != 0) break;
        // Every runnable task spent its slice: new slices for all, sleepers keep half of
        // what they had left on top.
        irq_save_guard::unmasked recompute_open;
        // A sleeper with 8 ticks left gets 4 plus its slice. Halving keeps long sleepers from
        // piling up ticks without bound. The scan then starts over, since interrupts let in here
        // may have changed the queue.
        for_each_task(p) p->counter = (p->counter >> 1) + nice_to_slice(p->nice);
    }

    sched_cpu_data.curr = next;
    sched_cpu_data.last_schedule = sched_time_stamp();
    next->processor = 0;
    next->running_cpu_mask = 1;
    }

    if (prev == next) {
        prev->policy &= ~SCHED_YIELD;
    } else {
        kstat.context_switches++;
        prev->running_cpu_mask = 0;
        sched_switch_address_space(prev, next);
        task_struct* last;
        switch_task_context(prev, next, &last);
        // Running again as prev; `last` is the task this processor just left.
        last->policy &= ~SCHED_YIELD;
    }

    if (current->resched_needed) goto again;
}

extern "C" int wake_up_process(task_struct* p) { return wake_up_and_check(p, false); }

extern "C" void __wake_up(wait_queue_head* q, unsigned int mode, int nr_exclusive) {
    wake_up_common(q, mode, nr_exclusive, false);
}

extern "C" void __wake_up_sync(wait_queue_head* q, unsigned int mode, int nr_exclusive) {
    wake_up_common(q, mode, nr_exclusive, true);
}

extern "C" void complete(completion* c) {
    irq_save_guard masked;
    // Counted even when nobody waits yet, so a later wait_for_completion returns without sleeping.
    c->done++;
    wake_up_common(&c->wait, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1, false);
}

extern "C" void wait_for_completion(completion* c) {
    irq_save_guard masked;
    masked.unmask_on_exit();
    if (!c->done) {
        wait_queue_entry wait;
        init_waitqueue_entry(&wait, current);
        // Exclusive and at the tail: each complete() wakes one waiter, in order of arrival.
        wait.flags |= WQ_FLAG_EXCLUSIVE;
        list_add_tail(&wait.task_list, &c->wait.task_list);
        do {
            // Set anew in each round because the wake-up made the task running; otherwise
            // schedule() would leave it on the run queue.
            current->state = TASK_UNINTERRUPTIBLE;
            schedule();
            masked.mask_again();
        } while (!c->done);
        list_del_null(&wait.task_list);
    }
    // Uses up one completion: after two complete() calls and one wait, done is 1.
    c->done--;
}

extern "C" void sleep_on(wait_queue_head* q) { sleep_on_common(q, TASK_UNINTERRUPTIBLE); }

extern "C" void interruptible_sleep_on(wait_queue_head* q) {
    sleep_on_common(q, TASK_INTERRUPTIBLE);
}

extern "C" long sleep_on_timeout(wait_queue_head* q, long timeout) {
    return sleep_on_timeout_common(q, TASK_UNINTERRUPTIBLE, timeout);
}

extern "C" long interruptible_sleep_on_timeout(wait_queue_head* q, long timeout) {
    return sleep_on_timeout_common(q, TASK_INTERRUPTIBLE, timeout);
}

extern "C" void sched_code_end() {}

extern "C" int goodness(task_struct* p, mm_struct* this_mm) { return goodness_of(p, this_mm); }

EXPORT_SYMBOL(schedule);
EXPORT_SYMBOL(schedule_timeout);
EXPORT_SYMBOL(wake_up_process);
EXPORT_SYMBOL(__wake_up);
EXPORT_SYMBOL(__wake_up_sync);
EXPORT_SYMBOL(complete);
EXPORT_SYMBOL(wait_for_completion);
EXPORT_SYMBOL(sleep_on);
EXPORT_SYMBOL(interruptible_sleep_on);
EXPORT_SYMBOL(sleep_on_timeout);
EXPORT_SYMBOL(interruptible_sleep_on_timeout);
EXPORT_SYMBOL(nr_running);
EXPORT_SYMBOL(kstat);
