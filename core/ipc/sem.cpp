// Semaphore sets: creation, the all-or-none application of an operation list, the queue of
// waiting operations, undo records and their application at exit.
#include <tavek/sem.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/time.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

extern "C" {
// Indexed by the SEM_LIMIT_ constants. The minimum and maximum arrays below follow the same order.
constinit int sem_ctls[4] = {250, 32000, 32, 128};
constinit int sem_total_count = 0;

// An undo record and an operation list come from kmalloc, whose largest object is 128 kB.
constexpr int kmalloc_largest = 131072;
// An undo record is followed by one s16 per semaphore and must fit in a single kmalloc object. If
// the record took 24 bytes, the limit would be (131072 - 24) / 2 = 65524.
constexpr int per_set_max = (kmalloc_largest - int(sizeof(sem_undo_record))) / 2;
constinit const int sem_ctls_min[4] = {0, 0, 0, 0};
// The ceiling for the total stays per_set_max below the largest int, so a total at its limit plus
// one more set still fits in an int.
constinit const int sem_ctls_max[4] = {per_set_max, 0x7fffffff - per_set_max,
                                       kmalloc_largest / int(sizeof(sembuf)), IPCMNI};
}

static inline s32 now() { return s32(xtime.tv_sec); }
static inline semaphore_set* set_of(ipc_perm_record* p) { return reinterpret_cast<semaphore_set*>(p); }
// The set and its values share one buffer, at 8 bytes per semaphore. The 64-bit arithmetic keeps a
// large nsems from wrapping.
static inline u64 set_bytes(int nsems) { return sizeof(semaphore_set) + 8ull * u32(nsems); }

// Both callers in sys_semget hold table_sem, which covers the limit check, the new id and the
// update of sem_total_count. Returns the id or a negative error.
extern "C" int sem_set_create(s32 key, int nsems, int flags) {
    if (nsems <= 0) return -EINVAL;
    // The sum is formed in 64 bits so that it cannot overflow before it is compared.
    if (s64(sem_total_count) + nsems > sem_ctls[SEM_LIMIT_TOTAL]) return -ENOSPC;
    if (nsems > per_set_max) return -ENOMEM;
    auto set = static_cast<semaphore_set*>(ipc_alloc_buffer(set_bytes(nsems)));
    if (!set) return -ENOMEM;
    memset(set, 0, set_bytes(nsems));
    int index = ipc_add_id(&sem_id_table, &set->perm, sem_ctls[SEM_LIMIT_SETS]);
    if (index < 0) {
        ipc_free_buffer(set, set_bytes(nsems));
        return -ENOSPC;
    }
    sem_total_count += nsems;
    // The values lie directly behind the set in the same buffer, so freeing the set frees them
    // too.
    set->values = reinterpret_cast<sem_value*>(set + 1);
    set->perm.mode = u32(flags) & 0x1ff;
    set->perm.key = key;
    // An empty queue has pending_last pointing at the head pointer itself, so the first append
    // writes the head without a special case.
    set->pending_last = &set->pending;
    set->nsems = nsems;
    set->ctime = now();
    return ipc_build_id(index, set->perm.seq);
}

extern "C" long sys_semget(long key, long nsems, long flags) {
    // Zero passes here because a caller may look up an existing set without knowing its size;
    // sem_set_create refuses it for a new one.
    if (nsems < 0 || nsems > sem_ctls[SEM_LIMIT_PER_SET]) return -EINVAL;
    semaphore_guard guard(&sem_id_table.table_sem);
    if (key == IPC_PRIVATE) return sem_set_create(s32(key), int(nsems), int(flags));
    int index = ipc_find_key(&sem_id_table, s32(key));
    if (index < 0) {
        if (!(flags & IPC_CREAT)) return -ENOENT;
        return sem_set_create(s32(key), int(nsems), int(flags));
    }
    if ((flags & IPC_CREAT) && (flags & IPC_EXCL)) return -EEXIST;
    auto set = set_of(sem_id_table.entries[index]);
    BUG_ON(!set);
    if (u32(nsems) > u32(set->nsems)) return -EINVAL;
    if (ipc_check_perms(&set->perm, int(flags & 0xffff))) return -EACCES;
    return ipc_build_id(index, set->perm.seq);
}

// Takes back the operations [0, last] in reverse order.
static void sem_unwind(semaphore_set* set, sembuf* ops, int last, sem_undo_record* undo) {
    for (int i = last; i >= 0; --i) {
        sembuf* op = &ops[i];
        sem_value* v = &set->values[op->sem_num];
        v->value -= op->sem_op;
        // The low half holds the latest pid and the high half the one before. If 9 operates after
        // 7, the field is 7 << 16 | 9, and the shift brings 7 back.
        v->last_op_pid = u32(s32(v->last_op_pid) >> 16);
        if (op->sem_flg & SEM_UNDO) undo->adjust[op->sem_num] = s16(undo->adjust[op->sem_num] + op->sem_op);
    }
}

