// What the buffer cache's files share among themselves.
#pragma once
#include <tavek/buffer_head.h>

extern "C" {
extern buffer_head* buffer_lru[NR_LRU_LISTS];
extern int buffer_lru_count[NR_LRU_LISTS];
extern unsigned long buffer_lru_bytes[NR_LRU_LISTS];

void buffer_lru_insert(buffer_head* bh, u16 list);
void buffer_lru_remove(buffer_head* bh);
void buffer_inode_unqueue(buffer_head* bh);
}

extern "C" {
extern buffer_head** buffer_hash;
extern u32 buffer_hash_mask;
extern u32 buffer_hash_bits;

u32 buffer_hash_bucket(dev_t dev, u32 block);
void buffer_hash_insert(buffer_head* bh);
void buffer_hash_remove(buffer_head* bh);
buffer_head* buffer_hash_find(dev_t dev, u32 block, u32 size);
}

struct page;
struct bdev;

extern "C" {
extern buffer_head* buffer_head_reserve;
extern int buffer_head_reserve_count;
extern wait_queue_head buffer_head_wait;

buffer_head* alloc_page_buffers(page* p, unsigned long size, int async);
void buffer_free_more_memory();
// Takes one buffer head off the hash, its LRU list and its inode list.
void buffer_unhash(buffer_head* bh);
}

extern "C" {
int buffer_balance_state();
int dirty_below_stop();
}
