// A task that exits hands its children to the reaper: a live child is adopted and later
// reaped by it, a child that is already a zombie is reported to the reaper at once.
#include "fork_fixture.h"
#include "core/process/fork_internal.h"
#include <asm/system.h>

namespace {

test_gate children_gate, reaper_gate;
long live_child, zombie_child;
long reaper_got[2];
int reaper_status[2];
task_struct* saved_reaper;

int zombie(void*) { return 0; }

// Starts a child that stays and one that ends at once, then exits without reaping them.
int middle(void*) {
    live_child = spawn(gated_thread, &children_gate, SIGCHLD);
    zombie_child = spawn(zombie, nullptr, SIGCHLD);
    test_run_until([] { return task_of(zombie_child)->state == TASK_ZOMBIE; });
    sys_exit(7, 0, 0, 0, 0, 0, nullptr);
}

// The stand-in reaper collects what it adopted and gives the job back before it ends.
int reaper(void*) {
    test_gate_pass(&reaper_gate);
    reaper_got[0] = reap(live_child, &reaper_status[0]);
    reaper_got[1] = reap(zombie_child, &reaper_status[1]);
    orphan_reaper = saved_reaper;
    return 0;
}

}  // namespace

KTEST(fork, exit_hands_children_to_the_reaper) {
    test_gate_init(&children_gate);
    test_gate_init(&reaper_gate);
    live_child = zombie_child = reaper_got[0] = reaper_got[1] = 0;
    saved_reaper = orphan_reaper;

    long reaper_pid = spawn(reaper, nullptr, SIGCHLD);
    orphan_reaper = task_of(reaper_pid);
    KT_EXPECT(orphan_reaper != nullptr);
    if (!orphan_reaper) {
        orphan_reaper = saved_reaper;
        return;
    }

    long middle_pid = spawn(middle, nullptr, SIGCHLD);
    int status = -1;
    KT_EXPECT_EQ(reap(middle_pid, &status), middle_pid);
    KT_EXPECT_EQ(status, 0x700);

    task_struct* live = task_of(live_child);
    task_struct* dead = task_of(zombie_child);
    KT_EXPECT(live && dead);
    if (live && dead) {
        task_struct* adopted[] = {live, dead};
        for (task_struct* t : adopted) {
            KT_EXPECT(t->parent == orphan_reaper);
            KT_EXPECT(t->birth_parent == orphan_reaper);
            KT_EXPECT_EQ(t->exit_signal, SIGCHLD);
        }
        KT_EXPECT_EQ(dead->state, TASK_ZOMBIE);
        // Youngest first onto the reaper: the zombie was the younger.
        KT_EXPECT(orphan_reaper->youngest_child == live);
        KT_EXPECT(live->older_sibling == dead);
    }
    // Not ours any more.
    KT_EXPECT_EQ(reap(zombie_child, &status, WNOHANG), -ECHILD);

    test_gate_open(&children_gate);
    test_gate_open(&reaper_gate);
    KT_EXPECT_EQ(reap(reaper_pid, &status), reaper_pid);
    KT_EXPECT_EQ(reaper_got[0], live_child);
    KT_EXPECT_EQ(reaper_got[1], zombie_child);
    KT_EXPECT_EQ(reaper_status[0], 0);
    KT_EXPECT_EQ(reaper_status[1], 0);
    KT_EXPECT(orphan_reaper == saved_reaper);
}

namespace {

test_gate traced_gate, tracer_gate;
long traced_pid, tracer_got;
int tracer_status;

int tracer(void*) {
    test_gate_pass(&tracer_gate);
    tracer_got = reap(traced_pid, &tracer_status);
    return 0;
}

int exit_5(void*) {
    test_gate_pass(&traced_gate);
    sys_exit(5, 0, 0, 0, 0, 0, nullptr);
}

}  // namespace

KTEST(fork, traced_zombie_goes_to_the_tracer_first_then_back_to_its_parent) {
    test_gate_init(&traced_gate);
    test_gate_init(&tracer_gate);
    tracer_got = 0;
    task_struct* self = current;
    traced_pid = spawn(exit_5, nullptr, SIGCHLD);
    long tracer_pid = spawn(tracer, nullptr, SIGCHLD);
    task_struct* traced = task_of(traced_pid);
    task_struct* t = task_of(tracer_pid);
    KT_EXPECT(traced && t);
    if (!traced || !t) return;
    {
        // Attached, as tracing does it: the tracer becomes the parent.
        irq_save_guard masked;
        family_unlink(traced);
        traced->parent = t;
        traced->ptrace = PT_TRACED;
        family_link(traced);
    }
    test_gate_open(&traced_gate);
    bool ended = test_run_until([traced] { return traced->state == TASK_ZOMBIE; });
    KT_EXPECT(ended);
    int status = -1;
    // The birth parent sees nothing while the tracer holds it.
    KT_EXPECT_EQ(reap(traced_pid, &status, WNOHANG), -ECHILD);

    test_gate_open(&tracer_gate);
    KT_EXPECT_EQ(reap(tracer_pid, &status), tracer_pid);
    KT_EXPECT_EQ(tracer_got, traced_pid);
    KT_EXPECT_EQ(tracer_status, 0x500);
    KT_EXPECT(traced->parent == self);
    KT_EXPECT(self->youngest_child == traced);
    KT_EXPECT_EQ(reap(traced_pid, &status, WNOHANG), traced_pid);
    KT_EXPECT_EQ(status, 0x500);
}

namespace {

test_gate group_gate;
long group_member;
bool member_stopped;

// Leaves a child in a group of its own of the same session, then exits.
int group_parent(void*) {
    task_struct* self = current;
    self->session = 50;
    self->process_group = 600;
    group_member = spawn(gated_thread, &group_gate, SIGCHLD);
    task_struct* c = task_of(group_member);
    c->session = 50;
    c->process_group = 700;
    test_run_until([c] { return c->state == TASK_UNINTERRUPTIBLE; });
    if (member_stopped) c->state = TASK_STOPPED;
    return 0;
}

}  // namespace

KTEST(fork, group_orphaned_with_a_stopped_member_gets_sighup) {
    bool cases[] = {false, true};
    for (bool stopped : cases) {
        test_gate_init(&group_gate);
        member_stopped = stopped;
        long pid = spawn(group_parent, nullptr, SIGCHLD);
        int status;
        KT_EXPECT_EQ(reap(pid, &status), pid);
        task_struct* c = task_of(group_member);
        KT_EXPECT(c != nullptr);
        if (!c) return;
        // Adopted by the reaper, outside the session: nobody is left to continue the group.
        KT_EXPECT_EQ(pgrp_is_orphaned(700), 1);
        KT_EXPECT_EQ(pgrp_session(700), 50);
        KT_EXPECT_EQ(bool(c->pending.signal.sig[0] & (1ul << (SIGHUP - 1))), stopped);
        // SIGCONT woke it; it went back to its gate.
        if (stopped) KT_EXPECT(c->state != TASK_STOPPED);
        if (c->state == TASK_STOPPED) c->state = TASK_UNINTERRUPTIBLE;
        test_gate_open(&group_gate);
        KT_EXPECT_EQ(reap(group_member, &status), group_member);
    }
}
