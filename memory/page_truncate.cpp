// Dropping cached pages: clean unused pages of an inode, everything past a new end of file,
// and, after direct writes, every page nobody else holds. Walks that sleep re-anchor the list
// head at the page first and start over afterwards.
#include <tavek/pagemap.h>
#include <tavek/buffer_head.h>
#include <tavek/export.h>
#include <tavek/inode.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/swap.h>
#include <asm/cache.h>
#include "page_ref.h"

namespace {

page* list_page(list_link* l) { return list_entry(l, page, list); }

void clear_flag(page* p, page_flag_bit bit) {
    __atomic_fetch_and(&p->flags, ~(1u << bit), __ATOMIC_SEQ_CST);
}

int page_flush_buffers(page* p, unsigned long offset) {
    const address_space_operations* ops = p->mapping ? p->mapping->a_ops : nullptr;
    if (ops && ops->flushpage) return ops->flushpage(p, offset);
    return discard_bh_page(p, offset);
}

void page_truncate_whole(page* p) {
    if (!p->buffers || page_flush_buffers(p, 0)) lru_remove_page(p);
    clear_flag(p, pg_dirty);
    clear_flag(p, pg_uptodate);
    page_cache_remove(p);
    page_release(p);
}

void page_truncate_partial(page* p, unsigned partial) {
    memset(static_cast<char*>(page_address(p)) + partial, 0, PAGE_SIZE - partial);
    flush_dcache_page(p);
    if (p->buffers) page_flush_buffers(p, partial);
}

// The head moves next to the page so that the walk resumes there: behind it when the page
// is done with, in front of it when the page must be looked at again.
void anchor_head(list_link* head, list_link* at, bool revisit) {
    list_del(head);
    if (revisit)
        list_add(head, at);
    else
        list_add_tail(head, at);
}

// One pass from the tail; true when it did something (and so slept or may have).
bool truncate_list(list_link* head, u32 start, unsigned* partial) {
    bool did = false;
restart:
    for (list_link* l = head->prev; l != head; l = l->prev) {
        page* p = list_page(l);
        u32 index = p->index;
        bool is_partial = *partial && index + 1 == start;
        if (index < start && !is_partial) continue;
        page_get(p);
        bool locked = page_trylock(p);
        anchor_head(head, l, !locked);
        if (!locked) {
            wait_on_page(p);
        } else {
            if (is_partial) {
                page_truncate_partial(p, *partial);
                *partial = 0;
            } else {
                page_truncate_whole(p);
            }
            unlock_page(p);
        }
        page_release(p);
        did = true;
        cond_resched();
        goto restart;
    }
    return did;
}

// True when a page changed or a busy one was waited for.
bool invalidate_list_all(list_link* head) {
    bool did = false;
restart:
    for (list_link* l = head->prev; l != head; l = l->prev) {
        page* p = list_page(l);
        if (!page_trylock(p)) {
            page_get(p);
            anchor_head(head, l, true);
            wait_on_page(p);
            page_release(p);
            did = true;
            goto restart;
        }
        bool changed = false;
        list_link* before = l->next;
        if (p->use_count == 1 + (p->buffers ? 1 : 0)) {
            page_get(p);
            page_truncate_whole(p);
            unlock_page(p);
            page_release(p);
            did = true;
            l = before;
            continue;
        }
        if (p->buffers) {
            discard_bh_page(p, 0);
            clear_flag(p, pg_dirty);
            clear_flag(p, pg_uptodate);
            changed = true;
        }
        unlock_page(p);
        did = did || changed;
    }
    return did;
}

}  // namespace

void invalidate_inode_pages(inode* i) {
    list_link* head = &i->i_mapping->clean_pages;
    for (list_link* l = head->next; l != head;) {
        page* p = list_page(l);
        l = l->next;
        if (page_test(p, pg_dirty) || !page_trylock(p)) continue;
        if ((p->buffers && !try_to_free_buffers(p, 0)) || p->use_count != 1) {
            unlock_page(p);
            continue;
        }
        lru_remove_page(p);
        page_cache_remove(p);
        unlock_page(p);
        page_release(p);
    }
}

void truncate_inode_pages(address_space* mapping, loff_t offset) {
    // Indexes are 32 bits wide: an end past the last one keeps every page.
    loff_t first = (offset + PAGE_SIZE - 1) >> PAGE_SHIFT;
    u32 start = first > 0xffffffffll ? 0xffffffffu : u32(first);
    unsigned partial = unsigned(offset & (PAGE_SIZE - 1));
    for (;;) {
        bool did = truncate_list(&mapping->clean_pages, start, &partial);
        did |= truncate_list(&mapping->dirty_pages, start, &partial);
        did |= truncate_list(&mapping->io_pages, start, &partial);
        if (!did) break;
    }
}

void invalidate_inode_pages_all(address_space* mapping) {
    for (;;) {
        bool did = invalidate_list_all(&mapping->clean_pages);
        did |= invalidate_list_all(&mapping->dirty_pages);
        did |= invalidate_list_all(&mapping->io_pages);
        if (!did) break;
    }
}

EXPORT_SYMBOL(invalidate_inode_pages);
EXPORT_SYMBOL(truncate_inode_pages);
