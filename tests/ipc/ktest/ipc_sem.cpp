// Semaphore sets: operation lists applied all or none, the control commands, waiting
// operations and the order they are woken in, and undo adjustments applied at exit.
#include "tests/ipc/ktest/ipc_fixture.h"
#include <tavek/string.h>
#include <tavek/time.h>

namespace {

long semctl_value(long id, long n, long cmd, u32 value = 0) { return sys_semctl(id, n, cmd, &value); }
long semctl_at(long id, long n, long cmd, void* p) {
    u32 word = u32(reinterpret_cast<unsigned long>(p));
    return sys_semctl(id, n, cmd, &word);
}

long new_set(int nsems, int mode = 0600) { return sys_semget(IPC_PRIVATE, nsems, mode); }

// Another task applies one operation, then waits at the gate before it exits and its undo
// adjustments are applied.
struct gated_semop {
    long id;
    sembuf* op;
    test_gate* gate;
};
long spawn_gated_semop(gated_semop* pack) {
    return spawn(
        [](void* p) {
            auto a = static_cast<gated_semop*>(p);
            int r = int(sys_semop(a->id, a->op, 1));
            test_gate_pass(a->gate);
            return r;
        },
        pack, SIGCHLD);
}

}  // namespace

KTEST(ipc, sem_get_rules) {
    ipc_caller caller;
    KT_EXPECT_EQ(sys_semget(IPC_PRIVATE, -1, 0600), -EINVAL);
    KT_EXPECT_EQ(sys_semget(IPC_PRIVATE, 251, 0600), -EINVAL);
    KT_EXPECT_EQ(sys_semget(IPC_PRIVATE, 0, 0600), -EINVAL);
    long id = sys_semget(0x5e, 3, IPC_CREAT | 0600);
    KT_EXPECT(id >= 0);
    KT_EXPECT_EQ(sys_semget(0x5e, 0, 0), id);
    KT_EXPECT_EQ(sys_semget(0x5e, 3, 0), id);
    KT_EXPECT_EQ(sys_semget(0x5e, 4, 0), -EINVAL);
    KT_EXPECT_EQ(sys_semget(0x5e, 1, IPC_CREAT | IPC_EXCL), -EEXIST);
    KT_EXPECT_EQ(sem_total_count, 3);
    // The total over all sets is bounded too.
    int saved = sem_ctls[SEM_LIMIT_TOTAL];
    sem_ctls[SEM_LIMIT_TOTAL] = 5;
    KT_EXPECT_EQ(new_set(3), -ENOSPC);
    KT_EXPECT(new_set(2) >= 0);
    sem_ctls[SEM_LIMIT_TOTAL] = saved;
    seminfo info{};
    KT_EXPECT_EQ(semctl_at(0, 0, SEM_INFO, &info), 1);
    KT_EXPECT_EQ(info.usz, 2);
    KT_EXPECT_EQ(info.aem, 5);
    KT_EXPECT_EQ(info.msl, 250);
    KT_EXPECT_EQ(semctl_at(0, 0, IPC_INFO, &info), 1);
    KT_EXPECT_EQ(info.usz, 20);
    KT_EXPECT_EQ(info.aem, 32767);
}

KTEST(ipc, semop_argument_errors) {
    ipc_caller caller;
    long id = new_set(2);
    sembuf ops[33] = {};
    KT_EXPECT_EQ(sys_semop(id, ops, 33), -E2BIG);
    KT_EXPECT_EQ(sys_semop(id, ops, 0), -EINVAL);
    ops[0].sem_num = 2;
    KT_EXPECT_EQ(sys_semop(id, ops, 1), -EFBIG);
    KT_EXPECT_EQ(sys_semop(id + 1, ops, 1), -EINVAL);
    KT_EXPECT_EQ(sys_semop(id + IPCMNI, ops, 1), -EIDRM);
    ipc_caller::as_user(1000, 1000);
    sembuf read_only{0, 0, IPC_NOWAIT}, change{0, 1, 0};
    KT_EXPECT_EQ(sys_semop(id, &read_only, 1), -EACCES);
    KT_EXPECT_EQ(sys_semop(id, &change, 1), -EACCES);
}

