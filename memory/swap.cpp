// The two LRU lists every cached or mapped page sits on: new pages enter the inactive list,
// pages used again move to the active one, and reclaim takes from the inactive tail.
#include <tavek/mm.h>
#include <tavek/kernel.h>
#include <tavek/list.h>
#include <tavek/swap.h>
#include <tavek/export.h>

extern "C" {
constinit list_link active_list = LIST_HEAD_INIT(active_list);
constinit list_link inactive_list = LIST_HEAD_INIT(inactive_list);
constinit u32 nr_active_pages = 0;
constinit u32 nr_inactive_pages = 0;
}

namespace {

bool test_and_set(page* p, page_flag_bit bit) {
    return __atomic_fetch_or(&p->flags, 1u << bit, __ATOMIC_SEQ_CST) & (1u << bit);
}
bool test_and_clear(page* p, page_flag_bit bit) {
    return __atomic_fetch_and(&p->flags, ~(1u << bit), __ATOMIC_SEQ_CST) & (1u << bit);
}

}  // namespace

void lru_add_page(page* p) {
    if (test_and_set(p, pg_lru)) return;
    if (page_test(p, pg_active)) BUG();
    list_add(&p->lru, &inactive_list);
    ++nr_inactive_pages;
}

void lru_remove_page(page* p) {
    if (!test_and_clear(p, pg_lru)) return;
    list_del(&p->lru);
    if (test_and_clear(p, pg_active))
        --nr_active_pages;
    else
        --nr_inactive_pages;
}

void page_activate(page* p) {
    if (!page_test(p, pg_lru) || page_test(p, pg_active)) BUG();
    list_del(&p->lru);
    --nr_inactive_pages;
    page_set(p, pg_active);
    list_add(&p->lru, &active_list);
    ++nr_active_pages;
}

EXPORT_SYMBOL(lru_add_page);
EXPORT_SYMBOL(lru_remove_page);
