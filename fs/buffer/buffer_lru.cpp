// The three LRU lists of buffers, by state: clean, locked, dirty.
#include <tavek/mm.h>
#include "buffer_internal.h"
#include <tavek/kernel.h>
#include <tavek/export.h>

buffer_head* buffer_lru[NR_LRU_LISTS];
int buffer_lru_count[NR_LRU_LISTS];
unsigned long buffer_lru_bytes[NR_LRU_LISTS];

extern "C" void buffer_lru_insert(buffer_head* bh, u16 list) {
    BUG_ON(bh->b_lru_next || bh->b_lru_prev);
    bh->b_list = list;
    buffer_head*& head = buffer_lru[list];
    if (!head) {
        head = bh;
        bh->b_lru_prev = bh;
    }
    bh->b_lru_next = head;
    bh->b_lru_prev = head->b_lru_prev;
    head->b_lru_prev->b_lru_next = bh;
    head->b_lru_prev = bh;
    ++buffer_lru_count[list];
    buffer_lru_bytes[list] += bh->b_size;
}

extern "C" void buffer_lru_remove(buffer_head* bh) {
    if (!bh->b_lru_next) return;
    u16 list = bh->b_list;
    buffer_head*& head = buffer_lru[list];
    if (bh->b_lru_next == bh) {
        head = nullptr;
    } else {
        bh->b_lru_prev->b_lru_next = bh->b_lru_next;
        bh->b_lru_next->b_lru_prev = bh->b_lru_prev;
        if (head == bh) head = bh->b_lru_next;
    }
    bh->b_lru_next = bh->b_lru_prev = nullptr;
    --buffer_lru_count[list];
    buffer_lru_bytes[list] -= bh->b_size;
}

extern "C" void refile_buffer(buffer_head* bh) {
    u16 list = LRU_CLEAN;
    if (buffer_dirty(bh)) list = LRU_DIRTY;
    else if (buffer_locked(bh)) list = LRU_LOCKED;
    if (list == LRU_CLEAN) buffer_inode_unqueue(bh);
    // Buffers of file pages are not hashed: they are listed only while dirty or locked, so
    // that write-back finds their data, and leave the lists once clean.
    if (!bh->b_hash_pprev) {
        // A buffer of no cached page is a caller's own: nothing of it is listed.
        if (!bh->b_page || !bh->b_page->mapping) return;
        if (list == LRU_CLEAN) {
            buffer_lru_remove(bh);
            return;
        }
        if (bh->b_lru_next && list == bh->b_list) return;
    } else if (list == bh->b_list) {
        return;
    }
    buffer_lru_remove(bh);
    buffer_lru_insert(bh, list);
}

EXPORT_SYMBOL(refile_buffer);
