// The argument and environment texts of a process directory, read from the task's memory.
#include "pid_inode.h"
#include <tavek/sched.h>
#include <tavek/mm_struct.h>
#include <tavek/ptrace.h>
#include <tavek/string.h>
#include <tavek/mm.h>
#include <tavek/errno.h>

namespace {

// At most a page of [start, end) of the task's memory.
int read_area(task_struct* task, unsigned long start, unsigned long end, char* buffer, int room) {
    if (end <= start) return 0;
    unsigned long len = end - start;
    if (len > (unsigned long)room) len = (unsigned long)room;
    return process_vm_copy(task, start, buffer, int(len), 0);
}

}  // namespace

int proc_pid_environ(task_struct* task, char* page) {
    if (!may_trace_task(task)) return -EACCES;
    mm_struct* mm = task->mm;
    if (!mm) return 0;
    return read_area(task, mm->env_start, mm->env_end, page, PAGE_SIZE);
}

int proc_pid_cmdline(task_struct* task, char* page) {
    mm_struct* mm = task->mm;
    if (!mm) return 0;
    int len = read_area(task, mm->args_start, mm->args_end, page, PAGE_SIZE);
    // A program that rewrote its arguments may have left them without their last zero.
    if (len > 0 && page[len - 1] != '\0') {
        int inside = int(strnlen(page, size_t(len)));
        if (inside < len) return inside;
        len += read_area(task, mm->env_start, mm->env_end, page + len, int(PAGE_SIZE) - len);
        len = int(strnlen(page, size_t(len)));
    }
    return len;
}
