// The boot task's record, the pid hash, the idle task and the routines that detach a
// thread from its creator and make it a kernel thread.
#include <tavek/time.h>
#include "sched_internal.h"
#include <tavek/kernel.h>
#include <tavek/fs_struct.h>
#include <tavek/file_table.h>
#include <tavek/interrupt.h>
#include <tavek/mm_struct.h>
#include <tavek/signal.h>
#include <tavek/signal_act.h>
#include <tavek/exit.h>
#include <tavek/personality.h>
#include <tavek/user.h>
#include <tavek/string.h>
#include <tavek/export.h>
#include <asm/system.h>
#include <asm/thread.h>
#include <asm/cputable.h>
#include <asm/time.h>

// Holds the statically built boot task, from which the scheduler starts and which kernel threads
// copy their settings from, along with the pid lookup and a console dump of tasks. At boot,
// sched_boot_init prepares the hash, timers and bottom halves, and idle_task_init later records
// the running task as current for the scheduler. A thread that is to outlive its creator uses
// reparent_to_init to change parent and privileges, and daemonize to swap its memory, directory
// and file records for the boot task's.
constexpr unsigned long all_caps_but_setpcap = ~(1ul << 8);

#define INIT_TASK init_task_union.task
// Its list heads and parent pointers refer to itself, so list and family code needs no special
// case for the first task. It has no mm of its own and starts out borrowing init_mm, as kernel
// threads do. The pending-signal tail points at its own head, which is the empty queue.
alignas(TASK_UNION_SIZE) task_union init_task_union = {.task = {
    .state = TASK_RUNNING,
    .exec_domain = &default_exec_domain,
    .big_lock_depth = -1,
    .counter = 10,
    .running_cpu_mask = ~0ul,
    .allowed_cpu_mask = ~0ul,
    .run_link = LIST_HEAD_INIT(INIT_TASK.run_link),
    .task_ring = LIST_HEAD_INIT(INIT_TASK.task_ring),
    .active_map = &init_mm,
    .reclaimed_pages = LIST_HEAD_INIT(INIT_TASK.reclaimed_pages),
    .birth_parent = &INIT_TASK,
    .parent = &INIT_TASK,
    .thread_group = LIST_HEAD_INIT(INIT_TASK.thread_group),
    .child_exit_wait = WAIT_QUEUE_HEAD_INIT(INIT_TASK.child_exit_wait),
    .itimer_real_timer = {{nullptr, nullptr}, 0, 0, itimer_real_expire},
    .caps_effective = all_caps_but_setpcap,
    .caps_inheritable = 0,
    .caps_permitted = ~0ul,
    .user = &root_user,
    .limits = {{RLIM_INFINITY, RLIM_INFINITY},
               {RLIM_INFINITY, RLIM_INFINITY},
               {RLIM_INFINITY, RLIM_INFINITY},
               {8388608, RLIM_INFINITY},
               {0, RLIM_INFINITY},
               {RLIM_INFINITY, RLIM_INFINITY},
               {0, 0},
               {1024, 1024},
               {RLIM_INFINITY, RLIM_INFINITY},
               {RLIM_INFINITY, RLIM_INFINITY},
               {RLIM_INFINITY, RLIM_INFINITY}},
    .command_name = "swapper",
    .fs = &init_fs,
    .files = &init_files,
    .signal_actions = &init_signal_actions,
    .pending = {nullptr, &INIT_TASK.pending.head, {{0, 0}}},
}};

task_struct* pidhash[PIDHASH_SZ];
unsigned long wait_init_idle;

unsigned long sched_time_stamp() {
    // The 601 has a real-time clock instead of a time base.
    return cpu_has_feature(feature_601) ? get_rtcl() : get_tbl();
}

extern "C" void sched_boot_init() {
    init_task_union.task.processor = 0;
    for (auto& bucket : pidhash) bucket = nullptr;
    timer_wheel_init();
    init_bh(TIMER_BH, timer_bottom_half);
    init_bh(TQUEUE_BH, task_queue_bh);
    init_bh(IMMEDIATE_BH, immediate_bh);
    // Accounts for the boot task's borrowed active_map. The switch away from that task drops one
    // reference; with this one the count goes from 2 to 1 instead of reaching 0 and freeing a
    // static map.
    __atomic_add_fetch(&init_mm.refs, 1, __ATOMIC_SEQ_CST);
}

extern "C" void idle_task_init() {
    task_struct* self = current;
    // schedule() falls back on the idle task without finding it in the queue, so any other task
    // that arrives here queued is taken off.
    if (self != &init_task_union.task && task_on_runqueue(self)) {
        printk("UGH! (%d:%d) was on the runqueue, removing.\n", 0, self->pid);
        irq_save_guard masked;
        del_from_runqueue(self);
    }
    sched_cpu_data.curr = self;
    sched_cpu_data.last_schedule = sched_time_stamp();
    // Reports this processor as idle by clearing its bit; processor 2 clears the value 4.
    __atomic_fetch_and(&wait_init_idle, ~(1ul << self->processor), __ATOMIC_RELAXED);
}

// Different pids can share a bucket, so the chain is compared pid by pid. Returns null when none
// matches.
extern "C" task_struct* pid_task_lookup(pid_t pid) {
    task_struct* p = pidhash[pid_hashfn(pid)];
    while (p && p->pid != pid) p = p->pid_chain_next;
    return p;
}

extern "C" void yield() {
    // A task that had already marked itself as sleeping would otherwise be dequeued by schedule()
    // with nobody bound to wake it.
    current->state = TASK_RUNNING;
    sys_sched_yield();
    schedule();
}

// Unlike yield(), this neither marks the task nor moves it to the tail, so it may be picked again
// at once.
extern "C" void __cond_resched() {
    current->state = TASK_RUNNING;
    schedule();
}

