// Slab caches: the layout search, colouring, constructors, the three slab lists, the
// general caches behind kmalloc, and destruction while objects are still in use.
#include <tavek/ktest.h>
#include <tavek/slab.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include "mem_log.h"
#include "memory/slab_internal.h"
#include "tests/fork/ktest/fork_fixture.h"

namespace {

// A page that belongs to a slab has no use for its list links, so they hold its slab in prev and
// its cache in next. Both lookups are meaningful only while the page is part of a slab.
slab* slab_of(void* obj) { return reinterpret_cast<slab*>(virt_to_page(obj)->list.prev); }
kmem_cache* cache_of(const void* obj) {
    return reinterpret_cast<kmem_cache*>(virt_to_page(obj)->list.next);
}

// The head is not an entry, so an empty list gives 0.
u32 count(list_link* head) {
    u32 n = 0;
    list_for_each(l, head) ++n;
    return n;
}

// The chain is walked from the link inside cache_of_caches, which serves as the list head, so that
// cache itself is never found here.
bool on_chain(kmem_cache* c) {
    list_for_each(l, &cache_of_caches.next) if (l == &c->next) return true;
    return false;
}

}  // namespace

// Checks the slab geometry. A header kept in the page takes 24 bytes plus 4 per object, rounded up
// to 32. For 200 aligned to 224, 17 objects take 3808 and the header 96, leaving 192 bytes, or 6
// colours of 32. Four objects of 1024 fill the page, so their header must live elsewhere.
KTEST(slab, layout_of_new_caches) {
    static const struct {
        const char* name;
        u32 size, flags;
        u32 objsize, order, num, colour, colour_off;
        bool off_slab;
    } cases[] = {
        {"kt-100", 100, 0, 100, 0, 39, 0, 32, false},
        {"kt-6", 6, 0, 8, 0, 338, 0, 32, false},             // forced to word size
        {"kt-200a", 200, slab_hwcache_align, 224, 0, 17, 6, 32, false},
        {"kt-10a", 10, slab_hwcache_align, 16, 0, 202, 1, 32, false},
        {"kt-1k", 1024, 0, 1024, 0, 4, 0, 32, true},
    };
    for (auto& c : cases) {
        kmem_cache* k = kmem_cache_create(c.name, c.size, 0, c.flags, nullptr, nullptr);
        KT_EXPECT(k != nullptr);
        if (!k) continue;
        KT_EXPECT_STREQ(k->name, c.name);
        KT_EXPECT_EQ(k->objsize, c.objsize);
        KT_EXPECT_EQ(kmem_cache_size(k), c.objsize);
        KT_EXPECT_EQ(k->page_order, c.order);
        KT_EXPECT_EQ(k->num, c.num);
        KT_EXPECT_EQ(k->colour, c.colour);
        KT_EXPECT_EQ(k->colour_off, c.colour_off);
        KT_EXPECT_EQ(bool(k->flags & cache_off_slab), c.off_slab);
        // Set exactly for slabs of a single page that carry their own header.
        KT_EXPECT_EQ(bool(k->flags & cache_optimize), !c.off_slab && c.order == 0);
        // The outside header is itself an object of a general cache, chosen by its size: 4 * 4 +
        // 24 = 40 bytes, so from the 64-byte cache.
        if (c.off_slab) KT_EXPECT(k->slab_header_cache == kmem_find_general_cachep(c.num * 4 + 24, 0));
        KT_EXPECT(on_chain(k));
        KT_EXPECT_EQ(kmem_cache_destroy(k), 0);
        KT_EXPECT(!on_chain(k));
    }
}

