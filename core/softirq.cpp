// Softirqs: 32 numbered handlers run on the way out of interrupts, or by ksoftirqd when they
// keep coming back; tasklets and the 32 bottom halves ride on two of them.
#include <tavek/fork.h>
#include <tavek/initcalls.h>
#include <tavek/interrupt.h>
#include <tavek/sched.h>
#include <tavek/kernel.h>
#include <tavek/export.h>
#include <asm/system.h>
#include <asm/thread.h>

irq_cpu_state irq_stat[1];
softirq_handler softirq_vec[32];

namespace {

void wakeup_softirqd() {
    // Null until ksoftirqd has started; bits raised before then stay pending for the next
    // do_softirq.
    task_struct* tsk = irq_stat[0].ksoftirqd_task;
    if (tsk && tsk->state != TASK_RUNNING) wake_up_process(tsk);
}

}  // namespace

extern "C" void softirq_set_handler(int nr, void (*action)(softirq_handler*), void* data) {
    softirq_vec[nr].data = data;
    softirq_vec[nr].action = action;
}

// The caller masks interrupts, since setting the bit is a read, a change and a write that an
// interrupt could split.
extern "C" void cpu_raise_softirq(int cpu, int nr) {
    irq_stat[cpu].softirq_pending |= 1u << nr;
    // Outside interrupts nobody will pass an interrupt exit soon: let the thread run it.
    if (!in_interrupt()) wakeup_softirqd();
}

extern "C" void raise_softirq(int nr) {
    irq_save_guard masked;
    cpu_raise_softirq(0, nr);
}

extern "C" void do_softirq() {
    if (in_interrupt()) return;

    irq_save_guard masked;
    u32 pending = irq_stat[0].softirq_pending;
    if (pending) {
        // Handlers run with interrupts open, and the raised count makes a do_softirq from a nested
        // interrupt turn back at the in_interrupt test.
        irq_stat[0].bh_count++;
        u32 not_yet_run = ~pending;
        for (;;) {
            // Cleared before interrupts open, so a softirq raised while the handlers run shows up
            // in the next read and is not lost.
            irq_stat[0].softirq_pending = 0;
            {
                irq_save_guard::unmasked handlers_run_open;
                softirq_handler* h = softirq_vec;
                for (u32 mask = pending; mask; mask >>= 1, ++h)
                    if (mask & 1) h->action(h);
            }
            pending = irq_stat[0].softirq_pending;
            // Only slots not yet seen in this call earn another pass; the rest waits for
            // ksoftirqd, so one call cannot loop forever.
            if (!(pending & not_yet_run)) break;
            // Starting with pending 0x9, a new 0x2 earns a second pass; if 0x1 then comes back,
            // the loop ends and ksoftirqd takes it. A pass runs all pending slots, including ones
            // seen before.
            not_yet_run &= ~pending;
        }
        irq_stat[0].bh_count--;
        // cpu_raise_softirq does not wake the thread from inside a handler, so leftover work is
        // handed over here.
        if (pending) wakeup_softirqd();
    }
}

// Both lists are pushed and taken at the head, with interrupts masked. The newest tasklet runs
// first.
tasklet* tasklet_vec;
tasklet* tasklet_hi_vec;
tasklet bh_task_vec[32];
void (*bh_base[32])();

namespace {

constexpr unsigned long sched_bit = 1ul << TASKLET_STATE_SCHED;

// Nonzero when the tasklet was already scheduled, so just one caller wins the right to queue it.
inline bool test_and_set_sched(tasklet* t) {
    return __atomic_fetch_or(&t->state, sched_bit, __ATOMIC_SEQ_CST) & sched_bit;
}
inline bool test_and_clear_sched(tasklet* t) {
    return __atomic_fetch_and(&t->state, ~sched_bit, __ATOMIC_SEQ_CST) & sched_bit;
}

// Runs one list of scheduled tasklets; disabled ones go back on it with their slot pending.
void run_tasklets(tasklet** head, int nr) {
    tasklet* list;
    {
        irq_save_guard masked;
        // The whole list is detached at once; tasklets scheduled during the run go on a fresh list
        // for a later pass.
        list = *head;
        *head = nullptr;
    }
    while (list) {
        tasklet* t = list;
        // Read before the function runs, because a tasklet that schedules itself again gets a new
        // next pointer.
        list = list->next;
        if (__atomic_load_n(&t->count, __ATOMIC_ACQUIRE) == 0) {
            // The mark is cleared before the call so that the function may schedule its own
            // tasklet again. A clear mark on a listed tasklet means the list is corrupt.
            if (!test_and_clear_sched(t)) BUG();
            t->func(t->data);
            continue;
        }
        // A disabled tasklet keeps its scheduled mark. Its slot has already run in this do_softirq
        // call, so it earns no further pass by itself and falls to ksoftirqd.
        irq_save_guard masked;
        t->next = *head;
        *head = t;
        irq_stat[0].softirq_pending |= 1u << nr;
    }
}

void tasklet_action(softirq_handler*) { run_tasklets(&tasklet_vec, TASKLET_SOFTIRQ); }
void tasklet_hi_action(softirq_handler*) { run_tasklets(&tasklet_hi_vec, HI_SOFTIRQ); }

// Bottom halves never run inside a hardware interrupt, and never two at once: each is a
// high-priority tasklet, and tasklets do not nest.
void bh_action(unsigned long nr) {
    if (in_irq()) {
        // Try again later; this can queue the tasklet anew because run_tasklets has already
        // cleared its mark.
        tasklet_hi_schedule(&bh_task_vec[nr]);
        return;
    }
    if (bh_base[nr]) bh_base[nr]();
}

}  // namespace

