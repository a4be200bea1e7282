// Sending a signal: the permission rule, the stop and continue effects, the drop of ignored
// and already pending classic signals, queueing, and the wake-up of the target.
#include "signal_internal.h"
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/export.h>
#include <tavek/fork.h>
#include <asm/system.h>
#include <tavek/ptrace.h>

// Null until signals_init has run; signal_queue then marks signals pending without an entry.
constinit kmem_cache* sigqueue_cache = nullptr;
// Counts the entries of all tasks together, so each place that frees an entry must lower it, or
// signal_queue would in time stop allocating.
constinit int queued_signal_count = 0;
constinit int queued_signal_max = 1024;

// Every action default; the boot task and the threads that share its handlers use it.
constinit signal_act init_signal_actions = {.count = 1};

namespace {


// SEND_FROM_USER and SEND_FROM_KERNEL are markers in place of a record, so the pointer may be read
// only after siginfo_is_record. Codes of 0 and below count as sent by a user.
bool sent_by_user(const siginfo* info) {
    return info == SEND_FROM_USER || (siginfo_is_record(info) && info->code <= 0);
}

bool may_signal(int sig, const task_struct* t) {
    const task_struct* self = current;
    // Any task may continue another one in its own session, whatever the user ids.
    if (sig == SIGCONT && self->session == t->session) return true;
    if (self->euid == t->suid || self->euid == t->uid) return true;
    if (self->uid == t->suid || self->uid == t->uid) return true;
    return capable(CAP_KILL);
}

bool ignored(task_struct* t, int sig) {
    // A traced task keeps even ignored signals.
    if (t->ptrace & PT_TRACED) return false;
    // A blocked signal is kept because its handler may change before it is unblocked.
    if (sigset_has(t->blocked, sig)) return false;
    return signal_kind(t, sig) == 0;
}

// Takes an entry and appends it; without one a signal is still marked pending, except a
// real-time one whose sender asked for its information to arrive.
int signal_queue(int sig, siginfo* info, sigpending* pending) {
    // The caller masks interrupts: the count, the list and the pending bit have to change
    // together.
    sigqueue* q = nullptr;
    if (queued_signal_count < queued_signal_max && sigqueue_cache)
        q = static_cast<sigqueue*>(kmem_cache_alloc(sigqueue_cache, gfp_atomic));
    if (q) {
        queued_signal_count++;
        q->next = nullptr;
        *pending->tail = q;
        // tail points at the link where the next entry goes: head itself when the list is empty,
        // else the next field of the last entry.
        pending->tail = &q->next;
        if (siginfo_is_record(info)) {
            // Only negative codes carry a full record; for the others the short size is enough.
            // collect in the dequeue code copies by the same rule.
            memcpy(&q->info, info, info->code < 0 ? sizeof(siginfo) : siginfo_short_size);
        } else {
            memset(&q->info, 0, siginfo_short_size);
            q->info.signo = sig;
            if (info == SEND_FROM_USER) {
                q->info.code = SI_USER;
                q->info.kill.pid = current->pid;
                q->info.kill.uid = current->uid;
            } else {
                q->info.code = SI_KERNEL;
            }
        }
    } else if (sig >= SIGRTMIN && siginfo_is_record(info) && info->code != 0) {
        // Returns before the pending bit is set, so the sender learns that nothing was delivered.
        // A classic signal falls through and loses only its information.
        return -EAGAIN;
    }
    sigset_add(pending->signal, sig);
    return 0;
}

}  // namespace

// A signal may be pending with no entry in the list, so the bit decides the result and not what
// the walk finds. The caller has to recompute signal_pending if it needs to.
bool pending_remove(sigpending* pending, int sig) {
    if (!sigset_has(pending->signal, sig)) return false;
    sigset_del(pending->signal, sig);
    sigqueue** link = &pending->head;
    while (sigqueue* q = *link) {
        if (q->info.signo == sig) {
            *link = q->next;
            kmem_cache_free(sigqueue_cache, q);
            queued_signal_count--;
        } else {
            link = &q->next;
        }
    }
    // The walk ends at the empty last link, which is the new tail; if every entry went, that is
    // head again.
    pending->tail = link;
    return true;
}

void pending_flush(sigpending* pending) {
    sigqueue* q = pending->head;
    pending->head = nullptr;
    pending->tail = &pending->head;
    pending->signal = {{0, 0}};
    while (q) {
        sigqueue* next = q->next;
        kmem_cache_free(sigqueue_cache, q);
        queued_signal_count--;
        q = next;
    }
}

// Returns 0 when the signal has no effect, 1 when a handler or a milder built-in action applies,
// and -1 for the remaining defaults. An ignored SIGCHLD still gives 1, so it is queued and not
// dropped.
extern "C" int signal_kind(task_struct* t, int sig) {
    if (!t->signal_actions) return 0;
    unsigned long handler = task_action(t, sig)->handler;
    if (handler > SIG_IGN) return 1;
    if (handler == SIG_IGN) return sig == SIGCHLD ? 1 : 0;
    switch (sig) {
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
        return 0;
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
        return 1;
    default:
        return -1;
    }
}

extern "C" void recalc_sigpending(task_struct* t) {
    const sigset_t& p = t->pending.signal;
    // Each word is filtered by its own mask: pending 0x6 with blocked 0x2 leaves 0x4, so the flag
    // becomes 1.
    t->signal_pending = ((p.sig[0] & ~t->blocked.sig[0]) | (p.sig[1] & ~t->blocked.sig[1])) != 0;
}