// The table runs in powers of two from 32 to 131072 and ends with a record of size 0. Each size
// has a normal cache and a DMA twin, which differ in the gfp flags used to get pages.
KTEST(slab, general_caches) {
    u32 size = 32;
    for (cache_size_record* cs = cache_sizes; cs->size; ++cs, size <<= 1) {
        char name[24];
        snprintf(name, sizeof(name), "size-%u", size);
        KT_EXPECT_EQ(cs->size, size);
        KT_EXPECT_STREQ(cs->cache->name, name);
        snprintf(name, sizeof(name), "size-%u(DMA)", size);
        KT_EXPECT_STREQ(cs->dma_cache->name, name);
        KT_EXPECT_EQ(cs->dma_cache->gfpflags, gfp_dma);
        KT_EXPECT_EQ(cs->cache->gfpflags, 0);
    }
    // One doubling past the last size, which proves that the table ends at 131072.
    KT_EXPECT_EQ(size, 262144);

    kmem_cache* page_sized = kmem_find_general_cachep(4096, 0);
    KT_EXPECT(page_sized->flags & cache_off_slab);
    KT_EXPECT_EQ(page_sized->page_order, 0);
    KT_EXPECT_EQ(page_sized->num, 1);
    // One object fills the page, so the header goes outside and needs 24 + 4 = 28 bytes, which
    // fits the 32-byte cache.
    KT_EXPECT(page_sized->slab_header_cache == kmem_find_general_cachep(32, 0));
    KT_EXPECT_EQ(off_slab_limit, (256 - 24) / 2);
}

// The sizes sit on both sides of a cache boundary, such as 32 and 33. Size 0 still gets a real
// object from the smallest cache, and one byte above the largest size is refused.
KTEST(slab, kmalloc_picks_the_smallest_fitting_cache) {
    static const struct {
        size_t size;
        u32 flags;
        u32 want;
        bool dma;
    } cases[] = {
        {0, gfp_kernel, 32, false},        {1, gfp_kernel, 32, false},
        {32, gfp_kernel, 32, false},       {33, gfp_kernel, 64, false},
        {4096, gfp_kernel, 4096, false},   {4097, gfp_kernel, 8192, false},
        {100, gfp_atomic, 128, false},     {100, gfp_kernel | gfp_dma, 128, true},
        {131072, gfp_kernel, 131072, false},
    };
    for (auto& c : cases) {
        void* p = kmalloc(c.size, c.flags);
        KT_EXPECT(p != nullptr);
        if (!p) continue;
        kmem_cache* k = cache_of(p);
        KT_EXPECT_EQ(k->objsize, c.want);
        KT_EXPECT_EQ(bool(k->gfpflags & gfp_dma), c.dma);
        // The cache read back from the page must be the one the lookup by size names, so the two
        // ways of finding it agree.
        KT_EXPECT(k == kmem_find_general_cachep(c.size, c.flags));
        memset(p, 0x5a, c.size);
        kfree(p);
    }
    KT_EXPECT(kmalloc(131073, gfp_kernel) == nullptr);
    KT_EXPECT(kmem_find_general_cachep(131073, 0) == nullptr);
    kfree(nullptr);
}

namespace {
u32 ctor_calls, ctor_flags_seen, dtor_calls;
// Gathers the flags of all calls with OR and leaves a mark in the object. The destructor counts
// only objects that still carry the mark, so one overwritten while free would be missed in the
// total.
void count_ctor(void* obj, kmem_cache*, unsigned long flags) {
    ++ctor_calls;
    ctor_flags_seen |= flags;
    *(u32*)obj = 0xc0ffee;
}
void count_dtor(void* obj, kmem_cache*, unsigned long) {
    if (*(u32*)obj == 0xc0ffee) ++dtor_calls;
}
}  // namespace

