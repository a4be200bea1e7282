// kmalloc: objects of any size up to 131072 bytes from the general caches.
#include <tavek/slab.h>
#include <tavek/kernel.h>
#include <tavek/export.h>

extern "C" {
constinit cache_size_record cache_sizes[] = {
    {32, nullptr, nullptr},    {64, nullptr, nullptr},    {128, nullptr, nullptr},
    {256, nullptr, nullptr},   {512, nullptr, nullptr},   {1024, nullptr, nullptr},
    {2048, nullptr, nullptr},  {4096, nullptr, nullptr},  {8192, nullptr, nullptr},
    {16384, nullptr, nullptr}, {32768, nullptr, nullptr}, {65536, nullptr, nullptr},
    {131072, nullptr, nullptr}, {0, nullptr, nullptr},
};

kmem_cache* kmem_find_general_cachep(size_t size, u32 flags) {
    for (cache_size_record* cs = cache_sizes; cs->size; ++cs)
        if (size <= cs->size) return (flags & gfp_dma) ? cs->dma_cache : cs->cache;
    return nullptr;
}

void* kmalloc(size_t size, u32 flags) {
    kmem_cache* c = kmem_find_general_cachep(size, flags);
    return c ? kmem_cache_alloc(c, flags) : nullptr;
}

}

EXPORT_SYMBOL(kmalloc);
EXPORT_SYMBOL(kmem_find_general_cachep);
