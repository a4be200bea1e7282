// Adding and removing wait-queue entries. Interrupt handlers wake sleepers, so every change
// of a queue happens with interrupts masked.
#include <tavek/wait.h>
#include <tavek/export.h>
#include <asm/system.h>

extern "C" void add_wait_queue(wait_queue_head* q, wait_queue_entry* e) {
    irq_save_guard masked;
    e->flags &= ~WQ_FLAG_EXCLUSIVE;
    list_add(&e->task_list, &q->task_list);
}

extern "C" void add_wait_queue_exclusive(wait_queue_head* q, wait_queue_entry* e) {
    irq_save_guard masked;
    e->flags |= WQ_FLAG_EXCLUSIVE;
    list_add_tail(&e->task_list, &q->task_list);
}

extern "C" void remove_wait_queue(wait_queue_head* q, wait_queue_entry* e) {
    irq_save_guard masked;
    list_del_null(&e->task_list);
}

EXPORT_SYMBOL(add_wait_queue);
EXPORT_SYMBOL(add_wait_queue_exclusive);
EXPORT_SYMBOL(remove_wait_queue);
