// The areas of a map: one list sorted by address and a red-black tree of the same areas.
// Finding, linking, merging anonymous neighbours, rebuilding the tree after a fork's copy, and
// growing a stack area down to an address.
#include <asm/pgtable.h>
#include <tavek/fork.h>
#include <tavek/kernel.h>
#include <tavek/mm_struct.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/vm_area.h>
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>

namespace {

// Keeps each area of a map both in a list sorted by address and in a red-black tree, so that
// neighbours and lookups are both cheap. An insertion first calls find_area_slot for the place,
// then link_area puts the area into the file's list, the address list and the tree. Anything that
// changes one of these structures must change the others and area_cache to match. find_extend_area
// builds on find_vma and may move the start of a stack area.
vm_area_struct* area_of(rb_node* node) {
    return node ? rb_entry(node, vm_area_struct, tree_node) : nullptr;
}

bool merges_with(const vm_area_struct* area, unsigned long flags) {
    return area && !area->file && area->flags == flags;
}

}  // namespace

extern "C" {

// Returns the lowest area that ends above address, which need not contain it. With areas
// 0x1000-0x3000 and 0x8000-0x9000, address 0x5000 gives the second and 0x9000 gives null. The
// cached area is a sure answer only when it contains the address.
vm_area_struct* find_vma(mm_struct* map, unsigned long address) {
    if (!map) return nullptr;
    vm_area_struct* cached = map->area_cache;
    if (cached && cached->end > address && cached->start <= address) return cached;
    vm_area_struct* found = nullptr;
    for (rb_node* node = map->area_tree.node; node;) {
        vm_area_struct* area = area_of(node);
        if (area->end > address) {
            found = area;
            if (area->start <= address) break;
            node = node->left;
        } else {
            node = node->right;
        }
    }
    if (found) map->area_cache = found;
    return found;
}

vm_area_struct* find_area_and_prev(mm_struct* map, unsigned long address, vm_area_struct** prev) {
    *prev = nullptr;
    if (!map) return nullptr;
    vm_area_struct *before = nullptr, *after = nullptr;
    // Goes on below an area that contains the address, because the area just before it may sit in
    // its left subtree.
    for (rb_node* node = map->area_tree.node; node;) {
        vm_area_struct* area = area_of(node);
        if (area->end > address) {
            after = area;
            node = node->left;
        } else {
            before = area;
            node = node->right;
        }
    }
    vm_area_struct* next = before ? before->next : map->areas;
    // The list and the tree must name the same neighbours.
    if (next != after) BUG();
    *prev = before;
    if (after) map->area_cache = after;
    return after;
}

// The place is good for linking only if no area contains address. Otherwise the walk stops at that
// area, link points to an occupied slot and prev may not be the direct neighbour.
vm_area_struct* find_area_slot(mm_struct* map, unsigned long address, vm_area_struct** prev,
                               rb_node*** link, rb_node** parent) {
    rb_node** slot = &map->area_tree.node;
    rb_node* up = nullptr;
    vm_area_struct *before = nullptr, *found = nullptr;
    while (*slot) {
        up = *slot;
        vm_area_struct* area = area_of(up);
        if (area->end > address) {
            found = area;
            if (area->start <= address) break;
            slot = &up->left;
        } else {
            before = area;
            slot = &up->right;
        }
    }
    *prev = before;
    *link = slot;
    *parent = up;
    return found;
}

// A file's area lists have no lock of their own on one processor.
void lock_area_mappings(vm_area_struct*) {}
void unlock_area_mappings(vm_area_struct*) {}

void link_file_area(vm_area_struct* area) {
    if (!area->file) return;
    inode* i = area->file->f_dentry->d_inode;
    address_space* mapping = i->i_mapping;
    vm_area_struct** head =
        (area->flags & AREA_SHARED) ? &mapping->shared_areas : &mapping->private_areas;
    // A negative i_writecount keeps writers out; unlink_file_area gives this step back.
    if (area->flags & AREA_DENY_WRITE) __atomic_sub_fetch(&i->i_writecount, 1, __ATOMIC_SEQ_CST);
    if ((area->share_next = *head)) (*head)->share_pprev = &area->share_next;
    *head = area;
    // Holding the address of the pointer that leads here lets the area be unlinked without knowing
    // which list it is on.
    area->share_pprev = head;
}

void unlink_file_area(vm_area_struct* area) {
    if (!area->file || !area->share_pprev) return;
    if (area->flags & AREA_DENY_WRITE)
        __atomic_add_fetch(&area->file->f_dentry->d_inode->i_writecount, 1, __ATOMIC_SEQ_CST);
    *area->share_pprev = area->share_next;
    if (area->share_next) area->share_next->share_pprev = area->share_pprev;
    area->share_next = nullptr;
    area->share_pprev = nullptr;
}

void link_area(mm_struct* map, vm_area_struct* area, vm_area_struct* prev, rb_node** link,
               rb_node* parent) {
    lock_area_mappings(area);
    link_file_area(area);
    if (prev) {
        area->next = prev->next;
        prev->next = area;
    } else {
        // Without a predecessor the search only ever went left, so the parent is the first area of
        // the list, or null in an empty map.
        area->next = area_of(parent);
        map->areas = area;
    }
    rb_link_node(&area->tree_node, parent, link);
    rb_insert_color(&area->tree_node, &map->area_tree);
    unlock_area_mappings(area);
}

void map_insert_area_held(mm_struct* map, vm_area_struct* area) {
    vm_area_struct* prev;
    rb_node** link;
    rb_node* parent;
    vm_area_struct* found = find_area_slot(map, area->start, &prev, &link, &parent);
    // The area found is the lowest one ending above the new start, so if it begins at or after the
    // new end, nothing overlaps.
    if (found && found->start < area->end) BUG();
    // An empty area would stop the tear-down of the map.
    BUG_ON(area->start >= area->end);
    link_area(map, area, prev, link, parent);
    ++map->area_count;
}

void map_insert_area(mm_struct* map, vm_area_struct* area) {
    lock_area_mappings(area);
    map_insert_area_held(map, area);
    unlock_area_mappings(area);
}

// The range must be free, with prev and parent from find_area_slot for address. If 0x3000-0x5000
// fills the gap between 0x1000-0x3000 and 0x5000-0x6000 with equal flags, prev becomes
// 0x1000-0x6000, next is freed and area_count drops by one. Returns 0 when the caller has to make
// an area of its own.
int merge_anon_area(mm_struct* map, vm_area_struct* prev, rb_node* parent, unsigned long address,
                    unsigned long end, unsigned long flags) {
    vm_area_struct* next;
    if (prev) {
        next = prev->next;
        if (prev->end == address && merges_with(prev, flags)) {
            prev->end = end;
            if (next && next->start == end && merges_with(next, flags)) {
                prev->end = next->end;
                prev->next = next->next;
                rb_erase(&next->tree_node, &map->area_tree);
                // The cache would otherwise point to freed memory.
                if (map->area_cache == next) map->area_cache = prev;
                --map->area_count;
                kmem_cache_free(vm_area_cache, next);
            }
            return 1;
        }
    } else {
        next = area_of(parent);
    }
    if (next && next->start == end && merges_with(next, flags)) {
        next->start = address;
        return 1;
    }
    return 0;
}

void rebuild_area_tree(mm_struct* map) {
    map->area_tree.node = nullptr;
    rb_node** link = &map->area_tree.node;
    rb_node* last = nullptr;
    // Relies on the list being sorted: each area is linked to the right of the one before.
    for (vm_area_struct* area = map->areas; area; area = area->next) {
        rb_link_node(&area->tree_node, last, link);
        rb_insert_color(&area->tree_node, &map->area_tree);
        // The newest node is the greatest, so it has no right child after any rotation.
        last = &area->tree_node;
        link = &last->right;
    }
}

vm_area_struct* find_extend_area(mm_struct* map, unsigned long address) {
    address &= PAGE_MASK;
    vm_area_struct* area = find_vma(map, address);
    if (!area || area->start <= address) return area;
    if (!(area->flags & AREA_GROWS_DOWN)) return nullptr;
    const rlimit* limits = current->limits;
    unsigned long grow = (area->start - address) >> PAGE_SHIFT;
    if (area->end - address > limits[RLIMIT_STACK].rlim_cur) return nullptr;
    if (u64(map->total_pages + grow) * PAGE_SIZE > limits[RLIMIT_AS].rlim_cur) return nullptr;
    unsigned long old_start = area->start;
    area->start = address;
    // Keeps the page index of old addresses: if the start moves from 0xb000 to 0x8000, an offset
    // of 11 becomes 8, and 0xb000 is still page 8 + 3 = 11.
    area->page_offset -= grow;
    map->total_pages += grow;
    // The start has already moved, so the lookup inside fault_in_range finds the address covered
    // and does not grow the area again.
    if (area->flags & AREA_LOCKED) {
        map->locked_pages += grow;
        fault_in_range(address, old_start);
    }
    return area;
}

}  // extern "C"
