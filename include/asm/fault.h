// Page faults the hashed page table could not satisfy.
#pragma once
#include <tavek/types.h>

struct exception_frame;
struct task_struct;
struct mm_struct;
struct vm_area_struct;

enum : int { fault_code_no_mapping = 0x30001, fault_code_no_permission = 0x30002 };

extern "C" {
void do_page_fault(exception_frame* frame, unsigned long address, unsigned long status);
// Continues at the fix-up of the faulting instruction, or oopses.
void bad_page_fault(exception_frame* frame, unsigned long address, int sig);
extern u32 nonerror_misses, error_misses;
}

// The code of the check that refuses the access, 0 when the area allows it; an area below
// the address that grows down is grown to it first.
int fault_area_check(task_struct* task, mm_struct* map, vm_area_struct* area,
                     unsigned long address, unsigned long status, bool write);
