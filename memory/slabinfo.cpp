// /proc/slabinfo: a header record, then one line per cache in list order, counted with
// interrupts masked; the cache list is held from start to stop.
#include "slab_internal.h"
#include <tavek/seq_file.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <asm/system.h>

namespace {

// Stands for the header line at position 0.
void* const slabinfo_header = reinterpret_cast<void*>(1);

// cache_chain_sem is held from start to stop, across the pass over the caches.
void* slabinfo_start(seq_file*, loff_t* pos) __no_lock_analysis {
    down(&cache_chain_sem);
    loff_t n = *pos;
    if (n == 0) return slabinfo_header;
    kmem_cache* c = &cache_of_caches;
    while (--n) {
        c = slab_cache_next(c);
        if (c == &cache_of_caches) return nullptr;
    }
    return c;
}

void* slabinfo_next(seq_file*, void* v, loff_t* pos) {
    ++*pos;
    if (v == slabinfo_header) return &cache_of_caches;
    kmem_cache* c = slab_cache_next(static_cast<kmem_cache*>(v));
    return c == &cache_of_caches ? nullptr : c;
}

void slabinfo_stop(seq_file*, void*) __no_lock_analysis { up(&cache_chain_sem); }

int slabinfo_show(seq_file* m, void* v) {
    if (v == slabinfo_header) {
        seq_puts(m, "slabinfo - version: 1.1\n");
        return 0;
    }
    auto* c = static_cast<kmem_cache*>(v);
    unsigned long active_objs = 0, active_slabs = 0, num_slabs = 0;
    {
        irq_save_guard masked;
        list_for_each(l, &c->slabs_full) {
            slab* s = list_entry(l, slab, list);
            if (s->inuse != c->num) BUG();
            active_objs += c->num;
            active_slabs++;
        }
        list_for_each(l, &c->slabs_partial) {
            slab* s = list_entry(l, slab, list);
            if (s->inuse == c->num || !s->inuse) BUG();
            active_objs += s->inuse;
            active_slabs++;
        }
        list_for_each(l, &c->slabs_free) {
            slab* s = list_entry(l, slab, list);
            if (s->inuse) BUG();
            num_slabs++;
        }
    }
    num_slabs += active_slabs;
    seq_printf(m, "%-17s %6lu %6lu %6u %4lu %4lu %4u\n", c->name, active_objs,
               num_slabs * c->num, c->objsize, active_slabs, num_slabs, 1u << c->page_order);
    return 0;
}

}  // namespace

extern "C" {
constexpr seq_operations slabinfo_op = {
    .start = slabinfo_start,
    .stop = slabinfo_stop,
    .next = slabinfo_next,
    .show = slabinfo_show,
};
// The cache tuning that writes would carry is not offered.
ssize_t slabinfo_write(file*, const char*, size_t, loff_t*) { return -EINVAL; }
}
