// Attaching and detaching: who may trace whom, the family change, and what detach puts back.
#include "ptrace_fixture.h"
#include "tests/sys/ktest/sys_fixture.h"
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/signal.h>

namespace {

constexpr unsigned long cap_ptrace = 1ul << CAP_SYS_PTRACE;

// One attempt: the caller's capabilities, how the target differs from a plain process with ids of
// 100, and the result and trace flags expected afterwards.
struct attach_case {
    const char* what;
    unsigned long caller_caps;   // effective and permitted
    uid_t euid;                  // the target's; its uid and suid stay 100
    gid_t sgid;                  // the target's; its gid and egid stay 100
    unsigned long target_permitted;
    bool dumpable, traced, no_map;
    pid_t pid;                   // 0: the record's own
    long want;
    unsigned long want_flags;
};

// The four refusals after the first row each change one field of it, so each tests one rule. The
// capability overrides those rules, but the last three rows are refused even with it. A refused
// attach leaves the flags as they were, hence PT_TRACED for the target already traced.
constexpr attach_case attach_cases[] = {
    {"same ids", 0, 100, 100, 0, true, false, false, 0, 0, PT_TRACED},
    {"foreign euid", 0, 0, 100, 0, true, false, false, 0, -EPERM, 0},
    {"foreign sgid", 0, 100, 7, 0, true, false, false, 0, -EPERM, 0},
    {"more capabilities", 0, 100, 100, 1ul << CAP_KILL, true, false, false, 0, -EPERM, 0},
    {"not dumpable", 0, 100, 100, 0, false, false, false, 0, -EPERM, 0},
    {"foreign with capability", cap_ptrace, 0, 7, 1ul << CAP_KILL, true, false, false, 0, 0,
     PT_TRACED | PT_PTRACE_CAP},
    {"undumpable with capability", cap_ptrace, 100, 100, 0, false, false, false, 0, 0,
     PT_TRACED | PT_PTRACE_CAP},
    {"already traced", cap_ptrace, 100, 100, 0, true, true, false, 0, -EPERM, PT_TRACED},
    {"kernel thread", cap_ptrace, 100, 100, 0, true, false, true, 0, -EPERM, 0},
    {"init", cap_ptrace, 100, 100, 0, true, false, false, 1, -EPERM, 0},
};

}  // namespace

KTEST(ptrace, attach_permission) {
    for (const attach_case& c : attach_cases) {
        // The caller is the running task itself, so the guard stands before the first change to
        // its ids.
        credentials_guard saved;
        task_struct* self = current;
        self->uid = self->euid = self->suid = 100;
        self->gid = self->egid = self->sgid = 100;
        self->caps_effective = self->caps_permitted = c.caller_caps;
        // Cleared for every row, or a mark left by an earlier one would be taken for this
        // attempt's.
        self->flags &= ~PF_SUPERPRIV;
        // Declared before t because t is linked into its family; destruction runs the other way,
        // so the child is unlinked first.
        ptrace_target birth(950, 100, 100);
        ptrace_target t(951, 100, 100, &birth.task);
        t.task.euid = c.euid;
        t.task.sgid = c.sgid;
        t.task.caps_permitted = c.target_permitted;
        t.task.mm->dumpable = c.dumpable;
        if (c.traced) t.task.ptrace = PT_TRACED;
        // A target without a map stands for a kernel thread. The pointer is kept so that it can be
        // put back at the end of the row, and dumpable is set above while the map is still
        // attached.
        mm_struct* map = t.task.mm;
        if (c.no_map) t.task.mm = nullptr;
        // Only the field changes; the record was entered in the pid hash as 951.
        if (c.pid) t.task.pid = c.pid;

        long got = ptrace_attach_task(&t.task);
        // The comparison below does not say which row failed, so the name is reported here.
        if (got != c.want) ktest_fail_str(kt, __FILE__, __LINE__, "attach case", c.what, "");
        KT_EXPECT_EQ(got, c.want);
        KT_EXPECT_EQ(t.task.ptrace, c.want_flags);
        bool attached = got == 0;
        // A successful attach makes the caller the parent, while a refused one leaves the family
        // alone. birth_parent stays the same in both cases.
        KT_EXPECT_EQ(is_child_of(&t.task, attached ? self : &birth.task), true);
        KT_EXPECT_EQ(t.task.birth_parent, &birth.task);
        KT_EXPECT_EQ(t.sigstop_pending(), attached);
        // Only a check the capability decided marks the caller.
        KT_EXPECT_EQ(!!(self->flags & PF_SUPERPRIV), attached && c.caller_caps != 0);
        t.task.mm = map;
    }
}

KTEST(ptrace, attach_self_refused) {
    credentials_guard saved;
    KT_EXPECT_EQ(ptrace_attach_task(current), -EPERM);
}

