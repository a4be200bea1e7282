// The control call of message queues, their /proc/sysvipc text and the boot set-up.
#include <tavek/msg.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <tavek/time.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/proc_fs.h>
#include <asm/uaccess.h>

extern "C" {
// These limits are what msg_info reports. msg_ctlmnb also caps the qbytes that IPC_SET accepts
// without CAP_SYS_RESOURCE, and msg_ctlmni is handed to the id table in msg_boot_init.
constinit int msg_ctlmax = 8192;
constinit int msg_ctlmnb = 16384;
constinit int msg_ctlmni = 16;
}

// The cast holds only while perm is the first member of message_queue. A null record then stays
// null, which msg_ctl_down relies on when it tests q.
static inline message_queue* queue_of(ipc_perm_record* p) { return reinterpret_cast<message_queue*>(p); }
// Clips instead of dropping the high bits: 70000 becomes 65535, where a plain u16 cast would give
// 4464.
static inline u16 fit16(u32 v) { return v > 0xffff ? 0xffff : u16(v); }

// MSG_INFO puts live usage into the three fields that IPC_INFO fills with fixed figures. The
// return value is the table's max_id, with a negative one turned into 0 so that it does not read
// as an error code.
static long msg_info(int command, void* buffer) {
    msginfo info{};
    int max_id;
    {
        semaphore_guard guard(&msg_id_table.table_sem);
        info.max = msg_ctlmax;
        info.mnb = msg_ctlmnb;
        info.mni = msg_ctlmni;
        info.ssz = 16;
        info.seg = 16384;
        if (command == MSG_INFO) {
            info.pool = msg_id_table.in_use;
            info.map = msg_total_count;
            info.tql = msg_total_bytes;
        } else {
            info.pool = 256;
            info.map = 16384;
            info.tql = 16384;
        }
        max_id = msg_id_table.max_id;
    }
    // The copy waits until the guard's scope has ended, so a page fault on the user buffer is not
    // taken with table_sem held.
    if (user_write_block(buffer, &info, sizeof info)) return -EFAULT;
    return max_id < 0 ? 0 : max_id;
}

static long msg_stat(long id, int command, int version, void* buffer) {
    long result;
    int error;
    // With a record found, result is the value to return to the caller; with a null record, error
    // is.
    ipc_perm_record* record = ipc_stat_lookup(&msg_id_table, id, command == MSG_STAT, &result, &error);
    if (!record) return error;
    message_queue* q = queue_of(record);
    msqid64_ds out{};
    ipc_perm_to_ipc64(&q->perm, &out.perm);
    out.stime = q->stime;
    out.rtime = q->rtime;
    out.ctime = q->ctime;
    out.cbytes = q->cbytes;
    out.qnum = q->qnum;
    out.qbytes = q->qbytes;
    out.lspid = q->lspid;
    out.lrpid = q->lrpid;
    if (version == IPC_64) {
        if (user_write_block(buffer, &out, sizeof out)) return -EFAULT;
        return result;
    }
    msqid_old_ds old{};
    ipc64_perm_to_old(&out.perm, &old.perm);
    old.stime = out.stime;
    old.rtime = out.rtime;
    old.ctime = out.ctime;
    // The old layout carries the byte counts twice. With 100000 bytes queued, lcbytes gets 100000
    // and the 16-bit cbytes gets 65535.
    old.lcbytes = out.cbytes;
    old.lqbytes = out.qbytes;
    old.cbytes = fit16(out.cbytes);
    old.qnum = fit16(out.qnum);
    old.qbytes = fit16(out.qbytes);
    old.lspid = u16(out.lspid);
    old.lrpid = u16(out.lrpid);
    if (user_write_block(buffer, &old, sizeof old)) return -EFAULT;
    return result;
}

struct msg_set_values {
    u32 qbytes, uid, gid, mode;
};

static int msg_read_set(void* buffer, int version, msg_set_values* v) {
    if (version == IPC_64) {
        msqid64_ds in;
        if (user_read_block(&in, buffer, sizeof in)) return -EFAULT;
        *v = {in.qbytes, in.perm.uid, in.perm.gid, in.perm.mode};
    } else {
        // The old layout has a narrow and a wide limit, and a non-zero narrow one wins: qbytes
        // 4096 gives 4096, while qbytes 0 with lqbytes 100000 gives 100000.
        msqid_old_ds in;
        if (user_read_block(&in, buffer, sizeof in)) return -EFAULT;
        *v = {in.qbytes ? u32(in.qbytes) : in.lqbytes, in.perm.uid, in.perm.gid, in.perm.mode};
    }
    return 0;
}

