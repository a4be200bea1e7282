// What the slab files share: the cache-list lock and cursor, and slab destruction.
#pragma once
#include <tavek/slab.h>
#include <asm/semaphore.h>

extern "C" {
extern semaphore cache_chain_sem;
extern kmem_cache* reap_cursor;
}

// The cache after c on the ring of caches (which runs through cache_of_caches).
kmem_cache* slab_cache_next(kmem_cache* c);
// Runs the destructors and gives the slab's pages (and an off-slab header) back.
void slab_destroy(kmem_cache* c, slab* s);
// Destroys free slabs from the tail of the free list, at most limit (-1: all), stopping
// when the cache starts growing. Returns the number destroyed.
int slab_destroy_free(kmem_cache* c, int limit);
