// System V semaphore sets: the set record, waiting operations, undo records and user layouts.
#pragma once
#include <tavek/ipc.h>

// Describes semaphore sets whose operation lists take effect as a whole or wait. sys_semop works
// on a list of sembuf entries, which sem_try_ops tries against the set's values; a list that has
// to wait is represented by a sem_pending_op on the set's queue, which sem_update_queue goes
// through again. Undo records tie a process's adjustments to the set so that sem_exit can apply
// them.
struct task_struct;

constexpr int SEM_UNDO = 0x1000;
constexpr int GETPID = 11;
constexpr int GETVAL = 12;
constexpr int GETALL = 13;
constexpr int GETNCNT = 14;
constexpr int GETZCNT = 15;
constexpr int SETVAL = 16;
constexpr int SETALL = 17;
constexpr int SEM_STAT = 18;
constexpr int SEM_INFO = 19;
constexpr int SEMVMX = 32767;

struct sem_value {
    s32 value;
    u32 last_op_pid;
};

struct sembuf {
    u16 sem_num;
    s16 sem_op;
    s16 sem_flg;
};
// There is no padding, so a user's array of three operations is 18 bytes and can be copied in one
// piece.
static_assert(sizeof(sembuf) == 6);

struct sem_pending_op;
struct sem_undo_record;

struct semaphore_set {
    ipc_perm_record perm;
    s32 otime, ctime;
    sem_value* values;
    sem_pending_op* pending;
    // Points at the link that ends the queue, so appending needs no walk; with an empty queue that
    // link is pending itself.
    sem_pending_op** pending_last;
    sem_undo_record* undo_list;
    s32 nsems;
};
static_assert(sizeof(semaphore_set) == 56);

struct sem_pending_op {
    sem_pending_op* next;
    sem_pending_op** prev_link;
    task_struct* task;
    sem_undo_record* undo;
    s32 pid;
    // Volatile because the sleeping task has to read it afresh after another task has changed it.
    volatile s32 status;
    semaphore_set* set;
    s32 id;
    sembuf* ops;
    s32 count;
    s32 alter;
};

// Sits on two lists at once, one for the process and one for the set, so it has to be unlinked
// from both before it is freed.
struct sem_undo_record {
    sem_undo_record* proc_next;
    sem_undo_record* set_next;
    s32 semid;
    s16* adjust;
};
static_assert(sizeof(sem_undo_record) == 16);

// User records.
struct semid64_ds {
    ipc64_perm perm;
    u32 reserved1;
    s32 otime;
    u32 reserved2;
    s32 ctime;
    u32 nsems;
    u32 reserved3[3];
};
static_assert(sizeof(semid64_ds) == 80);
static_assert(__builtin_offsetof(semid64_ds, nsems) == 64);

struct semid_old_ds {
    ipc_old_perm perm;
    s32 otime, ctime;
    u32 base, pending, pending_last, undo;
    u16 nsems;
    u16 pad;
};
static_assert(sizeof(semid_old_ds) == 56);

struct seminfo {
    s32 map, mni, mns, mnu, msl, opm, ume, usz, vmx, aem;
};
static_assert(sizeof(seminfo) == 40);

// The four values of the "sem" setting.
constexpr int SEM_LIMIT_PER_SET = 0, SEM_LIMIT_TOTAL = 1, SEM_LIMIT_OPS = 2, SEM_LIMIT_SETS = 3;

extern "C" {
extern int sem_ctls[4];
// What the "sem" setting accepts: no more than the allocations of a set, its undo record and
// an operation list can hold.
extern const int sem_ctls_min[4], sem_ctls_max[4];
extern int sem_total_count;

long sys_semget(long key, long nsems, long flags);
long sys_semop(long id, void* ops, long count);
long sys_semctl(long id, long number, long command, const u32* argument);
void sem_exit();

int sem_set_create(s32 key, int nsems, int flags);
int sem_try_ops(semaphore_set* set, sembuf* ops, int count, sem_undo_record* undo, s32 pid,
                bool test);
void sem_update_queue(semaphore_set* set);
int sem_count_decreasers(semaphore_set* set, int n);
int sem_count_zero_waiters(semaphore_set* set, int n);
void sem_set_destroy(int id);
int sem_revalidate(int id, semaphore_set* set, int nsems, int flag);
int sem_undo_alloc(semaphore_set* set, sem_undo_record** result, int id, int alter);
sem_undo_record* freeundos(semaphore_set* set, sem_undo_record* record);
int sem_copy_stat_out(void* user, const semid64_ds* record, int version);
int sysvipc_sem_read(char* page, char** start, long offset, int count, int* eof, void* data);
}