// A list that cannot complete leaves every value and pid as it was. Another task makes the
// attempts, so that its pid would show if an operation stayed applied.
namespace {
long failing_lists(ipc_helper* h) {
    long id = h->arg[0];
    sembuf blocked[] = {{0, 1, 0}, {1, -1, 0}, {2, -1, IPC_NOWAIT}};
    sembuf not_zero[] = {{0, -1, 0}, {1, 0, IPC_NOWAIT}};
    sembuf too_high[] = {{0, 5, 0}, {1, 32766, 0}};
    h->arg[1] = sys_semop(id, blocked, 3);
    h->arg[2] = sys_semop(id, not_zero, 2);
    h->arg[3] = sys_semop(id, too_high, 2);
    return 0;
}
}  // namespace

KTEST(ipc, semop_is_all_or_none) {
    ipc_caller caller;
    long id = new_set(3);
    u16 start[3] = {1, 2, 0};
    KT_EXPECT_EQ(semctl_at(id, 0, SETALL, start), 0);
    long before[3];
    for (int n = 0; n < 3; ++n) before[n] = semctl_value(id, n, GETPID);
    ipc_helper h{failing_lists, 0, {id}, false, 0};
    KT_EXPECT(ipc_helper_start(&h));
    KT_EXPECT(ipc_helper_finish(&h));
    KT_EXPECT_EQ(h.arg[1], -EAGAIN);
    KT_EXPECT_EQ(h.arg[2], -EAGAIN);
    KT_EXPECT_EQ(h.arg[3], -ERANGE);
    u16 now[3];
    semctl_at(id, 0, GETALL, now);
    KT_EXPECT_EQ(now[0], 1);
    KT_EXPECT_EQ(now[1], 2);
    KT_EXPECT_EQ(now[2], 0);
    for (int n = 0; n < 3; ++n) KT_EXPECT_EQ(semctl_value(id, n, GETPID), before[n]);

    sembuf fine[] = {{0, 2, 0}, {1, -2, 0}, {2, 0, 0}, {0, -3, 0}};
    KT_EXPECT_EQ(sys_semop(id, fine, 4), 0);
    semctl_at(id, 0, GETALL, now);
    KT_EXPECT_EQ(now[0], 0);
    KT_EXPECT_EQ(now[1], 0);
    semid64_ds ds{};
    semctl_at(id, 0, IPC_STAT | IPC_64, &ds);
    KT_EXPECT(s32(xtime.tv_sec) - ds.otime <= 1 && ds.otime > 0);
    KT_EXPECT_EQ(ds.nsems, 3);
}

KTEST(ipc, sem_values_by_command) {
    ipc_caller caller;
    long id = new_set(2);
    KT_EXPECT_EQ(semctl_value(id, 1, SETVAL, 32767), 0);
    KT_EXPECT_EQ(semctl_value(id, 1, GETVAL), 32767);
    KT_EXPECT_EQ(semctl_value(id, 1, SETVAL, 32768), -ERANGE);
    KT_EXPECT_EQ(semctl_value(id, 1, SETVAL, u32(-1)), -ERANGE);
    KT_EXPECT_EQ(semctl_value(id, 2, SETVAL, 1), -EINVAL);
    KT_EXPECT_EQ(semctl_value(id, -1, GETVAL), -EINVAL);
    u16 bad[2] = {1, 0x8000};
    KT_EXPECT_EQ(semctl_at(id, 0, SETALL, bad), -ERANGE);
    KT_EXPECT_EQ(semctl_value(id, 0, GETVAL), 0);
    KT_EXPECT_EQ(semctl_value(id, 0, 99), -EINVAL);
    KT_EXPECT_EQ(semctl_value(-1, 0, GETVAL), -EINVAL);
    ipc_caller::as_user(1000, 1000);
    KT_EXPECT_EQ(semctl_value(id, 0, GETVAL), -EACCES);
}

