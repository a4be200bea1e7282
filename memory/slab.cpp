// Slab caches: creation with the layout search, growing by whole slabs, object allocation
// and freeing, shrinking and destruction, and the general caches behind kmalloc.
#include <tavek/slab.h>
#include <tavek/kernel.h>
#include <tavek/export.h>
#include <tavek/string.h>
#include <tavek/interrupt.h>
#include <tavek/failalloc.h>
#include <asm/system.h>
#include "memory/slab_internal.h"

extern "C" {
// Hands out fixed-size objects carved from runs of pages called slabs. Allocation tries a cache's
// partial list, then its free list, and grows the cache by one slab when both are empty. Freeing
// finds the slab through links stored in its pages and moves it between the full, partial and free
// lists as its use count changes. Those lists change with interrupts masked, while the ring of
// caches is changed under cache_chain_sem. slab_boot_init must come first, since cache descriptors
// are themselves objects of cache_of_caches; slab_size_caches_init then creates the general
// caches.
constinit kmem_cache cache_of_caches{};
// From this order on, the layout search accepts the first order that holds an object, whatever it
// wastes.
constinit u32 slab_order_break = 1;
constinit u32 off_slab_limit = 0;
constinit semaphore cache_chain_sem = SEMAPHORE_INIT(cache_chain_sem, 1);
constinit kmem_cache* reap_cursor = &cache_of_caches;
}

namespace {

constexpr u32 slab_header_bytes = sizeof(slab);
constexpr u32 largest_order = 5;
constexpr u32 cache_line = 32;

// The mask needs align to be a power of two: round_up(70, 32) is 101 & ~31 = 96.
u32 round_up(u32 v, u32 align) { return (v + align - 1) & ~(align - 1); }

// The chain array sits directly behind the slab header, one u32 per object, whether that header is
// on the slab or off it.
u32* free_index(slab* s) { return reinterpret_cast<u32*>(s + 1); }

// Objects per slab of 2^order pages and the bytes left over.
void estimate(u32 order, u32 size, u32 flags, u32* num, u32* left_over) {
    u32 bytes = PAGE_SIZE << order;
    u32 base = 0, per_object = 0;
    if (!(flags & cache_off_slab)) {
        base = slab_header_bytes;
        per_object = sizeof(u32);
    }
    // Header and chain are padded to a cache line ahead of the objects. Off-slab that term is
    // zero, so 512-byte objects in a 4096-byte page give n = 8 with nothing left over.
    auto total = [&](u32 n) { return n * size + round_up(base + n * per_object, cache_line); };
    u32 n = 0;
    while (total(n + 1) <= bytes) ++n;
    *num = n;
    *left_over = bytes - total(n);
}

// Needs c->num set, and must round as estimate does, or the last object could run past the slab's
// pages.
u32 header_size(const kmem_cache* c) {
    return round_up(c->num * sizeof(u32) + slab_header_bytes, cache_line);
}

// Adds one slab to the free list and leaves the caller to retry. Interrupts are masked here just
// for the bookkeeping at both ends, so the page allocation can sleep if flags permit.
bool cache_grow(kmem_cache* c, u32 flags) {
    if (flags & ~(gfp_dma | slab_level_mask | slab_no_grow)) BUG();
    if (flags & slab_no_grow) return false;
    if (in_interrupt() && (flags & slab_level_mask) != gfp_atomic) BUG();

    unsigned long ctor_flags = slab_ctor_constructor;
    if ((flags & slab_level_mask) == gfp_atomic) ctor_flags |= slab_ctor_atomic;

    u32 offset;
    {
        irq_save_guard masked;
        // Shifts each slab's objects onto different cache lines. With 100 bytes left over and
        // colour_off 32, colour is 3 and the offsets run 0, 32, 64, then 0 again; a colour of 0
        // keeps the offset at 0.
        offset = c->next_colour * c->colour_off;
        if (++c->next_colour >= c->colour) c->next_colour = 0;
        // Bit 0 makes the reaper pass this cache over once. The growing count stops
        // slab_destroy_free meanwhile, so each way out has to drop it.
        c->dyn_flags |= 1;
        c->growing++;
    }
    auto give_up = [c] {
        irq_save_guard masked;
        c->growing--;
        return false;
    };

    char* pages = (char*)__get_free_pages(c->gfpflags | flags, c->page_order);
    if (!pages) return give_up();

    slab* s;
    if (c->flags & cache_off_slab) {
        // The DMA flag is masked off because the header cache was looked up without it, and
        // kmem_cache_alloc stops on a mismatch.
        s = (slab*)kmem_cache_alloc(c->slab_header_cache, flags & slab_level_mask);
        if (!s) {
            free_pages((unsigned long)pages, c->page_order);
            return give_up();
        }
        s->colouroff = offset;
    } else {
        s = (slab*)(pages + offset);
        // colouroff spans everything before the first object, so slab_destroy gets back to the
        // first page by subtracting it from s_mem.
        s->colouroff = offset + header_size(c);
    }
    s->inuse = 0;
    s->s_mem = pages + s->colouroff;

    page* p = virt_to_page(pages);
    for (u32 i = 0; i < (1u << c->page_order); ++i, ++p) {
        // A slab page's list links serve as back pointers to its cache and slab. Every page gets
        // them, since an object may start in any page of the slab.
        p->list.next = reinterpret_cast<list_link*>(c);
        p->list.prev = reinterpret_cast<list_link*>(s);
        page_set(p, pg_slab);
    }

    u32* next = free_index(s);
    for (u32 i = 0; i < c->num; ++i) {
        // Constructors run when a slab is built, not at each allocation, so objects have to be
        // freed in their constructed state.
        if (c->ctor) c->ctor((char*)s->s_mem + i * c->objsize, c, ctor_flags);
        next[i] = i + 1;
    }
    next[c->num - 1] = slab_end_of_chain;
    s->free = 0;

    irq_save_guard masked;
    c->growing--;
    list_add_tail(&s->list, &c->slabs_free);
    c->failures = 0;
    return true;
}

kmem_cache* cache_of(list_link* l) { return list_entry(l, kmem_cache, next); }

}  // namespace

