// Marks on cached pages: dirtying moves a page to its mapping's dirty list and tells the
// inode; each access ages the page towards the active list.
#include <tavek/pagemap.h>
#include <tavek/export.h>
#include <tavek/inode.h>
#include <tavek/swap.h>

void set_page_dirty(page* p) {
    u32 old = __atomic_fetch_or(&p->flags, 1u << pg_dirty, __ATOMIC_SEQ_CST);
    if (old & (1u << pg_dirty)) return;
    address_space* mapping = p->mapping;
    if (!mapping) return;
    list_move(&p->list, &mapping->dirty_pages);
    if (mapping->host) __mark_inode_dirty(mapping->host, INODE_DIRTY_PAGES);
}

void note_page_access(page* p) {
    // A page off the LRU lists (being freed or truncated) has no active list to go to.
    if (page_test(p, pg_referenced) && page_test(p, pg_lru) && !page_test(p, pg_active)) {
        page_activate(p);
        __atomic_fetch_and(&p->flags, ~(1u << pg_referenced), __ATOMIC_SEQ_CST);
    } else {
        __atomic_fetch_or(&p->flags, 1u << pg_referenced, __ATOMIC_SEQ_CST);
    }
}

EXPORT_SYMBOL(set_page_dirty);
