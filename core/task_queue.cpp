// Task queues: lists of routines run in order by a bottom half or by keventd. An entry may be
// queued again as soon as its run has begun.
#include <tavek/interrupt.h>
#include <tavek/export.h>
#include <asm/system.h>

task_queue tq_timer = LIST_HEAD_INIT(tq_timer);
task_queue tq_immediate = LIST_HEAD_INIT(tq_immediate);
task_queue tq_disk = LIST_HEAD_INIT(tq_disk);

extern "C" int queue_task(task_queue_entry* e, task_queue* q) {
    if (__atomic_exchange_n(&e->sync, 1ul, __ATOMIC_SEQ_CST)) return 0;
    irq_save_guard masked;
    list_add_tail(&e->list, q);
    return 1;
}

extern "C" void __run_task_queue(task_queue* q) {
    list_link local = LIST_HEAD_INIT(local);
    {
        irq_save_guard masked;
        list_splice_tail_init(q, &local);
    }
    list_link* next = local.next;
    while (next != &local) {
        auto* e = container_of(next, task_queue_entry, list);
        next = next->next;
        void (*routine)(void*) = e->routine;
        void* data = e->data;
        __atomic_thread_fence(__ATOMIC_RELEASE);
        e->sync = 0;
        if (routine) routine(data);
    }
}

extern "C" void task_queue_bh() { run_task_queue(&tq_timer); }
extern "C" void immediate_bh() { run_task_queue(&tq_immediate); }

EXPORT_SYMBOL(tq_timer);
EXPORT_SYMBOL(tq_immediate);
EXPORT_SYMBOL(tq_disk);
EXPORT_SYMBOL(queue_task);
EXPORT_SYMBOL(__run_task_queue);
