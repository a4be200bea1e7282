// The state texts of a process directory: status, stat and statm.
#include "pid_inode.h"
#include <tavek/ptrace.h>
#include <tavek/sched.h>
#include <tavek/signal_act.h>
#include <tavek/mm_struct.h>
#include <tavek/fork.h>
#include <tavek/vm_area.h>
#include <tavek/file_table.h>
#include <tavek/tty.h>
#include <tavek/kernel.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/thread.h>
#include <asm/system.h>

namespace {

const char* const task_state_text[] = {"R (running)", "S (sleeping)", "D (disk sleep)",
                                       "Z (zombie)",  "T (stopped)",  "W (paging)"};

const char* state_text(const task_struct* t) {
    unsigned state = unsigned(t->state) & 15;
    int n = 0;
    while (state) {
        n++;
        if (state & 1) break;
        state >>= 1;
    }
    return task_state_text[n];
}

// The task's memory with a user reference: its owner may exit while a reader sleeps on the
// map lock, and the last user's exit frees the record that lock lives in.
mm_struct* task_mm_get(task_struct* t) {
    mm_struct* mm = t->mm;
    if (mm) __atomic_add_fetch(&mm->users, 1, __ATOMIC_SEQ_CST);
    return mm;
}

int parent_pid(const task_struct* t) { return t->pid ? t->birth_parent->pid : 0; }

// Ignored and caught signals, from the handlers, with interrupts masked.
void collect_sigign_sigcatch(task_struct* t, sigset_t* ign, sigset_t* catch_set) {
    *ign = {};
    *catch_set = {};
    if (!t->signal_actions) return;
    irq_save_guard masked;
    for (int i = 0; i < NSIG; i++) {
        unsigned long handler = t->signal_actions->action[i].handler;
        if (handler == 1)
            ign->sig[i / 32] |= 1ul << (i % 32);
        else if (handler)
            catch_set->sig[i / 32] |= 1ul << (i % 32);
    }
}

char* task_name(task_struct* t, char* buf) {
    buf += sprintf(buf, "Name:\t");
    for (int i = 0; i < int(sizeof t->command_name) && t->command_name[i]; i++) {
        char c = t->command_name[i];
        if (c == '\\') {
            *buf++ = '\\', *buf++ = '\\';
        } else if (c == '\n') {
            *buf++ = '\\', *buf++ = 'n';
        } else {
            *buf++ = c;
        }
    }
    *buf++ = '\n';
    return buf;
}

char* task_mem(mm_struct* mm, char* buf) {
    unsigned long data = 0, stack = 0, exec = 0, lib = 0;
    down_read(&mm->map_sem);
    for (vm_area_struct* a = mm->areas; a; a = a->next) {
        unsigned long len = (a->end - a->start) >> 10;
        if (!a->file) {
            data += len;
            if (a->flags & AREA_GROWS_DOWN) stack += len;
            continue;
        }
        if (a->flags & AREA_WRITE) continue;
        if (a->flags & AREA_EXEC) {
            exec += len;
            if (!(a->flags & AREA_EXECUTABLE)) lib += len;
        }
    }
    buf += sprintf(buf,
                   "VmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmRSS:\t%8lu kB\nVmData:\t%8lu kB\n"
                   "VmStk:\t%8lu kB\nVmExe:\t%8lu kB\nVmLib:\t%8lu kB\n",
                   mm->total_pages << (PAGE_SHIFT - 10), mm->locked_pages << (PAGE_SHIFT - 10),
                   mm->resident_pages << (PAGE_SHIFT - 10), data - stack, stack, exec - lib, lib);
    up_read(&mm->map_sem);
    return buf;
}

struct statm_counts {
    int size, resident, shared, text, lib, data, dirty;
};

void statm_area(mm_struct* mm, vm_area_struct* a, statm_counts* c) {
    for (unsigned long address = a->start; address < a->end;) {
        unsigned long& dir = mm->page_dir[dir_index(address)];
        unsigned long next_dir = (address + DIR_SIZE) & ~(DIR_SIZE - 1);
        unsigned long stop = next_dir < a->end && next_dir ? next_dir : a->end;
        if (dir_none(dir)) {
            address = stop;
            continue;
        }
        if (dir_bad(dir)) {
            printk("%s:%d: bad pmd %08lx.\n", "proc_statm", __LINE__, dir);
            dir = 0;
            address = stop;
            continue;
        }
        u32* table = dir_table(dir);
        for (; address < stop; address += PAGE_SIZE) {
            u32 pte = pte_read(&table[table_index(address)]);
            if (pte_none(pte)) continue;
            c->size++;
            if (!pte_is_present(pte)) continue;
            page* p = pte_page(pte);
            if (!p || page_test(p, pg_reserved)) continue;
            c->resident++;
            if (pte & pte_dirty) c->dirty++;
            if (p->use_count > 1) c->shared++;
            if (a->flags & AREA_EXECUTABLE)
                c->text++;
            else if (!(a->flags & AREA_GROWS_DOWN) && a->end > 0x60000000)
                c->lib++;
            else
                c->data++;
        }
    }
}

unsigned long low_word(const sigset_t& s) { return s.sig[0] & 0x7fffffff; }

}  // namespace