// Returns 0 when the whole list fits, 1 when the caller must sleep, or a negative error. Whatever
// is not 0 leaves values and adjustments as they were. With values {1, 0} and a decrease by 1 on
// each, the first gives 0, the second gives -1, both are taken back and the result is 1.
extern "C" int sem_try_ops(semaphore_set* set, sembuf* ops, int count, sem_undo_record* undo,
                           s32 pid, bool test) {
    int i;
    for (i = 0; i < count; ++i) {
        sembuf* op = &ops[i];
        sem_value* v = &set->values[op->sem_num];
        // A wait for zero fails before it has touched the semaphore, so unwinding starts at the
        // operation before it. The later checks run after the value has changed and start at i.
        if (op->sem_op == 0 && v->value != 0) {
            sem_unwind(set, ops, i - 1, undo);
            return (op->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
        }
        v->last_op_pid = (v->last_op_pid << 16) | (u32(pid) & 0xffff);
        v->value += op->sem_op;
        // The adjustment runs opposite to the operation, so that adding it at exit cancels the
        // operation: a decrease by 1 stores +1.
        if (op->sem_flg & SEM_UNDO) {
            int a = undo->adjust[op->sem_num] - op->sem_op;
            if (a < -32768 || a > 32767) {
                // The adjustment for this operation has not been stored, so the flag is cleared to
                // keep sem_unwind from reversing it. With adjust at -32768 and an operation of +1,
                // a would be -32769; unwinding with the flag set would leave -32767.
                op->sem_flg = s16(op->sem_flg & ~SEM_UNDO);
                sem_unwind(set, ops, i, undo);
                return -ERANGE;
            }
            undo->adjust[op->sem_num] = s16(a);
        }
        if (v->value < 0) {
            sem_unwind(set, ops, i, undo);
            return (op->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
        }
        if (v->value > SEMVMX) {
            sem_unwind(set, ops, i, undo);
            return -ERANGE;
        }
    }
    // A test run only asks whether the list would succeed, so it takes everything back and leaves
    // otime alone.
    if (test)
        sem_unwind(set, ops, count - 1, undo);
    else
        set->otime = now();
    return 0;
}

// prev_link is the address of the pointer that leads to this entry, either the head or the next
// field of its predecessor. Removal therefore needs no search and no case for the first entry.
static void sem_pending_append(semaphore_set* set, sem_pending_op* q) {
    q->next = nullptr;
    q->prev_link = set->pending_last;
    *set->pending_last = q;
    set->pending_last = &q->next;
}

static void sem_pending_prepend(semaphore_set* set, sem_pending_op* q) {
    q->next = set->pending;
    if (q->next)
        q->next->prev_link = &q->next;
    else
        set->pending_last = &q->next;
    set->pending = q;
    q->prev_link = &set->pending;
}

static void sem_pending_remove(semaphore_set* set, sem_pending_op* q) {
    *q->prev_link = q->next;
    if (q->next)
        q->next->prev_link = q->prev_link;
    else
        set->pending_last = q->prev_link;
    // A null prev_link means "not queued". sys_semop and sem_exit use it to decide whether they
    // still have to unlink the entry.
    q->prev_link = nullptr;
}

// Called after semaphore values may have changed. Entries with alter set are only tested and their
// task is woken to do the work; the others are applied here for the sleeper, taken off the queue
// and given their final status. An entry that still has to wait stays where it is.
extern "C" void sem_update_queue(semaphore_set* set) {
    sem_pending_op* next;
    for (sem_pending_op* q = set->pending; q; q = next) {
        // Read first, because q may be unlinked further down and its next field is then no longer
        // a place in the queue.
        next = q->next;
        if (q->status == 1) continue;
        int r = sem_try_ops(set, q->ops, q->count, q->undo, q->pid, q->alter != 0);
        if (r > 0) continue;
        wake_up_process(q->task);
        if (r == 0 && q->alter) {
            // The task applies its operations itself and then updates the queue again.
            q->status = 1;
            // The values are about to be changed by the woken task, so judging later entries
            // against them now would be premature. sys_semop resumes the scan once that task is
            // done.
            return;
        }
        q->status = r;
        sem_pending_remove(set, q);
    }
}

// Counts operations, not tasks: a list that decreases semaphore n twice adds 2. Operations with
// IPC_NOWAIT are left out because they do not wait.
static int sem_count_waiting(semaphore_set* set, int n, bool zero) {
    int total = 0;
    for (sem_pending_op* q = set->pending; q; q = q->next)
        for (int i = 0; i < q->count; ++i) {
            sembuf* op = &q->ops[i];
            if (op->sem_num != n || (op->sem_flg & IPC_NOWAIT)) continue;
            if (zero ? op->sem_op == 0 : op->sem_op < 0) ++total;
        }
    return total;
}
extern "C" int sem_count_decreasers(semaphore_set* set, int n) { return sem_count_waiting(set, n, false); }
extern "C" int sem_count_zero_waiters(semaphore_set* set, int n) { return sem_count_waiting(set, n, true); }

extern "C" void sem_set_destroy(int id) {
    auto set = set_of(ipc_remove_id(&sem_id_table, id));
    // The records belong to their tasks' lists and cannot be freed here. The -1 marks them as
    // dead, and the owner drops them in its next sys_semop with SEM_UNDO or in sem_exit.
    for (sem_undo_record* u = set->undo_list; u; u = u->set_next) u->semid = -1;
    sem_pending_op* next;
    for (sem_pending_op* q = set->pending; q; q = next) {
        // Entries live on the stacks of the sleeping tasks, so next is fetched before the owner is
        // woken.
        next = q->next;
        q->status = -EIDRM;
        q->prev_link = nullptr;
        wake_up_process(q->task);
    }
    set->pending = nullptr;
    sem_total_count -= set->nsems;
    ipc_free_buffer(set, set_bytes(set->nsems));
}

// For callers that may have slept since they looked the set up. The pointer comparison comes
// first, so set is read only if the table still holds it. The sequence and size checks then catch
// a new set that was placed at the same address.
extern "C" int sem_revalidate(int id, semaphore_set* set, int nsems, int flag) {
    if (ipc_lookup(&sem_id_table, id) != &set->perm || ipc_seq_stale(&set->perm, id) ||
        set->nsems != nsems)
        return -EIDRM;
    if (ipc_check_perms(&set->perm, flag)) return -EACCES;
    return 0;
}

extern "C" int sem_undo_alloc(semaphore_set* set, sem_undo_record** result, int id, int alter) {
    int nsems = set->nsems;
    u64 bytes = sizeof(sem_undo_record) + 2ull * u32(nsems);
    if (bytes > u64(kmalloc_largest)) return -ENOMEM;
    auto u = static_cast<sem_undo_record*>(kmalloc(bytes, gfp_kernel));
    if (!u) return -ENOMEM;
    memset(u, 0, bytes);
    // The allocation may sleep and the set may be removed meanwhile, so it is checked again before
    // the record is linked to it. nsems was saved earlier for the same reason.
    int error = sem_revalidate(id, set, nsems, alter ? IPC_PERM_WRITE : IPC_PERM_READ);
    if (error) {
        kfree(u);
        return error;
    }
    u->adjust = reinterpret_cast<s16*>(u + 1);
    u->semid = id;
    // The record joins two lists: the task's, walked at exit, and the set's, walked when the set
    // is removed or its values are set directly.
    u->proc_next = current->sem_undo_list;
    current->sem_undo_list = u;
    u->set_next = set->undo_list;
    set->undo_list = u;
    *result = u;
    return 0;
}

// Takes the record off the current task's list, frees it and returns its successor, so that
// sys_semop can go on walking from there.
extern "C" sem_undo_record* freeundos(semaphore_set*, sem_undo_record* record) {
    for (sem_undo_record** link = &current->sem_undo_list; *link; link = &(*link)->proc_next) {
        if (*link == record) {
            *link = record->proc_next;
            kfree(record);
            return *link;
        }
    }
    printk("freeundos undo list error id=%d\n", record->semid);
    return record->proc_next;
}

extern "C" long sys_semop(long id, void* user_ops, long count) {
    if (id < 0 || count < 1) return -EINVAL;
    if (count > sem_ctls[SEM_LIMIT_OPS]) return -E2BIG;
    sembuf fast[64];
    sembuf* ops = fast;
    u64 bytes = sizeof(sembuf) * u64(count);
    if (bytes > u64(kmalloc_largest)) return -E2BIG;
    if (count > 64) {
        ops = static_cast<sembuf*>(kmalloc(bytes, gfp_kernel));
        if (!ops) return -ENOMEM;
    }
    struct heap_ops {
        sembuf* ops;
        sembuf* fast;
        // Frees a heap copy on each return path below. The copy has to outlive the sleep, because
        // the queue entry points at it.
        ~heap_ops() {
            if (ops != fast) kfree(ops);
        }
    } release{ops, fast};
    if (user_read_block(ops, user_ops, bytes)) return -EFAULT;

    auto set = set_of(ipc_lookup(&sem_id_table, int(id)));
    if (!set) return -EINVAL;
    if (ipc_seq_stale(&set->perm, int(id))) return -EIDRM;
    // alter means that some value changes, decrease that some value goes down. The first picks the
    // permission and the queue end, the second becomes q.alter.
    bool undos = false, decrease = false, alter = false;
    for (long i = 0; i < count; ++i) {
        if (ops[i].sem_num >= set->nsems) return -EFBIG;
        if (ops[i].sem_flg & SEM_UNDO) undos = true;
        if (ops[i].sem_op < 0) decrease = true;
        if (ops[i].sem_op != 0) alter = true;
    }
    if (ipc_check_perms(&set->perm, alter ? IPC_PERM_WRITE : IPC_PERM_READ)) return -EACCES;

    sem_undo_record* undo = nullptr;
    if (undos) {
        sem_undo_record* u = current->sem_undo_list;
        while (u) {
            if (u->semid == int(id)) break;
            // Records of removed sets are cleared out on the way, which is why the successor may
            // come from freeundos.
            u = u->semid == -1 ? freeundos(set, u) : u->proc_next;
        }
        if (u)
            undo = u;
        else if (int error = sem_undo_alloc(set, &undo, int(id), alter))
            return error;
    }

    int r = sem_try_ops(set, ops, int(count), undo, current->pid, false);
    // Zero and negative results are final. Only a positive one leads to sleeping.
    if (r <= 0) {
        if (alter) sem_update_queue(set);
        return r;
    }

    // The entry lives on this stack, so it must be off the queue before the function returns.
    sem_pending_op q;
    q.set = set;
    q.id = int(id);
    q.ops = ops;
    q.count = int(count);
    q.undo = undo;
    q.pid = current->pid;
    // Holds decrease, not alter: a list that only raises values or waits for zero can be completed
    // by sem_update_queue itself, without this task running first.
    q.alter = decrease;
    if (alter)
        sem_pending_append(set, &q);
    else
        sem_pending_prepend(set, &q);
    current->sem_sleep_entry = &q;
    int result;
    for (;;) {
        // The default answer, which stands if a signal ends the sleep. sem_update_queue and
        // sem_set_destroy overwrite it.
        q.status = -EINTR;
        q.task = current;
        set_current_state(TASK_INTERRUPTIBLE);
        schedule();
        // The set may have been freed during the sleep, so the table is asked before set is used
        // again.
        if (!ipc_lookup(&sem_id_table, int(id))) {
            BUG_ON(q.prev_link);
            current->sem_sleep_entry = nullptr;
            return -EIDRM;
        }
        if (q.status == 1) {
            result = sem_try_ops(set, ops, int(count), undo, q.pid, false);
            // Another task was quicker and the list no longer fits. The entry is still queued, so
            // the task just sleeps again with status reset.
            if (result > 0) continue;
            break;
        }
        result = q.status;
        // Whoever finished the operation has already unlinked the entry, so nothing is left to do
        // but return its status.
        if (!q.prev_link) {
            current->sem_sleep_entry = nullptr;
            return result;
        }
        break;
    }
    current->sem_sleep_entry = nullptr;
    // Reached after a signal or after this task applied its own list. The entry is still queued in
    // both cases, and others may now be able to proceed.
    sem_pending_remove(set, &q);
    if (alter) sem_update_queue(set);
    return result;
}

extern "C" void sem_exit() {
    task_struct* t = current;
    // A task that dies in its semop sleep leaves an entry on its own stack, which must leave the
    // queue before the stack goes away.
    if (sem_pending_op* q = t->sem_sleep_entry) {
        t->sem_sleep_entry = nullptr;
        if (q->prev_link) {
            auto set = set_of(ipc_lookup(&sem_id_table, q->id));
            BUG_ON(!set);
            sem_pending_remove(set, q);
        }
    }
    sem_undo_record* next;
    for (sem_undo_record* u = t->sem_undo_list; u; u = next) {
        next = u->proc_next;
        auto set = u->semid == -1 ? nullptr : set_of(ipc_lookup(&sem_id_table, u->semid));
        if (set && !ipc_seq_stale(&set->perm, u->semid)) {
            sem_undo_record** link = &set->undo_list;
            while (*link && *link != u) link = &(*link)->set_next;
            if (!*link) {
                printk("sem_exit undo list error id=%d\n", u->semid);
            } else {
                *link = u->set_next;
                for (int i = 0; i < set->nsems; ++i) {
                    sem_value* v = &set->values[i];
                    // Gives back what the task took: a net decrease of 2 was stored as +2. Others
                    // may have changed the value since, so the sum is clamped to the range from 0
                    // to SEMVMX.
                    v->value += u->adjust[i];
                    if (v->value < 0) v->value = 0;
                    if (v->value > SEMVMX) v->value = SEMVMX;
                    v->last_op_pid = u32(t->pid);
                }
                set->otime = now();
                sem_update_queue(set);
            }
        }
        kfree(u);
    }
    t->sem_undo_list = nullptr;
}
