// Taking the lock of a cached page before filling it: the page may have left the cache or
// been filled by someone else while we slept.
#pragma once
#include <tavek/pagemap.h>
#include "page_ref.h"

enum class fill_lock { stale, gone, uptodate };

// stale: locked and still to fill. gone: out of the cache, unlocked and released.
// uptodate: filled meanwhile, unlocked.
inline fill_lock lock_page_for_fill(page* p) {
    lock_page(p);
    if (!p->mapping) {
        unlock_page(p);
        page_release(p);
        return fill_lock::gone;
    }
    if (page_test(p, pg_uptodate)) {
        unlock_page(p);
        return fill_lock::uptodate;
    }
    return fill_lock::stale;
}
