// Creating and removing mappings: the free-range search, do_mmap_pgoff, the commit test,
// do_munmap with its splits and the page tables it leaves idle, and the tear-down of a map.
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/fork.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/pagemap.h>
#include <tavek/rwsem.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/swap.h>
#include <tavek/vm_area.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>
#include <tavek/shmem.h>
#include <tavek/file_lock.h>

// Builds and removes the areas of a user address space, keeping the sorted list, the tree and the
// page counters of a map in agreement. do_mmap_pgoff picks an address, clears it of older areas
// through do_munmap, tests the limits, and links a new area or extends one. do_munmap first takes
// the affected areas off the list and the tree, then clears their pages and puts the remaining
// pieces back. Neither takes map_sem itself, so callers must hold it for writing, as sys_munmap
// does. release_all_areas dismantles a whole map without going through do_munmap.
struct address_space;

extern "C" {
constinit int max_map_count = 65536;
constinit int overcommit_memory = 0;

}

// Indexed by the low four area flag bits, so the & 0xf of its users keeps them inside the sixteen
// entries.
constinit const u32 area_prot_table[16] = {
    0x101, 0x305, 0x105, 0x305, 0x105, 0x305, 0x105, 0x305,
    0x101, 0x305, 0x505, 0x705, 0x105, 0x305, 0x505, 0x705,
};