KTEST(ipc, sem_records_and_ownership) {
    ipc_caller caller;
    long id = sys_semget(0x99, 4, IPC_CREAT | 0640);
    semid_old_ds old;
    memset(&old, 0x5a, sizeof old);
    KT_EXPECT_EQ(semctl_at(id, 0, IPC_STAT, &old), 0);
    KT_EXPECT_EQ(old.perm.key, 0x99);
    KT_EXPECT_EQ(old.nsems, 4);
    KT_EXPECT_EQ(old.base, 0);
    KT_EXPECT_EQ(old.pad, 0);
    semid64_ds ds;
    memset(&ds, 0x5a, sizeof ds);
    KT_EXPECT_EQ(semctl_at(id % IPCMNI, 0, SEM_STAT | IPC_64, &ds), id);
    KT_EXPECT_EQ(ds.reserved3[0], 0);
    KT_EXPECT_EQ(semctl_at(sem_id_table.size, 0, SEM_STAT | IPC_64, &ds), -EINVAL);

    ds.perm.uid = 1000;
    ds.perm.mode = 0604;
    ipc_caller::as_user(1000, 1000);
    KT_EXPECT_EQ(semctl_at(id, 0, IPC_SET | IPC_64, &ds), -EPERM);
    KT_EXPECT_EQ(semctl_value(id, 0, IPC_RMID), -EPERM);
    current->caps_effective = 1ul << CAP_SYS_ADMIN;
    KT_EXPECT_EQ(semctl_at(id, 0, IPC_SET | IPC_64, &ds), 0);
    current->caps_effective = 0;
    KT_EXPECT_EQ(semctl_at(id, 0, IPC_STAT | IPC_64, &ds), 0);
    KT_EXPECT_EQ(ds.perm.uid, 1000);
    KT_EXPECT_EQ(ds.perm.mode, 0604);
    KT_EXPECT_EQ(semctl_value(id, 0, IPC_RMID), 0);
    KT_EXPECT_EQ(semctl_value(id, 0, GETVAL), -EINVAL);
}

// An adjustment that would leave -32768..32767 is refused and changes nothing.
KTEST(ipc, sem_undo_adjustment_range) {
    ipc_caller caller;
    long id = new_set(1);
    sembuf up{0, 32767, SEM_UNDO};
    sembuf down{0, -32767, 0};
    KT_EXPECT_EQ(sys_semop(id, &up, 1), 0);
    KT_EXPECT_EQ(sys_semop(id, &down, 1), 0);
    sembuf once_more{0, 2, SEM_UNDO};
    KT_EXPECT_EQ(sys_semop(id, &once_more, 1), -ERANGE);
    KT_EXPECT_EQ(semctl_value(id, 0, GETVAL), 0);
    KT_EXPECT(current->sem_undo_list != nullptr);
    KT_EXPECT_EQ(current->sem_undo_list->adjust[0], -32767);
    sem_exit();
    KT_EXPECT(current->sem_undo_list == nullptr);
    KT_EXPECT_EQ(semctl_value(id, 0, GETVAL), 0);  // clamped at 0
}

