// maps, mem and mounts of a process directory: the memory areas one line each (the position
// counts lines and the offset in a line, not bytes), the task's memory for itself or for its
// tracer, and the mounts of its name space.
#include "pid_inode.h"
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/fs_struct.h>
#include <tavek/mount.h>
#include <tavek/mm_struct.h>
#include <tavek/vm_area.h>
#include <tavek/seq_file.h>
#include <tavek/ptrace.h>
#include <tavek/fork.h>
#include <tavek/kdev_t.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/mm.h>
#include <asm/uaccess.h>

namespace {

constexpr loff_t maps_line_shift = 12;
constexpr int maps_file_column = 49;

// One area's line into buf (a page); its length.
int proc_pid_maps_get_line(vm_area_struct* a, char* buf) {
    char perms[5] = {a->flags & AREA_READ ? 'r' : '-', a->flags & AREA_WRITE ? 'w' : '-',
                     a->flags & AREA_EXEC ? 'x' : '-', a->flags & AREA_MAY_SHARE ? 's' : 'p', 0};
    file* f = a->file;
    inode* i = f ? f->f_dentry->d_inode : nullptr;
    int len = snprintf(buf, PAGE_SIZE, "%08lx-%08lx %s %08lx %s %lu", a->start, a->end, perms,
                       a->page_offset << PAGE_SHIFT, i ? kdevname(i->i_dev) : "00:00",
                       i ? (unsigned long)i->i_ino : 0ul);
    if (!f) {
        buf[len++] = '\n';
        return len;
    }
    while (len < maps_file_column) buf[len++] = ' ';
    // The path is built at the page's end, then moved behind the fields.
    fs_struct* fs = current->fs;
    char* tail = buf + len;
    int room = int(PAGE_SIZE) - len - 1;
    char* path = __d_path(f->f_dentry, f->f_mount, fs->root, fs->root_mnt, tail, room);
    if (IS_ERR(path)) return int(PTR_ERR(path));
    int plen = int(strlen(path));
    memmove(tail, path, size_t(plen));
    len += plen;
    buf[len++] = '\n';
    return len;
}

ssize_t proc_pid_read_maps(file* f, char* buffer, size_t count, loff_t* ppos) {
    task_struct* task = proc_task(f->f_dentry->d_inode);
    loff_t pos = *ppos;
    if (pos < 0 || !count) return 0;
    char* line = reinterpret_cast<char*>(__get_free_page(gfp_kernel));
    if (!line) return -ENOMEM;
    char* out = reinterpret_cast<char*>(__get_free_page(gfp_kernel));
    if (!out) {
        free_page(reinterpret_cast<unsigned long>(line));
        return -ENOMEM;
    }
    mm_struct* mm = task->mm;
    ssize_t result = 0;
    if (mm) {
        __atomic_add_fetch(&mm->users, 1, __ATOMIC_SEQ_CST);
        if (count > PAGE_SIZE) count = PAGE_SIZE;
        loff_t lineno = pos >> maps_line_shift;
        int column = int(pos & ((1 << maps_line_shift) - 1));
        size_t got = 0;
        down_read(&mm->map_sem);
        vm_area_struct* a = mm->areas;
        for (loff_t skip = lineno; a && skip > 0; skip--) a = a->next;
        for (; a && got < count; a = a->next) {
            int len = proc_pid_maps_get_line(a, line);
            if (len < 0) {
                if (!got) result = len;
                break;
            }
            if (column >= len) {
                lineno++;
                column = 0;
                continue;
            }
            size_t n = size_t(len - column);
            if (n > count - got) n = count - got;
            memcpy(out + got, line + column, n);
            got += n;
            column += int(n);
            if (column < len) break;
            lineno++;
            column = 0;
        }
        up_read(&mm->map_sem);
        mm_drop_user(mm);
        if (result == 0) {
            if (user_write_block(buffer, out, got)) {
                result = -EFAULT;
            } else {
                *ppos = (lineno << maps_line_shift) + column;
                result = ssize_t(got);
            }
        }
    }
    free_page(reinterpret_cast<unsigned long>(out));
    free_page(reinterpret_cast<unsigned long>(line));
    return result;
}

// The tracee's memory is open to its tracer only while it is stopped.
bool may_read_memory(task_struct* task) {
    if (task == current) return true;
    return (task->ptrace & PT_TRACED) && task->parent == current && task->state == TASK_STOPPED;
}

int mem_open(inode*, file* f) {
    f->f_private = reinterpret_cast<void*>(uintptr_t(current->exec_generation));
    return 0;
}

ssize_t mem_read(file* f, char* buffer, size_t count, loff_t* ppos) {
    task_struct* task = proc_task(f->f_dentry->d_inode);
    if (!may_read_memory(task)) return -ESRCH;
    char* page = reinterpret_cast<char*>(__get_free_page(gfp_user));
    if (!page) return -ENOMEM;
    ssize_t copied = 0;
    if (!task->mm) {
        free_page(reinterpret_cast<unsigned long>(page));
        return 0;
    }
    if (reinterpret_cast<uintptr_t>(f->f_private) != uintptr_t(current->exec_generation)) {
        free_page(reinterpret_cast<unsigned long>(page));
        return -EIO;
    }
    unsigned long address = (unsigned long)*ppos;
    while (count > 0) {
        int this_len = count > PAGE_SIZE ? int(PAGE_SIZE) : int(count);
        int got = process_vm_copy(task, address, page, this_len, 0);
        if (!got) {
            if (!copied) copied = -EIO;
            break;
        }
        if (user_write_block(buffer, page, size_t(got))) {
            copied = -EFAULT;
            break;
        }
        copied += got;
        buffer += got;
        address += unsigned(got);
        count -= size_t(got);
    }
    *ppos = loff_t(address);
    free_page(reinterpret_cast<unsigned long>(page));
    return copied;
}

int mounts_open(inode* i, file* f) {
    task_struct* task = proc_task(i);
    namespace_* ns = task->name_space;
    if (ns) __atomic_add_fetch(&ns->ns_count, 1, __ATOMIC_SEQ_CST);
    if (!ns) return -EINVAL;
    int error = seq_open(f, &mounts_op);
    if (error) {
        put_namespace(ns);
        return error;
    }
    static_cast<seq_file*>(f->f_private)->private_data = ns;
    return 0;
}

int mounts_release(inode* i, file* f) {
    put_namespace(static_cast<namespace_*>(static_cast<seq_file*>(f->f_private)->private_data));
    return seq_release(i, f);
}

}  // namespace

constexpr file_operations proc_maps_operations = {
    .read = proc_pid_read_maps,
};

constexpr file_operations proc_mem_operations = {
    .read = mem_read,
    .open = mem_open,
};

constexpr inode_operations proc_mem_inode_operations = {
    .permission = proc_permission,
};

constexpr file_operations proc_mounts_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = mounts_open,
    .release = mounts_release,
};
