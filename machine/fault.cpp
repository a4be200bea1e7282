// Page faults that the hashed table could not satisfy: find the area, check the access
// against it and let the memory manager resolve it; otherwise the task gets a signal, or a
// fault in kernel mode continues at its exception-table fix-up or oopses.
#include <asm/extable.h>
#include <asm/fault.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <tavek/interrupt.h>
#include <tavek/kernel.h>
#include <tavek/mm_struct.h>
#include <tavek/rwsem.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/vm_area.h>

#include <asm/traps.h>
#include <tavek/exit.h>

extern "C" {
// Shown by /proc/ppc_htab.
constinit u32 nonerror_misses = 0;
constinit u32 error_misses = 0;
}

namespace {

enum : u32 {
    fault_status_store = 0x02000000,
    fault_status_protection = 0x08000000,
    fault_status_refused = 0x95700000,  // causes no page table can cure
    instruction_status_mask = 0x48200000,
};
constexpr int code_no_mapping = fault_code_no_mapping;
constexpr int code_no_permission = fault_code_no_permission;

void send_fault_signal(int sig, int code, unsigned long address, task_struct* task) {
    siginfo info = {};
    info.signo = sig;
    info.error = 0;
    info.code = code;
    info.fault_address = reinterpret_cast<void*>(address);
    force_sig_info(sig, &info, task);
}

// Grows a stack area down to the page of address, within the task's limits. The caller holds
// map_sem for reading, as every fault does.
bool grow_stack_area(task_struct* task, mm_struct* map, vm_area_struct* area,
                     unsigned long address) {
    unsigned long new_start = address & PAGE_MASK;
    unsigned long grow = (area->start - new_start) >> PAGE_SHIFT;
    if (area->end - new_start > task->limits[RLIMIT_STACK].rlim_cur) return false;
    if (u64(map->total_pages + grow) * PAGE_SIZE > task->limits[RLIMIT_AS].rlim_cur) return false;
    area->start = new_start;
    area->page_offset -= grow;
    map->total_pages += grow;
    if (area->flags & AREA_LOCKED) map->locked_pages += grow;
    return true;
}

}  // namespace

int fault_area_check(task_struct* task, mm_struct* map, vm_area_struct* area, unsigned long address,
                     unsigned long status, bool write) {
    if (!area) return code_no_mapping;
    if (area->start > address) {
        if (!(area->flags & AREA_GROWS_DOWN)) return code_no_mapping;
        if (!grow_stack_area(task, map, area, address)) return code_no_mapping;
    }
    if (status & fault_status_refused) return code_no_permission;
    if (write) return area->flags & AREA_WRITE ? 0 : code_no_permission;
    if (status & fault_status_protection) return code_no_permission;
    return area->flags & (AREA_READ | AREA_EXEC) ? 0 : code_no_permission;
}

asmlinkage void bad_page_fault(exception_frame* frame, unsigned long address, int sig) {
    unsigned long fixup = search_exception_table(frame->nip);
    if (fixup) {
        frame->nip = fixup;
        return;
    }
    die("kernel access of bad area", frame, sig);
}

asmlinkage void do_page_fault(exception_frame* frame, unsigned long address,
                              unsigned long status) {
    bool instruction = frame->trap == 0x400;
    if (instruction) status &= instruction_status_mask;
    bool write = !instruction && (status & fault_status_store);
    task_struct* task = current;
    mm_struct* map = task->mm;

    if (in_interrupt() || !map) {
        bad_page_fault(frame, address, SIGSEGV);
        return;
    }

    // map_sem is let go before any signal or report: a task killed here must be able to
    // take it again for writing on its way out.
    int code;
    int result = 0;
    {
        read_guard held(&map->map_sem);
        vm_area_struct* area = find_vma(map, address);
        code = fault_area_check(task, map, area, address, status, write);
        if (!code) {
            // Out of memory: process 1 is never killed; it waits for memory, still holding
            // map_sem.
            while ((result = handle_mm_fault(map, area, address, write)) < 0 && task->pid == 1)
                yield();
        }
    }
    if (code) {
        ++error_misses;
        if (user_mode(frame))
            send_fault_signal(SIGSEGV, code, address, task);
        else
            bad_page_fault(frame, address, SIGSEGV);
        return;
    }
    if (result == 1 || result == 2) {
        if (result == 1)
            ++task->minor_faults;
        else
            ++task->major_faults;
        ++nonerror_misses;
        return;
    }
    if (result == 0) {
        send_fault_signal(SIGBUS, code_no_permission, address, task);
        if (!user_mode(frame)) bad_page_fault(frame, address, SIGBUS);
        return;
    }
    printk("VM: killing process %s\n", task->command_name);
    if (!user_mode(frame)) {
        bad_page_fault(frame, address, SIGKILL);
        return;
    }
    task_exit(SIGKILL);
}