// SETALL clears every adjustment of the set, SETVAL those of its semaphore.
KTEST(ipc, sem_set_commands_clear_adjustments) {
    ipc_caller caller;
    long id = new_set(2);
    sembuf ops[] = {{0, 3, SEM_UNDO}, {1, 4, SEM_UNDO}};
    KT_EXPECT_EQ(sys_semop(id, ops, 2), 0);
    sem_undo_record* u = current->sem_undo_list;
    KT_EXPECT_EQ(u->adjust[0], -3);
    KT_EXPECT_EQ(u->adjust[1], -4);
    semctl_value(id, 0, SETVAL, 9);
    KT_EXPECT_EQ(u->adjust[0], 0);
    KT_EXPECT_EQ(u->adjust[1], -4);
    u16 all[2] = {5, 5};
    semctl_at(id, 0, SETALL, all);
    KT_EXPECT_EQ(u->adjust[1], 0);
    // A removed set leaves the record marked; the next undo operation frees it.
    semctl_value(id, 0, IPC_RMID);
    KT_EXPECT_EQ(u->semid, -1);
    long other = new_set(1);
    sembuf again{0, 1, SEM_UNDO};
    KT_EXPECT_EQ(sys_semop(other, &again, 1), 0);
    KT_EXPECT(current->sem_undo_list->semid == other);
    KT_EXPECT(current->sem_undo_list->proc_next == nullptr);
    sem_exit();
    KT_EXPECT_EQ(semctl_value(other, 0, GETVAL), 0);
}

namespace {
long semop_body(ipc_helper* h) {
    auto ops = reinterpret_cast<sembuf*>(h->arg[1]);
    return sys_semop(h->arg[0], ops, h->arg[2]);
}
}  // namespace

// A task that added 5 with undo and exits takes its 5 back, never below 0.
KTEST(ipc, sem_undo_applied_at_exit) {
    ipc_caller caller;
    long id = new_set(2);
    sembuf add[] = {{0, 5, SEM_UNDO}, {1, 5, SEM_UNDO}};
    ipc_helper h{semop_body, 0, {id, long(add), 2}, false, 0};
    KT_EXPECT(ipc_helper_start(&h));
    KT_EXPECT(ipc_helper_finish(&h));
    KT_EXPECT_EQ(h.result, 0);
    KT_EXPECT_EQ(semctl_value(id, 0, GETVAL), 0);
    KT_EXPECT_EQ(semctl_value(id, 0, GETPID), h.pid);
    // Another task took 3 meanwhile: taking the 5 back stops at 0.
    sembuf add_one{0, 5, SEM_UNDO};
    test_gate gate;
    test_gate_init(&gate);
    gated_semop pack{id, &add_one, &gate};
    long pid = spawn_gated_semop(&pack);
    test_run_until([&] { return semctl_value(id, 0, GETVAL) == 5; });
    sembuf take{0, -3, 0};
    KT_EXPECT_EQ(sys_semop(id, &take, 1), 0);
    test_gate_open(&gate);
    int status = -1;
    KT_EXPECT_EQ(reap(pid, &status), pid);
    KT_EXPECT_EQ(semctl_value(id, 0, GETVAL), 0);
}

// A waiter for zero and a decreaser: when the value reaches the decreaser's need it is woken
// to retry and the walk stops; the zero waiter completes once the value is 0.
KTEST(ipc, sem_waiters_wake_in_order) {
    ipc_caller caller;
    long id = new_set(1);
    semctl_value(id, 0, SETVAL, 1);
    sembuf zero{0, 0, 0}, take_two{0, -2, 0};
    ipc_helper z{semop_body, 0, {id, long(&zero), 1}, false, 0};
    ipc_helper d{semop_body, 0, {id, long(&take_two), 1}, false, 0};
    KT_EXPECT(ipc_helper_start(&z));
    KT_EXPECT(ipc_helper_start(&d));
    KT_EXPECT(!z.done && !d.done);
    KT_EXPECT_EQ(semctl_value(id, 0, GETZCNT), 1);
    KT_EXPECT_EQ(semctl_value(id, 0, GETNCNT), 1);
    sembuf add{0, 1, 0};
    KT_EXPECT_EQ(sys_semop(id, &add, 1), 0);
    KT_EXPECT(ipc_helper_finish(&d));
    KT_EXPECT_EQ(d.result, 0);
    KT_EXPECT(ipc_helper_finish(&z));
    KT_EXPECT_EQ(z.result, 0);
    KT_EXPECT_EQ(semctl_value(id, 0, GETVAL), 0);
    KT_EXPECT_EQ(semctl_value(id, 0, GETNCNT), 0);
}