// Constructors run when a slab is made, for all its objects at once, and not at each allocation.
// Destructors run when the slab goes away, so objects that were never handed out are counted too.
KTEST(slab, constructors_run_per_object_of_a_new_slab) {
    ctor_calls = ctor_flags_seen = dtor_calls = 0;
    kmem_cache* k = kmem_cache_create("kt-ctor", 64, 0, 0, count_ctor, count_dtor);
    KT_EXPECT(k != nullptr);
    if (!k) return;
    u32* a = (u32*)kmem_cache_alloc(k, gfp_kernel);
    KT_EXPECT_EQ(ctor_calls, k->num);
    KT_EXPECT_EQ(ctor_flags_seen, slab_ctor_constructor);
    KT_EXPECT_EQ(*a, 0xc0ffee);
    u32* b = (u32*)kmem_cache_alloc(k, gfp_kernel);
    KT_EXPECT_EQ(ctor_calls, k->num);  // same slab: nothing new to construct
    KT_EXPECT(b != a);

    void* more[200];
    u32 n = k->num;
    // With two objects already out, n - 2 of these fill the first slab and the last two force a
    // second one. That slab is built under gfp_atomic, which is how the atomic flag reaches the
    // constructor.
    for (u32 i = 0; i < n; ++i) more[i] = kmem_cache_alloc(k, gfp_atomic);
    KT_EXPECT_EQ(ctor_calls, 2 * k->num);
    KT_EXPECT_EQ(ctor_flags_seen, slab_ctor_constructor | slab_ctor_atomic);
    for (u32 i = 0; i < n; ++i) kmem_cache_free(k, more[i]);
    kmem_cache_free(k, a);
    kmem_cache_free(k, b);
    KT_EXPECT_EQ(kmem_cache_destroy(k), 0);
    KT_EXPECT_EQ(dtor_calls, 2 * n);
}

// Follows one slab from full to partial to free and back. The lists are chosen by the number of
// objects in use, and each move must take the slab off its old list.
KTEST(slab, slabs_move_between_the_lists) {
    kmem_cache* k = kmem_cache_create("kt-lists", 256, 0, 0, nullptr, nullptr);
    KT_EXPECT(k != nullptr);
    if (!k) return;
    u32 n = k->num;
    void* objs[64];
    KT_EXPECT(n <= 64);
    for (u32 i = 0; i < n; ++i) objs[i] = kmem_cache_alloc(k, gfp_kernel);
    KT_EXPECT_EQ(count(&k->slabs_full), 1);
    KT_EXPECT_EQ(count(&k->slabs_partial), 0);
    slab* s = slab_of(objs[0]);
    KT_EXPECT_EQ(s->inuse, n);

    kmem_cache_free(k, objs[3]);
    KT_EXPECT_EQ(count(&k->slabs_full), 0);
    KT_EXPECT_EQ(count(&k->slabs_partial), 1);
    // A fresh slab hands out its objects in index order, so objs[3] has index 3, and freeing it
    // makes 3 the head of the free chain.
    KT_EXPECT_EQ(s->free, 3);
    void* again = kmem_cache_alloc(k, gfp_kernel);
    KT_EXPECT(again == objs[3]);  // the last freed object comes back first
    KT_EXPECT_EQ(count(&k->slabs_full), 1);

    for (u32 i = 0; i < n; ++i) kmem_cache_free(k, objs[i]);
    KT_EXPECT_EQ(count(&k->slabs_free), 1);
    KT_EXPECT_EQ(s->inuse, 0);
    // slab_no_grow forbids making a new slab, so a non-null result can only come from the existing
    // one.
    void* x = kmem_cache_alloc(k, gfp_kernel | slab_no_grow);  // the free slab serves it
    KT_EXPECT(x != nullptr);
    KT_EXPECT_EQ(kmem_cache_shrink(k), 0);  // its only slab is in use again
    kmem_cache_free(k, x);
    // The result counts pages, not slabs.
    KT_EXPECT_EQ(kmem_cache_shrink(k), 1 << k->page_order);
    KT_EXPECT_EQ(kmem_cache_destroy(k), 0);
}

// Fills four slabs, empties them and expects all four back as pages in one call.
KTEST(slab, shrink_gives_free_slabs_back) {
    kmem_cache* k = kmem_cache_create("kt-shrink", 2048, 0, 0, nullptr, nullptr);
    KT_EXPECT(k != nullptr);
    if (!k) return;
    void* objs[8];
    u32 n = 4 * k->num;
    KT_EXPECT(n <= 8);
    u32 before = count_free_pages();
    for (u32 i = 0; i < n; ++i) objs[i] = kmem_cache_alloc(k, gfp_kernel);
    // Null without growth proves that the eight objects fill their slabs completely.
    KT_EXPECT(kmem_cache_alloc(k, gfp_kernel | slab_no_grow) == nullptr);
    for (u32 i = 0; i < n; ++i) kmem_cache_free(k, objs[i]);
    KT_EXPECT_EQ(count(&k->slabs_free), 4);
    KT_EXPECT_EQ(kmem_cache_shrink(k), 4 << k->page_order);
    KT_EXPECT_EQ(count(&k->slabs_free), 0);
    KT_EXPECT(count_free_pages() >= before);
    KT_EXPECT_EQ(kmem_cache_destroy(k), 0);
}