// The caller must have set the scheduled mark first: run_tasklets stops with BUG on a listed
// tasklet without it, and a second push of the same one would break the list.
extern "C" void __tasklet_schedule(tasklet* t) {
    irq_save_guard masked;
    t->next = tasklet_vec;
    tasklet_vec = t;
    cpu_raise_softirq(0, TASKLET_SOFTIRQ);
}

extern "C" void __tasklet_hi_schedule(tasklet* t) {
    irq_save_guard masked;
    t->next = tasklet_hi_vec;
    tasklet_hi_vec = t;
    cpu_raise_softirq(0, HI_SOFTIRQ);
}

extern "C" void tasklet_init(tasklet* t, void (*func)(unsigned long), unsigned long data) {
    t->next = nullptr;
    t->state = 0;
    // A count of 0 means enabled; run_tasklets puts back any tasklet whose count is not 0.
    t->count = 0;
    t->func = func;
    t->data = data;
}

extern "C" void tasklet_kill(tasklet* t) {
    if (in_interrupt()) printk("Attempt to kill tasklet from interrupt\n");
    // Taking the scheduled mark keeps others from queueing the tasklet. While it is still queued,
    // yield until the run has cleared the mark, then try again.
    while (test_and_set_sched(t)) {
        current->state = TASK_RUNNING;
        do {
            yield();
        } while (__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) & sched_bit);
    }
    __atomic_fetch_and(&t->state, ~sched_bit, __ATOMIC_SEQ_CST);
}

extern "C" void init_bh(int nr, void (*routine)()) {
    // The routine is stored ahead of the fence, so that it is visible before the bottom half can
    // be scheduled.
    bh_base[nr] = routine;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

extern "C" void remove_bh(int nr) {
    // The tasklet is drained first, so a bottom half that was already scheduled still finds its
    // routine.
    tasklet_kill(&bh_task_vec[nr]);
    bh_base[nr] = nullptr;
}

extern "C" void softirq_boot_init() {
    // One shared function serves all 32 bottom halves; the number passed as data picks the routine
    // in bh_base.
    for (int i = 0; i < 32; ++i) tasklet_init(&bh_task_vec[i], bh_action, (unsigned long)i);
    softirq_set_handler(TASKLET_SOFTIRQ, tasklet_action, nullptr);
    softirq_set_handler(HI_SOFTIRQ, tasklet_hi_action, nullptr);
}

extern "C" int ksoftirqd(void* arg) {
    int cpu = int(reinterpret_cast<uintptr_t>(arg));
    task_struct* self = current;
    daemonize();
    self->nice = 19;
    self->blocked.sig[0] = self->blocked.sig[1] = ~0ul;
    self->allowed_cpu_mask = 1ul << cpu;
    snprintf(self->command_name, sizeof(self->command_name), "ksoftirqd_CPU%d", cpu);
    // Marked as sleeping before the pending bits are tested. A wake-up between the test and
    // schedule then sets the state back to running, and the thread does not sleep through it.
    self->state = TASK_INTERRUPTIBLE;
    irq_stat[cpu].ksoftirqd_task = self;

    for (;;) {
        if (!irq_stat[cpu].softirq_pending) schedule();
        self->state = TASK_RUNNING;
        // do_softirq may return with slots pending, so repeat until none are left, giving way
        // between rounds when another task should run.
        while (irq_stat[cpu].softirq_pending) {
            do_softirq();
            if (self->resched_needed) schedule();
        }
        self->state = TASK_INTERRUPTIBLE;
    }
}

extern "C" int spawn_ksoftirqd() {
    constexpr int cpu = 0;
    constexpr unsigned long clone_flags =
        CLONE_SHARE_FS | CLONE_SHARE_FILES | CLONE_SHARE_SIGHAND | CLONE_THREAD_GROUP;
    // On success, wait until the thread has registered itself, so wakeup_softirqd has a task to
    // wake from then on. A failure is only logged, and the result is 0 either way.
    if (kernel_thread(ksoftirqd, reinterpret_cast<void*>(cpu), clone_flags) < 0) {
        printk("spawn_ksoftirqd() failed for cpu %d\n", cpu);
    } else {
        while (!irq_stat[cpu].ksoftirqd_task) yield();
    }
    return 0;
}

EXPORT_SYMBOL(irq_stat);
EXPORT_SYMBOL(raise_softirq);
EXPORT_SYMBOL(cpu_raise_softirq);
EXPORT_SYMBOL(do_softirq);
EXPORT_SYMBOL(softirq_set_handler);
EXPORT_SYMBOL(tasklet_hi_vec);
EXPORT_SYMBOL(bh_task_vec);
EXPORT_SYMBOL(__tasklet_schedule);
EXPORT_SYMBOL(__tasklet_hi_schedule);
EXPORT_SYMBOL(tasklet_init);
EXPORT_SYMBOL(tasklet_kill);
EXPORT_SYMBOL(init_bh);
EXPORT_SYMBOL(remove_bh);
