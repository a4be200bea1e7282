// Writing a mapping's dirty pages out and waiting for them; the page lists carry the state:
// dirty pages move to the write-out list when their write starts, and back to the clean list
// once it has been waited for.
#include <tavek/pagemap.h>
#include <tavek/buffer_head.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/inode.h>
#include <tavek/swap.h>
#include "page_ref.h"

namespace {

page* list_page(list_link* l) { return list_entry(l, page, list); }

bool test_and_clear_dirty(page* p) {
    return __atomic_fetch_and(&p->flags, ~(1u << pg_dirty), __ATOMIC_SEQ_CST) & (1u << pg_dirty);
}

template <typename Op> int over_buffered_pages(list_link* head, u32 first, u32 end, Op op) {
    int result = 0;
    for (list_link* l = head->next; l != head; l = l->next) {
        page* p = list_page(l);
        if (!p->buffers || p->index < first || p->index >= end) continue;
        page_get(p);
        lock_page(p);
        if (p->buffers) result |= op(p);
        unlock_page(p);
        page_release(p);
    }
    return result;
}

}  // namespace

int filemap_fdatasync(address_space* mapping) {
    int result = 0;
    while (!list_empty(&mapping->dirty_pages)) {
        page* p = list_page(mapping->dirty_pages.prev);
        list_move(&p->list, &mapping->io_pages);
        if (!page_test(p, pg_dirty)) continue;
        page_get(p);
        lock_page(p);
        if (test_and_clear_dirty(p)) {
            // A mapping that cannot write keeps its pages dirty.
            int (*writepage)(page*) = mapping->a_ops->writepage ? mapping->a_ops->writepage
                                                                : fail_writepage;
            int error = writepage(p);
            if (error && !result) result = error;
        } else {
            unlock_page(p);
        }
        page_release(p);
    }
    return result;
}

int filemap_fdatawait(address_space* mapping) {
    int result = 0;
    while (!list_empty(&mapping->io_pages)) {
        page* p = list_page(mapping->io_pages.next);
        list_move(&p->list, &mapping->clean_pages);
        if (!page_test(p, pg_locked)) {
            if (page_test(p, pg_error)) result = -EIO;
            continue;
        }
        page_get(p);
        ___wait_on_page(p);
        if (page_test(p, pg_error)) result = -EIO;
        page_release(p);
    }
    return result;
}

int generic_buffer_fdatasync(inode* i, u32 first, u32 end) {
    address_space* mapping = i->i_mapping;
    int result = over_buffered_pages(&mapping->dirty_pages, first, end, writeout_one_page);
    result |= over_buffered_pages(&mapping->clean_pages, first, end, writeout_one_page);
    result |= over_buffered_pages(&mapping->io_pages, first, end, writeout_one_page);
    result |= over_buffered_pages(&mapping->dirty_pages, first, end, waitfor_one_page);
    result |= over_buffered_pages(&mapping->clean_pages, first, end, waitfor_one_page);
    result |= over_buffered_pages(&mapping->io_pages, first, end, waitfor_one_page);
    return result;
}

int fail_writepage(page* p) {
    // Reclaim asked for a page this mapping cannot write: keep it in memory and in use.
    if (page_test(p, pg_launder)) {
        page_activate(p);
        __atomic_fetch_or(&p->flags, 1u << pg_referenced, __ATOMIC_SEQ_CST);
    }
    // Only the bit: moving it to the dirty list would hand it straight back to the write-out
    // loop that called us.
    __atomic_fetch_or(&p->flags, 1u << pg_dirty, __ATOMIC_SEQ_CST);
    unlock_page(p);
    return 0;
}

EXPORT_SYMBOL(filemap_fdatasync);
EXPORT_SYMBOL(filemap_fdatawait);
EXPORT_SYMBOL(generic_buffer_fdatasync);
EXPORT_SYMBOL(fail_writepage);
