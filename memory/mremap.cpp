// mremap: a mapping shrunk, grown where it lies, or moved with its page-table entries to a
// new place.
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/fork.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/rwsem.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/vm_area.h>
#include "page_table_internal.h"

struct exception_frame;

namespace {

constexpr unsigned long MREMAP_MAYMOVE = 1;
constexpr unsigned long MREMAP_FIXED = 2;

unsigned long page_round(unsigned long n) { return (n + PAGE_SIZE - 1) & PAGE_MASK; }

// 0, or -1 when no table could be had at new and the entry went back to old.
int move_one_pte(mm_struct* map, unsigned long old, unsigned long to) {
    unsigned long* dir = &map->page_dir[dir_index(old)];
    if (dir_none(*dir)) return 0;
    if (dir_bad(*dir)) {
        report_bad_dir(*dir);
        *dir = 0;
        return 0;
    }
    if (pte_none(pte_read(dir_table(*dir) + table_index(old)))) return 0;
    u32* dst = alloc_pte_table(map, &map->page_dir[dir_index(to)], to);
    u32* src = dir_table(map->page_dir[dir_index(old)]) + table_index(old);
    u32 value = pte_clear(src);
    if (!dst) {
        pte_store(src, value);
        return -1;
    }
    pte_store(dst, value);
    return 0;
}

int move_range_ptes(mm_struct* map, unsigned long to, unsigned long old, unsigned long len) {
    for (unsigned long offset = len; offset;) {
        offset -= PAGE_SIZE;
        if (move_one_pte(map, old + offset, to + offset) == 0) continue;
        for (unsigned long back = offset + PAGE_SIZE; back < len; back += PAGE_SIZE)
            move_one_pte(map, to + back, old + back);
        clear_user_page_range(map, to, len);
        return -1;
    }
    hash_flush_range(map, old, old + len);
    return 0;
}

void unlink_next(mm_struct* map, vm_area_struct* prev, vm_area_struct* area) {
    prev->next = area->next;
    rb_erase(&area->tree_node, &map->area_tree);
    if (map->area_cache == area) map->area_cache = prev;
    --map->area_count;
    kmem_cache_free(vm_area_cache, area);
}

// The neighbours of [to, to + len) that the moved area can grow into instead of a new record.
struct reuse_plan {
    vm_area_struct* prev;  // ends at to and grows up
    vm_area_struct* next;  // starts at to + len: grows down, or is merged into prev
};

reuse_plan plan_reuse(vm_area_struct* area, unsigned long to, unsigned long len) {
    reuse_plan plan = {};
    if (area->file || (area->flags & AREA_SHARED)) return plan;
    mm_struct* map = area->map;
    auto reusable = [area](const vm_area_struct* n) {
        return n && !n->file && n->flags == area->flags;
    };
    vm_area_struct* prev = nullptr;
    vm_area_struct* next = find_area_and_prev(map, to, &prev);
    if (!next) prev = find_vma(map, to - 1);
    if (prev && prev->end == to && reusable(prev)) {
        BUG_ON(next && prev->next != next);
        plan.prev = prev;
    }
    if (next && next->start == to + len && reusable(next)) plan.next = next;
    return plan;
}

// The areas unmapping [s, e) from the area holding it adds: one for a hole in its middle, minus
// one when it goes whole.
int unmap_growth(unsigned long area_start, unsigned long area_end, unsigned long s,
                 unsigned long e) {
    if (area_start < s && area_end > e) return 1;
    return area_start == s && area_end == e ? -1 : 0;
}

// The areas a move adds, counting the unmapping of the old range from its area as it will
// stand once the neighbours of the target have grown.
int move_growth(vm_area_struct* area, unsigned long address, unsigned long old_len,
                unsigned long new_len, unsigned long to) {
    reuse_plan plan = plan_reuse(area, to, new_len);
    int added = plan.prev ? (plan.next ? -1 : 0) : (plan.next ? 0 : 1);
    unsigned long start = area->start, end = area->end;
    if (plan.next == area) start = plan.prev ? plan.prev->start : to;
    if (plan.prev == area) end = plan.next ? plan.next->end : to + new_len;
    int split = unmap_growth(start, end, address, address + old_len);
    return added + split;
}

// Every step that can fail comes before the first change, so a failed move leaves the map as
// it was. The unmapping of the old range comes last and cannot fail: the area limit was
// checked before the move, and the record it takes when it splits an area is one given back
// to the cache just before.
long move_area(vm_area_struct* area, unsigned long address, unsigned long old_len,
               unsigned long new_len, unsigned long to) {
    mm_struct* map = area->map;
    auto* fresh = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cache, gfp_kernel));
    auto* reserve = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cache, gfp_kernel));
    if (!fresh || !reserve) {
        if (fresh) kmem_cache_free(vm_area_cache, fresh);
        if (reserve) kmem_cache_free(vm_area_cache, reserve);
        return -ENOMEM;
    }
    // The target range holds no area, so its new entries are reached by nothing until the
    // records below cover them.
    if (move_range_ptes(map, to, address, old_len)) {
        kmem_cache_free(vm_area_cache, fresh);
        kmem_cache_free(vm_area_cache, reserve);
        return -ENOMEM;
    }
    reuse_plan plan = plan_reuse(area, to, new_len);
    vm_area_struct* target = fresh;
    if (plan.prev) {
        plan.prev->end = plan.next ? plan.next->end : to + new_len;
        // The moving area itself may be the one merged away; it is not looked at again.
        if (plan.next) unlink_next(map, plan.prev, plan.next);
        target = plan.prev;
    } else if (plan.next) {
        plan.next->start = to;
        target = plan.next;
    }
    if (target == fresh) {
        *fresh = *area;
        fresh->start = to;
        fresh->end = to + new_len;
        fresh->next = nullptr;
        fresh->tree_node = {};
        fresh->share_next = nullptr;
        fresh->share_pprev = nullptr;
        fresh->page_offset += (address - area->start) >> PAGE_SHIFT;
        fresh->ra_end = 0;
        if (fresh->file) file_take_ref(fresh->file);
        if (fresh->ops && fresh->ops->open) fresh->ops->open(fresh);
        map_insert_area(map, fresh);
    } else {
        kmem_cache_free(vm_area_cache, fresh);
    }
    kmem_cache_free(vm_area_cache, reserve);
    // With a zero old length (a shared mapping duplicated) there is nothing to unmap.
    if (old_len && do_munmap(map, address, old_len))
        printk("<3>mremap: old range at %08lx left mapped\n", address);
    map->total_pages += new_len >> PAGE_SHIFT;
    if (target->flags & AREA_LOCKED) {
        map->locked_pages += new_len >> PAGE_SHIFT;
        fault_in_range(target->start, target->end);
    }
    return long(to);
}

