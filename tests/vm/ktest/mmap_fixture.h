// A user map of the test's own, made the current task's for the length of a case: its areas
// and page directory are what mmap, munmap, brk and the fault entry see. It takes the MMU
// context the task already runs with, so that the hashed entries of its pages are the ones
// the flushes remove.
#pragma once
#include <asm/pgtable.h>
#include <tavek/fork.h>
#include <tavek/mm_struct.h>
#include <tavek/rwsem.h>
#include <tavek/sched.h>
#include <tavek/vm_area.h>

struct map_fixture {
    mm_struct* map = nullptr;
    mm_struct* saved_mm = nullptr;
    mm_struct* saved_active = nullptr;
    unsigned long* saved_dir = nullptr;

    map_fixture() {
        map = mm_new();
        if (!map) return;
        map->mmu_context = current->active_map ? current->active_map->mmu_context : 0;
        saved_mm = current->mm;
        saved_active = current->active_map;
        saved_dir = current->thread.page_dir;
        // A task with a map runs on it: a case that sleeps is switched back in on this one.
        current->mm = current->active_map = map;
        current->thread.page_dir = map->page_dir;
    }
    ~map_fixture() {
        if (!map) return;
        release_all_areas(map);
        current->mm = saved_mm;
        current->active_map = saved_active;
        current->thread.page_dir = saved_dir;
        // The context was only borrowed.
        map->mmu_context = NO_CONTEXT;
        mm_free(map);
    }
    bool ok() const { return map != nullptr; }

    long mmap(unsigned long address, unsigned long len, unsigned long prot,
              unsigned long flags = MAP_PRIVATE) {
        write_guard held(&map->map_sem);
        return long(do_mmap_pgoff(nullptr, address, len, prot, flags | MAP_ANONYMOUS, 0));
    }
    int munmap(unsigned long address, unsigned long len) {
        return int(sys_munmap(long(address), long(len), 0, 0, 0, 0, nullptr));
    }
    unsigned long brk(unsigned long new_break) {
        return (unsigned long)sys_brk(long(new_break), 0, 0, 0, 0, 0, nullptr);
    }

    // The list sorted without overlaps, the tree's in-order walk the same areas, and the
    // count right.
    bool consistent() const {
        int n = 0;
        for (vm_area_struct* a = map->areas; a; a = a->next, ++n) {
            if (a->start >= a->end || (a->start | a->end) & ~PAGE_MASK) return false;
            if (a->next && a->end > a->next->start) return false;
            if (a->map != map) return false;
        }
        if (n != map->area_count) return false;
        vm_area_struct* expect = map->areas;
        if (!tree_matches(map->area_tree.node, expect)) return false;
        return expect == nullptr;
    }
    int count() const { return map->area_count; }
    vm_area_struct* area(int index) const {
        vm_area_struct* a = map->areas;
        while (a && index--) a = a->next;
        return a;
    }

private:
    static bool tree_matches(rb_node* node, vm_area_struct*& expect) {
        if (!node) return true;
        if (!tree_matches(node->left, expect)) return false;
        if (rb_entry(node, vm_area_struct, tree_node) != expect) return false;
        expect = expect->next;
        return tree_matches(node->right, expect);
    }
};

// A case that cannot set up its map fails rather than passing without having run.
#define MAP_FIXTURE_READY(m)                                                                  \
    if (!(m).ok()) {                                                                         \
        KT_EXPECT(!"no memory for the map fixture");                                         \
        return;                                                                              \
    }

// Changes one value for the length of a case.
template <class T>
struct scoped_value {
    T& place;
    T saved;
    scoped_value(T& p, T v) : place(p), saved(p) { place = v; }
    ~scoped_value() { place = saved; }
};