namespace {

constexpr unsigned long dir_block = 1ul << DIR_SHIFT;
constexpr unsigned long dentry_record_size = sizeof(dentry);
constexpr unsigned long inode_record_size = sizeof(inode);

bool aligned(unsigned long a) { return (a & ~PAGE_MASK) == 0; }

const rlimit& limit(int which) { return current->limits[which]; }

u32 swap_cache_page_count() {
    u32 n = 0;
    for (u32 i = 0; i < max_mapnr; ++i)
        if (mem_map[i].mapping == &swap_cache_space) ++n;
    return n;
}

unsigned long prot_to_area_flags(unsigned long prot) {
    return (prot & PROT_READ ? AREA_READ : 0) | (prot & PROT_WRITE ? AREA_WRITE : 0) |
           (prot & PROT_EXEC ? AREA_EXEC : 0);
}

void drop_file(vm_area_struct* area) {
    if (area->file) fput(area->file);
    area->file = nullptr;
}

// The area flags of a file mapping from the open file's rights (steps of the mapping types).
int file_mapping_flags(file* f, unsigned long prot, unsigned long flags,
                       unsigned long* area_flags) {
    inode* i = f->f_dentry->d_inode;
    switch (flags & MAP_TYPE) {
    case MAP_SHARED:
        if ((prot & PROT_WRITE) && !(f->f_mode & FMODE_WRITE)) return -EACCES;
        // Stores through a shared map could overwrite existing data of an append-only file, so a
        // writable descriptor is refused even when prot asks only for reading.
        if ((i->i_flags & INODE_FLAG_APPEND) && (f->f_mode & FMODE_WRITE)) return -EACCES;
        if (int error = locks_verify_locked(i)) return error;
        *area_flags |= AREA_SHARED | AREA_MAY_SHARE;
        // Without write rights on the file the area drops AREA_SHARED but keeps AREA_MAY_SHARE.
        // Losing AREA_MAY_WRITE makes a later mprotect to writable fail with -EACCES.
        if (!(f->f_mode & FMODE_WRITE)) *area_flags &= ~(AREA_MAY_WRITE | AREA_SHARED);
        [[fallthrough]];
    case MAP_PRIVATE:
        if (!(f->f_mode & FMODE_READ)) return -EACCES;
        return 0;
    default:
        return -EINVAL;
    }
}

// A new area over a file: the driver's mmap operation fills it in, then it is linked where it
// now starts. On failure nothing of it stays.
int map_file_area(mm_struct* map, vm_area_struct* area, file* f, vm_area_struct** prev,
                  rb_node*** link, rb_node** parent) {
    int error = -EINVAL;
    bool denied = false;
    // A file area may not grow. Nothing has been taken yet, so fail only frees the record.
    if (area->flags & (AREA_GROWS_DOWN | AREA_GROWS_UP)) goto fail;
    if (area->flags & AREA_DENY_WRITE) {
        if ((error = forbid_file_writes(f))) goto fail;
        denied = true;
    }
    area->file = f;
    file_take_ref(f);
    if ((error = f->f_ops->mmap(f, area))) {
        // The driver may have entered pages before it failed; they go before the file reference
        // does.
        clear_user_page_range(map, area->start, area->end - area->start);
        drop_file(area);
        goto fail;
    }
    {
        // The driver may have moved the area; it must still land in a free range.
        vm_area_struct* found = find_area_slot(map, area->start, prev, link, parent);
        if (found && found->start < area->end) {
            printk("<3>buggy mmap operation: [<%p>]\n", (void*)f->f_ops->mmap);
            BUG();
        }
    }
    lock_area_mappings(area);
    link_area(map, area, *prev, *link, *parent);
    ++map->area_count;
    unlock_area_mappings(area);
    // The area holds its own denial now.
    if (denied) allow_file_writes(f);
    return 0;
fail:
    if (denied) allow_file_writes(f);
    // The record is freed here, so the caller must not free it again.
    kmem_cache_free(vm_area_cache, area);
    return error;
}

// Removes [address, address + len) from one area that was taken off the list; what is left
// goes back. The spare record becomes the upper piece of a hole, and is returned when unused.
vm_area_struct* unmap_area_part(mm_struct* map, vm_area_struct* area, unsigned long address,
                                unsigned long len, vm_area_struct* spare) {
    unsigned long end = address + len, pages = len >> PAGE_SHIFT;
    map->total_pages -= pages;
    if (area->flags & AREA_LOCKED) map->locked_pages -= pages;
    if (address == area->start && end == area->end) {
        if (area->ops && area->ops->close) area->ops->close(area);
        drop_file(area);
        kmem_cache_free(vm_area_cache, area);
        return spare;
    }
    if (address == area->start) {
        // The page index moves along with start, so the remaining addresses still name the same
        // file pages.
        area->page_offset += pages;
        area->start = end;
    } else if (end == area->end) {
        area->end = address;
    } else {
        vm_area_struct* upper = spare;
        spare = nullptr;
        *upper = *area;
        upper->start = end;
        upper->next = nullptr;
        upper->tree_node = {};
        upper->share_next = nullptr;
        upper->share_pprev = nullptr;
        upper->ra_end = 0;
        // With 4 KB pages, a hole from 0x12000 to 0x14000 in an area at 0x10000 with page_offset 0
        // gives the upper piece offset 4.
        upper->page_offset = area->page_offset + ((end - area->start) >> PAGE_SHIFT);
        // Each piece will drop the file on its own, so the copy needs its own reference.
        if (upper->file) file_take_ref(upper->file);
        if (upper->ops && upper->ops->open) upper->ops->open(upper);
        area->end = address;
        map_insert_area_held(map, upper);
    }
    map_insert_area_held(map, area);
    return spare;
}

// Page tables of the 4 MB blocks that only the removed range used.
void free_idle_page_tables(mm_struct* map, vm_area_struct* prev, unsigned long start,
                           unsigned long end) {
    unsigned long first = start & ~(dir_block - 1), last = end + dir_block - 1;
    // The areas around the hole: prev, then whatever pieces went back below start.
    vm_area_struct* next = prev ? prev->next : map->areas;
    while (next && next->start < start) {
        prev = next;
        next = next->next;
    }
    // A table that prev still reaches into must stay. Removing 0x401000 to 0x800000 behind a prev
    // that ends at 0x401000 gives first 0x800fff, directory slot 2; with next at 0x900000 last is
    // in slot 2 too, and nothing is freed. Had prev ended at or below 0x400000, first would be in
    // slot 1 and that one table would go.
    if (prev && prev->end > first) first = prev->end + dir_block - 1;
    if (next && next->start < last) last = next->start;
    unsigned lo = dir_index(first), hi = dir_index(last);
    if (first >= last || hi <= lo) return;
    release_page_tables(map, lo, hi - lo);
}

}  // namespace

