/*
 * Links an extra stopped task, built in a static block, into the task ring and the pid hash for as
 * long as the object lives. The constructor claims one of four blocks, and the destructor undoes
 * both links before it gives the block back. With no block free, t stays null and both do nothing
 * more.
 */
#include "sys_fixture.h"
#include <asm/system.h>

namespace {
constexpr int ghost_slots = 4;
alignas(TASK_UNION_SIZE) task_union ghost_blocks[ghost_slots];
bool ghost_in_use[ghost_slots];
}

ghost_task::ghost_task(pid_t pid) : block(nullptr), t(nullptr) {
    for (int i = 0; i < ghost_slots; ++i) {
        if (ghost_in_use[i]) continue;
        ghost_in_use[i] = true;
        block = &ghost_blocks[i];
        break;
    }
    if (!block) return;
    memset(block, 0, sizeof *block);
    t = &block->task;
    t->state = TASK_STOPPED;
    t->pid = t->thread_group_id = pid;
    t->parent = t->birth_parent = current;
    t->process_group = current->process_group;
    t->session = current->session;
    t->pending.tail = &t->pending.head;
    irq_save_guard masked;
    task_struct* first = &init_task_union.task;
    t->task_ring_next = first;
    t->task_ring_prev = first->task_ring_prev;
    first->task_ring_prev->task_ring_next = t;
    first->task_ring_prev = t;
    task_struct** bucket = &pidhash[pid_hashfn(pid)];
    t->pid_chain_next = *bucket;
    if (*bucket) (*bucket)->pid_chain_pprev = &t->pid_chain_next;
    *bucket = t;
    t->pid_chain_pprev = bucket;
}

ghost_task::~ghost_task() {
    if (!t) return;
    {
        irq_save_guard masked;
        t->task_ring_next->task_ring_prev = t->task_ring_prev;
        t->task_ring_prev->task_ring_next = t->task_ring_next;
        // pid_chain_pprev holds the address of whatever points at t, bucket or neighbour, so the
        // head of the chain needs no case of its own.
        if (t->pid_chain_next) t->pid_chain_next->pid_chain_pprev = t->pid_chain_pprev;
        *t->pid_chain_pprev = t->pid_chain_next;
    }
    ghost_in_use[block - ghost_blocks] = false;
}
