// References and the lock bit of a page record, as the page-table code takes them. Reserved
// pages are never counted.
#pragma once
#include <tavek/mm.h>
#include <tavek/pagemap.h>

inline void page_get(page* p) {
    if (!page_test(p, pg_reserved)) __atomic_add_fetch(&p->use_count, 1, __ATOMIC_SEQ_CST);
}
inline void page_release(page* p) { __free_page(p); }
// The lock at once or not at all; waiters are the page cache's business.
inline bool page_trylock(page* p) {
    return !(__atomic_fetch_or(&p->flags, 1u << pg_locked, __ATOMIC_SEQ_CST) & (1u << pg_locked));
}
inline void page_unlock(page* p) { unlock_page(p); }