KTEST(ipc, sem_removal_wakes_waiters_with_eidrm) {
    ipc_caller caller;
    long id = new_set(1);
    sembuf take{0, -1, 0};
    ipc_helper a{semop_body, 0, {id, long(&take), 1}, false, 0};
    ipc_helper b{semop_body, 0, {id, long(&take), 1}, false, 0};
    KT_EXPECT(ipc_helper_start(&a));
    KT_EXPECT(ipc_helper_start(&b));
    KT_EXPECT_EQ(semctl_value(id, 0, GETNCNT), 2);
    KT_EXPECT_EQ(semctl_value(id, 0, IPC_RMID), 0);
    KT_EXPECT(ipc_helper_finish(&a));
    KT_EXPECT(ipc_helper_finish(&b));
    KT_EXPECT_EQ(a.result, -EIDRM);
    KT_EXPECT_EQ(b.result, -EIDRM);
    KT_EXPECT_EQ(sem_total_count, 0);
}

KTEST(ipc, sem_setall_wakes_a_waiter) {
    ipc_caller caller;
    long id = new_set(2);
    sembuf both[] = {{0, -1, 0}, {1, -1, 0}};
    ipc_helper h{semop_body, 0, {id, long(both), 2}, false, 0};
    KT_EXPECT(ipc_helper_start(&h));
    KT_EXPECT(!h.done);
    u16 values[2] = {1, 3};
    KT_EXPECT_EQ(semctl_at(id, 0, SETALL, values), 0);
    KT_EXPECT(ipc_helper_finish(&h));
    KT_EXPECT_EQ(h.result, 0);
    KT_EXPECT_EQ(semctl_value(id, 1, GETVAL), 2);
}

// A signal ends the wait with EINTR and takes the operation off the queue; a waiting
// receiver likewise leaves its queue.
KTEST(ipc, signal_ends_a_wait_with_eintr) {
    ipc_caller caller;
    long id = new_set(1);
    sembuf take{0, -1, 0};
    ipc_helper h{semop_body, 0, {id, long(&take), 1}, false, 0};
    KT_EXPECT(ipc_helper_start(&h));
    KT_EXPECT_EQ(semctl_value(id, 0, GETNCNT), 1);
    send_sig_info(SIGUSR1, reinterpret_cast<siginfo*>(1), task_of(h.pid));
    KT_EXPECT(ipc_helper_finish(&h));
    KT_EXPECT_EQ(h.result, -EINTR);
    KT_EXPECT_EQ(semctl_value(id, 0, GETNCNT), 0);
    semctl_value(id, 0, SETVAL, 1);
    KT_EXPECT_EQ(semctl_value(id, 0, GETVAL), 1);

    long q = sys_msgget(IPC_PRIVATE, 0600);
    msg_buffer<8> m{};
    ipc_helper r{[](ipc_helper* self) {
                     return sys_msgrcv(self->arg[0], reinterpret_cast<void*>(self->arg[1]), 8, 0, 0);
                 },
                 0, {q, long(&m)}, false, 0};
    KT_EXPECT(ipc_helper_start(&r));
    send_sig_info(SIGUSR1, reinterpret_cast<siginfo*>(1), task_of(r.pid));
    KT_EXPECT(ipc_helper_finish(&r));
    KT_EXPECT_EQ(r.result, -EINTR);
    auto queue = reinterpret_cast<message_queue*>(ipc_lookup(&msg_id_table, int(q)));
    KT_EXPECT(list_empty(&queue->receivers));
}

