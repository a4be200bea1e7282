// Shared by mprotect and mlock: the piece [s, e) of area gets new flags and protection, the
// rest keeps its own. 0 or -ENOMEM; *last is the area now holding [s, e).
#pragma once
#include <tavek/types.h>

struct mm_struct;
struct vm_area_struct;

int split_area_range(mm_struct* map, vm_area_struct* area, unsigned long s, unsigned long e,
                     unsigned long flags, u32 prot, vm_area_struct** last);
