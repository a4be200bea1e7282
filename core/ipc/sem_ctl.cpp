// The control call of semaphore sets, their /proc/sysvipc text and the boot set-up.
#include <tavek/sem.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <tavek/time.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/proc_fs.h>
#include <asm/uaccess.h>

// Reads and changes semaphore sets on request of sys_semctl, which splits the version from the
// command and passes it to one of three handlers. sem_ctl_info answers table-wide queries and
// lookups by slot, sem_ctl_main works on the values of one set, and sem_ctl_down changes its
// ownership or removes it. Handlers that store new values first clear the matching undo
// adjustments and then run sem_update_queue, since sleepers may be able to proceed. Where a buffer
// allocation or a user copy may sleep before the set is used again, sem_revalidate confirms that
// it is still the same set. The /proc text and the boot set-up use the same id table.
static inline semaphore_set* set_of(ipc_perm_record* p) { return reinterpret_cast<semaphore_set*>(p); }
static inline s32 now() { return s32(xtime.tv_sec); }
constexpr int sem_stack_array = 256;

static void sem_fill_stat(const semaphore_set* set, semid64_ds* out) {
    memset(out, 0, sizeof *out);
    ipc_perm_to_ipc64(&set->perm, &out->perm);
    out->otime = set->otime;
    out->ctime = set->ctime;
    out->nsems = u32(set->nsems);
}

// Works from the wide record in both cases, so callers fill one layout only. In the old layout
// nsems is cut to 16 bits.
extern "C" int sem_copy_stat_out(void* user, const semid64_ds* record, int version) {
    if (version == IPC_64) return user_write_block(user, record, sizeof *record) ? -EFAULT : 0;
    semid_old_ds old{};
    ipc64_perm_to_old(&record->perm, &old.perm);
    old.otime = record->otime;
    old.ctime = record->ctime;
    old.nsems = u16(record->nsems);
    return user_write_block(user, &old, sizeof old) ? -EFAULT : 0;
}

static long sem_ctl_info(long id, int command, int version, void* buffer) {
    if (command == SEM_STAT) {
        // For SEM_STAT the id is a slot index, not a full id, and is bounded by the table size.
        // The full id is the return value, so a caller can scan the slots and learn the ids.
        if (id >= sem_id_table.size) return -EINVAL;
        auto set = set_of(ipc_lookup(&sem_id_table, int(id)));
        if (!set) return -EINVAL;
        if (ipc_check_perms(&set->perm, IPC_PERM_READ)) return -EACCES;
        semid64_ds out;
        sem_fill_stat(set, &out);
        if (sem_copy_stat_out(buffer, &out, version)) return -EFAULT;
        return ipc_build_id(int(id), set->perm.seq);
    }
    seminfo info{};
    int max_id;
    {
        semaphore_guard guard(&sem_id_table.table_sem);
        info.map = 32000;
        info.mni = sem_ctls[SEM_LIMIT_SETS];
        info.mns = sem_ctls[SEM_LIMIT_TOTAL];
        info.mnu = 32000;
        info.msl = sem_ctls[SEM_LIMIT_PER_SET];
        info.opm = sem_ctls[SEM_LIMIT_OPS];
        info.ume = 32;
        info.vmx = SEMVMX;
        // SEM_INFO replaces two of the fixed figures with live ones: the number of sets in usz and
        // of semaphores in aem.
        if (command == SEM_INFO) {
            info.usz = sem_id_table.in_use;
            info.aem = sem_total_count;
        } else {
            info.usz = 20;
            info.aem = 32767;
        }
        max_id = sem_id_table.max_id;
    }
    // Done outside the guard's scope, so a fault on the user buffer does not hold up the table.
    if (user_write_block(buffer, &info, sizeof info)) return -EFAULT;
    return max_id < 0 ? 0 : max_id;
}