// Only the first decreaser that can proceed is woken; the others sleep on untouched.
KTEST(ipc, sem_wakes_one_decreaser_at_a_time) {
    ipc_caller caller;
    long id = new_set(1);
    sembuf take{0, -1, 0};
    ipc_helper a{semop_body, 0, {id, long(&take), 1}, false, 0};
    ipc_helper b{semop_body, 0, {id, long(&take), 1}, false, 0};
    KT_EXPECT(ipc_helper_start(&a));
    KT_EXPECT(ipc_helper_start(&b));
    task_struct* second = task_of(b.pid);
    sembuf give{0, 1, 0};
    KT_EXPECT_EQ(sys_semop(id, &give, 1), 0);
    KT_EXPECT(task_of(a.pid)->state == TASK_RUNNING);
    KT_EXPECT(second->state == TASK_INTERRUPTIBLE);
    KT_EXPECT(ipc_helper_finish(&a));
    KT_EXPECT_EQ(a.result, 0);
    KT_EXPECT(!b.done);
    KT_EXPECT_EQ(semctl_value(id, 0, GETNCNT), 1);
    KT_EXPECT_EQ(sys_semop(id, &give, 1), 0);
    KT_EXPECT(ipc_helper_finish(&b));
    KT_EXPECT_EQ(b.result, 0);
}

// Once the limits were raised, a set's size was worked out in 32 bits and a huge set got a
// block of a few bytes that later operations wrote past.
KTEST(ipc, sem_sizes_that_wrap_are_refused) {
    ipc_caller caller;
    int saved[4];
    memcpy(saved, sem_ctls, sizeof saved);
    sem_ctls[SEM_LIMIT_PER_SET] = sem_ctls[SEM_LIMIT_TOTAL] = sem_ctls[SEM_LIMIT_OPS] = 0x7fffffff;
    int total = sem_total_count, sets = sem_id_table.in_use;
    const int huge[] = {0x20000000, 0x7fffffff, sem_ctls_max[SEM_LIMIT_PER_SET] + 1};
    for (int nsems : huge) KT_EXPECT_EQ(new_set(nsems), -ENOMEM);
    KT_EXPECT_EQ(sem_total_count, total);
    KT_EXPECT_EQ(sem_id_table.in_use, sets);
    // The largest set the bounds allow is made whole: its last value can be set and read.
    long id = new_set(sem_ctls_max[SEM_LIMIT_PER_SET]);
    KT_EXPECT(id >= 0);
    if (id >= 0) {
        sembuf last{u16(sem_ctls_max[SEM_LIMIT_PER_SET] - 1), 7, SEM_UNDO};
        KT_EXPECT_EQ(sys_semop(id, &last, 1), 0);
        KT_EXPECT_EQ(semctl_value(id, sem_ctls_max[SEM_LIMIT_PER_SET] - 1, GETVAL), 7);
        // 6 x count past the word is refused before any copy.
        sembuf ops[1] = {};
        KT_EXPECT_EQ(sys_semop(id, ops, 0x2aaaaaab), -E2BIG);
        KT_EXPECT_EQ(sys_semop(id, ops, 0x7fffffff), -E2BIG);
    }
    memcpy(sem_ctls, saved, sizeof saved);
}

// Undo at exit could push a value past the largest a semaphore may hold.
KTEST(ipc, sem_undo_at_exit_stops_at_semvmx) {
    ipc_caller caller;
    long id = new_set(1);
    KT_EXPECT_EQ(semctl_value(id, 0, SETVAL, 10), 0);
    sembuf take_five{0, -5, SEM_UNDO};
    test_gate gate;
    test_gate_init(&gate);
    gated_semop pack{id, &take_five, &gate};
    long pid = spawn_gated_semop(&pack);
    test_run_until([&] { return semctl_value(id, 0, GETVAL) == 5; });
    sembuf fill{0, SEMVMX - 5, 0};
    KT_EXPECT_EQ(sys_semop(id, &fill, 1), 0);
    test_gate_open(&gate);
    int status = -1;
    KT_EXPECT_EQ(reap(pid, &status), pid);
    KT_EXPECT_EQ(semctl_value(id, 0, GETVAL), SEMVMX);
}
