// The address-space half of a task switch: kernel threads borrow the map of the task they
// follow; a task with its own map gets an MMU context on first use and loads it.
#include "sched_internal.h"
#include <tavek/kernel.h>
#include <tavek/mm_struct.h>
#include <tavek/export.h>
#include <asm/thread.h>

unsigned long next_mmu_context;
unsigned long mmu_context_map[(LAST_CONTEXT + 1) / 32];

extern "C" unsigned long swapper_pg_dir[1024];

// The kernel's own map, which kernel threads borrow.
mm_struct init_mm = {
    .page_dir = swapper_pg_dir,
    .users = 2,
    .refs = 1,
    .map_sem = RWSEM_INITIALIZER(init_mm.map_sem),
    .map_list_link = LIST_HEAD_INIT(init_mm.map_list_link),
    .mmu_context = 0,
};

unsigned long claim_mmu_context() {
    unsigned long n = next_mmu_context;
    for (;;) {
        unsigned long bit = 1ul << (n & 31);
        unsigned long old = __atomic_fetch_or(&mmu_context_map[n >> 5], bit, __ATOMIC_RELAXED);
        if (!(old & bit)) break;
        n = (n + 1) & LAST_CONTEXT;
    }
    next_mmu_context = (n + 1) & LAST_CONTEXT;
    return n;
}

namespace {

void drop_map_ref(mm_struct* mm) {
    if (__atomic_sub_fetch(&mm->refs, 1, __ATOMIC_SEQ_CST) == 0) mm_free(mm);
}

}  // namespace

void sched_switch_address_space(task_struct* prev, task_struct* next) {
    mm_struct* mm = next->mm;
    mm_struct* oldmm = prev->active_map;
    if (!mm) {
        if (next->active_map) BUG();
        next->active_map = oldmm;
        __atomic_add_fetch(&oldmm->refs, 1, __ATOMIC_SEQ_CST);
    } else {
        if (next->active_map != mm) BUG();
        next->thread.page_dir = mm->page_dir;
        if (mm->mmu_context == NO_CONTEXT) mm->mmu_context = claim_mmu_context();
        set_context(mm->mmu_context, mm->page_dir);
    }
    if (!prev->mm) {
        prev->active_map = nullptr;
        drop_map_ref(oldmm);
    }
}

EXPORT_SYMBOL(next_mmu_context);
