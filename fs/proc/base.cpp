// The process directories under the /proc root: "self", one directory per task named by its
// pid, and the twelve entries in each. Their inodes are made on lookup from the task record,
// hold the task's block while they exist, and go as soon as nobody uses them.
#include "pid_inode.h"
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/read_write.h>
#include <tavek/namei.h>
#include <tavek/ptrace.h>
#include <tavek/super.h>
#include <tavek/mm_struct.h>
#include <tavek/sched.h>
#include <tavek/time.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

// Turns names under /proc into inodes tied to a task, and lists those names. proc_pid_lookup
// resolves "self" or a pid, and proc_base_lookup resolves an entry inside the pid directory; both
// get task inodes from proc_pid_make_inode, which takes a reference on the task's block that
// proc_pid_delete_inode gives back. Reads of the plain text entries go through proc_info_read to
// the text function chosen at lookup. A pid of 0 in the task record marks a reaped task, and it is
// tested before the record is used further.
struct pid_entry {
    int type;
    int len;
    const char* name;
    u32 mode;
};

// Each length must equal that of its name, since lookup compares it and the listing passes it on.
// The order fixes the listing position: f_pos 2 is "fd" and f_pos 5 is "cmdline". A new type also
// needs a case in proc_base_lookup.
constexpr pid_entry pid_dir_entries[] = {
    {PROC_PID_FD, 2, "fd", S_IFDIR | 0500},
    {PROC_PID_ENVIRON, 7, "environ", S_IFREG | 0400},
    {PROC_PID_STATUS, 6, "status", S_IFREG | 0444},
    {PROC_PID_CMDLINE, 7, "cmdline", S_IFREG | 0444},
    {PROC_PID_STAT, 4, "stat", S_IFREG | 0444},
    {PROC_PID_STATM, 5, "statm", S_IFREG | 0444},
    {PROC_PID_MAPS, 4, "maps", S_IFREG | 0444},
    {PROC_PID_MEM, 3, "mem", S_IFREG | 0600},
    {PROC_PID_CWD, 3, "cwd", S_IFLNK | 0777},
    {PROC_PID_ROOT, 4, "root", S_IFLNK | 0777},
    {PROC_PID_EXE, 3, "exe", S_IFLNK | 0777},
    {PROC_PID_MOUNTS, 6, "mounts", S_IFREG | 0444},
};
constexpr int pid_dir_entry_count = sizeof pid_dir_entries / sizeof pid_dir_entries[0];

// Pids collected per call of the root's listing.
constexpr int pid_list_batch = 20;

// The reference is a count on the page of the task record, so the memory outlives the task's
// reaping and its pid can still be read as 0.
void task_block_get(task_struct* t) {
    __atomic_add_fetch(&virt_to_page(t)->use_count, 1, __ATOMIC_SEQ_CST);
}

void task_block_put(task_struct* t) { free_pages(reinterpret_cast<unsigned long>(t), 1); }

// Asks for the dentry to go once unused, so a later lookup makes a new inode with the task's owner
// at that time.
int pid_delete_dentry(dentry*) { return 1; }

// A pid directory stays valid while its task has not been reaped.
int pid_base_revalidate(dentry* d, int) {
    if (proc_task(d->d_inode)->pid) return 1;
    // Unhashed, so a later task with the same pid gets a directory of its own.
    d_drop(d);
    return 0;
}

constexpr dentry_operations pid_base_dentry_operations = {
    .revalidate = pid_base_revalidate,
    .delete_entry = pid_delete_dentry,
};

constexpr dentry_operations pid_dentry_operations = {
    .delete_entry = pid_delete_dentry,
};

