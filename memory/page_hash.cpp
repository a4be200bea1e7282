// The page cache's hash table: pages keyed by (mapping, index), inserted at the head of their
// chain and on their mapping's clean list, and taken out again.
#include <tavek/pagemap.h>
#include <tavek/export.h>
#include <tavek/init.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/swap.h>
#include "page_ref.h"

// page_cache_hash_init sizes the table and must run before any lookup or insertion. A cached page
// is on a hash chain and its mapping's list, is counted in both nr_pages and page_cache_pages, and
// is handed to the LRU; the cache holds a reference of its own. Functions that may sleep on a page
// lock or in an allocation look again afterwards, since the page may have been removed or added
// meanwhile.
constinit u32 page_hash_bits = 0;
constinit page** page_hash_table = nullptr;
constinit u32 page_cache_pages = 0;

void __init page_cache_hash_init(unsigned long mempages) {
    // Aims at 4 bytes of table per page of memory: 32768 pages need 131072 bytes, which is order
    // 5.
    u32 order = 0;
    while ((4096ul << order) < 4 * mempages) ++order;
    unsigned long table = 0;
    for (;;) {
        // Worked out afresh for each order tried, as a smaller table has fewer buckets. With
        // 4-byte pointers order 5 holds 32768 of them, so the result is 15 bits.
        page_hash_bits = 0;
        while ((1ul << (page_hash_bits + 1)) <= (4096ul << order) / sizeof(page*))
            ++page_hash_bits;
        table = __get_free_pages(gfp_atomic, order);
        if (table || order == 0) break;
        --order;
    }
    printk("Page-cache hash table entries: %d (order: %ld, %ld bytes)\n", 1 << page_hash_bits,
           long(order), long(4096ul << order));
    if (!table) panic("Failed to allocate page hash table\n");
    page_hash_table = reinterpret_cast<page**>(table);
    memset(page_hash_table, 0, 4096ul << order);
}

// Folds the high bits of the sum back into the low ones. With 15 bits, a sum of 0x8003 gives
// 0x8003 + 1 = 0x8004, masked to bucket 4.
page** page_hash_bucket(address_space* mapping, u32 index) {
    u32 h = u32(uintptr_t(mapping) / 16) + index;
    return &page_hash_table[(h + (h >> page_hash_bits)) & ((1u << page_hash_bits) - 1)];
}

namespace {

void hash_insert(page* p, page** bucket) {
    if (p->buffers) BUG();
    page* next = *bucket;
    *bucket = p;
    p->hash_next = next;
    // Points at whichever pointer leads to this page, the bucket or the previous page's hash_next,
    // so removal needs neither the bucket nor a walk.
    p->hash_pprev = bucket;
    if (next) next->hash_pprev = &p->hash_next;
    ++page_cache_pages;
}

void hash_remove(page* p) {
    page* next = p->hash_next;
    if (next) next->hash_pprev = p->hash_pprev;
    *p->hash_pprev = next;
    p->hash_pprev = nullptr;
    p->hash_next = nullptr;
    --page_cache_pages;
}

void mapping_insert(page* p, address_space* mapping, u32 index) {
    // This is the cache's own reference, separate from the caller's.
    page_get(p);
    p->index = index;
    list_add(&p->list, &mapping->clean_pages);
    ++mapping->nr_pages;
    p->mapping = mapping;
}

void add_locked(page* p, address_space* mapping, u32 index, page** bucket) {
    // A page comes in without the error, referenced, up-to-date, dirty, private and
    // instruction-cache marks of its last life.
    __atomic_fetch_and(&p->flags, ~0x301eu, __ATOMIC_SEQ_CST);
    // Locked before it is hashed, so whoever finds the page waits for it to be filled.
    __atomic_fetch_or(&p->flags, 1u << pg_locked, __ATOMIC_SEQ_CST);
    mapping_insert(p, mapping, index);
    hash_insert(p, bucket);
    lru_add_page(p);
}

page* chain_find(page* p, address_space* mapping, u32 index) {
    for (; p; p = p->hash_next)
        if (p->mapping == mapping && p->index == index) return p;
    return nullptr;
}

}  // namespace

