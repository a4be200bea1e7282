// A page of a mapping for file systems that keep metadata in the page cache: found, or made
// and filled by the caller's routine.
#include <tavek/pagemap.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include "page_fill_lock.h"

namespace {

// Returns the page with a reference for the caller, or an error pointer. The filler runs here only
// for a page this call added; one found in the cache may still be unfilled.
page* cached_or_filled(address_space* mapping, unsigned long index, page_filler filler,
                       void* data) {
    page** bucket = page_hash_bucket(mapping, u32(index));
    page* spare = nullptr;
    page* p;
    for (;;) {
        p = __find_get_page(mapping, u32(index), bucket);
        if (p) break;
        if (!spare) {
            spare = page_cache_alloc(mapping);
            if (!spare) return ERR_PTR<page>(-ENOMEM);
            // The allocation may have slept while another task added this index, so the lookup
            // runs again before the spare is inserted.
            continue;
        }
        // Nonzero means another page took the index first; the next lookup should find that one,
        // and the spare stays for another try or is released below.
        if (page_cache_add_unique(spare, mapping, u32(index), bucket)) continue;
        p = spare;
        spare = nullptr;
        int error = filler(data, p);
        if (error < 0) {
            page_release(p);
            p = ERR_PTR<page>(error);
        }
        break;
    }
    if (spare) page_release(spare);
    return p;
}

}  // namespace

page* read_cache_page(address_space* mapping, unsigned long index, page_filler filler,
                      void* data) {
    for (;;) {
        page* p = cached_or_filled(mapping, index, filler, data);
        if (IS_ERR(p)) return p;
        note_page_access(p);
        // An up-to-date page is returned without taking its lock.
        if (page_test(p, pg_uptodate)) return p;
        fill_lock state = lock_page_for_fill(p);
        // The page left the mapping before it could be locked, so the search starts over.
        if (state == fill_lock::gone) continue;
        if (state == fill_lock::uptodate) return p;
        int error = filler(data, p);
        if (error < 0) {
            page_release(p);
            return ERR_PTR<page>(error);
        }
        // The filler's success is not followed by a wait or a new test of pg_uptodate here.
        return p;
    }
}

EXPORT_SYMBOL(read_cache_page);
