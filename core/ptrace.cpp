// Tracing, the part every processor shares: attaching a tracer, the check that the caller
// traces a stopped child, detaching, and copying to and from another task's memory.
#include "core/process/fork_internal.h"
#include <tavek/ptrace.h>
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/mm.h>
#include <tavek/rwsem.h>
#include <tavek/string.h>
#include <asm/cache.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/system.h>
#include <asm/uaccess.h>

namespace {

// The child leaves its family and the ring and comes back as the youngest child of parent,
// last in the ring. The caller masks interrupts.
void relink_under(task_struct* child, task_struct* parent) {
    // family_unlink may have to change the old parent's youngest_child, so it must run while
    // child->parent still names that parent; family_link needs the new one.
    family_unlink(child);
    task_ring_remove(child);
    child->parent = parent;
    task_ring_add(child);
    family_link(child);
}

// Without CAP_SYS_PTRACE a tracer may only take a task that runs with its own identity and
// no capability it lacks, and whose memory may be dumped.
bool may_attach(const task_struct* self, const task_struct* task) {
    // All three user and group ids of the task are compared with the caller's real ones, so a task
    // running a set-id program counts as foreign. task->mm is read without a test: both callers
    // rule out a task without a map first.
    bool foreign = self->uid != task->euid || self->uid != task->suid ||
                   self->uid != task->uid || self->gid != task->egid ||
                   self->gid != task->sgid || self->gid != task->gid ||
                   (task->caps_permitted & ~self->caps_permitted) || !task->mm->dumpable;
    return !foreign || capable(CAP_SYS_PTRACE);
}

// Size of the buffer on the kernel stack through which block transfers pass; 300 bytes go as 128,
// 128 and 44.
constexpr int block_piece = 128;

}  // namespace

extern "C" {

int ptrace_check_child(task_struct* child, int kill) {
    if (!(child->ptrace & PT_TRACED) || child->parent != current) return -ESRCH;
    // The tracer may touch the child's state only while it is stopped; a kill request does not
    // need that.
    if (!kill && child->state != TASK_STOPPED) return -ESRCH;
    return 0;
}

bool may_trace_task(const task_struct* task) {
    if (task == current) return true;
    if (!task->mm) return capable(CAP_SYS_PTRACE);
    return may_attach(current, task);
}

int ptrace_attach_task(task_struct* task) {
    task_struct* self = current;
    // Process 1 and below, the caller itself and tasks without user memory cannot be traced.
    if (task->pid <= 1 || task == self || !task->mm) return -EPERM;
    if (!may_attach(self, task)) return -EPERM;
    // One tracer at a time; a second attach would take the child away from the first.
    if (task->ptrace & PT_TRACED) return -EPERM;
    task->ptrace |= PT_TRACED;
    if (capable(CAP_SYS_PTRACE)) task->ptrace |= PT_PTRACE_CAP;
    {
        irq_save_guard masked;
        // Only parent changes. birth_parent stays, and ptrace_detach_task and report_zombie use it
        // to hand the task back.
        if (task->parent != self) relink_under(task, self);
    }
    // Sent after the relinking, so the stop finds the tracer as parent.
    send_kernel_signal(SIGSTOP, task);
    return 0;
}

int ptrace_detach_task(task_struct* child, unsigned long sig) {
    if (sig > 64) return -EIO;
    disable_single_step(child);
    child->ptrace = 0;
    // The stopped child picks up from exit_code the signal it goes on with; 0 means none.
    child->exit_code = int(sig);
    {
        irq_save_guard masked;
        relink_under(child, child->birth_parent);
    }
    wake_up_process(child);
    return 0;
}

int process_vm_copy(task_struct* task, unsigned long address, void* buffer, int length,
                    int write) {
    mm_struct* map = task->mm;
    if (!map) return 0;
    // The extra user keeps the map and its areas alive if the task exits during the copy.
    __atomic_add_fetch(&map->users, 1, __ATOMIC_SEQ_CST);
    char* from = static_cast<char*>(buffer);
    int done = 0;
    {
        read_guard held(&map->map_sem);
        while (done < length) {
            page* p;
            // One page at a time. A page that cannot be had ends the loop, and the caller gets the
            // count of bytes copied so far, possibly 0.
            if (get_user_pages(task, map, address, 1, write, 1, &p, nullptr) <= 0) break;
            unsigned long offset = address & (PAGE_SIZE - 1);
            int piece = int(PAGE_SIZE - offset);
            // A piece ends at the page boundary or with the request: 128 bytes from 0x1ff0 with 4
            // KB pages go as 16 and then 112.
            if (piece > length - done) piece = length - done;
            char* target = static_cast<char*>(page_address(p)) + offset;
            if (write) {
                memcpy(target, from, piece);
                unsigned long start = reinterpret_cast<unsigned long>(target);
                // The bytes may be instructions, such as a breakpoint, and the instruction cache
                // would otherwise still hold the old ones.
                flush_icache_range(start, start + piece);
            } else {
                memcpy(from, target, piece);
            }
            __free_page(p);
            done += piece;
            from += piece;
            address += piece;
        }
    }
    // Comes after the guard's scope has ended, since this may free the map together with its
    // semaphore.
    mm_drop_user(map);
    return done;
}

int ptrace_read_block(task_struct* task, unsigned long address, void* user_buffer, int length) {
    char buffer[block_piece];
    char* to = static_cast<char*>(user_buffer);
    int copied = 0;
    while (length > 0) {
        int want = length < block_piece ? length : block_piece;
        int got = process_vm_copy(task, address, buffer, want, 0);
        // A partial transfer is reported as its length; -EIO means that not even the first byte
        // could be read.
        if (!got) return copied ? copied : -EIO;
        if (user_write_block(to, buffer, got)) return -EFAULT;
        copied += got;
        to += got;
        address += got;
        length -= got;
    }
    return copied;
}

int ptrace_write_block(task_struct* task, unsigned long address, const void* user_buffer,
                       int length) {
    char buffer[block_piece];
    const char* from = static_cast<const char*>(user_buffer);
    int copied = 0;
    while (length > 0) {
        int want = length < block_piece ? length : block_piece;
        if (user_read_block(buffer, from, want)) return -EFAULT;
        int put = process_vm_copy(task, address, buffer, want, 1);
        if (!put) return copied ? copied : -EIO;
        copied += put;
        from += put;
        address += put;
        // After a short write the loop goes on from the first byte not written and reads it from
        // the user's buffer again.
        length -= put;
    }
    return copied;
}

}  // extern "C"
