// The table of swap areas and their slots: handing out slots in clusters, areas of equal
// priority in turn; counting and dropping their users; the totals the reports show.
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/swap.h>
#include <tavek/sysinfo.h>
#include <tavek/export.h>

extern "C" {
// Keeps a use count for each slot of the swap areas, and hands out, shares and frees slots through
// those counts. swap_slot_alloc starts at swap_order.try_next, lets scan_area find a free slot and
// packs area and slot into an entry. From then on swap_dup raises the slot's count and swap_free
// lowers it, until zero makes the slot free again. The counts, the low_free and high_free bounds
// and free_swap_slots must change together.
constinit swap_area swap_areas[MAX_SWAP_AREAS] = {};
// One past the highest entry ever taken. Entries below it may have been emptied again, so loops
// over the table test the flags too.
constinit int swap_area_count = 0;
constinit swap_order_list swap_order = {-1, -1};
constinit long free_swap_slots = 0;
constinit long total_swap_slots = 0;
constinit int next_default_prio = 0;
constinit int swap_saturations = 0;
}

namespace {

constexpr int saturation_messages = 5;

// The slot must be free. low_free and high_free only bound the free slots; when they cross,
// nr_slots and 0 mark the area full, which stops the loops of scan_area at once. The next release
// then pulls both ends back to its own slot.
void take_slot(swap_area* a, u32 slot) {
    if (slot == a->low_free) ++a->low_free;
    if (slot == a->high_free) --a->high_free;
    if (a->low_free > a->high_free) {
        a->low_free = a->nr_slots;
        a->high_free = 0;
    }
    a->slot_counts[slot] = 1;
    --free_swap_slots;
    a->cluster_cursor = slot + 1;
}

// A free slot of the area, or 0.
u32 scan_area(swap_area* a) {
    u16* counts = a->slot_counts;
    if (a->cluster_left) {
        while (a->cluster_cursor <= a->high_free) {
            u32 slot = a->cluster_cursor++;
            if (counts[slot]) continue;
            --a->cluster_left;
            take_slot(a, slot);
            return slot;
        }
    }
    // A new run is opened even if no whole cluster is free: the slots after the one found below
    // are then tried first.
    a->cluster_left = SWAP_CLUSTER_SIZE;
    // A whole free cluster keeps the next writes together on the device.
    for (u32 start = a->low_free; u64(start) + SWAP_CLUSTER_SIZE - 1 <= a->high_free;) {
        u32 used = 0;
        for (u32 s = start; s < start + SWAP_CLUSTER_SIZE; ++s)
            if (counts[s]) {
                used = s;
                break;
            }
        if (!used) {
            take_slot(a, start);
            return start;
        }
        // No cluster that starts at or before the used slot can be free as a whole, so the search
        // resumes just behind it.
        start = used + 1;
    }
    for (u32 slot = a->low_free; slot <= a->high_free && slot < a->nr_slots; ++slot) {
        if (counts[slot]) {
            a->low_free = slot + 1;
            continue;
        }
        take_slot(a, slot);
        return slot;
    }
    a->low_free = a->nr_slots;
    a->high_free = 0;
    return 0;
}

void report_entry(const char* who, const char* why, swap_entry entry) {
    printk("<3>%s: %s%08lx\n", who, why, (unsigned long)entry);
}

// Why an entry names no used slot of an area in use, or null when it does.
const char* entry_fault(swap_entry entry) {
    u32 n = swap_entry_area(entry);
    if (n >= u32(swap_area_count)) return "Bad swap file entry ";
    swap_area* a = &swap_areas[n];
    if (!(a->flags & SWAP_AREA_USED)) return "Unused swap file entry ";
    u32 slot = swap_entry_slot(entry);
    // An area still being set up has nr_slots 0, so this test also keeps its null slot_counts from
    // being read.
    if (slot >= a->nr_slots) return "Bad swap offset entry ";
    if (!a->slot_counts[slot]) return "Unused swap offset entry ";
    return nullptr;
}

}  // namespace

