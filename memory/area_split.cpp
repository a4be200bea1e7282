// Cutting a sub-range out of an area so that it alone takes new flags: a head, a tail or a
// middle piece, each new record a copy of the area with its own file reference.
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/fork.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/slab.h>
#include <tavek/vm_area.h>
#include "area_split.h"

namespace {

unsigned long pages_between(unsigned long from, unsigned long to) {
    return (to - from) >> PAGE_SHIFT;
}

// A fresh record for part of area: the caller sets its range and offset.
vm_area_struct* copy_area(vm_area_struct* area, unsigned long flags) {
    auto* piece = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cache, gfp_kernel));
    if (!piece) return nullptr;
    *piece = *area;
    piece->next = nullptr;
    piece->tree_node = {};
    piece->share_next = nullptr;
    piece->share_pprev = nullptr;
    piece->ra_end = 0;
    piece->flags = flags;
    return piece;
}

void piece_opened(vm_area_struct* piece) {
    if (piece->file) file_take_ref(piece->file);
    if (piece->ops && piece->ops->open) piece->ops->open(piece);
}

}  // namespace

int split_area_range(mm_struct* map, vm_area_struct* area, unsigned long s, unsigned long e,
                     unsigned long flags, u32 prot, vm_area_struct** last) {
    if (s == area->start) {
        vm_area_struct* head = copy_area(area, flags);
        if (!head) return -ENOMEM;
        head->end = e;
        head->prot = prot;
        area->page_offset += pages_between(area->start, e);
        area->start = e;
        piece_opened(head);
        map_insert_area_held(map, head);
        *last = head;
        return 0;
    }
    if (e == area->end) {
        vm_area_struct* tail = copy_area(area, flags);
        if (!tail) return -ENOMEM;
        tail->start = s;
        tail->prot = prot;
        tail->page_offset += pages_between(area->start, s);
        area->end = s;
        piece_opened(tail);
        map_insert_area_held(map, tail);
        *last = tail;
        return 0;
    }
    vm_area_struct* left = copy_area(area, area->flags);
    vm_area_struct* right = left ? copy_area(area, area->flags) : nullptr;
    if (!right) {
        if (left) kmem_cache_free(vm_area_cache, left);
        return -ENOMEM;
    }
    left->end = s;
    right->start = e;
    right->page_offset += pages_between(area->start, e);
    area->page_offset += pages_between(area->start, s);
    area->start = s;
    area->end = e;
    area->ra_end = 0;
    area->flags = flags;
    area->prot = prot;
    piece_opened(left);
    piece_opened(right);
    map_insert_area_held(map, left);
    map_insert_area_held(map, right);
    *last = area;
    return 0;
}

