/*
 * Backs the signal tests with a static pool of eight task records and one saved copy of the
 * current task. A target claims a free record, clears it, links it into the task ring and pid
 * hash, and on destruction flushes, unlinks and releases it. The guard copies the whole current
 * task but writes back only chosen fields. Its copy and its handler table are single static
 * objects, so two guards must not be alive at once.
 */
#include "signal_fixture.h"
#include "core/process/fork_internal.h"
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <asm/system.h>

namespace {

constexpr int target_slots = 8;
signal_target_record targets[target_slots];
task_struct saved_current;
signal_act current_actions;

signal_target_record* take_record() {
    for (signal_target_record& r : targets)
        if (!r.in_use) {
            r.in_use = true;
            return &r;
        }
    panic("signal tests: out of target records");
}

}  // namespace

signal_target::signal_target(pid_t pid, uid_t uid)
    : record(take_record()), task(record->task), actions(record->actions) {
    memset(&task, 0, sizeof(task));
    memset(&actions, 0, sizeof(actions));
    actions.count = 1;
    task.state = TASK_RUNNING;
    task.pid = task.thread_group_id = task.process_group = task.session = pid;
    task.uid = task.euid = task.suid = task.fsuid = uid;
    task.parent = task.birth_parent = &init_task_union.task;
    task.signal_actions = &actions;
    // An empty queue has its tail aimed at its own head field, which the clearing above left null.
    task.pending.tail = &task.pending.head;
    list_init(&task.thread_group);
    list_init(&task.reclaimed_pages);
    init_waitqueue_head(&task.child_exit_wait);
    irq_save_guard masked;
    task_ring_add(&task);
    pid_hash_add(&task);
}

signal_target::~signal_target() {
    // Queued entries go first, while the record is still claimed. in_use is cleared last, once the
    // task is off the lists, because the next target to claim the record wipes it.
    flush_signals(&task);
    irq_save_guard masked;
    list_del(&task.thread_group);
    pid_hash_remove(&task);
    task_ring_remove(&task);
    record->in_use = false;
}

bool signal_target::pending(int sig) const { return sigset_has_signal(task.pending.signal, sig); }

int signal_target::queued(int sig) const {
    int n = 0;
    for (const sigqueue* q = task.pending.head; q; q = q->next) n += q->info.signo == sig;
    return n;
}

const siginfo* signal_target::first_info(int sig) const {
    for (const sigqueue* q = task.pending.head; q; q = q->next)
        if (q->info.signo == sig) return &q->info;
    return nullptr;
}

void signal_target::handle(int sig, unsigned long handler, u32 flags) {
    actions.action[sig - 1] = {handler, flags, 0, {{0, 0}}};
}

current_signal_state::current_signal_state() : saved(saved_current), actions(current_actions) {
    task_struct* self = current;
    memcpy(&saved, self, sizeof(saved));
    memset(&actions, 0, sizeof(actions));
    actions.count = 1;
    saved_actions = self->signal_actions;
    irq_save_guard masked;
    self->signal_actions = &actions;
    // The saved copy keeps the old queue and the live task starts with an empty one, so the
    // destructor's flush takes only entries queued since.
    self->pending = {nullptr, &self->pending.head, {{0, 0}}};
    self->blocked = {{0, 0}};
    self->signal_pending = 0;
}

current_signal_state::~current_signal_state() {
    task_struct* self = current;
    flush_signals(self);
    irq_save_guard masked;
    self->signal_actions = saved_actions;
    self->pending = saved.pending;
    // With no saved entries the tail has to point at the live task's own head field.
    if (!self->pending.head) self->pending.tail = &self->pending.head;
    self->blocked = saved.blocked;
    self->signal_pending = saved.signal_pending;
    self->pid = saved.pid;
    self->uid = saved.uid;
    self->euid = saved.euid;
    self->suid = saved.suid;
    self->caps_effective = saved.caps_effective;
    self->flags = saved.flags;
    self->process_group = saved.process_group;
    self->session = saved.session;
    self->altstack_sp = saved.altstack_sp;
    self->altstack_size = saved.altstack_size;
    self->thread.address_limit = saved.thread.address_limit;
    self->thread.fp_status = saved.thread.fp_status;
}