extern "C" {

// Estimates, in pages, what could be found: page cache, free memory, free swap, and idle dentries
// and inodes. Nothing is reserved, so a yes holds only for the moment. A nonzero overcommit_memory
// skips the estimate.
int memory_commit_ok(unsigned long pages) {
    if (overcommit_memory) return 1;
    unsigned long free = page_cache_pages;
    free += count_free_pages();
    free += free_swap_slots;
    free += swap_cache_page_count();
    free += u32(u32(dentry_stat.nr_idle) * dentry_record_size) >> PAGE_SHIFT;
    free += u32(u32(inodes_stat.nr_idle) * inode_record_size) >> PAGE_SHIFT;
    return free > pages;
}

unsigned long get_unmapped_area(struct file* file, unsigned long address, unsigned long len,
                                unsigned long pgoff, unsigned long flags) {
    (void)pgoff;
    if (flags & MAP_FIXED) {
        // len is tested first so that TASK_SIZE - len cannot wrap, and the subtraction avoids an
        // overflow in address + len.
        if (len > TASK_SIZE || address > TASK_SIZE - len) return -ENOMEM;
        if (!aligned(address)) return -EINVAL;
        return address;
    }
    // A file system's own choice would come first; no file here carries one.
    (void)file;
    if (len > TASK_SIZE) return -ENOMEM;
    mm_struct* map = current->mm;
    if (address) {
        // A hint near the top of the word can round up to 0, hence the second test of address
        // below.
        address = page_align(address);
        vm_area_struct* next = find_vma(map, address);
        if (address && address <= TASK_SIZE - len && (!next || address + len <= next->start))
            return address;
    }
    address = UNMAPPED_BASE;
    // First fit from UNMAPPED_BASE: for a len of 0x3000, a gap of 0x2000 before next is passed
    // over and the search goes on at next->end.
    for (vm_area_struct* next = find_vma(map, address);; next = next->next) {
        if (TASK_SIZE - len < address) return -ENOMEM;
        if (!next || address + len <= next->start) return address;
        address = next->end;
    }
}

unsigned long do_mmap_pgoff(struct file* file, unsigned long address, unsigned long len,
                            unsigned long prot, unsigned long flags, unsigned long pgoff) {
    mm_struct* map = current->mm;
    // A kernel thread has no user space to map into.
    if (!map) return -ENOMEM;
    if (file && (!file->f_ops || !file->f_ops->mmap)) return -ENODEV;
    if (len > TASK_SIZE) return -EINVAL;
    len = page_align(len);
    if (!len) return address;
    unsigned long pages = len >> PAGE_SHIFT;
    if (pgoff + pages < pgoff) return -EINVAL;
    // A new area must not pass the limit; munmap refuses its split by the same rule.
    if (map->area_count >= max_map_count) return -ENOMEM;

    address = get_unmapped_area(file, address, len, pgoff, flags);
    // Errors come back as unsigned values. -ENOMEM, 0xfffffff4 in 32 bits, is not page aligned,
    // which tells it from an address.
    if (!aligned(address)) return address;

    // The three MAP_ bits go in unchanged, so their values must match the area flags.
    // default_flags carries AREA_LOCKED after mlockall with MCL_FUTURE.
    unsigned long area_flags = prot_to_area_flags(prot) |
                               (flags & (MAP_GROWSDOWN | MAP_DENYWRITE | MAP_EXECUTABLE)) |
                               map->default_flags | AREA_MAY_READ | AREA_MAY_WRITE | AREA_MAY_EXEC;
    // The 64-bit product keeps a large page count from wrapping to a value below the limit.
    if ((area_flags & AREA_LOCKED) &&
        u64(map->locked_pages) * PAGE_SIZE + len > limit(RLIMIT_MEMLOCK).rlim_cur)
        return -EAGAIN;
    if (file) {
        int error = file_mapping_flags(file, prot, flags, &area_flags);
        if (error) return error;
    } else {
        switch (flags & MAP_TYPE) {
        case MAP_SHARED: area_flags |= AREA_SHARED | AREA_MAY_SHARE; break;
        case MAP_PRIVATE: break;
        default: return -EINVAL;
        }
    }

    vm_area_struct* prev;
    rb_node** link;
    rb_node* parent;
    for (;;) {
        vm_area_struct* found = find_area_slot(map, address, &prev, &link, &parent);
        if (!found || found->start >= address + len) break;
        // Unmapping alters the list and the tree, so the loop looks up prev, link and parent again
        // before they are used. The old areas are gone from here on, even if a later step fails.
        if (do_munmap(map, address, len)) return -ENOMEM;
    }
    // Tested after the unmap, so that replaced pages are no longer part of total_pages.
    if (u64(map->total_pages) * PAGE_SIZE + len > limit(RLIMIT_AS).rlim_cur) return -ENOMEM;
    // Only private writable memory is tested, as each page written there may need memory of its
    // own.
    if ((area_flags & (AREA_SHARED | AREA_WRITE)) == AREA_WRITE && !(flags & MAP_NORESERVE) &&
        !memory_commit_ok(pages))
        return -ENOMEM;

    if (!(area_flags & AREA_SHARED) && parent &&
        merge_anon_area(map, prev, parent, address, address + len, area_flags))
        goto done;
    {
        auto* area = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cache, gfp_kernel));
        if (!area) return -ENOMEM;
        *area = {};
        area->map = map;
        area->start = address;
        area->end = address + len;
        area->flags = area_flags;
        area->prot = area_prot_table[area_flags & 0xf];
        area->page_offset = pgoff;
        if (file) {
            int error = map_file_area(map, area, file, &prev, &link, &parent);
            if (error) return error;
            // The driver's mmap operation may have moved the area, so the result is taken from the
            // record.
            address = area->start;
            goto done;
        }
        if (area_flags & AREA_SHARED) {
            // Shared anonymous memory lives in an unlinked tmpfs file.
            int error = setup_shared_zero_area(area);
            if (error) {
                kmem_cache_free(vm_area_cache, area);
                return error;
            }
        }
        lock_area_mappings(area);
        link_area(map, area, prev, link, parent);
        ++map->area_count;
        unlock_area_mappings(area);
    }
