// mincore: which pages of a file map are in the page cache and filled, one byte a page.
#include <asm/uaccess.h>
#include <tavek/pagemap.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/mm_struct.h>
#include <tavek/rwsem.h>
#include <tavek/sched.h>
#include <tavek/vm_area.h>
#include "page_ref.h"
#include "range_walk.h"

namespace {

// A page that is cached but not yet filled counts as 0, the same as a missing one. A successful
// lookup holds a reference, so a page found must reach page_release.
u8 mincore_page(vm_area_struct* area, u32 pgoff) {
    page* p = find_get_page(area->file->f_dentry->d_inode->i_mapping, pgoff);
    if (!p) return 0;
    u8 in_core = page_test(p, pg_uptodate) ? 1 : 0;
    page_release(p);
    return in_core;
}

int mincore_area(vm_area_struct* area, unsigned long start, unsigned long end, u8* vector) {
    if (!area->file) return -ENOMEM;
    // The index counts from the start of the file, not of the area. With 4 KB pages, an area at
    // 0x10000 with page_offset 3 and a start of 0x12000 give 2 + 3 = 5.
    u32 pgoff = u32(((start - area->start) >> PAGE_SHIFT) + area->page_offset);
    unsigned long pages = (end - start) >> PAGE_SHIFT;
    page* buffer_page = alloc_page(gfp_kernel);
    if (!buffer_page) return -EAGAIN;
    u8* bytes = static_cast<u8*>(page_address(buffer_page));
    int result = 0;
    while (pages) {
        // The one buffer page holds PAGE_SIZE answers, so 5000 pages go out as 4096 and then 904.
        unsigned long n = pages < PAGE_SIZE ? pages : PAGE_SIZE;
        for (unsigned long j = 0; j < n; ++j) bytes[j] = mincore_page(area, pgoff++);
        if (user_write_block(vector, bytes, n)) {
            // Leaving by break instead of return lets the buffer page be released below.
            result = -EFAULT;
            break;
        }
        vector += n;
        pages -= n;
    }
    page_release(buffer_page);
    return result;
}

}  // namespace

extern "C" long sys_mincore(unsigned long start, size_t length, unsigned char* vector) {
    mm_struct* map = current->mm;
    read_guard held(&map->map_sem);
    unsigned long index = 0;
    return walk_mapped_range(map, start, length,
                             [vector, &index](vm_area_struct* area, unsigned long s,
                                              unsigned long e) {
                                 int error = mincore_area(area, s, e, vector + index);
                                 // index carries over between areas: after one of 3 pages the next
                                 // writes from vector + 3.
                                 index += (e - s) >> PAGE_SHIFT;
                                 return error;
                             });
}
