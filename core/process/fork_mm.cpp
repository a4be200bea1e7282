// Memory maps at fork, exec and exit: a new map, the copy of a parent's areas and page
// tables, and the drop of users and references that ends in freeing the map.
#include "fork_internal.h"
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/mm.h>
#include <tavek/export.h>
#include <tavek/inode.h>
#include <asm/pgtable.h>
#include <asm/system.h>

// A map carries two counts: users are the tasks running in it, and all users together hold one of
// the refs. mm_setup starts both at one; when the last user leaves, mm_drop_user releases the
// areas and gives up that one reference, and mm_free runs when refs reach zero. Page directories
// move between mm_free and mm_setup through pgtable_cache, a list threaded through the first word
// of each directory, which is why that word is cleared on reuse. If no directory can be had,
// mm_setup frees the map itself, and the caller must not touch it again.
extern "C" mm_struct* mm_setup(mm_struct* map) {
    map->users = 1;
    map->refs = 1;
    init_rwsem(&map->map_sem);
    map->table_lock = 0;
    u32* dir = nullptr;
    {
        irq_save_guard masked;
        if ((dir = pgtable_cache.dirs)) {
            pgtable_cache.dirs = reinterpret_cast<u32*>(*dir);
            *dir = 0;
            pgtable_cache.count--;
        }
    }
    if (!dir) dir = reinterpret_cast<u32*>(get_zeroed_page(gfp_kernel));
    map->page_dir = reinterpret_cast<unsigned long*>(dir);
    map->default_flags = 0;
    if (!dir) {
        kmem_cache_free(mm_cache, map);
        return nullptr;
    }
    return map;
}

extern "C" mm_struct* mm_new() {
    auto* map = static_cast<mm_struct*>(kmem_cache_alloc(mm_cache, gfp_kernel));
    if (!map) return nullptr;
    memset(map, 0, sizeof(*map));
    list_init(&map->map_list_link);
    // Context 0 is the kernel's; a new map gets its own number when it first runs.
    map->mmu_context = NO_CONTEXT;
    return mm_setup(map);
}

extern "C" void mm_free(mm_struct* map) {
    // The kernel's own map must not be given up.
    if (map == &init_mm) BUG();
    {
        irq_save_guard masked;
        u32* dir = reinterpret_cast<u32*>(map->page_dir);
        *dir = reinterpret_cast<u32>(pgtable_cache.dirs);
        pgtable_cache.dirs = dir;
        pgtable_cache.count++;
    }
    if (map->mmu_context != NO_CONTEXT) {
        unsigned long n = map->mmu_context;
        // Gives the context number back for reuse: context 37 is bit 5 of word 1.
        __atomic_fetch_and(&mmu_context_map[n >> 5], ~(1ul << (n & 31)), __ATOMIC_SEQ_CST);
        map->mmu_context = NO_CONTEXT;
    }
    kmem_cache_free(mm_cache, map);
}

extern "C" void mm_drop_user(mm_struct* map) {
    if (__atomic_sub_fetch(&map->users, 1, __ATOMIC_SEQ_CST)) return;
    {
        irq_save_guard masked;
        // swap_mm must not keep pointing at a map that leaves the list, so it moves on to the next
        // one.
        if (swap_mm == map)
            swap_mm = list_entry(map->map_list_link.next, mm_struct, map_list_link);
        list_del(&map->map_list_link);
        list_init(&map->map_list_link);
        mmlist_nr--;
    }
    release_all_areas(map);
    if (__atomic_sub_fetch(&map->refs, 1, __ATOMIC_SEQ_CST) == 0) mm_free(map);
}

extern "C" void mm_vfork_release() {
    task_struct* self = current;
    completion* done = self->vfork_completion;
    if (!done) return;
    // Cleared before complete, because the completion is on the waiting parent's stack and may be
    // gone once the parent wakes. A second call then finds nothing to do.
    self->vfork_completion = nullptr;
    complete(done);
}

namespace {

int copy_areas(mm_struct* map, mm_struct* parent) {
    vm_area_struct** tail = &map->areas;
    for (vm_area_struct* area = parent->areas; area; area = area->next) {
        if (area->flags & AREA_DONT_COPY) continue;
        auto* copy = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cache, gfp_kernel));
        if (!copy) return -ENOMEM;
        *copy = *area;
        // Memory locks are not inherited, which agrees with locked_pages starting at 0 in mm_copy.
        copy->flags &= ~AREA_LOCKED;
        copy->map = map;
        copy->next = nullptr;
        if (file* f = copy->file) {
            file_take_ref(f);
            // Each area that denies writing holds one denial, counted downwards in i_writecount,
            // so the copy adds its own.
            if (copy->flags & AREA_DENY_WRITE)
                __atomic_sub_fetch(&f->f_dentry->d_inode->i_writecount, 1, __ATOMIC_SEQ_CST);
            // The area that shares the file mapping comes right after the parent's.
            if ((copy->share_next = area->share_next))
                area->share_next->share_pprev = &copy->share_next;
            area->share_next = copy;
            copy->share_pprev = &area->share_next;
        }
        *tail = copy;
        // The area joins the list before its page tables are copied, so after a failure
        // mm_drop_user still finds it and whatever was copied for it.
        tail = &copy->next;
        map->area_count++;
        int error = copy_area_page_tables(map, parent, copy);
        // Called even if the page tables failed, so an area with a file or other backing on the
        // list has had its open call.
        if (copy->ops && copy->ops->open) copy->ops->open(copy);
        if (error) return -ENOMEM;
    }
    return 0;
}

}  // namespace

int mm_copy(unsigned long flags, task_struct* child) {
    child->minor_faults = child->major_faults = child->swaps = 0;
    child->child_minor_faults = child->child_major_faults = child->child_swaps = 0;
    // The copied pointers carry no reference. Clearing them first keeps the child from holding the
    // parent's map if the copy fails.
    child->mm = child->active_map = nullptr;
    mm_struct* parent = current->mm;
    if (!parent) return 0;
    if (flags & CLONE_SHARE_MAP) {
        __atomic_add_fetch(&parent->users, 1, __ATOMIC_SEQ_CST);
        child->mm = child->active_map = parent;
        return 0;
    }
    auto* map = static_cast<mm_struct*>(kmem_cache_alloc(mm_cache, gfp_kernel));
    if (!map) return -ENOMEM;
    *map = *parent;
    if (!mm_setup(map)) return -ENOMEM;
    // The structure copy brought along the parent's context number; keeping it would let mm_free
    // release a number the parent still uses.
    map->mmu_context = NO_CONTEXT;

    // Held for writing so the parent's areas cannot change while they are walked.
    down_write(&parent->map_sem);
    map->locked_pages = 0;
    map->areas = nullptr;
    map->area_tree = {};
    map->area_cache = nullptr;
    map->area_count = 0;
    map->resident_pages = 0;
    map->cpu_mask = 0;
    map->swap_cursor = 0;
    {
        irq_save_guard masked;
        // The fields are reset before the map is put on the list. It has to be there before
        // copy_areas can fail, as mm_drop_user takes it off and lowers mmlist_nr.
        list_add(&map->map_list_link, &parent->map_list_link);
        mmlist_nr++;
    }
    int error = copy_areas(map, parent);
    rebuild_area_tree(map);
    hash_flush_mm(parent);
    up_write(&parent->map_sem);
    if (error) {
        // child->mm is still null here, so fork_task would not drop this map.
        mm_drop_user(map);
        return error;
    }
    child->mm = child->active_map = map;
    return 0;
}

EXPORT_SYMBOL(mm_drop_user);
