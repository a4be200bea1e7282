// The fault road of file maps: a missing page comes from the page cache, read with its
// cluster around it, or for areas read in order with a window ahead and the dirty bits of
// the pages well behind handed back to the cache.
#include <tavek/pagemap.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/interrupt.h>
#include <tavek/mm_struct.h>
#include <tavek/sched.h>
#include <tavek/swap.h>
#include <tavek/vm_area.h>
#include "file_pages.h"
#include "page_fill_lock.h"

namespace {

constexpr unsigned long MS_INVALIDATE = 2;

// The inode whose pages these are: a device file's own inode only names the device, whose
// size and read-ahead belong to the device's inode.
inode* area_inode(const vm_area_struct* area) { return area->file->f_dentry->d_inode->i_mapping->host; }

// ra_end is a page offset of the file, as are pgoff and size.
void seq_fault_readahead(vm_area_struct* area, u32 pgoff, u32 size) {
    u32 cluster = 1u << page_cluster;
    int most = inode_max_readahead(area_inode(area));
    u32 window = most > 0 ? (u32(most) + cluster - 1) & ~(cluster - 1) : cluster;
    if (!area->ra_end) area->ra_end = area->page_offset + window;
    if (pgoff + window / 2 != area->ra_end) return;

    u32 first = u32(area->ra_end);
    u32 last = first + window;
    u32 area_last = u32(area->page_offset + ((area->end - area->start) >> PAGE_SHIFT));
    if (last > area_last) last = area_last;
    for (; first < last && first < size; first += cluster)
        if (page_cache_fill_cluster(area->file, first, size)) break;
    run_task_queue(&tq_disk);

    // Drop behind: the window three windows back is not coming back soon.
    if (area->ra_end > area->page_offset + 2 * window) {
        unsigned long behind = area->start +
            ((area->ra_end - area->page_offset - 3 * window) << PAGE_SHIFT);
        unsigned long stop = behind + (window << PAGE_SHIFT);
        if (stop > area->end) stop = area->end;
        if (behind < stop) filemap_sync(area, behind, stop - behind, MS_INVALIDATE);
    }
    area->ra_end += window;
}

// Reads a page that is in the cache but not filled; false when it stays unreadable.
enum class read_result { used, again, failed };

read_result read_into(file* f, page* p) {
    address_space* mapping = f->f_dentry->d_inode->i_mapping;
    for (int attempt = 0; attempt < 2; ++attempt) {
        switch (lock_page_for_fill(p)) {
        case fill_lock::gone: return read_result::again;
        case fill_lock::uptodate: return read_result::used;
        case fill_lock::stale: break;
        }
        // The second try starts from a clean slate.
        if (attempt) page_clear(p, pg_error);
        if (!mapping->a_ops->readpage(f, p)) {
            wait_on_page(p);
            if (page_test(p, pg_uptodate)) return read_result::used;
        }
    }
    page_release(p);
    return read_result::failed;
}

}  // namespace

page* filemap_nopage(vm_area_struct* area, unsigned long address, int) {
    file* f = area->file;
    inode* i = area_inode(area);
    address_space* mapping = i->i_mapping;
    u32 pgoff = u32(((address - area->start) >> PAGE_SHIFT) + area->page_offset);
    u32 endoff = u32(((area->end - area->start) >> PAGE_SHIFT) + area->page_offset);

    for (;;) {
        u32 size = file_size_pages(i);
        // A tracer reading another task's memory may look past the end; the owner may not.
        if (pgoff >= size && area->map == current->mm) return nullptr;
        if (size > endoff) size = endoff;

        page* p = find_get_page(mapping, pgoff);
        if (!p) {
            int error = pgoff < size && !(area->flags & AREA_RAND_READ)
                            ? page_cache_fill_cluster(f, pgoff, size)
                            : page_cache_fill(f, pgoff);
            if (error == -ENOMEM) return NOPAGE_OOM;
            if (error) return nullptr;
            continue;
        }
        if (!page_test(p, pg_uptodate)) {
            read_result r = read_into(f, p);
            if (r == read_result::again) continue;
            if (r == read_result::failed) return nullptr;
        }
        if (area->flags & AREA_SEQ_READ) seq_fault_readahead(area, pgoff, size);
        note_page_access(p);
        return p;
    }
}

EXPORT_SYMBOL(filemap_nopage);