// For a page the caller has already locked; unlike add_locked it leaves the page's flags as they
// are.
void page_cache_add_locked(page* p, address_space* mapping, u32 index) {
    if (!page_test(p, pg_locked)) BUG();
    mapping_insert(p, mapping, index);
    hash_insert(p, page_hash_bucket(mapping, index));
    lru_add_page(p);
}

void page_cache_add(page* p, address_space* mapping, u32 index) {
    add_locked(p, mapping, index, page_hash_bucket(mapping, index));
}

// Returns 1 and leaves the page untouched when the key is already cached; the caller then still
// has to release it. The bucket must be the one for this key.
int page_cache_add_unique(page* p, address_space* mapping, u32 index, page** bucket) {
    if (chain_find(*bucket, mapping, index)) return 1;
    add_locked(p, mapping, index, bucket);
    return 0;
}

// Does not drop the cache's reference: that is left to the caller.
void page_cache_remove_held(page* p) {
    address_space* mapping = p->mapping;
    // Only the swap cache, the one mapping without a host, may drop a dirty page.
    if (page_test(p, pg_dirty) && mapping->host) BUG();
    --mapping->nr_pages;
    list_del(&p->list);
    // A null mapping is how a task that slept on the page lock learns that the page has left the
    // cache.
    p->mapping = nullptr;
    hash_remove(p);
}

void page_cache_remove(page* p) {
    if (!page_test(p, pg_locked)) BUG();
    page_cache_remove_held(p);
}

page* __find_get_page(address_space* mapping, u32 index, page** bucket) {
    page* p = chain_find(*bucket, mapping, index);
    if (p) page_get(p);
    return p;
}

// Takes the lock but no reference. Null means either not cached or locked by someone else.
page* page_cache_trylock(address_space* mapping, u32 index) {
    page* p = chain_find(*page_hash_bucket(mapping, index), mapping, index);
    if (!p || !page_trylock(p)) return nullptr;
    return p;
}

page* __find_lock_page(address_space* mapping, u32 index, page** bucket) {
    for (;;) {
        page* p = chain_find(*bucket, mapping, index);
        if (!p) return nullptr;
        // The reference keeps the page from being freed while lock_page sleeps.
        page_get(p);
        if (page_trylock(p)) return p;
        lock_page(p);
        // It may have left the cache or moved while we slept.
        if (p->mapping == mapping && p->index == index) return p;
        unlock_page(p);
        page_release(p);
    }
}

// The page comes back locked and with a reference for the caller. A new one still has to be
// filled.
page* find_or_create_page(address_space* mapping, u32 index, u32 gfp_mask) {
    page** bucket = page_hash_bucket(mapping, index);
    page* p = __find_lock_page(mapping, index, bucket);
    if (p) return p;
    page* fresh = alloc_page(gfp_mask);
    if (!fresh) return nullptr;
    // The allocation may have slept while another task added the page.
    p = __find_lock_page(mapping, index, bucket);
    if (p) {
        page_release(fresh);
        return p;
    }
    // The reference from the allocation becomes the caller's; insertion takes another for the
    // cache.
    add_locked(fresh, mapping, index, bucket);
    return fresh;
}

// Does not wait for a page lock: a page locked by another task gives null, as does a failed
// allocation.
page* grab_cache_page_nowait(address_space* mapping, u32 index) {
    page** bucket = page_hash_bucket(mapping, index);
    page* p = __find_get_page(mapping, index, bucket);
    if (p) {
        if (page_trylock(p)) {
            if (p->mapping == mapping && p->index == index) return p;
            unlock_page(p);
        }
        page_release(p);
        return nullptr;
    }
    p = page_cache_alloc(mapping);
    if (!p) return nullptr;
    // Another task may have added the key during the allocation; the new page is then dropped and
    // null returned, with no second lookup.
    if (page_cache_add_unique(p, mapping, index, bucket)) {
        page_release(p);
        return nullptr;
    }
    return p;
}

EXPORT_SYMBOL(__find_get_page);
EXPORT_SYMBOL(__find_lock_page);
EXPORT_SYMBOL(find_or_create_page);
EXPORT_SYMBOL(grab_cache_page_nowait);