// Text files: the whole text is made into a page on every read.
ssize_t proc_info_read(file* f, char* buffer, size_t count, loff_t* ppos) {
    inode* i = f->f_dentry->d_inode;
    if (count > size_t(PROC_READ_CHUNK)) count = PROC_READ_CHUNK;
    // A reaped task's record keeps pointers to what its exit already freed (its terminal).
    if (!proc_task(i)->pid) return -ESRCH;
    char* page = reinterpret_cast<char*>(__get_free_page(gfp_kernel));
    if (!page) return -ENOMEM;
    // The text function gets a bare page and no size, so it must keep within PAGE_SIZE; a negative
    // result is an error code to pass on.
    int length = proc_info(i)->op.text(proc_task(i), page);
    if (length < 0) {
        free_page(reinterpret_cast<unsigned long>(page));
        return length;
    }
    loff_t pos = *ppos;
    // A position at or past the end of the text made now reads as end of file.
    if (pos < 0 || pos >= length) {
        free_page(reinterpret_cast<unsigned long>(page));
        return 0;
    }
    // With a text of 300 bytes and position 250, a read of 100 is cut to 50.
    if (count > size_t(length - pos)) count = size_t(length - pos);
    unsigned long left = user_write_block(buffer, page + pos, count);
    free_page(reinterpret_cast<unsigned long>(page));
    if (left) return -EFAULT;
    *ppos = pos + loff_t(count);
    return ssize_t(count);
}

constexpr file_operations proc_info_file_operations = {
    .read = proc_info_read,
};

// The entry's owner was fixed when it was made: a set-uid exec since then does not show in
// it, so the environment asks the tracing rule itself, at open and again in every read.
int proc_environ_open(inode* i, file*) {
    return may_trace_task(proc_task(i)) ? 0 : -EACCES;
}

constexpr file_operations proc_environ_file_operations = {
    .read = proc_info_read,
    .open = proc_environ_open,
};

int proc_base_readdir(file* f, void* buffer, readdir_callback fill) {
    inode* i = f->f_dentry->d_inode;
    task_struct* task = proc_task(i);
    int pid = task->pid;
    if (!pid) return -ENOENT;
    if (!proc_fill_dots(f, buffer, fill, i->i_ino, PROC_ROOT_INODE)) return 0;
    // Positions 0 and 1 are the dots, so position 2 is table index 0. f_pos moves only after fill
    // has taken an entry, so a refused one is offered again on the next call.
    for (loff_t n = f->f_pos - 2; n < pid_dir_entry_count; n++) {
        const pid_entry& e = pid_dir_entries[n];
        // The shift leaves the file type bits as the directory entry type: S_IFDIR gives 4,
        // S_IFREG 8 and S_IFLNK 10.
        if (fill(buffer, e.name, e.len, f->f_pos, proc_pid_ino(pid, e.type), e.mode >> 12) < 0)
            return 0;
        f->f_pos++;
    }
    return 1;
}

dentry* proc_base_lookup(inode* dir, dentry* d) {
    const pid_entry* e = nullptr;
    // Comparing lengths first keeps "stat" from matching "statm" and memcmp from running past the
    // shorter name.
    for (const pid_entry& candidate : pid_dir_entries)
        if (u32(candidate.len) == d->d_name.len && !memcmp(candidate.name, d->d_name.name, candidate.len)) {
            e = &candidate;
            break;
        }
    if (!e) return ERR_PTR<dentry>(-ENOENT);
    // Null stands for a reaped task as well as for no free inode.
    inode* i = proc_pid_make_inode(dir->i_sb, proc_task(dir), e->type);
    if (!i) return ERR_PTR<dentry>(-EINVAL);
    i->i_mode = u16(e->mode);
    // Entries that use proc_info_read must set op.text here, because the read calls it without a
    // check; link entries set op.get_link in the same way.
    proc_inode_info* info = proc_info(i);
    switch (e->type) {
    case PROC_PID_FD:
        i->i_nlink = 2;
        i->i_ops = &proc_fd_inode_operations;
        i->i_fops = &proc_fd_operations;
        break;
    case PROC_PID_EXE:
        i->i_ops = &proc_pid_link_inode_operations;
        info->op.get_link = proc_exe_link;
        break;
    case PROC_PID_CWD:
        i->i_ops = &proc_pid_link_inode_operations;
        info->op.get_link = proc_cwd_link;
        break;
    case PROC_PID_ROOT:
        i->i_ops = &proc_pid_link_inode_operations;
        info->op.get_link = proc_root_link;
        break;
    case PROC_PID_ENVIRON:
        i->i_fops = &proc_environ_file_operations;
        info->op.text = proc_pid_environ;
        break;
    case PROC_PID_STATUS:
        i->i_fops = &proc_info_file_operations;
        info->op.text = proc_pid_status;
        break;
    case PROC_PID_STAT:
        i->i_fops = &proc_info_file_operations;
        info->op.text = proc_pid_stat;
        break;
    case PROC_PID_CMDLINE:
        i->i_fops = &proc_info_file_operations;
        info->op.text = proc_pid_cmdline;
        break;
    case PROC_PID_STATM:
        i->i_fops = &proc_info_file_operations;
        info->op.text = proc_pid_statm;
        break;
    case PROC_PID_MAPS:
        i->i_fops = &proc_maps_operations;
        break;
    case PROC_PID_MEM:
        i->i_ops = &proc_mem_inode_operations;
        i->i_fops = &proc_mem_operations;
        break;
    case PROC_PID_MOUNTS:
        i->i_fops = &proc_mounts_operations;
        break;
    default:
        printk("procfs: impossible type (%d)", e->type);
        iput(i);
        return ERR_PTR<dentry>(-EINVAL);
    }
    // Set before d_add, so nobody can find the dentry without its operations.
    d->d_ops = &pid_dentry_operations;
    d_add(d, i);
    // Null tells the caller that the lookup succeeded with the dentry it passed in.
    return nullptr;
}