// Each new slab starts its objects 32 bytes further in than the last, so that equal objects of
// different slabs fall on different cache lines. The offset wraps after 6 colours: slab 5 starts
// at 160 + 96 = 256, slab 6 again at 96.
KTEST(slab, colours_shift_successive_slabs) {
    kmem_cache* k = kmem_cache_create("kt-colour", 200, 0, slab_hwcache_align, nullptr, nullptr);
    KT_EXPECT(k != nullptr);
    if (!k) return;
    KT_EXPECT_EQ(k->colour, 6);
    u32 header = (k->num * 4 + 24 + 31) & ~31u;
    void* first[8];
    for (u32 s = 0; s < 8; ++s) {
        first[s] = kmem_cache_alloc(k, gfp_kernel);
        for (u32 i = 1; i < k->num; ++i) kmem_cache_alloc(k, gfp_kernel);
        u32 in_page = (uintptr_t)first[s] & (PAGE_SIZE - 1);
        KT_EXPECT_EQ(in_page, (s % 6) * 32 + header);
    }
    // A refused destroy must leave the cache on the chain and usable, as the frees below depend on
    // it.
    KT_EXPECT_EQ(kmem_cache_destroy(k), 1);  // everything is still in use
    KT_EXPECT(on_chain(k));
    for (u32 s = 0; s < 8; ++s) {
        slab* sl = slab_of(first[s]);
        // Only the first object of each slab was remembered. The others are found from s_mem,
        // since objects lie objsize bytes apart.
        for (u32 i = 0; i < k->num; ++i) kmem_cache_free(k, (char*)sl->s_mem + i * k->objsize);
    }
    KT_EXPECT_EQ(kmem_cache_destroy(k), 0);
}

// The messages are compared whole, level tag included, so each mark is taken just before the call
// that logs. The failed destroy returns 1 and leaves the cache intact, so that the object can
// still be freed and the second try succeeds.
KTEST(slab, reports_name_the_cache) {
    char got[160], want[160];
    u32 mark = log_mark();
    kmem_cache* k = kmem_cache_create("kt-odd", 6, 0, 0, nullptr, nullptr);
    KT_EXPECT(k != nullptr);
    if (!k) return;
    KT_EXPECT_STREQ(log_since(mark, got, sizeof got), "<3>kmem_create: Forcing size word alignment - kt-odd\n");

    void* obj = kmem_cache_alloc(k, gfp_kernel);
    mark = log_mark();
    KT_EXPECT_EQ(kmem_cache_destroy(k), 1);
    snprintf(want, sizeof want, "<3>kmem_cache_destroy: Can't free all objects %p\n", (void*)k);
    KT_EXPECT_STREQ(log_since(mark, got, sizeof got), want);
    kmem_cache_free(k, obj);
    KT_EXPECT_EQ(kmem_cache_destroy(k), 0);
}

