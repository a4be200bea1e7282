// A page of a mapping for file systems that keep metadata in the page cache: found, or made
// and filled by the caller's routine.
#include <tavek/pagemap.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include "page_ref.h"

namespace {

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
            continue;
        }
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
        if (page_test(p, pg_uptodate)) return p;
        lock_page(p);
        if (!p->mapping) {
            unlock_page(p);
            page_release(p);
            continue;
        }
        if (page_test(p, pg_uptodate)) {
            unlock_page(p);
            return p;
        }
        int error = filler(data, p);
        if (error < 0) {
            page_release(p);
            return ERR_PTR<page>(error);
        }
        return p;
    }
}

EXPORT_SYMBOL(read_cache_page);
