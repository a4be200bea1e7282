// The control call of shared-memory segments, their /proc/sysvipc text and the boot set-up.
#include <tavek/shm.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <tavek/time.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/proc_fs.h>
#include <tavek/shmem.h>
#include <asm/uaccess.h>


// The cast changes no address, so it relies on the permission record lying at offset zero of
// shm_segment. A null record stays null, which lets callers test the result for a failed
// ipc_lookup.
static inline shm_segment* segment_of(ipc_perm_record* p) { return reinterpret_cast<shm_segment*>(p); }

// Besides filling the buffer, the call returns the highest slot in use, so a caller can walk slots
// 0 to that value with SHM_STAT.
static long shm_info_limits(int version, void* buffer) {
    if (version == IPC_64) {
        shminfo64 out{};
        out.shmmax = u32(shm_ctlmax);
        out.shmmin = 1;
        out.shmmni = u32(shm_ctlmni);
        out.shmseg = u32(shm_ctlmni);
        out.shmall = u32(shm_ctlall);
        if (user_write_block(buffer, &out, sizeof out)) return -EFAULT;
    } else {
        shminfo_old out{};
        // The limit is capped because the cast to s32 would turn a value such as 0x80000000
        // negative; the caller sees 0x7fffffff instead.
        out.shmmax = shm_ctlmax > 0x7fffffff ? 0x7fffffff : s32(shm_ctlmax);
        out.shmmin = 1;
        out.shmmni = shm_ctlmni;
        out.shmseg = shm_ctlmni;
        out.shmall = s32(shm_ctlall);
        if (user_write_block(buffer, &out, sizeof out)) return -EFAULT;
    }
    // An empty table has max_id -1, which would read as an error code if returned as it is. The
    // result is therefore 0 both for an empty table and for one that uses slot 0 alone.
    int max_id = shm_id_table.max_id;
    return max_id < 0 ? 0 : max_id;
}

static long shm_info_usage(void* buffer) {
    shm_usage out{};
    int max_id;
    {
        // The totals and max_id are gathered under one hold of the semaphore, so that they
        // describe the same moment. The block ends before the copy to user space, which may fault
        // and sleep.
        semaphore_guard guard(&shm_id_table.table_sem);
        unsigned long resident = 0, swapped = 0;
        shm_usage_totals(&resident, &swapped);
        out.used_ids = shm_id_table.in_use;
        out.shm_tot = u32(shm_total_pages);
        out.shm_rss = u32(resident);
        out.shm_swp = u32(swapped);
        max_id = shm_id_table.max_id;
    }
    if (user_write_block(buffer, &out, sizeof out)) return -EFAULT;
    return max_id < 0 ? 0 : max_id;
}

// SHM_STAT takes a slot index and returns the full identifier found there; IPC_STAT takes an
// identifier and returns 0. In both cases ipc_stat_lookup supplies the result, or the error code
// when it returns null.
static long shm_stat(long id, int command, int version, void* buffer) {
    long result;
    int error;
    ipc_perm_record* record = ipc_stat_lookup(&shm_id_table, id, command == SHM_STAT, &result, &error);
    if (!record) return error;
    shm_segment* s = segment_of(record);
    shmid64_ds out{};
    ipc_perm_to_ipc64(&s->perm, &out.perm);
    out.atime = s->atime;
    out.dtime = s->dtime;
    out.ctime = s->ctime;
    out.segsz = s->segsz;
    out.cpid = s->cpid;
    out.lpid = s->lpid;
    out.nattch = s->nattch;
    // The wide form is built first for both layouts; the old one is then narrowed from it, so a
    // new field has to be filled above this test to reach either.
    if (version == IPC_64) {
        if (user_write_block(buffer, &out, sizeof out)) return -EFAULT;
        return result;
    }
    shmid_old_ds old{};
    ipc64_perm_to_old(&out.perm, &old.perm);
    old.segsz = out.segsz;
    old.atime = out.atime;
    old.dtime = out.dtime;
    old.ctime = out.ctime;
    // The old layout keeps 16 bits of the process ids and the attach count: 65537 attaches are
    // reported as 1.
    old.cpid = u16(out.cpid);
    old.lpid = u16(out.lpid);
    old.nattch = u16(out.nattch);
    if (user_write_block(buffer, &old, sizeof old)) return -EFAULT;
    return result;
}

static long shm_lock(long id, int command) {
    // Owning the segment is not enough here. The capability is tested before the lookup, so a
    // caller without it gets -EPERM even for an identifier that does not exist.
    if (!capable(CAP_IPC_LOCK)) return -EPERM;
    shm_segment* s = segment_of(ipc_lookup(&shm_id_table, int(id)));
    if (!s) return -EINVAL;
    if (ipc_seq_stale(&s->perm, int(id))) return -EIDRM;
    bool lock = command == SHM_LOCK;
    // A segment without a file only has its mode bit changed.
    if (s->file) shmem_set_locked(s->file, lock);
    if (lock)
        s->perm.mode |= SHM_LOCKED;
    else
        s->perm.mode &= ~SHM_LOCKED;
    return 0;
}

