// What the signal files share: set operations, the pending-record edits and the queue cache.
#pragma once
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/signal_act.h>

struct kmem_cache;
extern "C" kmem_cache* sigqueue_cache;

inline bool sigset_has(const sigset_t& s, int sig) {
    return s.sig[sigmask_word(sig)] & sigmask_bit(sig);
}
inline void sigset_add(sigset_t& s, int sig) { s.sig[sigmask_word(sig)] |= sigmask_bit(sig); }
inline void sigset_del(sigset_t& s, int sig) { s.sig[sigmask_word(sig)] &= ~sigmask_bit(sig); }
inline bool sigset_empty(const sigset_t& s) { return !(s.sig[0] | s.sig[1]); }
inline void sigset_remove_unblockable(sigset_t& s) { s.sig[0] &= sig_unblockable_mask; }

// Drops every queued instance of sig and its pending bit; true when it was pending.
// Interrupts masked by the caller.
bool pending_remove(sigpending* pending, int sig);
// Frees every queue entry and clears the set.
void pending_flush(sigpending* pending);

inline signal_action* task_action(task_struct* t, int sig) {
    return &t->signal_actions->action[sig - 1];
}
