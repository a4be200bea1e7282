// Taking a signal for delivery, telling a parent of its child's change of state, and the end
// of a task by a fatal signal.
#include "signal_internal.h"
#include <tavek/exit.h>
#include <tavek/kernel.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/export.h>
#include <asm/system.h>
#include <tavek/ptrace.h>

namespace {


int lowest_deliverable(const sigset_t& pending, const sigset_t& mask) {
    for (int word = 0; word < 2; ++word) {
        unsigned long bits = pending.sig[word] & ~mask.sig[word];
        if (bits) return word * 32 + __builtin_ctz(bits) + 1;
    }
    return 0;
}

// Unlinks the first entry of sig and copies its information; a signal marked pending
// without an entry (the queue was full) yields its number only.
void collect(sigpending* pending, int sig, siginfo* info) {
    sigqueue** link = &pending->head;
    while (*link && (*link)->info.signo != sig) link = &(*link)->next;
    sigqueue* q = *link;
    if (!q) {
        memset(info, 0, siginfo_short_size);
        info->signo = sig;
        sigset_del(pending->signal, sig);
        return;
    }
    *link = q->next;
    if (pending->tail == &q->next) pending->tail = link;
    memcpy(info, &q->info, q->info.code < 0 ? sizeof(siginfo) : siginfo_short_size);
    kmem_cache_free(sigqueue_cache, q);
    queued_signal_count--;

    bool more = false;
    if (sig >= SIGRTMIN)
        for (sigqueue* r = *link; r && !more; r = r->next) more = r->info.signo == sig;
    if (!more) sigset_del(pending->signal, sig);
}

}  // namespace

// The caller masks interrupts.
extern "C" int dequeue_signal(sigset_t* mask, siginfo* info) {
    task_struct* self = current;
    int sig = lowest_deliverable(self->pending.signal, *mask);
    if (!sig) return 0;
    if (self->signal_notifier && self->signal_notifier_mask &&
        sigset_has(*self->signal_notifier_mask, sig) &&
        !self->signal_notifier(self->signal_notifier_data)) {
        self->signal_pending = 0;
        return 0;
    }
    collect(&self->pending, sig, info);
    recalc_sigpending(self);
    return sig;
}

extern "C" void child_state_notify(task_struct* t, int sig) {
    siginfo info = {};
    info.signo = sig;
    info.child.pid = t->pid;
    info.child.uid = t->uid;
    info.child.user_ticks = t->user_ticks;
    info.child.system_ticks = t->system_ticks;
    if (t->state == TASK_STOPPED) {
        info.code = (t->ptrace & PT_TRACED) ? CLD_TRAPPED : CLD_STOPPED;
        info.child.status = t->exit_code & 0x7f;
    } else if (t->exit_code & 0x80) {
        info.code = CLD_DUMPED;
        info.child.status = t->exit_code & 0x7f;
    } else if (t->exit_code & 0x7f) {
        info.code = CLD_KILLED;
        info.child.status = t->exit_code & 0x7f;
    } else {
        info.code = CLD_EXITED;
        info.child.status = t->exit_code >> 8;
    }
    task_struct* parent = t->parent;
    send_sig_info(sig, &info, parent);
    task_struct* member = parent;
    do {
        __wake_up(&member->child_exit_wait, TASK_INTERRUPTIBLE, 1);
        member = list_entry(member->thread_group.next, task_struct, thread_group);
    } while (member != parent);
}

extern "C" void notify_parent(task_struct* t, int sig) { child_state_notify(t, sig); }

extern "C" __noreturn void exit_on_fatal_signal(int sig, long code, siginfo* info) {
    task_struct* self = current;
    {
        irq_save_guard masked;
        sigset_add(self->pending.signal, sig);
        recalc_sigpending(self);
    }
    self->flags |= PF_SIGNALED;
    // A thread killed by tkill dies alone; any other fatal signal takes the whole group.
    if (siginfo_is_record(info) && info->code != SI_TKILL) {
        for (list_link* l = self->thread_group.next; l != &self->thread_group; l = l->next)
            force_sig_info(sig, info, list_entry(l, task_struct, thread_group));
    }
    task_exit(code);
}

EXPORT_SYMBOL(dequeue_signal);
EXPORT_SYMBOL(notify_parent);