constexpr inode_operations proc_base_inode_operations = {
    .lookup = proc_base_lookup,
};

constexpr file_operations proc_base_operations = {
    .read = generic_read_dir,
    .readdir = proc_base_readdir,
};

int proc_self_readlink(dentry* d, char* buffer, int buflen) {
    char text[16];
    // Taken from the calling process on each use, so one "self" inode serves them all.
    snprintf(text, sizeof text, "%d", current->pid);
    return vfs_readlink(d, buffer, buflen, text);
}

int proc_self_follow_link(dentry*, path_walk_state* walk) {
    char text[16];
    snprintf(text, sizeof text, "%d", current->pid);
    return vfs_follow_link(walk, text);
}

// Up to max pids of tasks after the first skip ones (pid 0 not counted).
int get_pid_list(loff_t skip, int* pids, int max) {
    int n = 0;
    for_each_task(p) {
        if (!p->pid) continue;
        // Positions are counted afresh on each call: a skip of 20 passes over the first 20 tasks
        // and starts with the 21st.
        if (skip > 0) {
            skip--;
            continue;
        }
        pids[n++] = p->pid;
        // Tested after the store, so max must be at least 1.
        if (n == max) break;
    }
    return n;
}

}  // namespace

constexpr inode_operations proc_self_inode_operations = {
    .readlink = proc_self_readlink,
    .follow_link = proc_self_follow_link,
};

// Parses a whole name as a decimal number, or gives -1. One spelling per number is accepted: "12"
// is 12, while "012", "1a" and the empty name fail.
long proc_name_number(const u8* name, u32 len, bool zero_allowed) {
    if (!len) return -1;
    if (zero_allowed && len == 1 && name[0] == '0') return 0;
    unsigned long value = 0;
    for (u32 k = 0; k < len; k++) {
        u8 c = name[k];
        if (c < '0' || c > '9') return -1;
        // Tested before the multiplication, so the result stays within 32 bits: the largest value
        // let through is 429496727, and with a last digit of 9 it becomes 4294967279.
        if (value >= 429496728) return -1;
        value = value * 10 + (c - '0');
        // The value is still 0 only after a leading zero, so "0" itself passes only through the
        // zero_allowed case above.
        if (!value) return -1;
    }
    return long(value);
}