// Builds 12 free slabs of two objects each and reaps three times: once with the growth mark set,
// once without it, and once while the chain is locked.
KTEST(slab, reaping_spares_fresh_growth_then_halves_the_free_slabs) {
    kmem_cache* k = kmem_cache_create("kt-reap", 2048, 0, 0, nullptr, nullptr);
    KT_EXPECT(k != nullptr);
    if (!k) return;
    KT_EXPECT_EQ(k->num, 2);
    void* objs[24];
    for (void*& o : objs) o = kmem_cache_alloc(k, gfp_kernel);
    for (void* o : objs) kmem_cache_free(k, o);
    KT_EXPECT_EQ(count(&k->slabs_free), 12);

    kmem_cache* saved = reap_cursor;
    // The search starts at the cursor, so pointing it at this cache makes it the first one
    // examined.
    reap_cursor = k;
    slab_caches_reap(gfp_kernel);  // grown since the last look: only the mark goes
    KT_EXPECT_EQ(count(&k->slabs_free), 12);
    // Bit 0 is the growth mark. The first pass clears it and spares the slabs; growing again would
    // set it.
    KT_EXPECT_EQ(k->dyn_flags & 1, 0);

    reap_cursor = k;
    // Half of the 12 free slabs go, one page each, and the cursor moves on to the next cache.
    KT_EXPECT_EQ(slab_caches_reap(gfp_kernel), 6);  // 12 pages win at once
    KT_EXPECT_EQ(count(&k->slabs_free), 6);
    KT_EXPECT(reap_cursor == slab_cache_next(k));

    // This task holds the semaphore itself, so a call that waited for it would never return. An
    // atomic request gives up at once with 0.
    down(&cache_chain_sem);
    reap_cursor = k;
    KT_EXPECT_EQ(slab_caches_reap(gfp_atomic), 0);  // may not wait for the list
    up(&cache_chain_sem);
    KT_EXPECT_EQ(count(&k->slabs_free), 6);

    // The cursor still points at this cache, because the refused pass did not move it. Destroying
    // the cache has to advance it, or the next reap would start from freed memory.
    KT_EXPECT_EQ(kmem_cache_destroy(k), 0);  // the cursor moves on from a destroyed cache
    KT_EXPECT(reap_cursor != k);
    reap_cursor = saved;
}

// A second free of an object in a slab with live objects looped the free chain, and two later
// allocations got the same address; a pointer inside an object was taken as one.
namespace {

// Shared by the test and the child it spawns: the child fills in keep and victim, and the test
// reads them once the child has been reaped.
struct bad_free {
    kmem_cache* cache;
    int offset;  // into the freed object: 0 is a double free
    void* keep;
    char* victim;
};

// Runs in a child because the bad free is meant to end the caller. The kept object means the slab
// still has a live one when that happens. Returning 0 would mean that the bad free went unnoticed.
int free_badly(void* arg) {
    auto* b = static_cast<bad_free*>(arg);
    b->keep = kmem_cache_alloc(b->cache, gfp_kernel);
    b->victim = static_cast<char*>(kmem_cache_alloc(b->cache, gfp_kernel));
    if (b->offset == 0) kmem_cache_free(b->cache, b->victim);
    kmem_cache_free(b->cache, b->victim + b->offset);
    return 0;
}

}  // namespace

// Covers a repeated free, an inner pointer on a word boundary and one to the last byte of a
// 64-byte object. Each must end the child with SIGILL before the free chain is changed.
KTEST(slab, double_free_and_inner_pointer_stop_the_caller) {
    const struct {
        const char* cache;
        int offset;
    } cases[] = {{"kt-double-free", 0}, {"kt-inner-4", 4}, {"kt-inner-63", 63}};
    for (auto& t : cases) {
        kmem_cache* k = kmem_cache_create(t.cache, 64, 0, 0, nullptr, nullptr);
        KT_EXPECT(k != nullptr);
        if (!k) return;
        bad_free b = {k, t.offset, nullptr, nullptr};
        long pid = spawn(free_badly, &b, SIGCHLD);
        KT_EXPECT(pid > 0);
        int status = -1;
        KT_EXPECT_EQ(reap(pid, &status), pid);
        KT_EXPECT_EQ(status, SIGILL);
        // The chain is whole: two new objects are distinct.
        void* a = kmem_cache_alloc(k, gfp_kernel);
        void* c = kmem_cache_alloc(k, gfp_kernel);
        KT_EXPECT(a && c && a != c);
        // The kept object was never freed, so neither new allocation may be given its address.
        KT_EXPECT(a != b.keep && c != b.keep);
        kmem_cache_free(k, a);
        kmem_cache_free(k, c);
        kmem_cache_free(k, b.keep);
        // In the double-free row the victim was already freed correctly once. In the others the
        // bad free was refused, so the object is still in use and would make the destroy fail.
        if (t.offset) kmem_cache_free(k, b.victim);
        KT_EXPECT_EQ(kmem_cache_destroy(k), 0);
    }
}