extern "C" int send_sig_info(int sig, siginfo* info, task_struct* t) {
    if (sig < 0 || sig > SIGRTMAX) return -EINVAL;
    if (sent_by_user(info) && !may_signal(sig, t)) return -EPERM;
    // Signal 0 stops here, after the permission check, so it serves to probe a task. A task
    // without actions has been through exit_sighand and takes nothing more.
    if (sig == 0 || !t->signal_actions) return 0;

    irq_save_guard masked;
    // These effects belong to sending, not to delivery, so they come before the ignored test:
    // SIGCONT wakes a stopped task even when it is ignored. Stop and continue signals cancel each
    // other's pending instances.
    switch (sig) {
    case SIGKILL:
    case SIGCONT:
        if (t->state == TASK_STOPPED) wake_up_process(t);
        t->exit_code = 0;
        pending_remove(&t->pending, SIGSTOP);
        pending_remove(&t->pending, SIGTSTP);
        pending_remove(&t->pending, SIGTTOU);
        pending_remove(&t->pending, SIGTTIN);
        break;
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
        pending_remove(&t->pending, SIGCONT);
        break;
    }
    if (ignored(t, sig)) return 0;
    // Classic signals do not count: a second instance merges with the first. Real-time ones are
    // queued each time.
    if (sig < SIGRTMIN && sigset_has(t->pending.signal, sig)) return 0;
    int error = signal_queue(sig, info, &t->pending);
    if (error) return error;
    // A blocked signal stays pending without a wake-up; recalc_sigpending finds it once the mask
    // opens.
    if (!sigset_has(t->blocked, sig)) {
        t->signal_pending = 1;
        if (t->state & TASK_INTERRUPTIBLE) wake_up_process(t);
    }
    return 0;
}

extern "C" int send_sig(int sig, task_struct* t, int kernel) {
    return send_sig_info(sig, kernel ? SEND_FROM_KERNEL : SEND_FROM_USER, t);
}

// The signal reaches the task even when it blocks or ignores it: a fault it cannot get past.
extern "C" int force_sig_info(int sig, siginfo* info, task_struct* t) {
    {
        irq_save_guard masked;
        if (!t->signal_actions) return -ESRCH;
        signal_action* action = task_action(t, sig);
        // Both obstacles are removed first, because send_sig_info would otherwise drop the signal
        // or leave it waiting. A handler set by the user is kept.
        if (action->handler == SIG_IGN) action->handler = SIG_DFL;
        sigset_del(t->blocked, sig);
        recalc_sigpending(t);
    }
    return send_sig_info(sig, info, t);
}

extern "C" int force_sig(int sig, task_struct* t) { return force_sig_info(sig, SEND_FROM_KERNEL, t); }

extern "C" void flush_signals(task_struct* t) {
    irq_save_guard masked;
    t->signal_pending = 0;
    pending_flush(&t->pending);
}

extern "C" void exit_sighand(task_struct* t) {
    irq_save_guard masked;
    if (signal_act* actions = t->signal_actions) {
        // Cleared before the share is given up, so that later sends to this task return early and
        // do not touch the table.
        t->signal_actions = nullptr;
        // The last user frees the table, except the static init_signal_actions, which did not come
        // from the cache.
        if (__atomic_sub_fetch(&actions->count, 1, __ATOMIC_SEQ_CST) == 0 &&
            actions != &init_signal_actions)
            kmem_cache_free(signal_act_cache, actions);
    }
    t->signal_pending = 0;
    pending_flush(&t->pending);
}

extern "C" void reset_signal_handlers(task_struct* t) {
    for (signal_action& a : t->signal_actions->action) {
        a.flags = 0;
        a.mask = {{0, 0}};
        // Ignored signals stay ignored; handlers go back to the default.
        if (a.handler != SIG_IGN) a.handler = SIG_DFL;
    }
}

extern "C" void block_all_signals(int (*notifier)(void*), void* data, sigset_t* mask) {
    irq_save_guard masked;
    // Only the pointer is kept, so the set must stay valid until unblock_all_signals.
    // dequeue_signal calls the notifier for signals in this set, and a result of 0 holds the
    // signal back.
    current->signal_notifier_mask = mask;
    current->signal_notifier_data = data;
    current->signal_notifier = notifier;
}

extern "C" void unblock_all_signals() {
    irq_save_guard masked;
    task_struct* self = current;
    self->signal_notifier = nullptr;
    self->signal_notifier_data = nullptr;
    // dequeue_signal clears signal_pending when the notifier holds a signal back, so the flag is
    // worked out again here or that signal would go unnoticed.
    recalc_sigpending(self);
}

extern "C" void __init signals_init() {
    sigqueue_cache = kmem_cache_create("sigqueue", sizeof(sigqueue), 0, 0, nullptr, nullptr);
    if (!sigqueue_cache) panic("signals_init(): cannot create sigqueue SLAB cache");
}

EXPORT_SYMBOL(send_sig_info);
EXPORT_SYMBOL(send_sig);
EXPORT_SYMBOL(force_sig);
EXPORT_SYMBOL(force_sig_info);
EXPORT_SYMBOL(flush_signals);
EXPORT_SYMBOL(recalc_sigpending);
EXPORT_SYMBOL(block_all_signals);
EXPORT_SYMBOL(unblock_all_signals);