extern "C" {

// Makes an inode that holds its own reference on the task's block, or returns null. The caller
// still has to set the mode and the operations.
inode* proc_pid_make_inode(super_block* sb, task_struct* task, int type) {
    inode* i = get_empty_inode();
    if (!i) return nullptr;
    i->i_sb = sb;
    i->i_dev = sb->sb_dev;
    i->i_atime = i->i_mtime = i->i_ctime = xtime.tv_sec;
    i->i_ino = proc_pid_ino(task->pid, type);
    // Tested before the reference is taken, so the inode given back here has no task to let go.
    if (!task->pid) {
        iput(i);
        return nullptr;
    }
    task_block_get(task);
    proc_inode_info* info = proc_info(i);
    info->task = task;
    info->type = type;
    i->i_uid = 0;
    i->i_gid = 0;
    // Entries of a task without memory, or with memory not marked dumpable, stay owned by root;
    // the pid directory itself shows the task's effective owner in either case.
    if (type == PROC_PID_INO || (task->mm && task->mm->dumpable)) {
        i->i_uid = task->euid;
        i->i_gid = task->egid;
    }
    return i;
}

// Gives back what the inode held and clears both pointers, so a second call would drop nothing
// twice.
void proc_pid_delete_inode(inode* i) {
    proc_inode_info* info = proc_info(i);
    if (info->held_file) fput(info->held_file);
    info->held_file = nullptr;
    if (info->task) task_block_put(info->task);
    info->task = nullptr;
}

dentry* proc_pid_lookup(inode* dir, dentry* d) {
    const u8* name = d->d_name.name;
    u32 len = d->d_name.len;
    if (len == 4 && !memcmp(name, "self", 4)) {
        inode* i = get_empty_inode();
        if (!i) return ERR_PTR<dentry>(-ENOMEM);
        i->i_sb = dir->i_sb;
        i->i_dev = dir->i_sb->sb_dev;
        i->i_ino = PROC_SELF;
        i->i_atime = i->i_mtime = i->i_ctime = xtime.tv_sec;
        i->i_mode = S_IFLNK | 0777;
        i->i_uid = i->i_gid = 0;
        i->i_size = 64;
        i->i_ops = &proc_self_inode_operations;
        d_add(d, i);
        return nullptr;
    }
    long pid = proc_name_number(name, len, false);
    // Catches names that are not numbers as well as values that turn negative in a 32-bit long.
    if (pid <= 0) return ERR_PTR<dentry>(-ENOENT);
    task_struct* task = pid_task_lookup(pid_t(pid));
    if (!task) return ERR_PTR<dentry>(-ENOENT);
    // Keeps the record in memory until the new inode has its own reference; this one is dropped
    // whether or not that worked.
    task_block_get(task);
    inode* i = proc_pid_make_inode(dir->i_sb, task, PROC_PID_INO);
    task_block_put(task);
    if (!i) return ERR_PTR<dentry>(-ENOENT);
    i->i_mode = S_IFDIR | 0555;
    i->i_ops = &proc_base_inode_operations;
    i->i_fops = &proc_base_operations;
    // Two links for a directory plus one for its only subdirectory, "fd".
    i->i_nlink = 3;
    i->i_flags |= INODE_FLAG_IMMUTABLE;
    d->d_ops = &pid_base_dentry_operations;
    d_add(d, i);
    return nullptr;
}

int proc_pid_readdir(file* f, void* buffer, readdir_callback fill) {
    // Offset 0 is "self" and offset n is the pid after the first n - 1, so f_pos must already have
    // reached PID_DIR_FIRST_ENTRY.
    loff_t n = f->f_pos - PID_DIR_FIRST_ENTRY;
    if (n == 0) {
        if (fill(buffer, "self", 4, f->f_pos, PROC_SELF, S_IFLNK >> 12) < 0) return 0;
        f->f_pos++;
        n = 1;
    }
    int pids[pid_list_batch];
    // One call lists at most pid_list_batch pids. The next goes on from f_pos: at offset 21 it
    // skips the 20 already given.
    int count = get_pid_list(n - 1, pids, pid_list_batch);
    for (int k = 0; k < count; k++) {
        char name[16];
        int len = snprintf(name, sizeof name, "%d", pids[k]);
        if (fill(buffer, name, len, f->f_pos, proc_pid_ino(pids[k], PROC_PID_INO), S_IFDIR >> 12) < 0)
            break;
        f->f_pos++;
    }
    return 0;
}

}  // extern "C"
