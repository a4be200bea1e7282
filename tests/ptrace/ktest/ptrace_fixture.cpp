/*
 * Supplies the tests with tasks that can be traced but never run. The constructor takes one of
 * four pool records, fills it in and only then links it into the task ring, a family and the pid
 * hash. The destructor unlinks in the opposite order and frees the record for reuse, so a parent
 * must outlive its children.
 */
#include "ptrace_fixture.h"
#include "core/process/fork_internal.h"
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <asm/system.h>

namespace {

ptrace_target_record records[4];

ptrace_target_record* take_record() {
    for (ptrace_target_record& r : records)
        if (!r.in_use) {
            r.in_use = true;
            return &r;
        }
    panic("ptrace tests: out of target records");
}

}  // namespace

ptrace_target::ptrace_target(pid_t pid, uid_t uid, gid_t gid, task_struct* parent)
    : record(take_record()), task(record->task), frame(record->frame) {
    // A pool record still holds what its last user left.
    memset(&task, 0, sizeof(task));
    memset(&record->actions, 0, sizeof(record->actions));
    memset(&record->map, 0, sizeof(record->map));
    memset(&frame, 0, sizeof(frame));
    record->actions.count = 1;
    mm_struct& map = record->map;
    map.users = 2;  // never dropped to the end by a copy
    map.refs = 1;
    map.dumpable = 1;
    init_rwsem(&map.map_sem);
    list_init(&map.map_list_link);
    frame.msr = MSR_USER & ~MSR_FP;
    task.state = TASK_RUNNING;
    task.pid = task.thread_group_id = task.process_group = task.session = pid;
    task.uid = task.euid = task.suid = task.fsuid = uid;
    task.gid = task.egid = task.sgid = task.fsgid = gid;
    task.mm = task.active_map = &map;
    task.thread.user_frame = &frame;
    task.parent = task.birth_parent = parent;
    task.signal_actions = &record->actions;
    task.pending.tail = &task.pending.head;
    // Linked to itself, the task looks queued already.
    task.run_link.next = task.run_link.prev = &task.run_link;
    list_init(&task.thread_group);
    list_init(&task.reclaimed_pages);
    init_waitqueue_head(&task.child_exit_wait);
    // Interrupts stay masked until the constructor returns, so no handler sees half-made links.
    irq_save_guard masked;
    task_ring_add(&task);
    family_link(&task);
    pid_hash_add(&task);
}

ptrace_target::~ptrace_target() {
    flush_signals(&task);
    irq_save_guard masked;
    pid_hash_remove(&task);
    family_unlink(&task);
    task_ring_remove(&task);
    record->in_use = false;
}

bool ptrace_target::sigstop_pending() const {
    return task.pending.signal.sig[sigmask_word(SIGSTOP)] & sigmask_bit(SIGSTOP);
}

void ptrace_target::trace_stopped() {
    task.ptrace = PT_TRACED;
    task.state = TASK_STOPPED;
}

// Checks the parent pointer and the sibling list, so a move that updated only one of them is
// noticed.
bool is_child_of(const task_struct* child, const task_struct* parent) {
    if (child->parent != parent) return false;
    for (const task_struct* c = parent->youngest_child; c; c = c->older_sibling)
        if (c == child) return true;
    return false;
}
