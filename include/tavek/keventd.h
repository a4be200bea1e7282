// keventd: deferred work run in process context.
#pragma once
#include <tavek/interrupt.h>

struct task_struct;

extern "C" {
extern task_queue keventd_queue;
extern int keventd_started;
extern task_struct* keventd_task;

// 1 when the entry was queued, 0 when it already was; callable from interrupt context.
int schedule_task(task_queue_entry* entry);
// Returns once keventd has run its queue twice since the call.
void flush_scheduled_tasks();
int current_is_keventd();
int keventd_start();
}