// The GETALL/SETALL array: on the stack for small sets, else a buffer that the set may have
// changed under while it was allocated.
struct sem_array_buffer {
    u16 fast[sem_stack_array];
    u16* values = fast;
    unsigned long bytes = 0;
    // values differs from fast only after an allocation, so small sets free nothing.
    ~sem_array_buffer() {
        if (values != fast) ipc_free_buffer(values, bytes);
    }
    // A set of up to 256 semaphores uses the stack array and needs no second check, as nothing has
    // slept. For 300 it allocates 600 bytes and then revalidates the set. If that fails, the
    // destructor still frees the buffer.
    int get(semaphore_set* set, int id, int flag) {
        int nsems = set->nsems;
        if (nsems <= sem_stack_array) return 0;
        bytes = 2ul * nsems;
        auto v = static_cast<u16*>(ipc_alloc_buffer(bytes));
        if (!v) return -ENOMEM;
        values = v;
        return sem_revalidate(id, set, nsems, flag);
    }
};

// Clears the adjustments of one semaphore, or of the whole set when only is negative. They refer
// to values that no longer count: with an adjustment of +1 left behind, a semaphore set to 5 would
// become 6 when that task exits.
static void sem_clear_undo(semaphore_set* set, int only) {
    for (sem_undo_record* u = set->undo_list; u; u = u->set_next) {
        if (only >= 0)
            u->adjust[only] = 0;
        else
            for (int i = 0; i < set->nsems; ++i) u->adjust[i] = 0;
    }
}

static long sem_ctl_main(long id, long number, int command, int version, const u32* argument) {
    auto set = set_of(ipc_lookup(&sem_id_table, int(id)));
    if (!set) return -EINVAL;
    if (ipc_seq_stale(&set->perm, int(id))) return -EIDRM;
    bool change = command == SETVAL || command == SETALL;
    if (ipc_check_perms(&set->perm, change ? IPC_PERM_WRITE : IPC_PERM_READ)) return -EACCES;
    // The argument word is a user address for IPC_STAT, GETALL and SETALL, while SETVAL below
    // takes the same word as the new value.
    void* user = reinterpret_cast<void*>(*argument);
    int nsems = set->nsems;
    switch (command) {
    case IPC_STAT: {
        semid64_ds out;
        sem_fill_stat(set, &out);
        return sem_copy_stat_out(user, &out, version);
    }
    case GETALL: {
        sem_array_buffer a;
        if (int error = a.get(set, int(id), IPC_PERM_READ)) return error;
        for (int i = 0; i < nsems; ++i) a.values[i] = u16(set->values[i].value);
        if (user_write_block(user, a.values, 2ul * nsems)) return -EFAULT;
        return 0;
    }
    case SETALL: {
        sem_array_buffer a;
        if (nsems > sem_stack_array) {
            a.bytes = 2ul * nsems;
            a.values = static_cast<u16*>(ipc_alloc_buffer(a.bytes));
            if (!a.values) {
                // Points back at the stack array so that the destructor does not try to free a
                // null buffer.
                a.values = a.fast;
                return -ENOMEM;
            }
        }
        if (user_read_block(a.values, user, 2ul * nsems)) return -EFAULT;
        // The whole array is checked before the first value is stored, so one bad entry leaves the
        // set unchanged.
        for (int i = 0; i < nsems; ++i)
            if (a.values[i] > SEMVMX) return -ERANGE;
        // Allocation and user copy may both have slept. The check comes after the last of them and
        // before set is touched again.
        if (int error = sem_revalidate(int(id), set, nsems, IPC_PERM_WRITE)) return error;
        for (int i = 0; i < nsems; ++i) set->values[i].value = a.values[i];
        sem_clear_undo(set, -1);
        set->ctime = now();
        sem_update_queue(set);
        return 0;
    }
    default:
        break;
    }
    // Only the commands for a single semaphore get this far; those above ignore number.
    if (number < 0 || number >= nsems) return -EINVAL;
    sem_value* v = &set->values[number];
    switch (command) {
    case GETVAL: return v->value;
    // The upper half holds the previous pid, which sem_unwind needs, so only the lower half is
    // reported.
    case GETPID: return v->last_op_pid & 0xffff;
    case GETNCNT: return sem_count_decreasers(set, int(number));
    case GETZCNT: return sem_count_zero_waiters(set, int(number));
    case SETVAL: {
        // Compared as unsigned, so a negative value fails too: -1 arrives as 0xffffffff.
        if (*argument > u32(SEMVMX)) return -ERANGE;
        sem_clear_undo(set, int(number));
        v->value = s32(*argument);
        v->last_op_pid = u32(current->pid);
        set->ctime = now();
        sem_update_queue(set);
        return 0;
    }
    }
    return -EINVAL;
}

