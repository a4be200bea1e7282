// What fork, exit and wait share among themselves: the links of the task ring, the family
// and the pid hash, and the copies and drops of the records a task may share.
#pragma once
#include <tavek/swap.h>
#include <tavek/sem.h>
#include <tavek/sched.h>
#include <tavek/fork.h>
#include <tavek/exit.h>
#include <tavek/fs_struct.h>
#include <tavek/file_table.h>
#include <tavek/mount.h>
#include <tavek/signal_act.h>
#include <tavek/user.h>
#include <tavek/mm_struct.h>
#include <tavek/vm_area.h>
#include <tavek/signal.h>
#include <tavek/module.h>
#include <tavek/personality.h>
#include <tavek/ptrace.h>

extern "C" {
// Page tables and hash entries of a map (machine/ and memory/).
int copy_area_page_tables(mm_struct* child, mm_struct* parent, vm_area_struct* area);
void hash_flush_mm(mm_struct* map);
}

// Family and pid hash (the ring is sched.h's); the caller masks interrupts.
// As the youngest child of its parent.
inline void family_link(task_struct* p) {
    p->younger_sibling = nullptr;
    p->older_sibling = p->parent->youngest_child;
    if (p->older_sibling) p->older_sibling->younger_sibling = p;
    p->parent->youngest_child = p;
}
inline void family_unlink(task_struct* p) {
    if (p->older_sibling) p->older_sibling->younger_sibling = p->younger_sibling;
    if (p->younger_sibling)
        p->younger_sibling->older_sibling = p->older_sibling;
    else
        p->parent->youngest_child = p->older_sibling;
    p->older_sibling = p->younger_sibling = nullptr;
}
inline void pid_hash_add(task_struct* p) {
    task_struct** bucket = &pidhash[pid_hashfn(p->pid)];
    p->pid_chain_next = *bucket;
    if (*bucket) (*bucket)->pid_chain_pprev = &p->pid_chain_next;
    *bucket = p;
    p->pid_chain_pprev = bucket;
}
inline void pid_hash_remove(task_struct* p) {
    if (p->pid_chain_next) p->pid_chain_next->pid_chain_pprev = p->pid_chain_pprev;
    *p->pid_chain_pprev = p->pid_chain_next;
}

inline void user_counts_down(user_struct* user) {
    if (!user) return;
    __atomic_sub_fetch(&user->processes, 1, __ATOMIC_SEQ_CST);
    user_struct_put(user);
}

// Each returns 0 or a negative error number.
int files_copy(unsigned long flags, task_struct* child);
int fs_copy(unsigned long flags, task_struct* child);
int sighand_copy(unsigned long flags, task_struct* child);
int mm_copy(unsigned long flags, task_struct* child);
void sighand_drop(signal_act* actions);
// Frees a table whose last reference is gone, with its grown parts.
void files_struct_free(files_struct* files);

// A task holds a use of the module behind its execution domain: the module is visited and
// used once when the use is taken, visited when it is dropped.
inline void exec_domain_use_get(const task_struct* t) {
    loaded_module* m = t->exec_domain ? t->exec_domain->module : nullptr;
    if (!m) return;
    module_ref_take(m);
}
inline void exec_domain_use_put(const task_struct* t) {
    loaded_module* m = t->exec_domain ? t->exec_domain->module : nullptr;
    if (!m) return;
    module_ref_drop(m);
}