kmem_cache* slab_cache_next(kmem_cache* c) { return cache_of(c->next.next); }

// The slab must already be off its list, with no object in use.
void slab_destroy(kmem_cache* c, slab* s) {
    if (c->dtor)
        for (u32 i = 0; i < c->num; ++i) c->dtor((char*)s->s_mem + i * c->objsize, c, 0);
    char* pages = (char*)s->s_mem - s->colouroff;
    page* p = virt_to_page(pages);
    for (u32 i = 0; i < (1u << c->page_order); ++i) page_clear(p + i, pg_slab);
    free_pages((unsigned long)pages, c->page_order);
    // An off-slab header goes last, after s_mem and colouroff have been used; an on-slab one went
    // with the pages.
    if (c->flags & cache_off_slab) kmem_cache_free(c->slab_header_cache, s);
}

int slab_destroy_free(kmem_cache* c, int limit) {
    int destroyed = 0;
    for (;;) {
        slab* s;
        {
            // One slab is unlinked per masked stretch. After that no allocation can pick it, and
            // it is destroyed with this mask lifted.
            irq_save_guard masked;
            if ((limit >= 0 && destroyed >= limit) || c->growing || list_empty(&c->slabs_free))
                break;
            s = list_entry(c->slabs_free.prev, slab, list);
            list_del(&s->list);
        }
        slab_destroy(c, s);
        ++destroyed;
    }
    return destroyed;
}

