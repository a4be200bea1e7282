// Object caches: slabs of 2^order pages cut into equal, coloured objects, and kmalloc over
// the general caches of 32 to 131072 bytes.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>
#include <tavek/list.h>
#include <tavek/mm.h>

struct kmem_cache;
struct seq_operations;
struct file;
typedef void (*kmem_ctor_fn)(void* object, kmem_cache* cache, unsigned long flags);

struct kmem_cache {
    list_link slabs_full;
    list_link slabs_partial;
    list_link slabs_free;
    u32 objsize;
    u32 flags;
    u32 num;
    u32 lock;
    u32 page_order;
    u32 gfpflags;
    u32 colour;
    u32 colour_off;
    u32 next_colour;
    kmem_cache* slab_header_cache;
    u32 growing;
    u32 dyn_flags;
    kmem_ctor_fn ctor;
    kmem_ctor_fn dtor;
    u32 failures;
    char name[20];
    list_link next;
};

// The header of one slab; its free-index array of num words follows it.
struct slab {
    list_link list;
    u32 colouroff;
    void* s_mem;
    u32 inuse;
    u32 free;
};
static_assert(sizeof(slab) == 24);

constexpr u32 slab_end_of_chain = 0xffffffff;

// Creation flags, and the internal ones the layout search adds.
constexpr u32 slab_no_reap = 0x1000;
constexpr u32 slab_hwcache_align = 0x2000;
constexpr u32 slab_cache_dma = 0x4000;
constexpr u32 slab_must_hwcache_align = 0x8000;
constexpr u32 cache_off_slab = 0x10000;
constexpr u32 cache_optimize = 0x20000;
constexpr u32 slab_create_mask = 0xf000;

// Allocation flags a cache accepts besides gfp_dma and the level bits.
constexpr u32 slab_no_grow = 0x1000;
constexpr u32 slab_level_mask = 0x1f0;

// Constructor flags.
constexpr u32 slab_ctor_constructor = 0x1;
constexpr u32 slab_ctor_atomic = 0x2;

struct cache_size_record {
    u32 size;
    kmem_cache* cache;
    kmem_cache* dma_cache;
};

extern "C" {
extern kmem_cache cache_of_caches;
extern cache_size_record cache_sizes[];
extern u32 slab_order_break;
extern u32 off_slab_limit;

kmem_cache* kmem_cache_create(const char* name, size_t size, size_t offset, unsigned long flags,
                              kmem_ctor_fn ctor, kmem_ctor_fn dtor);
int kmem_cache_destroy(kmem_cache* cache);
int kmem_cache_shrink(kmem_cache* cache);
void* kmem_cache_alloc(kmem_cache* cache, u32 flags);
void kmem_cache_free(kmem_cache* cache, void* object);
void* kmalloc(size_t size, u32 flags);
void kfree(const void* object);
u32 kmem_cache_size(kmem_cache* cache);
kmem_cache* kmem_find_general_cachep(size_t size, u32 flags);
int slab_caches_reap(u32 flags);
void slab_boot_init();
void slab_size_caches_init();
// /proc/slabinfo: its sequence and its write operation.
extern const seq_operations slabinfo_op;
ssize_t slabinfo_write(file* f, const char* buffer, size_t count, loff_t* pos);
}
