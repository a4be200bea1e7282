// The boot task plays the caller of the identity and limit calls: its credentials are put
// back after each test, and user pointers may name kernel buffers while a test runs.
#pragma once
#include <tavek/initcalls.h>
#include <tavek/sched.h>
#include <tavek/user.h>
#include <tavek/string.h>
#include <tavek/ktest.h>

struct credentials_guard {
    uid_t uid, euid, suid, fsuid;
    gid_t gid, egid, sgid, fsgid;
    int group_count;
    gid_t groups[NGROUPS];
    unsigned long effective, inheritable, permitted, flags;
    unsigned keep;
    user_struct* user;
    unsigned long address_limit;

    credentials_guard() {
        task_struct* t = current;
        uid_cache_boot_init();
        uid = t->uid, euid = t->euid, suid = t->suid, fsuid = t->fsuid;
        gid = t->gid, egid = t->egid, sgid = t->sgid, fsgid = t->fsgid;
        group_count = t->group_count;
        memcpy(groups, t->groups, sizeof groups);
        effective = t->caps_effective, inheritable = t->caps_inheritable;
        permitted = t->caps_permitted, flags = t->flags;
        keep = t->keep_capabilities;
        // A reference of our own, handed back when the record is put back.
        user = t->user;
        if (user) __atomic_add_fetch(&user->count, 1, __ATOMIC_SEQ_CST);
        address_limit = t->thread.address_limit;
        t->thread.address_limit = 0;
    }
    ~credentials_guard() {
        task_struct* t = current;
        if (t->user != user) {
            if (t->user) __atomic_sub_fetch(&t->user->processes, 1, __ATOMIC_SEQ_CST);
            user_struct_put(t->user);
            if (user) __atomic_add_fetch(&user->processes, 1, __ATOMIC_SEQ_CST);
            t->user = user;
        } else {
            user_struct_put(user);
        }
        t->uid = uid, t->euid = euid, t->suid = suid, t->fsuid = fsuid;
        t->gid = gid, t->egid = egid, t->sgid = sgid, t->fsgid = fsgid;
        t->group_count = group_count;
        memcpy(t->groups, groups, sizeof groups);
        t->caps_effective = effective, t->caps_inheritable = inheritable;
        t->caps_permitted = permitted, t->flags = flags;
        t->keep_capabilities = keep;
        t->thread.address_limit = address_limit;
    }

    // An ordinary user with the given ids and no capabilities.
    static void become(uid_t r, uid_t e, uid_t s) {
        task_struct* t = current;
        t->uid = r, t->euid = e, t->suid = s, t->fsuid = e;
        t->caps_effective = t->caps_permitted = 0;
    }
};

// A task record that is on the ring and in the pid hash but never runs: enough for the
// calls that look tasks up or walk them.
struct ghost_task {
    task_union* block;
    task_struct* t;

    explicit ghost_task(pid_t pid);
    ~ghost_task();
};