extern "C" {

swap_entry swap_slot_alloc() {
    int n = swap_order.try_next;
    if (n < 0 || free_swap_slots <= 0) return 0;
    bool wrapped = false;
    for (;;) {
        swap_area* a = &swap_areas[n];
        int next = a->next_area;
        if ((a->flags & SWAP_AREA_WRITABLE) == SWAP_AREA_WRITABLE) {
            if (u32 slot = scan_area(a)) {
                bool same = next >= 0 && swap_areas[next].priority == a->priority;
                swap_order.try_next = same ? next : swap_order.first;
                return swap_entry_make(u32(n), slot);
            }
        }
        // Say A and B have priority 5, C has 1, and the search starts at a full B. C differs in
        // priority, so the search wraps to A first, passes B again, tries C and then gives up with
        // 0.
        if (!wrapped) {
            if (next < 0 || swap_areas[next].priority != a->priority) {
                next = swap_order.first;
                wrapped = true;
            }
        } else if (next < 0) {
            return 0;
        }
        if (next < 0) return 0;
        n = next;
    }
}

swap_area* swap_area_of_entry(swap_entry entry) {
    if (!entry) return nullptr;
    if (const char* why = entry_fault(entry)) {
        report_entry("swap_free", why, entry);
        return nullptr;
    }
    u32 n = swap_entry_area(entry);
    swap_area* a = &swap_areas[n];
    if (swap_order.try_next >= 0 && a->priority > swap_areas[swap_order.try_next].priority)
        swap_order.try_next = int(n);
    return a;
}

void swap_area_put(swap_area*) {}

// Returns the uses left. A saturated count is no longer exact, so it is not lowered here;
// swapoff_unuse_all resets it.
u32 swap_map_release(swap_area* a, u32 slot) {
    u16 count = a->slot_counts[slot];
    if (count && count < SLOT_SATURATED) {
        a->slot_counts[slot] = --count;
        if (!count) {
            if (slot < a->low_free) a->low_free = slot;
            if (slot > a->high_free) a->high_free = slot;
            ++free_swap_slots;
        }
    }
    return count;
}

void swap_free(swap_entry entry) {
    if (swap_area* a = swap_area_of_entry(entry)) {
        swap_map_release(a, swap_entry_slot(entry));
        swap_area_put(a);
    }
}

int swap_dup(swap_entry entry) {
    u32 n = swap_entry_area(entry);
    if (n >= u32(swap_area_count)) {
        report_entry("swap_dup", "Bad swap file entry ", entry);
        return 0;
    }
    swap_area* a = &swap_areas[n];
    u32 slot = swap_entry_slot(entry);
    if (slot >= a->nr_slots || !a->slot_counts[slot]) return 0;
    u16& count = a->slot_counts[slot];
    // Tested before the counting below, which would turn a bad slot into a used one.
    if (count == SLOT_BAD) return 0;
    if (count < SLOT_SATURATED - 1) {
        ++count;
        return 1;
    }
    count = SLOT_SATURATED;
    if (swap_saturations < saturation_messages) {
        ++swap_saturations;
        printk("<4>swap_dup: swap entry overflow\n");
    }
    return 1;
}

u32 swap_count(page* p) {
    swap_entry entry = p->index;
    if (!entry) {
        printk("<3>swap_count: null entry!\n");
        return 0;
    }
    if (const char* why = entry_fault(entry)) {
        report_entry("swap_count", why, entry);
        return 0;
    }
    return swap_areas[swap_entry_area(entry)].slot_counts[swap_entry_slot(entry)];
}

// With 10 slots and previous 6 the order is 7, 8, 9, then 1 to 6. Zeroing previous makes the
// second arrival at the end final; 0 means that no slot is in use.
u32 next_used_slot(swap_area* a, u32 previous) {
    u32 end = a->nr_slots;
    u32 slot = previous;
    for (;;) {
        if (++slot >= end) {
            if (!previous) return 0;
            // Nothing used above: look once more below where we were.
            end = previous + 1;
            previous = 0;
            slot = 1;
            if (slot >= end) return 0;
        }
        u16 count = a->slot_counts[slot];
        if (count && count != SLOT_BAD) return slot;
    }
}

int swap_cluster_range(swap_entry entry, u32* first) {
    // A shift by the whole word would be undefined: larger clusters read nothing ahead.
    if (page_cluster <= 0 || page_cluster > 16) return 0;
    if (entry_fault(entry)) return 0;
    swap_area* a = &swap_areas[swap_entry_area(entry)];
    u32 size = 1u << page_cluster;
    // With page_cluster 3, slot 13 gives start 8 and size 8. Slot 5 gives start 0, the header, so
    // the run becomes slots 1 to 7.
    u32 start = swap_entry_slot(entry) & ~(size - 1);
    if (!start) {
        start = 1;
        --size;
    }
    u32 n = 0;
    for (u32 slot = start; n < size && slot < a->nr_slots; ++slot, ++n) {
        u16 count = a->slot_counts[slot];
        if (!count || count == SLOT_BAD) break;
    }
    *first = start;
    return int(n);
}

// swapoff takes all good slots of an area off both totals at the start, used ones included. With
// 100 good slots and 30 in use, the area then adds -30 to the free count and 0 to the total;
// counting the 30 here gives 0 free of 30.
void get_swap_totals(sysinfo* info) {
    long leaving = 0;
    for (int n = 0; n < swap_area_count; ++n) {
        swap_area* a = &swap_areas[n];
        if (a->flags != SWAP_AREA_USED || !a->slot_counts) continue;
        for (u32 slot = 0; slot < a->nr_slots; ++slot) {
            u16 count = a->slot_counts[slot];
            if (count && count != SLOT_BAD) ++leaving;
        }
    }
    info->freeswap = u32(free_swap_slots + leaving);
    info->totalswap = u32(total_swap_slots + leaving);
}

int is_active_swap_device(dev_t device) {
    for (int n = 0; n < swap_area_count; ++n)
        if ((swap_areas[n].flags & SWAP_AREA_USED) && device && swap_areas[n].device == device)
            return 1;
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(swap_free);
