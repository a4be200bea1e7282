// The page cache: what the boot order calls, and the page lock and marks that the page
// tables use (weak until the page cache is linked in).
#pragma once

struct page;

extern "C" {
void page_cache_hash_init(unsigned long mempages);
[[gnu::weak]] void lock_page(page* p);
[[gnu::weak]] void unlock_page(page* p);
[[gnu::weak]] void ___wait_on_page(page* p);
[[gnu::weak]] void set_page_dirty(page* p);
[[gnu::weak]] void note_page_access(page* p);
}