KTEST(ptrace, detach_restores_birth_parent) {
    credentials_guard saved;
    ptrace_target birth(952, 0, 0);
    ptrace_target t(953, 0, 0, &birth.task);
    // Stays with birth throughout, which shows that attach and detach move only the one task.
    ptrace_target sibling(954, 0, 0, &birth.task);
    KT_EXPECT_EQ(ptrace_attach_task(&t.task), 0);
    KT_EXPECT_EQ(is_child_of(&t.task, current), true);
    KT_EXPECT_EQ(is_child_of(&sibling.task, &birth.task), true);
    // The target never runs and so cannot stop by itself; the state is set by hand to let the
    // detach requests through.
    t.task.state = TASK_STOPPED;
    t.frame.msr |= MSR_SE;

    // 65 is beyond the last signal. The refusal must come before anything is undone, so the
    // tracing, the parent and the stop are all still there.
    KT_EXPECT_EQ(sys_ptrace(PTRACE_DETACH, 953, 0, 65, 0, 0, nullptr), -EIO);
    KT_EXPECT_EQ(t.task.ptrace, PT_TRACED | PT_PTRACE_CAP);
    KT_EXPECT_EQ(is_child_of(&t.task, current), true);
    KT_EXPECT_EQ(t.task.state, TASK_STOPPED);

    KT_EXPECT_EQ(sys_ptrace(PTRACE_DETACH, 953, 0, SIGUSR1, 0, 0, nullptr), 0);
    KT_EXPECT_EQ(t.task.ptrace, 0);
    // The signal given to detach is handed over in exit_code.
    KT_EXPECT_EQ(t.task.exit_code, SIGUSR1);
    KT_EXPECT_EQ(t.task.state, TASK_RUNNING);
    KT_EXPECT_EQ(t.frame.msr & MSR_SE, 0);
    // The sibling was born later, yet t is now the youngest: going back links it in at the front.
    KT_EXPECT_EQ(birth.task.youngest_child, &t.task);
    KT_EXPECT_EQ(is_child_of(&sibling.task, &birth.task), true);
    KT_EXPECT_EQ(is_child_of(&t.task, current), false);
    // Detached, it is no longer the caller's to command.
    KT_EXPECT_EQ(sys_ptrace(PTRACE_CONT, 953, 0, 0, 0, 0, nullptr), -ESRCH);
}

KTEST(ptrace, caller_checks) {
    credentials_guard saved;
    task_struct* self = current;
    // The first request really marks the running task as traced, so its flags are kept and
    // restored below.
    unsigned long flags = self->ptrace;
    self->ptrace = 0;
    KT_EXPECT_EQ(sys_ptrace(PTRACE_TRACEME, 0, 0, 0, 0, 0, nullptr), 0);
    KT_EXPECT_EQ(self->ptrace, PT_TRACED);
    KT_EXPECT_EQ(sys_ptrace(PTRACE_TRACEME, 0, 0, 0, 0, 0, nullptr), -EPERM);
    self->ptrace = flags;

    KT_EXPECT_EQ(sys_ptrace(PTRACE_PEEKUSR, 32000, 0, 0, 0, 0, nullptr), -ESRCH);
    ptrace_target other(955, 0, 0);
    ptrace_target t(956, 0, 0);
    // Not traced, traced by another, running: none is the caller's stopped child.
    KT_EXPECT_EQ(ptrace_check_child(&t.task, 0), -ESRCH);
    t.task.ptrace = PT_TRACED;
    t.task.parent = &other.task;
    // The second argument waives the need to be stopped but not the need to be the caller's own
    // child.
    KT_EXPECT_EQ(ptrace_check_child(&t.task, 1), -ESRCH);
    t.task.parent = self;
    KT_EXPECT_EQ(ptrace_check_child(&t.task, 0), -ESRCH);
    KT_EXPECT_EQ(ptrace_check_child(&t.task, 1), 0);
    KT_EXPECT_EQ(sys_ptrace(PTRACE_CONT, 956, 0, 0, 0, 0, nullptr), -ESRCH);
    // Kill needs no stop.
    KT_EXPECT_EQ(sys_ptrace(PTRACE_KILL, 956, 0, 0, 0, 0, nullptr), 0);
    KT_EXPECT_EQ(t.task.exit_code, SIGKILL);
    // The parent was changed by assignment only, while the record is still linked among the boot
    // task's children. The destructor unlinks it through this pointer, so it must be right again
    // by then.
    t.task.parent = &init_task_union.task;
}

KTEST(ptrace, capable_marks_task) {
    credentials_guard saved;
    task_struct* self = current;
    self->caps_effective = 1ul << CAP_SYS_NICE;
    self->flags &= ~PF_SUPERPRIV;
    KT_EXPECT_EQ(capable(CAP_SYS_ADMIN), false);
    // A refused check must leave no mark; only a granted one counts as use of the privilege.
    KT_EXPECT_EQ(self->flags & PF_SUPERPRIV, 0);
    KT_EXPECT_EQ(capable(CAP_SYS_NICE), true);
    KT_EXPECT_EQ(self->flags & PF_SUPERPRIV, 0x100);
}
