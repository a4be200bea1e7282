// What the scheduler's files share among themselves and nobody else needs.
#pragma once
#include <tavek/sched.h>

// The one processor's schedule record.
struct schedule_data {
    task_struct* curr;
    unsigned long last_schedule;
};
extern schedule_data sched_cpu_data;

// The first free MMU context number from next_mmu_context on, now taken.
unsigned long claim_mmu_context();

// Address-space half of a context switch.
void sched_switch_address_space(task_struct* prev, task_struct* next);
// Mask of processors that have not become idle yet.
extern unsigned long wait_init_idle;

unsigned long sched_time_stamp();

inline void add_to_runqueue(task_struct* p) {
    list_add_tail(&p->run_link, &run_queue);
    nr_running++;
}
inline void del_from_runqueue(task_struct* p) {
    nr_running--;
    p->dequeue_time = jiffies;
    list_del_null(&p->run_link);
}
inline void move_last_runqueue(task_struct* p) { list_move_tail(&p->run_link, &run_queue); }
