// The memory map at fork: shared by one more user, or copied with its areas, except those
// marked do-not-copy, into a new map with its own directory and no MMU context yet.
#include "fork_fixture.h"
#include "core/process/fork_internal.h"
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include "tests/vm/ktest/mmap_fixture.h"

namespace {

vm_area_struct* new_area(mm_struct* map, unsigned long start, unsigned long flags) {
    auto* a = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cache, gfp_kernel));
    if (!a) return nullptr;
    *a = {};
    a->map = map;
    a->start = start;
    a->end = start + 0x2000;
    a->flags = flags;
    return a;
}

void free_areas(mm_struct* map) {
    while (vm_area_struct* a = map->areas) {
        map->areas = a->next;
        kmem_cache_free(vm_area_cache, a);
    }
    map->area_count = 0;
}

task_struct child;

}  // namespace

KTEST(fork, map_is_shared_or_copied_without_do_not_copy_areas) {
    mm_struct* parent = mm_new();
    KT_EXPECT(parent != nullptr);
    if (!parent) return;
    KT_EXPECT_EQ(parent->users, 1);
    KT_EXPECT_EQ(parent->refs, 1);
    KT_EXPECT_EQ(parent->mmu_context, NO_CONTEXT);
    KT_EXPECT(parent->page_dir != nullptr);

    constexpr unsigned long rw = AREA_READ | AREA_WRITE | AREA_MAY_READ | AREA_MAY_WRITE;
    vm_area_struct* code = new_area(parent, 0x10000000, rw | AREA_LOCKED);
    vm_area_struct* hidden = new_area(parent, 0x20000000, rw | AREA_DONT_COPY);
    vm_area_struct* stack = new_area(parent, 0x7fff0000, rw | AREA_GROWS_DOWN);
    KT_EXPECT(code && hidden && stack);
    if (!code || !hidden || !stack) return;
    code->next = hidden;
    hidden->next = stack;
    parent->areas = code;
    parent->area_count = 3;

    task_struct* self = current;
    mm_struct *saved_mm = self->mm, *saved_active = self->active_map;
    self->mm = self->active_map = parent;
    child = {};
    int copied = mm_copy(0, &child);
    task_struct sharer = {};
    int shared = mm_copy(CLONE_SHARE_MAP, &sharer);
    self->mm = saved_mm;
    self->active_map = saved_active;

    KT_EXPECT_EQ(shared, 0);
    KT_EXPECT(sharer.mm == parent && sharer.active_map == parent);
    KT_EXPECT_EQ(parent->users, 2);
    mm_drop_user(parent);
    KT_EXPECT_EQ(parent->users, 1);

    KT_EXPECT_EQ(copied, 0);
    mm_struct* map = child.mm;
    KT_EXPECT(map && map != parent && child.active_map == map);
    if (!map) return;
    KT_EXPECT_EQ(map->users, 1);
    KT_EXPECT_EQ(map->refs, 1);
    KT_EXPECT_EQ(map->mmu_context, NO_CONTEXT);
    KT_EXPECT(map->page_dir && map->page_dir != parent->page_dir);
    KT_EXPECT(parent->map_list_link.next == &map->map_list_link);
    KT_EXPECT_EQ(map->area_count, 2);
    vm_area_struct* first = map->areas;
    vm_area_struct* second = first ? first->next : nullptr;
    KT_EXPECT(first && second && !second->next);
    if (first && second) {
        KT_EXPECT(first != code && second != stack);
        KT_EXPECT_EQ(first->start, code->start);
        KT_EXPECT_EQ(second->start, stack->start);
        KT_EXPECT_EQ(first->flags, rw);
        KT_EXPECT(first->map == map && second->map == map);
    }

    // The areas are the memory manager's to tear down; without it the test frees them.
    free_areas(map);
    u32 quick = pgtable_cache.count;
    mm_drop_user(map);
    KT_EXPECT_EQ(pgtable_cache.count, quick + 1);
    KT_EXPECT(parent->map_list_link.next == &parent->map_list_link);
    free_areas(parent);
    mm_drop_user(parent);
    KT_EXPECT_EQ(pgtable_cache.count, quick + 2);
}

// After fork neither side may see the other's writes to a private page: the parent's entry
// must lose write access when the map is copied, or its next store reaches the child too.
KTEST(fork, copy_on_write_keeps_parent_and_child_writes_apart) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    constexpr unsigned long base = 0x40000000;
    auto* word = reinterpret_cast<u32*>(base);
    KT_EXPECT_EQ(m.mmap(base, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED),
                 long(base));
    KT_EXPECT_EQ(user_write_value(u32(0x1111), word), 0);
    child = {};
    KT_EXPECT_EQ(mm_copy(0, &child), 0);
    mm_struct* copy = child.mm;
    KT_EXPECT(copy != nullptr);
    if (!copy) return;
    vm_area_struct* area = find_vma(copy, base);
    KT_EXPECT(area && area->start == base);
    auto child_word = [copy]() -> u32* {
        u32* pte = pte_lookup(copy, base);
        page* p = pte ? pte_page(*pte) : nullptr;
        return p ? static_cast<u32*>(page_address(p)) : nullptr;
    };
    if (area && child_word()) {
        // The parent writes; the child still reads what was there at fork.
        KT_EXPECT_EQ(user_write_value(u32(0x2222), word), 0);
        u32 v = 0;
        KT_EXPECT_EQ(user_read_value(v, word), 0);
        KT_EXPECT_EQ(v, 0x2222u);
        KT_EXPECT_EQ(*child_word(), 0x1111u);
        // The child writes through its own fault; the parent keeps its value.
        KT_EXPECT_EQ(handle_mm_fault(copy, area, base, 1), 1);
        *child_word() = 0x3333;
        KT_EXPECT_EQ(user_read_value(v, word), 0);
        KT_EXPECT_EQ(v, 0x2222u);
        KT_EXPECT_EQ(*child_word(), 0x3333u);
        u32* parent_pte = pte_lookup(m.map, base);
        KT_EXPECT(parent_pte && pte_page(*parent_pte) != pte_page(*pte_lookup(copy, base)));
    } else {
        KT_EXPECT(!"the child has no copy of the page");
    }
    mm_drop_user(copy);
}
