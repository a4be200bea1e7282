// The dentry hash and the pruning of idle entries: by count, below a directory, of one super
// block, and for memory reclaim.
#include "dcache_internal.h"
#include "fs/boot_hash.h"
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/init.h>
#include <tavek/export.h>

namespace {

// Finds dentry hash chains and frees idle entries from dentry_idle. Pruning by count works from
// the tail of that list, so select_parent gathers the idle entries of a subtree there for
// prune_dcache, while shrink_dcache_sb gathers those of one super block at the head and frees them
// itself. Freeing an entry also drops its reference on the parent, which may then become idle, so
// both shrink functions go round until nothing is left to take.
constinit list_link* dentry_hashtable = nullptr;
constinit u32 d_hash_mask = 0;
constinit u32 d_hash_shift = 0;

// Frees one idle entry already taken off dentry_idle, and lets go of its parent.
void prune_one_dentry(dentry* d) {
    d_drop(d);
    dentry* parent = dentry_kill(d);
    if (parent) dput(parent);
}

// Walks the tree without recursion: down through d_children, along d_child_link, and back up
// through d_parent. The parent itself is not moved, and nr_idle stays unchanged because entries
// only change their place in the list.
int select_parent(dentry* parent) {
    dentry* this_parent = parent;
    list_link* next = this_parent->d_children.next;
    int found = 0;
    for (;;) {
        while (next != &this_parent->d_children) {
            dentry* d = list_entry(next, dentry, d_child_link);
            next = next->next;
            if (!d->d_count) {
                list_del(&d->d_lru_link);
                list_add_tail(&d->d_lru_link, &dentry_idle);
                ++found;
            }
            if (!list_empty(&d->d_children)) {
                this_parent = d;
                next = d->d_children.next;
            }
        }
        if (this_parent == parent) return found;
        next = this_parent->d_child_link.next;
        this_parent = this_parent->d_parent;
    }
}

}  // namespace

// The mask needs a power of two as table size. With 1024 entries the shift is 10, so h = 0x12345
// gives 0x12345 ^ 0x48 = 0x1230d, masked to chain 0x30d.
list_link* d_hash_chain(dentry* parent, u32 hash) {
    u32 h = hash + u32((unsigned long)parent / 32);
    return &dentry_hashtable[(h ^ (h >> d_hash_shift)) & d_hash_mask];
}

extern "C" {

// A count of 0 sets no limit, since freed is already 1 at its first comparison. A referenced entry
// loses its flag and goes to the head, so it is freed only if the scan reaches it again.
void prune_dcache(int count) {
    int freed = 0;
    while (!list_empty(&dentry_idle)) {
        dentry* d = list_entry(dentry_idle.prev, dentry, d_lru_link);
        list_del(&d->d_lru_link);
        if (d->d_cache_flags & DENTRY_REFERENCED) {
            d->d_cache_flags &= ~DENTRY_REFERENCED;
            list_add(&d->d_lru_link, &dentry_idle);
            continue;
        }
        dentry_stat.nr_idle--;
        if (d->d_count) BUG();
        prune_one_dentry(d);
        if (++freed == count) return;
    }
}

void shrink_dcache_parent(dentry* parent) {
    while (int found = select_parent(parent)) prune_dcache(found);
}

void shrink_dcache_sb(super_block* sb) {
    // Pass one: the entries of sb to the head, keeping their order.
    list_link mine = LIST_HEAD_INIT(mine);
    for (list_link* p = dentry_idle.next; p != &dentry_idle;) {
        list_link* next = p->next;
        if (list_entry(p, dentry, d_lru_link)->d_sb == sb) list_move_tail(p, &mine);
        p = next;
    }
    while (!list_empty(&mine)) list_move(mine.prev, &dentry_idle);
// Pruning frees the entry under the cursor and may change the list through the parent, so the scan
// starts afresh.
restart:
    list_for_each(l, &dentry_idle) {
        dentry* d = list_entry(l, dentry, d_lru_link);
        if (d->d_sb != sb || d->d_count) continue;
        list_del(&d->d_lru_link);
        dentry_stat.nr_idle--;
        prune_one_dentry(d);
        goto restart;
    }
}

// Without gfp_fs the caller must not re-enter a file system, which releasing a dentry's inode
// could do. With 600 idle entries, priority 6 prunes 100; priority 0 prunes without limit.
int dcache_reclaim(int priority, u32 gfp_mask) {
    if (!(gfp_mask & gfp_fs)) return 0;
    prune_dcache(priority ? dentry_stat.nr_idle / priority : 0);
    return kmem_cache_shrink(dentry_cache);
}

void __init dcache_init(unsigned long mempages) {
    dentry_cache = kmem_cache_create("dentry_cache", sizeof(dentry), 0, slab_hwcache_align,
                                     nullptr, nullptr);
    if (!dentry_cache) panic("Cannot create dentry cache");
    boot_hash h = boot_hash_alloc((mempages / 2) * 8, "Failed to allocate dcache hash table\n");
    d_hash_mask = h.entries - 1;
    d_hash_shift = __builtin_ctz(h.entries);
    printk("<6>Dentry cache hash table entries: %d (order: %ld, %ld bytes)\n", int(h.entries),
           long(h.order), long(4096u << h.order));
    dentry_hashtable = h.table;
}

}  // extern "C"

EXPORT_SYMBOL(shrink_dcache_parent);
EXPORT_SYMBOL(shrink_dcache_sb);
