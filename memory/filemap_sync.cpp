// Dirty bits of mapped file pages: the page tables know which shared pages were written, the
// page cache only learns it when the bits move into the page records, and msync then writes
// the mapping back.
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/semaphore.h>
#include <tavek/pagemap.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>
#include <tavek/mm_struct.h>
#include <tavek/rwsem.h>
#include <tavek/sched.h>
#include <tavek/vm_area.h>
#include "page_table_internal.h"
#include "range_walk.h"

struct exception_frame;

namespace {

constexpr unsigned long MS_ASYNC = 1;
constexpr unsigned long MS_INVALIDATE = 2;
constexpr unsigned long MS_SYNC = 4;

int msync_area(vm_area_struct* area, unsigned long start, unsigned long end,
               unsigned long flags) {
    if ((flags & MS_INVALIDATE) && (area->flags & AREA_LOCKED)) return -EBUSY;
    if (!area->file || !(area->flags & AREA_SHARED)) return 0;
    int error = filemap_sync(area, start, end - start, flags);
    if (error) return error;
    if (!(flags & (MS_ASYNC | MS_SYNC))) return 0;

    file* f = area->file;
    inode* i = f->f_dentry->d_inode;
    semaphore_guard held(&i->i_content_sem);
    int result = filemap_fdatasync(i->i_mapping);
    if (flags & MS_SYNC) {
        if (f->f_ops && f->f_ops->fsync) {
            int e = f->f_ops->fsync(f, f->f_dentry, 1);
            if (!result) result = e;
        }
        int e = filemap_fdatawait(i->i_mapping);
        if (!result) result = e;
        e = inode_take_write_error(i);
        if (!result) result = e;
    }
    return result;
}

}  // namespace

int filemap_sync(vm_area_struct* area, unsigned long address, unsigned long size,
                 unsigned long) {
    BUG_ON(address + size <= address);
    mm_struct* map = area->map;
    unsigned long start = address, end = address + size;
    for_each_table_entry(map, start, end, [area](unsigned long at, u32* pte) {
        u32 e = pte_read(pte);
        if (!pte_is_present(e)) return;
        page* p = pte_page(e);
        if (!p || page_test(p, pg_reserved)) return;
        if (!(pte_clear_bits(pte, pte_dirty) & pte_dirty)) return;
        // The hashed copy still allows writing: the next write must mark the entry again.
        hash_flush_page(area, at);
        set_page_dirty(p);
    });
    hash_flush_range(map, start, end);
    return 0;
}

extern "C" long sys_msync(unsigned long start, size_t length, int flags) {
    if (unsigned(flags) & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC)) return -EINVAL;
    if ((flags & MS_ASYNC) && (flags & MS_SYNC)) return -EINVAL;
    mm_struct* map = current->mm;
    read_guard held(&map->map_sem);
    return walk_mapped_range(map, start, length, [flags](vm_area_struct* area, unsigned long s,
                                                         unsigned long e) {
        return msync_area(area, s, e, unsigned(flags));
    });
}

EXPORT_SYMBOL(filemap_sync);
