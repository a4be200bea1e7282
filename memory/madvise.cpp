// madvise: how an area of a file map will be read (the fault road's read-ahead follows the
// hint), pages read in before they are wanted, and pages given back.
#include <asm/pgtable.h>
#include <tavek/pagemap.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/interrupt.h>
#include <tavek/mm_struct.h>
#include <tavek/rwsem.h>
#include <tavek/sched.h>
#include <tavek/swap.h>
#include <tavek/vm_area.h>
#include "area_split.h"
#include "file_pages.h"
#include "range_walk.h"

namespace {

enum advice { advice_normal, advice_random, advice_sequential, advice_preread, advice_discard };

int madvise_set_hint(vm_area_struct* area, unsigned long start, unsigned long end, int hint) {
    mm_struct* map = area->map;
    if (map->area_count > max_map_count) return -ENOMEM;
    unsigned long flags = area->flags & ~(AREA_SEQ_READ | AREA_RAND_READ);
    if (hint == advice_random) flags |= AREA_RAND_READ;
    if (hint == advice_sequential) flags |= AREA_SEQ_READ;
    if (start == area->start && end == area->end) {
        area->flags = flags;
        area->ra_end = 0;
        return 0;
    }
    vm_area_struct* piece;
    if (split_area_range(map, area, start, end, flags, area->prot, &piece)) return -EAGAIN;
    return 0;
}

u32 file_page_of(const vm_area_struct* area, unsigned long address) {
    return u32(((address - area->start) >> PAGE_SHIFT) + area->page_offset);
}

int madvise_preread(vm_area_struct* area, unsigned long start, unsigned long end) {
    file* f = area->file;
    if (!f) return -EBADF;
    if (end > area->end) end = area->end;
    u32 first = file_page_of(area, start);
    u32 last = file_page_of(area, end);
    // A device file's size is its device's.
    u32 size = file_size_pages(f->f_dentry->d_inode->i_mapping->host);
    if (u64(area->map->resident_pages + (last - first)) << PAGE_SHIFT >
        current->limits[RLIMIT_RSS].rlim_cur)
        return -EIO;

    int result = 0;
    if (!(area->flags & AREA_RAND_READ)) {
        u32 cluster = 1u << page_cluster;
        first &= ~(cluster - 1);
        last = (last + cluster - 1) & ~(cluster - 1);
        for (; first < last && first < size && !result; first += cluster)
            result = page_cache_fill_cluster(f, first, size);
    } else {
        for (; first < last && first < size && !result; ++first) result = page_cache_fill(f, first);
    }
    run_task_queue(&tq_disk);
    return result;
}

int madvise_dontneed(vm_area_struct* area, unsigned long start, unsigned long end) {
    if (area->flags & AREA_LOCKED) return -EINVAL;
    clear_user_page_range(area->map, start, end - start);
    return 0;
}

int madvise_area(vm_area_struct* area, unsigned long start, unsigned long end, int advice) {
    switch (advice) {
    case advice_normal:
    case advice_random:
    case advice_sequential: return madvise_set_hint(area, start, end, advice);
    case advice_preread: return madvise_preread(area, start, end);
    case advice_discard: return madvise_dontneed(area, start, end);
    default: return -EINVAL;
    }
}

}  // namespace

extern "C" long sys_madvise(unsigned long start, size_t length, int advice) {
    mm_struct* map = current->mm;
    write_guard held(&map->map_sem);
    return walk_mapped_range(map, start, length,
                             [advice](vm_area_struct* area, unsigned long s, unsigned long e) {
                                 return madvise_area(area, s, e, advice);
                             });
}