extern "C" {

// Fills in cache_of_caches by hand, because kmem_cache_create would have to allocate a descriptor
// from it.
void slab_boot_init() {
    sema_init(&cache_chain_sem, 1);
    kmem_cache* c = &cache_of_caches;
    list_init(&c->next);
    list_init(&c->slabs_full);
    list_init(&c->slabs_partial);
    list_init(&c->slabs_free);
    c->objsize = sizeof(kmem_cache);
    c->flags = slab_no_reap;
    c->colour_off = cache_line;
    c->page_order = 0;
    memcpy(c->name, "kmem_cache", sizeof("kmem_cache"));
    u32 left_over;
    estimate(0, c->objsize, c->flags, &c->num, &left_over);
    if (!c->num) BUG();
    c->colour = left_over / cache_line;
    c->next_colour = 0;
    reap_cursor = c;
}

kmem_cache* kmem_cache_create(const char* name, size_t size, size_t offset, unsigned long flags,
                              kmem_ctor_fn ctor, kmem_ctor_fn dtor) {
    if (!name || strlen(name) > 18 || in_interrupt() || size < 4 || size > 131072 ||
        (dtor && !ctor) || offset > size)
        BUG();
    if (flags & ~slab_create_mask) BUG();

    kmem_cache* c = (kmem_cache*)kmem_cache_alloc(&cache_of_caches, gfp_kernel);
    if (!c) return nullptr;
    memset(c, 0, sizeof(*c));

    if (size & 3) {
        size = (size + 3) & ~size_t(3);
        printk("%sForcing size word alignment - %s\n", "<3>kmem_create: ", name);
    }
    // Large objects need the whole slab: 131072 bytes is exactly 4096 << 5, so an on-slab header
    // would leave no room for even one at the largest order.
    if (size >= 512) flags |= cache_off_slab;
    u32 align = sizeof(u32);
    if (flags & slab_hwcache_align) {
        // Small objects share a line: size 12 halves align to 16 and becomes 16, while size 20
        // keeps 32 and becomes 32.
        align = cache_line;
        while (size < align / 2) align /= 2;
    }
    size = round_up(size, align);

    u32 order = 0, num = 0, left_over = 0;
    for (;; ++order) {
        estimate(order, size, flags, &num, &left_over);
        if (order >= largest_order) break;
        if (!num) continue;
        if ((flags & cache_off_slab) && num > off_slab_limit && order > 0) {
            // Too many objects for a header taken from the general caches.
            --order;
            estimate(order, size, flags, &num, &left_over);
            break;
        }
        if (order >= slab_order_break) break;
        // Accepts waste of up to an eighth. Off-slab objects of 1536 bytes fit twice in one page
        // with 1024 left, and 1024 * 8 > 4096, so order 1 is tried, where 5 fit with 512 left.
        if (left_over * 8 <= (u32(PAGE_SIZE) << order)) break;
    }
    if (!num) {
        printk("kmem_cache_create: couldn't create cache %s.\n", name);
        kmem_cache_free(&cache_of_caches, c);
        return nullptr;
    }
    c->num = num;
    u32 header = header_size(c);
    // The leftover can hold the header after all, which saves a separate allocation per slab but
    // takes space from colouring.
    if ((flags & cache_off_slab) && left_over >= header) {
        flags &= ~cache_off_slab;
        left_over -= header;
    }

    offset = round_up(offset, align);
    if (!offset) offset = cache_line;
    c->colour_off = offset;
    c->colour = left_over / offset;
    if (order == 0 && !(flags & cache_off_slab)) flags |= cache_optimize;
    c->flags = flags;
    c->gfpflags = (flags & slab_cache_dma) ? gfp_dma : 0;
    c->objsize = size;
    c->page_order = order;
    c->ctor = ctor;
    c->dtor = dtor;
    list_init(&c->slabs_full);
    list_init(&c->slabs_partial);
    list_init(&c->slabs_free);
    if (flags & cache_off_slab) c->slab_header_cache = kmem_find_general_cachep(header, 0);
    memcpy(c->name, name, strlen(name) + 1);

    // Held from the name check to the insert, so two creators cannot both pass with one name. The
    // descriptor is complete before the reaper can meet it on the ring.
    semaphore_guard held(&cache_chain_sem);
    for (kmem_cache* o = &cache_of_caches;;) {
        if (!strcmp(o->name, name)) BUG();
        o = slab_cache_next(o);
        if (o == &cache_of_caches) break;
    }
    list_add(&c->next, &cache_of_caches.next);
    return c;
}

void* kmem_cache_alloc(kmem_cache* c, u32 flags) {
    if (bool(flags & gfp_dma) != bool(c->gfpflags & gfp_dma)) BUG();
    if (failalloc_should_fail(failalloc_slab)) return nullptr;
    // Loops because an interrupt may use up the new slab before the lists are looked at again.
    for (;;) {
        {
            irq_save_guard masked;
            list_link* l = c->slabs_partial.next;
            if (l == &c->slabs_partial) {
                l = c->slabs_free.next;
                if (l != &c->slabs_free) list_move(l, &c->slabs_partial);
            }
            // Still at the free list's head means that both lists were empty.
            if (l != &c->slabs_free) {
                slab* s = list_entry(l, slab, list);
                void* obj = (char*)s->s_mem + s->free * c->objsize;
                s->inuse++;
                s->free = free_index(s)[s->free];
                if (s->free == slab_end_of_chain) list_move(&s->list, &c->slabs_full);
                return obj;
            }
        }
        if (!cache_grow(c, flags)) return nullptr;
    }
}

void kmem_cache_free(kmem_cache* c, void* object) {
    page* p = virt_to_page(object);
    irq_save_guard masked;
    if (!page_test(p, pg_slab) || reinterpret_cast<kmem_cache*>(p->list.next) != c) BUG();
    slab* s = reinterpret_cast<slab*>(p->list.prev);
    if (s->inuse == 0) BUG();
    u32 offset = u32((char*)object - (char*)s->s_mem);
    u32 index = offset / c->objsize;
    // A pointer inside an object, or an object freed twice, would corrupt the free chain.
    if (offset % c->objsize || index >= c->num) BUG();
    // The walk costs up to num steps with interrupts masked; the step count ends it if the chain
    // has become a loop.
    for (u32 i = s->free, steps = 0; i != slab_end_of_chain; i = free_index(s)[i])
        if (i == index || ++steps > c->num) BUG();
    // Read before the count drops. A slab of one object goes from full straight to free, so the
    // zero case is tested first.
    bool was_full = s->inuse == c->num;
    // The last object freed is handed out first. Freeing object 1 of a full slab of three sets its
    // link to the end mark and free to 1; freeing object 0 then links it to 1 and sets free to 0.
    free_index(s)[index] = s->free;
    s->free = index;
    if (--s->inuse == 0)
        list_move(&s->list, &c->slabs_free);
    else if (was_full)
        list_move(&s->list, &c->slabs_partial);
}

// The cache is found through the object's page.
void kfree(const void* object) {
    if (!object) return;
    page* p = virt_to_page(object);
    if (!page_test(p, pg_slab)) BUG();
    kmem_cache_free(reinterpret_cast<kmem_cache*>(p->list.next), const_cast<void*>(object));
}

u32 kmem_cache_size(kmem_cache* c) { return c->objsize; }

// Returns pages, not slabs: three slabs of order 1 give 6.
int kmem_cache_shrink(kmem_cache* c) {
    if (!c || in_interrupt()) BUG();
    return slab_destroy_free(c, -1) << c->page_order;
}

// Returns 1, with the cache back on the ring, if objects are still in use.
int kmem_cache_destroy(kmem_cache* c) {
    if (!c || in_interrupt() || c->growing) BUG();
    {
        semaphore_guard held(&cache_chain_sem);
        // The cursor must not be left on a descriptor that is about to be freed. Once off the
        // ring, the cache is out of the reaper's reach while it shrinks.
        if (reap_cursor == c) reap_cursor = slab_cache_next(c);
        list_del(&c->next);
    }

    kmem_cache_shrink(c);
    if (!list_empty(&c->slabs_full) || !list_empty(&c->slabs_partial)) {
        printk("<3>kmem_cache_destroy: Can't free all objects %p\n", (void*)c);
        semaphore_guard held(&cache_chain_sem);
        list_add(&c->next, &cache_of_caches.next);
        return 1;
    }
    kmem_cache_free(&cache_of_caches, c);
    return 0;
}

// The general caches' names use the kernel formatter's Z size qualifier.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-invalid-specifier"
void slab_size_caches_init() {
    // 8192 pages of 4096 bytes are 32 MB; above that, caches created from here on may try order 2
    // to cut waste.
    if (num_physpages > 8192) slab_order_break = 2;
    for (cache_size_record* cs = cache_sizes; cs->size; ++cs) {
        char name[20];
        snprintf(name, sizeof(name), "size-%Zd", (size_t)cs->size);
        cs->cache = kmem_cache_create(name, cs->size, 0, slab_hwcache_align, nullptr, nullptr);
        if (!cs->cache) BUG();
        // Follows the latest general cache with on-slab headers, so the order of the table matters
        // to the off-slab caches created after it.
        if (!(cs->cache->flags & cache_off_slab)) off_slab_limit = (cs->size - slab_header_bytes) / 2;
        snprintf(name, sizeof(name), "size-%Zd(DMA)", (size_t)cs->size);
        cs->dma_cache = kmem_cache_create(name, cs->size, 0, slab_hwcache_align | slab_cache_dma,
                                          nullptr, nullptr);
        if (!cs->dma_cache) BUG();
    }
}
#pragma clang diagnostic pop

}  // extern "C"

EXPORT_SYMBOL(kmem_cache_create);
EXPORT_SYMBOL(kmem_cache_destroy);
EXPORT_SYMBOL(kmem_cache_shrink);
EXPORT_SYMBOL(kmem_cache_alloc);
EXPORT_SYMBOL(kmem_cache_free);
EXPORT_SYMBOL(kmem_cache_size);
EXPORT_SYMBOL(kfree);
