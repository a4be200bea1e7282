// Deferred work: softirqs, tasklets, the 32 bottom halves and task queues, and the
// per-processor interrupt-context state that tells whether we are inside any of them.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>
#include <tavek/list.h>

// Lets interrupt-time code put work off until later and tells callers which context they are in.
// Scheduling a tasklet marks it in its state word and queues it once; a bottom half is a
// high-priority tasklet taken from bh_task_vec, so mark_bh follows the same path. The counters in
// irq_stat tie this together: while bh_count is raised, local_bh_enable holds back pending
// softirqs, and the call that brings it to zero runs them.
struct task_struct;

struct irq_cpu_state {
    u32 softirq_pending;
    u32 hardirq_count;
    u32 bh_count;
    u32 syscall_count;
    task_struct* ksoftirqd_task;
    u32 jiffy_stamp;
    s32 heartbeat_count;
    s32 heartbeat_reload;
};

// There is a single element, and the inline helpers below index it with 0 directly.
extern "C" irq_cpu_state irq_stat[1];

// Also true in ordinary code between local_bh_disable and local_bh_enable, since those move the
// same bh_count. Use in_irq to detect hard interrupts alone.
inline bool in_interrupt() { return irq_stat[0].hardirq_count + irq_stat[0].bh_count != 0; }
inline bool in_irq() { return irq_stat[0].hardirq_count != 0; }

enum : int { HI_SOFTIRQ = 0, NET_TX_SOFTIRQ = 1, NET_RX_SOFTIRQ = 2, TASKLET_SOFTIRQ = 3 };

struct softirq_handler {
    void (*action)(softirq_handler*);
    void* data;
};

struct tasklet {
    tasklet* next;
    unsigned long state;
    u32 count;  // atomic; non-zero: disabled
    void (*func)(unsigned long);
    unsigned long data;
};

// These are bit numbers, not masks: in the state word they stand for 1 and 2.
enum : int { TASKLET_STATE_SCHED = 0, TASKLET_STATE_RUN = 1 };

enum : int {
    TIMER_BH = 0,
    TQUEUE_BH = 1,
    SERIAL_BH = 3,
    SCSI_BH = 8,
    IMMEDIATE_BH = 9,
};

struct task_queue_entry {
    list_link list;
    unsigned long sync;  // 1 while queued
    void (*routine)(void*);
    void* data;
};
typedef list_link task_queue;

extern "C" {
extern softirq_handler softirq_vec[32];
extern tasklet* tasklet_vec;
extern tasklet* tasklet_hi_vec;
extern tasklet bh_task_vec[32];
extern void (*bh_base[32])();
extern task_queue tq_timer, tq_immediate, tq_disk;

void softirq_set_handler(int nr, void (*action)(softirq_handler*), void* data);
void cpu_raise_softirq(int cpu, int nr);
void raise_softirq(int nr);
void do_softirq();
void __tasklet_schedule(tasklet* t);
void __tasklet_hi_schedule(tasklet* t);
void tasklet_init(tasklet* t, void (*func)(unsigned long), unsigned long data);
void tasklet_kill(tasklet* t);
void init_bh(int nr, void (*routine)());
void remove_bh(int nr);
void __run_task_queue(task_queue* q);
int ksoftirqd(void* cpu);
void softirq_boot_init();
void task_queue_bh();
void immediate_bh();
}

// The fetch-or returns the old state, so only the caller that finds the bit clear queues the
// tasklet; scheduling it again while the bit is set does nothing. The & 1 relies on
// TASKLET_STATE_SCHED being bit 0.
inline void tasklet_schedule(tasklet* t) {
    if (!(__atomic_fetch_or(&t->state, 1ul << TASKLET_STATE_SCHED, __ATOMIC_RELAXED) & 1))
        __tasklet_schedule(t);
}
inline void tasklet_hi_schedule(tasklet* t) {
    if (!(__atomic_fetch_or(&t->state, 1ul << TASKLET_STATE_SCHED, __ATOMIC_RELAXED) & 1))
        __tasklet_hi_schedule(t);
}
// Disabling counts, so two disables need two calls of tasklet_enable before the count is back to
// zero.
inline void tasklet_disable_nosync(tasklet* t) { __atomic_add_fetch(&t->count, 1, __ATOMIC_RELAXED); }
inline void tasklet_disable(tasklet* t) { tasklet_disable_nosync(t); }
inline void tasklet_enable(tasklet* t) { __atomic_sub_fetch(&t->count, 1, __ATOMIC_RELAXED); }
// The number is not checked and must be below 32. Marking a bottom half twice before its scheduled
// bit clears queues it once.
inline void mark_bh(int nr) { tasklet_hi_schedule(&bh_task_vec[nr]); }

// Code that must not be interrupted by softirqs raises the bottom-half count around it.
inline void local_bh_disable() { __atomic_add_fetch(&irq_stat[0].bh_count, 1, __ATOMIC_RELAXED); }
// With nested sections only the outermost call acts: a count going from 2 to 1 runs nothing, and
// from 1 to 0 runs softirqs if some are pending. The hardirq_count test keeps them from running
// inside a hard interrupt.
inline void local_bh_enable() {
    if (__atomic_sub_fetch(&irq_stat[0].bh_count, 1, __ATOMIC_RELAXED) == 0 &&
        irq_stat[0].hardirq_count == 0 && irq_stat[0].softirq_pending)
        do_softirq();
}

inline bool task_queue_empty(task_queue* q) { return list_empty(q); }
extern "C" int queue_task(task_queue_entry* e, task_queue* q);
inline void run_task_queue(task_queue* q) {
    if (!list_empty(q)) __run_task_queue(q);
}