done:
    map->total_pages += pages;
    if (area_flags & AREA_LOCKED) {
        map->locked_pages += pages;
        // The area is already linked at this point, as the faults have to find it.
        fault_in_range(address, address + len);
    }
    return address;
}

int do_munmap(mm_struct* map, unsigned long address, unsigned long len) {
    if (!aligned(address) || address > TASK_SIZE || len > TASK_SIZE - address) return -EINVAL;
    len = page_align(len);
    if (!len) return -EINVAL;
    unsigned long end = address + len;

    vm_area_struct* prev;
    vm_area_struct* area = find_area_and_prev(map, address, &prev);
    if (!area || area->start >= end) return 0;
    // Cutting a hole leaves one area more than before; the refusal comes before anything has
    // changed.
    if (area->start < address && area->end > end && map->area_count >= max_map_count)
        return -ENOMEM;
    // Allocated before the list is touched, so a failure leaves the map whole. One record is
    // enough: only an area reaching past both ends of the range becomes two pieces, and it is then
    // the sole area involved.
    auto* spare = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cache, gfp_kernel));
    if (!spare) return -ENOMEM;

    // Every area that meets the range leaves the list and the tree first.
    vm_area_struct* taken = area;
    vm_area_struct** tail = prev ? &prev->next : &map->areas;
    vm_area_struct* last = area;
    for (vm_area_struct* a = area; a && a->start < end; a = a->next) {
        rb_erase(&a->tree_node, &map->area_tree);
        last = a;
    }
    *tail = last->next;
    last->next = nullptr;
    map->area_cache = nullptr;

    while (taken) {
        vm_area_struct* a = taken;
        taken = a->next;
        a->next = nullptr;
        // Clips the range to this area: 0x2000 to 0x5000 over an area from 0x1000 to 0x3000 leaves
        // 0x2000 to 0x3000.
        unsigned long from = a->start > address ? a->start : address;
        unsigned long to = a->end < end ? a->end : end;
        lock_area_mappings(a);
        // A deny-write area cut only in part keeps writers out while its pieces go back.
        bool hold = a->file && (a->flags & AREA_DENY_WRITE) && (from != a->start || to != a->end);
        if (hold) forbid_file_writes(a->file);
        unlink_file_area(a);
        --map->area_count;
        clear_user_page_range(map, from, to - from);
        file* held = hold ? a->file : nullptr;
        if (held) file_take_ref(held);
        spare = unmap_area_part(map, a, from, to - from, spare);
        if (held) {
            allow_file_writes(held);
            fput(held);
        }
        unlock_area_mappings(a);
    }
    if (spare) kmem_cache_free(vm_area_cache, spare);
    // Comes after the pieces are back, since they decide which tables are still needed.
    free_idle_page_tables(map, prev, address, end);
    return 0;
}

long sys_munmap(long address, long len, long, long, long, long, exception_frame*) {
    mm_struct* map = current->mm;
    if (!map) return -EINVAL;
    write_guard held(&map->map_sem);
    return do_munmap(map, (unsigned long)address, (unsigned long)len);
}

void release_all_areas(mm_struct* map) {
    vm_area_struct* area = map->areas;
    // The map is emptied first, so lookups find none of the areas being freed.
    map->areas = nullptr;
    map->area_tree.node = nullptr;
    map->area_cache = nullptr;
    map->resident_pages = map->total_pages = map->locked_pages = 0;
    while (area) {
        vm_area_struct* next = area->next;
        if (area->ops && area->ops->close) area->ops->close(area);
        --map->area_count;
        lock_area_mappings(area);
        unlink_file_area(area);
        unlock_area_mappings(area);
        clear_user_page_range(map, area->start, area->end - area->start);
        drop_file(area);
        kmem_cache_free(vm_area_cache, area);
        area = next;
    }
    // A nonzero count here means that some link or unlink missed its adjustment.
    if (map->area_count) BUG();
    hash_flush_mm(map);
    // The tables go last, because clearing the pages above works through their entries.
    release_page_tables(map, 0, USER_DIR_ENTRIES);
}

}  // extern "C"

EXPORT_SYMBOL(do_mmap_pgoff);
EXPORT_SYMBOL(do_munmap);
EXPORT_SYMBOL(do_brk);
EXPORT_SYMBOL(find_vma);