static long sem_ctl_down(long id, int command, int version, const u32* argument) {
    u32 uid = 0, gid = 0, mode = 0;
    // The new owner and mode are read before table_sem is taken. IPC_RMID does not look at the
    // argument at all.
    if (command == IPC_SET) {
        void* user = reinterpret_cast<void*>(*argument);
        if (version == IPC_64) {
            semid64_ds in;
            if (user_read_block(&in, user, sizeof in)) return -EFAULT;
            uid = in.perm.uid, gid = in.perm.gid, mode = in.perm.mode;
        } else {
            semid_old_ds in;
            if (user_read_block(&in, user, sizeof in)) return -EFAULT;
            uid = in.perm.uid, gid = in.perm.gid, mode = in.perm.mode;
        }
    }
    semaphore_guard guard(&sem_id_table.table_sem);
    auto set = set_of(ipc_lookup(&sem_id_table, int(id)));
    if (!set) return -EINVAL;
    if (ipc_seq_stale(&set->perm, int(id))) return -EIDRM;
    task_struct* t = current;
    // Owner or creator may change or remove the set. The capability is asked for only when neither
    // matches.
    if (t->euid != set->perm.cuid && t->euid != set->perm.uid && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (command == IPC_RMID) {
        sem_set_destroy(int(id));
        return 0;
    }
    set->perm.uid = uid;
    set->perm.gid = gid;
    // Bits above the nine permission bits are kept from the old mode.
    set->perm.mode = (set->perm.mode & ~0x1ffu) | (mode & 0x1ff);
    set->ctime = now();
    return 0;
}

extern "C" long sys_semctl(long id, long number, long command, const u32* argument) {
    if (id < 0) return -EINVAL;
    int cmd = int(command);
    int version = ipc_split_version(&cmd);
    switch (cmd) {
    case IPC_RMID:
    case IPC_SET: return sem_ctl_down(id, cmd, version, argument);
    case IPC_STAT:
    case GETPID:
    case GETVAL:
    case GETALL:
    case GETNCNT:
    case GETZCNT:
    case SETVAL:
    case SETALL: return sem_ctl_main(id, number, cmd, version, argument);
    case IPC_INFO:
    case SEM_STAT:
    case SEM_INFO: return sem_ctl_info(id, cmd, version, reinterpret_cast<void*>(*argument));
    default: return -EINVAL;
    }
}

// At the minimum widths a line takes 85 bytes, within the 256 that ipc_proc_produce leaves free.
static int sem_proc_line(ipc_perm_record* p, int index, char* out) {
    auto set = set_of(p);
    return sprintf(out, "%10d %10d  %4o %10lu %5u %5u %5u %5u %10lu %10lu\n", set->perm.key,
                   ipc_build_id(index, set->perm.seq), set->perm.mode,
                   (unsigned long)set->nsems, set->perm.uid, set->perm.gid, set->perm.cuid,
                   set->perm.cgid, (unsigned long)set->otime, (unsigned long)set->ctime);
}

extern "C" int sysvipc_sem_read(char* page, char** start, long offset, int count, int* eof,
                                void*) {
    return ipc_proc_produce(&sem_id_table,
                            "       key      semid perms      nsems   uid   gid  cuid  cgid      "
                            "otime      ctime\n",
                            sem_proc_line, page, start, offset, count, eof);
}

extern "C" void sem_boot_init() {
    sem_total_count = 0;
    // The table is set up before the /proc entry is created, because a read of that entry walks
    // the table.
    ipc_init_ids(&sem_id_table, sem_ctls[SEM_LIMIT_SETS]);
    proc_entry* e = create_proc_entry("sysvipc/sem", 0, nullptr);
    if (e) {
        e->read_proc = sysvipc_sem_read;
        e->data = nullptr;
    }
}
