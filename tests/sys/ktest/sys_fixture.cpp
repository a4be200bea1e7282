/*
 * Puts stopped task records on the task ring and in the pid hash for as long as a ghost_task
 * object lives. Each object takes one of four fixed blocks; when none is free, t stays null and
 * callers have to test it. Ring and hash change only with interrupts masked.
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
    // An empty pending list has its tail at its own head; the zero fill left it null.
    t->pending.tail = &t->pending.head;
    irq_save_guard masked;
    task_ring_add(t);
    task_struct** bucket = &pidhash[pid_hashfn(pid)];
    t->pid_chain_next = *bucket;
    if (*bucket) (*bucket)->pid_chain_pprev = &t->pid_chain_next;
    *bucket = t;
    // This points at the link that points here, so removal needs no search of the bucket.
    t->pid_chain_pprev = bucket;
}

ghost_task::~ghost_task() {
    if (!t) return;
    {
        irq_save_guard masked;
        task_ring_remove(t);
        if (t->pid_chain_next) t->pid_chain_next->pid_chain_pprev = t->pid_chain_pprev;
        *t->pid_chain_pprev = t->pid_chain_next;
    }
    ghost_in_use[block - ghost_blocks] = false;
}
