// What a child shares with its parent and what it gets a copy of: the file-system context,
// the open-file table and the signal handlers, by the clone flags.
#include "tests/fork/ktest/fork_fixture.h"
#include <tavek/fs_struct.h>
#include <tavek/file_table.h>
#include <tavek/signal_act.h>
#include <tavek/string.h>
#include <tavek/module.h>
#include <tavek/personality.h>

namespace {

// Records of the parent's own for the length of a test; the boot task gets its back after.
struct parent_records {
    // Starting from zeroed records, each test sets just the fields it checks, and the real records
    // of the boot task stay out of the counts.
    fs_struct fs = {};
    files_struct files = {};
    signal_act actions = {};
    // The saved pointers below are read through self, so self must stay declared before them:
    // members are initialized in declaration order.
    task_struct* self = current;
    fs_struct* saved_fs = self->fs;
    files_struct* saved_files = self->files;
    signal_act* saved_actions = self->signal_actions;

    parent_records() {
        // A count of 1 stands for the parent's own use, so one sharing child makes it 2 and that
        // child's exit brings it back to 1.
        fs.count = 1;
        fs.umask = 022;
        files.count = 1;
        files.max_fds = NR_OPEN_DEFAULT;
        files.max_fdset = FDSET_INLINE_BITS;
        // These pointers lead into this same object, so it must not be copied or moved while it is
        // in use.
        files.fd = files.fd_inline;
        files.open_fds = files.open_fds_inline;
        files.close_on_exec = files.close_on_exec_inline;
        // Descriptor 3 reserved, close-on-exec.
        files.open_fds_inline[0] = 1u << 3;
        files.close_on_exec_inline[0] = 1u << 3;
        actions.count = 1;
        // Only a marker to compare after the fork; no test here raises the signal, so the address
        // is never called.
        actions.action[SIGUSR1 - 1].handler = 0x10001000;
        self->fs = &fs;
        self->files = &files;
        self->signal_actions = &actions;
    }
    ~parent_records() {
        self->fs = saved_fs;
        self->files = saved_files;
        self->signal_actions = saved_actions;
    }
};

}  // namespace

KTEST(fork, boot_thread_flags_share_fs_files_and_handlers) {
    parent_records parent;
    test_gate gate;
    test_gate_init(&gate);
    // The child takes its records from current, so the fork must come after parent_records has
    // installed its own.
    long pid = spawn(gated_thread, &gate, 0x10e00 | SIGCHLD);
    task_struct* child = task_of(pid);
    KT_EXPECT(child != nullptr);
    if (!child) return;
    // The gate keeps the child alive here, so its pointers can be compared before its exit drops
    // them.
    KT_EXPECT(child->fs == &parent.fs);
    KT_EXPECT(child->files == &parent.files);
    KT_EXPECT(child->signal_actions == &parent.actions);
    KT_EXPECT_EQ(parent.fs.count, 2);
    KT_EXPECT_EQ(parent.files.count, 2);
    KT_EXPECT_EQ(parent.actions.count, 2);
    KT_EXPECT(child->mm == nullptr);

    // The gate has to open before the blocking wait, or the child would never end and reap would
    // not return.
    test_gate_open(&gate);
    int status;
    KT_EXPECT_EQ(reap(pid, &status), pid);
    // The exit gave back the child's references.
    KT_EXPECT_EQ(parent.fs.count, 1);
    KT_EXPECT_EQ(parent.files.count, 1);
    KT_EXPECT_EQ(parent.actions.count, 1);
}

KTEST(fork, without_share_flags_the_child_gets_copies) {
    parent_records parent;
    test_gate gate;
    test_gate_init(&gate);
    long pid = spawn(gated_thread, &gate, SIGCHLD);
    task_struct* child = task_of(pid);
    KT_EXPECT(child != nullptr);
    if (!child) return;
    // A copy takes no reference on the original, so the parent's counts stay at 1 even while the
    // child lives.
    KT_EXPECT_EQ(parent.fs.count, 1);
    KT_EXPECT_EQ(parent.files.count, 1);
    KT_EXPECT_EQ(parent.actions.count, 1);

    fs_struct* fs = child->fs;
    KT_EXPECT(fs && fs != &parent.fs);
    if (fs) {
        KT_EXPECT_EQ(fs->count, 1);
        KT_EXPECT_EQ(fs->umask, 022);
    }
    files_struct* files = child->files;
    KT_EXPECT(files && files != &parent.files);
    if (files) {
        KT_EXPECT_EQ(files->count, 1);
        // A plain copy of the struct would leave fd aimed at the parent's inline array; it must
        // lead to the child's own.
        KT_EXPECT(files->fd == files->fd_inline);
        KT_EXPECT_EQ(files->max_fds, NR_OPEN_DEFAULT);
        KT_EXPECT_EQ(files->open_fds[0], 1u << 3);
        KT_EXPECT_EQ(files->close_on_exec[0], 1u << 3);
        // The parent set a bit in word 0 only, so a nonzero word 1 would be a leftover in the new
        // table.
        KT_EXPECT_EQ(files->open_fds[1], 0u);
    }
    signal_act* actions = child->signal_actions;
    KT_EXPECT(actions && actions != &parent.actions);
    if (actions) {
        KT_EXPECT_EQ(actions->count, 1);
        KT_EXPECT_EQ(actions->action[SIGUSR1 - 1].handler, 0x10001000ul);
    }

    test_gate_open(&gate);
    int status;
    KT_EXPECT_EQ(reap(pid, &status), pid);
    KT_EXPECT_EQ(parent.fs.count, 1);
    KT_EXPECT_EQ(parent.files.count, 1);
}

KTEST(fork, child_holds_a_use_of_its_execution_domains_module) {
    loaded_module module = {};
    exec_domain domain = {};
    domain.name = "ktest";
    domain.module = &module;
    task_struct* self = current;
    exec_domain* saved = self->exec_domain;
    // The domain and module live on this stack, so the child that uses them must be reaped before
    // the test returns.
    self->exec_domain = &domain;
    test_gate gate;
    test_gate_init(&gate);
    long pid = spawn(gated_thread, &gate, SIGCHLD);
    // The parent has its own domain back before the checks, so the use still counted below is the
    // child's.
    self->exec_domain = saved;
    KT_EXPECT(pid > 0);
    KT_EXPECT_EQ(module.use_count, 1);
    KT_EXPECT_EQ(module.flags, 0x18ul);
    // Cleared so that the last check sees only what giving the use back sets: 0x18 after the fork,
    // 0x8 after the reaping.
    module.flags = 0;
    test_gate_open(&gate);
    int status;
    KT_EXPECT_EQ(reap(pid, &status), pid);
    KT_EXPECT_EQ(module.use_count, 0);
    KT_EXPECT_EQ(module.flags, 0x8ul);
}