// IPC_SET and IPC_RMID share the lookup and the ownership test. The user's record is read before
// the semaphore is taken, so a page fault does not sleep with it held and a failed copy leaves the
// segment untouched.
static long shm_ctl_down(long id, int command, int version, void* buffer) {
    u32 uid = 0, gid = 0, mode = 0;
    if (command == IPC_SET) {
        if (version == IPC_64) {
            shmid64_ds in;
            if (user_read_block(&in, buffer, sizeof in)) return -EFAULT;
            uid = in.perm.uid, gid = in.perm.gid, mode = in.perm.mode;
        } else {
            shmid_old_ds in;
            if (user_read_block(&in, buffer, sizeof in)) return -EFAULT;
            uid = in.perm.uid, gid = in.perm.gid, mode = in.perm.mode;
        }
    }
    semaphore_guard guard(&shm_id_table.table_sem);
    shm_segment* s = segment_of(ipc_lookup(&shm_id_table, int(id)));
    if (!s) return -EINVAL;
    if (ipc_seq_stale(&s->perm, int(id))) return -EIDRM;
    task_struct* t = current;
    // IPC_SET can change uid but not cuid, so the creator keeps control after handing the segment
    // to another user.
    if (t->euid != s->perm.uid && t->euid != s->perm.cuid && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (command == IPC_RMID) {
        // An attached segment keeps its table slot here, so calls that use its identifier still
        // reach it.
        if (s->nattch) {
            // Attached: no shmget finds it again, and the last detach destroys it.
            s->perm.key = IPC_PRIVATE;
            s->perm.mode |= SHM_DEST;
        } else {
            shm_segment_destroy(s);
        }
        return 0;
    }
    s->perm.uid = uid;
    s->perm.gid = gid;
    // Only the nine permission bits come from the user; the state bits above them, SHM_LOCKED and
    // SHM_DEST, must survive. A stored 0x380 combined with a requested 0xfff gives 0x200 | 0x1ff =
    // 0x3ff.
    s->perm.mode = (s->perm.mode & ~0x1ffu) | (mode & 0x1ff);
    s->ctime = s32(xtime.tv_sec);
    return 0;
}

extern "C" long sys_shmctl(long id, long command, void* buffer) {
    if (id < 0 || command < 0) return -EINVAL;
    int cmd = int(command);
    // The layout flag travels inside the command and has to be stripped first, or none of the case
    // labels would match a command that carries it.
    int version = ipc_split_version(&cmd);
    switch (cmd) {
    case IPC_INFO: return shm_info_limits(version, buffer);
    case SHM_INFO: return shm_info_usage(buffer);
    case IPC_STAT:
    case SHM_STAT: return shm_stat(id, cmd, version, buffer);
    case SHM_LOCK:
    case SHM_UNLOCK: return shm_lock(id, cmd);
    case IPC_RMID:
    case IPC_SET: return shm_ctl_down(id, cmd, version, buffer);
    default: return -EINVAL;
    }
}

// The field widths must stay in step with the heading in sysvipc_shm_read. The mode is printed in
// octal with its state bits, so a locked segment shows more than its permissions.
static int shm_proc_line(ipc_perm_record* p, int, char* out) {
    shm_segment* s = segment_of(p);
    return sprintf(out,
                   "%10d %10d  %4o %10u %5u %5u  %5d %5u %5u %5u %5u %10lu %10lu %10lu\n",
                   s->perm.key, s->id, s->perm.mode, s->segsz, unsigned(s->cpid),
                   unsigned(s->lpid), int(s->nattch), s->perm.uid, s->perm.gid, s->perm.cuid,
                   s->perm.cgid, (unsigned long)s->atime, (unsigned long)s->dtime,
                   (unsigned long)s->ctime);
}

extern "C" int sysvipc_shm_read(char* page, char** start, long offset, int count, int* eof,
                                void*) {
    return ipc_proc_produce(&shm_id_table,
                            "       key      shmid perms       size  cpid  lpid nattch   uid   gid "
                            " cuid  cgid      atime      dtime      ctime\n",
                            shm_proc_line, page, start, offset, count, eof);
}

extern "C" void shm_boot_init() {
    // One slot is enough to start with, as ipc_add_id grows the table on demand. The table is set
    // up before the proc entry that reads it appears; if that entry cannot be created, only the
    // text listing is lost.
    ipc_init_ids(&shm_id_table, 1);
    proc_entry* e = create_proc_entry("sysvipc/shm", 0, nullptr);
    if (e) {
        e->read_proc = sysvipc_shm_read;
        e->data = nullptr;
    }
}