// The areas unmapping [s, e) adds at most: one when it cuts a hole in an area.
int unmap_split(mm_struct* map, unsigned long s, unsigned long e) {
    vm_area_struct* a = find_vma(map, s);
    return a && a->start < s && a->end > e;
}

bool over_area_limit(mm_struct* map, int added) {
    return added > 0 && map->area_count + added > max_map_count;
}

bool overlap(unsigned long a, unsigned long a_len, unsigned long b) {
    return b >= a && b - a < a_len;
}

}  // namespace

extern "C" {

static long do_remap(unsigned long address, unsigned long old_len, unsigned long new_len,
              unsigned long flags, unsigned long to) {
    if (flags & ~(MREMAP_MAYMOVE | MREMAP_FIXED)) return -EINVAL;
    if (address & ~PAGE_MASK) return -EINVAL;
    unsigned long old_pages = page_round(old_len), new_pages = page_round(new_len);
    // lengths that round past the top of the word, or an old range that wraps
    if (old_pages < old_len || new_pages < new_len || address + old_pages < address)
        return -EINVAL;
    old_len = old_pages;
    new_len = new_pages;
    mm_struct* map = current->mm;
    bool fixed = flags & MREMAP_FIXED;
    // No area may be empty; only a shared mapping can be duplicated from a zero old length.
    if (!new_len) return -EINVAL;
    if (!old_len) {
        vm_area_struct* area = find_vma(map, address);
        if (!area || area->start > address || !(area->flags & AREA_SHARED)) return -EINVAL;
    }

    if (fixed) {
        if ((to & ~PAGE_MASK) || !(flags & MREMAP_MAYMOVE)) return -EINVAL;
        if (new_len > TASK_SIZE || to > TASK_SIZE - new_len) return -EINVAL;
        if (overlap(to, new_len, address) || overlap(address, old_len, to)) return -EINVAL;
        // A fixed target always means a move: refuse one that would pass the area limit
        // before the target or the tail is unmapped. The target's own areas going away are
        // not counted, so this is a bound.
        int added = unmap_split(map, to, to + new_len);
        unsigned long kept = old_len < new_len ? old_len : new_len;
        if (old_len > new_len) added += unmap_split(map, address + new_len, address + old_len);
        vm_area_struct* area = find_vma(map, address);
        if (area && area->start <= address && kept <= area->end - address)
            added += move_growth(area, address, kept, new_len, to);
        if (over_area_limit(map, added)) return -ENOMEM;
        do_munmap(map, to, new_len);
    }
    if (old_len >= new_len) {
        if (old_len > new_len) {
            if (!fixed && over_area_limit(map, unmap_split(map, address + new_len,
                                                           address + old_len)))
                return -ENOMEM;
            if (int error = do_munmap(map, address + new_len, old_len - new_len)) return error;
        }
        if (!fixed || to == address) return long(address);
        // only what is left moves
        old_len = new_len;
    }

    vm_area_struct* area = find_vma(map, address);
    if (!area || area->start > address) return -EFAULT;
    if (old_len > area->end - address) return -EFAULT;
    unsigned long growth = new_len > old_len ? new_len - old_len : 0;
    if ((area->flags & AREA_DONT_EXPAND) && growth) return -EFAULT;

    if (area->flags & AREA_LOCKED) {
        unsigned long limit = current->limits[RLIMIT_MEMLOCK].rlim_cur;
        if (map->locked_pages * PAGE_SIZE + growth > limit) return -EAGAIN;
    }
    if (map->total_pages * PAGE_SIZE + growth > current->limits[RLIMIT_AS].rlim_cur)
        return -ENOMEM;
    if ((area->flags & (AREA_SHARED | AREA_WRITE)) == AREA_WRITE &&
        !memory_commit_ok(growth >> PAGE_SHIFT))
        return -ENOMEM;

    bool moving = fixed && to != address;
    if (address + old_len == area->end && !moving &&
        (old_len != new_len || !(flags & MREMAP_MAYMOVE))) {
        unsigned long limit = area->next ? area->next->start : TASK_SIZE;
        if (limit - address >= new_len) {
            unsigned long pages = growth >> PAGE_SHIFT;
            area->end = address + new_len;
            map->total_pages += pages;
            if (area->flags & AREA_LOCKED) {
                map->locked_pages += pages;
                if (growth) fault_in_range(address + old_len, area->end);
            }
            return long(address);
        }
    }
    if (!(flags & MREMAP_MAYMOVE)) return -ENOMEM;
    if (!fixed) {
        to = get_unmapped_area(area->file, 0, new_len, area->page_offset,
                               area->flags & AREA_SHARED ? MAP_SHARED : 0);
        if (to & ~PAGE_MASK) return long(to);
        if (over_area_limit(map, move_growth(area, address, old_len, new_len, to)))
            return -ENOMEM;
    }
    return move_area(area, address, old_len, new_len, to);
}

long sys_mremap(long address, long old_len, long new_len, long flags, long to, long,
                exception_frame*) {
    write_guard held(&current->mm->map_sem);
    return do_remap(address, old_len, new_len, flags, to);
}

}  // extern "C"
