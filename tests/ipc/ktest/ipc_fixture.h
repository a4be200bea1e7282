// The boot task plays the IPC caller with kernel buffers; helper threads play the other
// processes, and every test removes the objects it made so the next one starts empty.
#pragma once
#include "tests/sys/ktest/sys_fixture.h"
#include "tests/fork/ktest/fork_fixture.h"
#include "tests/tmpfs/ktest/tmpfs_fixture.h"
#include <tavek/ipc.h>
#include <tavek/msg.h>
#include <tavek/sem.h>
#include <tavek/shm.h>
#include <tavek/errno.h>
#include <tavek/capability.h>

// Credentials and the address limit are put back afterwards; objects of the three kinds
// that the test left behind are removed.
struct ipc_caller : credentials_guard {
    ipc_caller() {
        current->group_count = 0;
        tmpfs_ready();
    }
    ~ipc_caller() {
        current->euid = 0;
        current->caps_effective = ~0ul;
        for (int i = 0; i <= msg_id_table.max_id; ++i)
            if (msg_id_table.entries[i]) msg_queue_destroy(ipc_build_id(i, msg_id_table.entries[i]->seq));
        for (int i = 0; i <= sem_id_table.max_id; ++i)
            if (sem_id_table.entries[i]) sem_set_destroy(ipc_build_id(i, sem_id_table.entries[i]->seq));
        for (int i = 0; i <= shm_id_table.max_id; ++i)
            if (shm_id_table.entries[i])
                shm_segment_destroy(reinterpret_cast<shm_segment*>(shm_id_table.entries[i]));
    }
    // Another user: no capabilities, the given ids.
    static void as_user(uid_t uid, gid_t gid) {
        task_struct* t = current;
        t->uid = t->euid = t->suid = t->fsuid = uid;
        t->gid = t->egid = t->sgid = t->fsgid = gid;
        t->caps_effective = 0;
    }
};

// A message buffer as user space lays it out.
template <int N> struct msg_buffer {
    s32 type;
    char text[N];
};

// A helper thread: runs body(arg) as another process and keeps its result.
struct ipc_helper {
    long (*body)(ipc_helper*);
    long result;
    long arg[4];
    bool done;
    long pid;
};

inline int ipc_helper_main(void* p) {
    auto h = static_cast<ipc_helper*>(p);
    h->result = h->body(h);
    h->done = true;
    return 0;
}

// Starts the helper and lets it run until it sleeps (or ends).
inline bool ipc_helper_start(ipc_helper* h) {
    h->done = false;
    h->result = 0x7777;
    h->pid = spawn(ipc_helper_main, h, SIGCHLD);
    task_struct* t = task_of(h->pid);
    if (!t) return false;
    return test_run_until([h, t] { return h->done || t->state == TASK_INTERRUPTIBLE; });
}

// Lets the helper finish and reaps it; false when it did not end.
inline bool ipc_helper_finish(ipc_helper* h) {
    if (h->pid <= 0) return false;
    if (!test_run_until([h] { return h->done; })) return false;
    int status;
    reap(h->pid, &status);
    return true;
}