static long msg_ctl_down(long id, int command, int version, void* buffer) {
    msg_set_values v{};
    // User memory is read before table_sem is taken, so a fault here cannot stall other users of
    // the table. IPC_RMID needs no buffer and skips this.
    if (command == IPC_SET) {
        if (!buffer) return -EFAULT;
        if (msg_read_set(buffer, version, &v)) return -EFAULT;
    }
    semaphore_guard guard(&msg_id_table.table_sem);
    auto q = queue_of(ipc_lookup(&msg_id_table, int(id)));
    if (!q) return -EINVAL;
    // The slot is occupied, but by a later queue than the one this id named, hence a different
    // error from that of an empty slot.
    if (ipc_seq_stale(&q->perm, int(id))) return -EIDRM;
    task_struct* t = current;
    if (t->euid != q->perm.cuid && t->euid != q->perm.uid && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (command == IPC_RMID) {
        msg_queue_destroy(int(id));
        return 0;
    }
    // Checked before the first field is written, so a refused call leaves the queue as it was.
    if (v.qbytes > u32(msg_ctlmnb) && !capable(CAP_SYS_RESOURCE)) return -EPERM;
    q->qbytes = v.qbytes;
    q->perm.uid = v.uid;
    q->perm.gid = v.gid;
    // Only the nine permission bits come from the caller; higher bits survive. Octal 1600 set with
    // 644 becomes 1644.
    q->perm.mode = (q->perm.mode & ~0x1ffu) | (v.mode & 0x1ff);
    q->ctime = s32(xtime.tv_sec);
    // Receivers search again, senders look at the new capacity.
    msg_wake_receivers(q, -EAGAIN);
    msg_wake_senders(q, false);
    return 0;
}

extern "C" long sys_msgctl(long id, long command, void* buffer) {
    if (id < 0 || command < 0) return -EINVAL;
    int cmd = int(command);
    // This takes a pointer to cmd and may change it, so it has to run before the switch.
    int version = ipc_split_version(&cmd);
    switch (cmd) {
    case IPC_INFO:
    case MSG_INFO:
        if (!buffer) return -EFAULT;
        return msg_info(cmd, buffer);
    case IPC_STAT:
    case MSG_STAT:
        if (!buffer) return -EFAULT;
        return msg_stat(id, cmd, version, buffer);
    case IPC_SET:
    case IPC_RMID:
        return msg_ctl_down(id, cmd, version, buffer);
    default:
        return -EINVAL;
    }
}

// ipc_proc_produce keeps 256 bytes free for each line. At the minimum field widths this one takes
// 120, so new columns must respect that room.
static int msg_proc_line(ipc_perm_record* p, int index, char* out) {
    auto q = queue_of(p);
    return sprintf(out,
                   "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10lu %10lu %10lu\n",
                   q->perm.key, ipc_build_id(index, q->perm.seq),
                   q->perm.mode, (unsigned long)q->cbytes, (unsigned long)q->qnum,
                   unsigned(q->lspid), unsigned(q->lrpid), q->perm.uid, q->perm.gid,
                   q->perm.cuid, q->perm.cgid, (unsigned long)q->stime,
                   (unsigned long)q->rtime, (unsigned long)q->ctime);
}

extern "C" int sysvipc_msg_read(char* page, char** start, long offset, int count, int* eof,
                                void*) {
    return ipc_proc_produce(&msg_id_table,
                            "       key      msqid perms      cbytes       qnum lspid lrpid   uid "
                            "  gid  cuid  cgid      stime      rtime      ctime\n",
                            msg_proc_line, page, start, offset, count, eof);
}

extern "C" void msg_boot_init() {
    ipc_init_ids(&msg_id_table, msg_ctlmni);
    proc_entry* e = create_proc_entry("sysvipc/msg", 0, nullptr);
    // Without the entry only the text is missing; the table is already set up and message queues
    // still work.
    if (e) {
        e->read_proc = sysvipc_msg_read;
        e->data = nullptr;
    }
}