int proc_pid_status(task_struct* task, char* page) {
    char* buf = task_name(task, page);
    buf += sprintf(buf,
                   "State:\t%s\nTgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\n"
                   "Uid:\t%d\t%d\t%d\t%d\nGid:\t%d\t%d\t%d\t%d\n",
                   state_text(task), task->thread_group_id, task->pid, parent_pid(task), 0,
                   task->uid, task->euid, task->suid, task->fsuid, task->gid, task->egid,
                   task->sgid, task->fsgid);
    buf += sprintf(buf, "FDSize:\t%d\nGroups:\t", task->files ? task->files->max_fds : 0);
    for (int g = 0; g < task->group_count && g < int(NGROUPS); g++)
        buf += sprintf(buf, "%d ", task->groups[g]);
    buf += sprintf(buf, "\n");
    if (mm_struct* mm = task_mm_get(task)) {
        buf = task_mem(mm, buf);
        mm_drop_user(mm);
    }
    sigset_t ign, caught;
    collect_sigign_sigcatch(task, &ign, &caught);
    const sigset_t* sets[] = {&task->pending.signal, &task->blocked, &ign, &caught};
    const char* labels[] = {"SigPnd:\t", "SigBlk:\t", "SigIgn:\t", "SigCgt:\t"};
    for (int k = 0; k < 4; k++) {
        buf += sprintf(buf, "%s", labels[k]);
        buf = sigset_to_hex(sets[k], buf);
        *buf++ = '\n';
    }
    buf += sprintf(buf, "CapInh:\t%016x\nCapPrm:\t%016x\nCapEff:\t%016x\n",
                   unsigned(task->caps_inheritable), unsigned(task->caps_permitted),
                   unsigned(task->caps_effective));
    return int(buf - page);
}

int proc_pid_stat(task_struct* task, char* page) {
    mm_struct* mm = task_mm_get(task);
    unsigned long vsize = 0, eip = 0, esp = 0;
    if (mm) {
        down_read(&mm->map_sem);
        for (vm_area_struct* a = mm->areas; a; a = a->next) vsize += a->end - a->start;
        up_read(&mm->map_sem);
        if (exception_frame* frame = task->thread.user_frame; frame && may_trace_task(task)) {
            eip = frame->nip;
            esp = frame->gpr[1];
        }
    }
    // Where another user's task sleeps in the kernel is none of the reader's business.
    unsigned long wchan = may_trace_task(task) ? get_wchan(task) : 0;
    int tty_nr = task->tty ? task->tty->device : 0;
    int tty_pgrp = task->tty ? task->tty->pgrp : -1;
    sigset_t ign, caught;
    collect_sigign_sigcatch(task, &ign, &caught);
    int length = sprintf(page,
                   "%d (%.16s) %c %d %d %d %d %d %lu %lu %lu %lu %lu %lu %lu %ld %ld %ld %ld %ld %ld "
                   "%lu %lu %ld %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d\n",
                   task->pid, task->command_name, state_text(task)[0], parent_pid(task),
                   task->process_group, task->session, tty_nr, tty_pgrp, task->flags,
                   task->minor_faults, task->child_minor_faults, task->major_faults,
                   task->child_major_faults, (unsigned long)task->user_ticks,
                   (unsigned long)task->system_ticks, task->child_user_ticks,
                   task->child_system_ticks, 20 - task->counter, task->nice, 0l,
                   long(task->itimer_real_value), task->start_time, vsize,
                   mm ? mm->resident_pages : 0ul, task->limits[RLIMIT_RSS].rlim_cur,
                   mm ? mm->code_start : 0ul, mm ? mm->code_end : 0ul,
                   mm ? mm->stack_start : 0ul, esp, eip, low_word(task->pending.signal),
                   low_word(task->blocked), low_word(ign), low_word(caught), wchan,
                   task->swaps, task->child_swaps, task->exit_signal, task->processor);
    if (mm) mm_drop_user(mm);
    return length;
}

int proc_pid_statm(task_struct* task, char* page) {
    statm_counts c = {};
    if (mm_struct* mm = task_mm_get(task)) {
        down_read(&mm->map_sem);
        for (vm_area_struct* a = mm->areas; a; a = a->next) statm_area(mm, a, &c);
        up_read(&mm->map_sem);
        mm_drop_user(mm);
    }
    return sprintf(page, "%d %d %d %d %d %d %d\n", c.size, c.resident, c.shared, c.text, c.lib,
                   c.data, c.dirty);
}