namespace {

// Siblings are chained by age, with the parent pointing at the youngest. With children A, B and C
// in order of birth, removing C makes B the youngest child; removing B joins A and C.
void unlink_from_family(task_struct* p) {
    task_ring_remove(p);
    if (p->older_sibling) p->older_sibling->younger_sibling = p->younger_sibling;
    if (p->younger_sibling)
        p->younger_sibling->older_sibling = p->older_sibling;
    else
        p->parent->youngest_child = p->older_sibling;
}

// Back on the ring (at its end) and as the youngest child of its parent.
void link_into_family(task_struct* p) {
    task_ring_add(p);
    p->younger_sibling = nullptr;
    p->older_sibling = p->parent->youngest_child;
    if (p->older_sibling) p->older_sibling->younger_sibling = p;
    p->parent->youngest_child = p;
}

// The sharing count is the first word of both the file-system context and the file table.
template <typename Record> void share_record(Record* r) {
    __atomic_add_fetch(reinterpret_cast<int*>(r), 1, __ATOMIC_SEQ_CST);
}

}  // namespace

extern "C" void reparent_to_init() {
    task_struct* self = current;
    irq_save_guard masked;
    task_struct* reaper = orphan_reaper;
    // Unlinking needs the old parent and linking the new one, so the parent pointer changes
    // between the two. Interrupts stay masked throughout.
    unlink_from_family(self);
    self->parent = reaper;
    self->birth_parent = reaper;
    link_into_family(self);
    // The new parent is to get the ordinary child signal when this thread exits, whatever its
    // creator had asked for.
    self->exit_signal = SIGCHLD;
    self->ptrace = 0;
    self->nice = 0;
    self->policy = SCHED_OTHER;
    self->caps_effective = all_caps_but_setpcap;
    self->caps_inheritable = 0;
    self->caps_permitted = ~0ul;
    self->keep_capabilities = 0;
    self->limits[RLIMIT_CPU] = init_task_union.task.limits[RLIMIT_CPU];
    self->user = &root_user;
}

// Gives up what a kernel thread inherited from the process that started it. Each old record is
// released before its pointer is overwritten, and the boot task's record gains a count for its new
// holder, which a later exit can then drop.
extern "C" void daemonize() {
    task_struct* self = current;
    exit_mm(self);
    self->process_group = 1;
    self->session = 1;
    self->tty = nullptr;

    exit_fs(self);
    self->fs = init_task_union.task.fs;
    if (self->fs) share_record(self->fs);

    exit_files(self);
    self->files = init_task_union.task.files;
    if (self->files) share_record(self->files);
}

// Writes the high word first, 16 digits and a terminator, so the buffer needs 17 bytes. Signal 1,
// the lowest bit, gives 0000000000000001. The result points at the terminator, ready for more text
// to be appended.
extern "C" char* sigset_to_hex(const sigset_t* set, char* buffer) {
    static constexpr char digits[] = "0123456789abcdef";
    for (int word = 1; word >= 0; --word)
        for (int shift = 28; shift >= 0; shift -= 4)
            *buffer++ = digits[(set->sig[word] >> shift) & 0xf];
    *buffer = '\0';
    return buffer;
}

namespace {

// State 0 is running; otherwise the lowest set bit among the first five picks the letter, so 4
// gives Z. Other values give a blank.
char state_letter(long state) {
    if (state == 0) return 'R';
    static constexpr char letters[] = "SDZTW";
    for (int bit = 0; bit < 5; ++bit)
        if (state & (1l << bit)) return letters[bit];
    return ' ';
}

// The stack grows down towards the end of the task record, so the zero words just above the record
// were never reached. The result is in bytes, and means something only if the area started out
// zeroed.
unsigned long untouched_stack(task_struct* p) {
    auto* word = reinterpret_cast<unsigned long*>(p + 1);
    auto* end = reinterpret_cast<unsigned long*>(reinterpret_cast<char*>(p) + TASK_UNION_SIZE);
    while (word < end && !*word) ++word;
    return (unsigned long)((char*)word - (char*)(p + 1));
}

void show_task(task_struct* p) {
    printk("%-13.13s ", p->command_name);
    printk("%c", state_letter(p->state));
    // The saved context of the running task dates from its last switch, so no program counter is
    // printed for it.
    if (p == current) {
        printk(" current  ");
    } else {
        unsigned long pc = 0;
        // The switch frame is laid out as an exception frame; its nip is at byte 144.
        if (p->thread.kernel_sp) pc = reinterpret_cast<unsigned long*>(p->thread.kernel_sp)[36];
        printk(" %08lX ", pc);
    }
    printk("%5lu %5d %6d ", untouched_stack(p), p->pid, p->parent ? p->parent->pid : 0);
    if (p->youngest_child)
        printk("%5d ", p->youngest_child->pid);
    else
        printk("      ");
    if (p->younger_sibling)
        printk("%7d", p->younger_sibling->pid);
    else
        printk("       ");
    if (p->older_sibling)
        printk(" %5d", p->older_sibling->pid);
    else
        printk("      ");
    printk(p->mm ? " (NOTLB)\n" : " (L-TLB)\n");
    print_task_call_chain(p);
}

}  // namespace

extern "C" void print_task_list() {
    printk("\n                         free                        sibling\n");
    printk("  task             PC    stack   pid father child younger older\n");
    show_task(&init_task_union.task);
    for_each_task(p) show_task(p);
}

EXPORT_SYMBOL(init_task_union);
EXPORT_SYMBOL(pidhash);
EXPORT_SYMBOL(yield);
EXPORT_SYMBOL(__cond_resched);
EXPORT_SYMBOL(daemonize);
EXPORT_SYMBOL(reparent_to_init);
