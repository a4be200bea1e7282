/*
 * Builds kernel threads by hand in static blocks and lets the boot task wait for them. A start
 * fills in a task record and a fake switch frame, so the first switch to the task lands in
 * ktest_thread_entry, which calls the thread function and passes its result to
 * ktest_thread_finish. That marks the slot finished and leaves the thread a zombie; reaping then
 * takes the record off the task ring and frees the slot. The gates let threads sleep until the
 * boot task opens them.
 */
#include "sched_fixture.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <asm/system.h>
#include <asm/ppc_asm.h>

namespace {

alignas(TASK_UNION_SIZE) task_union blocks[test_thread_slots];

struct slot_state {
    bool in_use;
    // The boot task polls this in a loop while another thread sets it, so each check must read
    // memory again.
    volatile bool finished;
    int result;
};
slot_state slots[test_thread_slots];

// Valid only for a task that lives in blocks: the record starts its block, so the byte distance
// divides evenly, and one block further on is slot 1.
int slot_of(task_struct* t) {
    return int((reinterpret_cast<char*>(t) - reinterpret_cast<char*>(blocks)) / TASK_UNION_SIZE);
}

}  // namespace

// The switch returns here on the new thread with the previous task in r3, the function in
// r14 and its argument in r15, interrupts masked by the switch.
asm(R"(
    .text
    .globl ktest_thread_entry
    .type ktest_thread_entry, @function
ktest_thread_entry:
    bl sched_after_switch
    bl __sti
    mr 3, 15
    mtctr 14
    bctrl
    bl ktest_thread_finish
)");

extern "C" void ktest_thread_entry();
// The entry's last call: what the thread function returned.
extern "C" __noreturn void ktest_thread_finish(int result);

extern "C" __noreturn void ktest_thread_finish(int result) {
    int slot = slot_of(current);
    slots[slot].result = result;
    // Set after the result, because a reader takes the flag to mean that the result is there.
    slots[slot].finished = true;
    // The thread still stands on its own stack and has nowhere to return to, so it gives up the
    // processor for good; if it were ever switched to again, it would go straight back.
    for (;;) {
        current->state = TASK_ZOMBIE;
        schedule();
    }
}

task_struct* test_thread_start(int slot, int (*fn)(void*), void* arg, long nice,
                               unsigned long policy, unsigned long priority, bool queued) {
    if (slots[slot].in_use) return nullptr;
    slots[slot] = {true, false, 0};
    task_union* u = &blocks[slot];
    memset(u, 0, sizeof(*u));
    task_struct* t = &u->task;
    task_struct* boot = &init_task_union.task;

    // Not runnable yet: the record must be complete before wake_up_process can put it on the run
    // queue.
    t->state = TASK_STOPPED;
    t->big_lock_depth = -1;
    t->nice = nice;
    t->counter = nice_to_slice(nice);
    t->policy = policy;
    t->realtime_priority = priority;
    t->allowed_cpu_mask = ~0ul;
    t->pid = 9000 + slot;
    t->thread_group_id = t->pid;
    t->parent = t->birth_parent = boot;
    list_init(&t->thread_group);
    list_init(&t->reclaimed_pages);
    init_waitqueue_head(&t->child_exit_wait);
    t->pending.tail = &t->pending.head;
    t->caps_effective = boot->caps_effective;
    for (int i = 0; i < RLIM_NLIMITS; ++i) t->limits[i] = boot->limits[i];
    snprintf(t->command_name, sizeof(t->command_name), "ktest%d", slot);

    char* top = reinterpret_cast<char*>(u) + TASK_UNION_SIZE;
    auto* entry_chain = reinterpret_cast<unsigned long*>(top - 16);
    // A zero back chain marks the outermost frame, where a stack walk ends.
    entry_chain[0] = 0;
    auto* frame = reinterpret_cast<unsigned long*>(top - 16 - INT_FRAME_SIZE);
    frame[0] = reinterpret_cast<unsigned long>(entry_chain);
    frame[GPR(1) / 4] = reinterpret_cast<unsigned long>(entry_chain);
    frame[GPR(2) / 4] = reinterpret_cast<unsigned long>(t);
    // r14 and r15 are preserved across calls in the PowerPC ABI, so both values outlive the two
    // calls the entry makes first. The register offsets are in bytes, hence the division by 4.
    frame[GPR(14) / 4] = reinterpret_cast<unsigned long>(fn);
    frame[GPR(15) / 4] = reinterpret_cast<unsigned long>(arg);
    frame[_NIP / 4] = reinterpret_cast<unsigned long>(ktest_thread_entry);
    frame[_LINK / 4] = frame[_NIP / 4];
    t->thread.kernel_sp = reinterpret_cast<unsigned long>(frame);
    t->thread.last_syscall = -1;

    {
        irq_save_guard masked;
        task_ring_add(t);
    }
    if (queued) wake_up_process(t);
    return t;
}

void test_thread_wake(task_struct* t) { wake_up_process(t); }
bool test_thread_finished(int slot) { return slots[slot].finished; }
int test_thread_result(int slot) { return slots[slot].result; }

void test_threads_reap(ktest_context* kt, int n, unsigned long max_ticks) {
    bool all = test_run_until(
        [n] {
            for (int i = 0; i < n; ++i)
                if (slots[i].in_use && !slots[i].finished) return false;
            return true;
        },
        max_ticks);
    KT_EXPECT(all);
    for (int i = 0; i < n; ++i) {
        // An unfinished thread may still run on its block, so its slot stays taken and a later
        // start there returns null.
        if (!slots[i].in_use || !slots[i].finished) continue;
        task_struct* t = &blocks[i].task;
        irq_save_guard masked;
        task_ring_remove(t);
        slots[i].in_use = false;
    }
}

void test_gate_init(test_gate* g) {
    g->open = 0;
    init_waitqueue_head(&g->wait);
}

void test_gate_pass(test_gate* g) {
    wait_queue_entry e;
    init_waitqueue_entry(&e, current);
    add_wait_queue(&g->wait, &e);
    for (;;) {
        // The state is set before the gate is checked: if the gate opens in between, the wake-up
        // makes the task running again and schedule() does not put it to sleep for good.
        current->state = TASK_UNINTERRUPTIBLE;
        if (g->open) break;
        schedule();
    }
    current->state = TASK_RUNNING;
    remove_wait_queue(&g->wait, &e);
}

void test_gate_open(test_gate* g) {
    // Opened before the wake-up, so a woken thread finds the gate open and does not sleep again.
    g->open = 1;
    wake_up_all(&g->wait);
}
