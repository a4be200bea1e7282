// A file's size changes: growing keeps to the limits, shrinking first cuts every user mapping
// of the pages that go and then drops them from the cache.
#include <asm/pgtable.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/inode.h>
#include <tavek/pagemap.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/super.h>
#include <tavek/vm_area.h>

namespace {

// Changes a file's length. vmtruncate checks a growing size against the process and file system
// limits; for a shrinking one this helper unmaps the lost pages from each area on the mapping's
// two lists, and then the cache drops them, so that no user mapping is left on a page the file has
// given up.
void vmtruncate_areas(vm_area_struct* area, unsigned long first) {
    for (; area; area = area->share_next) {
        unsigned long pages = (area->end - area->start) >> PAGE_SHIFT;
        unsigned long offset = area->page_offset;
        if (offset >= first) {
            clear_user_page_range(area->map, area->start, area->end - area->start);
            continue;
        }
        if (offset + pages <= first) continue;
        // An area showing file pages 10 to 17, cut at first = 12, keeps just its first 2 pages.
        unsigned long from = area->start + ((first - offset) << PAGE_SHIFT);
        clear_user_page_range(area->map, from, area->end - from);
    }
}

}  // namespace

int vmtruncate(inode* i, loff_t size) {
    address_space* mapping = i->i_mapping;
    if (size < 0) return -EINVAL;
    if (size > i->i_size) {
        unsigned long limit = current->limits[RLIMIT_FSIZE].rlim_cur;
        if (limit != RLIM_INFINITY && size > loff_t(limit)) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
        if (u64(size) > i->i_sb->sb_maxbytes) return -EFBIG;
        i->i_size = size;
    } else {
        i->i_size = size;
        if (mapping->private_areas || mapping->shared_areas) {
            // Rounded up because a partly kept page stays mapped: with 4096-byte pages, size 5000
            // gives first = 2.
            unsigned long first = static_cast<unsigned long>((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
            vmtruncate_areas(mapping->private_areas, first);
            vmtruncate_areas(mapping->shared_areas, first);
        }
        truncate_inode_pages(mapping, size);
    }
    if (i->i_ops && i->i_ops->truncate) i->i_ops->truncate(i);
    return 0;
}

EXPORT_SYMBOL(vmtruncate);
