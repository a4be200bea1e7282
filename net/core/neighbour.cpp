// The neighbour engine: tables, entries and their lifetime, the reachability state
// machine with its timers, resolution with a bounded queue of waiting packets, updates and
// garbage collection.
#include <tavek/neighbour.h>
#include <tavek/dst.h>
#include <tavek/netdevice.h>
#include <tavek/interrupt.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>

namespace {

constexpr long flush_interval = 500;      // ticks between forced collections above gc_thresh2
constexpr unsigned long rand_interval = 300 * HZ;

neighbour** bucket_of(neigh_table* table, const void* key, const netdevice* dev) {
    return &table->hash_buckets[table->hash(key, dev) % NEIGH_HASH_BUCKETS];
}

bool key_equal(const neigh_table* table, const neighbour* n, const void* key) {
    return !memcmp(n->key, key, size_t(table->key_len));
}

void neigh_set_suspect(neighbour* n) {
    n->output = n->ops->output;
    for (header_cache* hh = n->hh_list; hh; hh = hh->next) hh->output = n->ops->output;
}

void neigh_set_connected(neighbour* n) {
    n->output = n->ops->connected_output;
    for (header_cache* hh = n->hh_list; hh; hh = hh->next) hh->output = n->ops->cached_output;
}

// Stops the state timer and gives back its reference; true when it was running.
bool neigh_stop_timer(neighbour* n) {
    if ((n->nud_state & NUD_IN_TIMER) && del_timer(&n->timer)) {
        __atomic_sub_fetch(&n->refcount, 1, __ATOMIC_SEQ_CST);
        return true;
    }
    return false;
}

void start_timer(neighbour* n, long ticks) {
    neigh_hold(n);
    mod_timer(&n->timer, jiffies + ticks);
}

// An administrator may name a state that the timer drives; without the timer the entry
// would stay in it for ever, beyond the reach of the collectors.
void arm_for_state(neighbour* n) {
    const u8 state = n->nud_state;
    if (!(state & NUD_IN_TIMER)) return;
    if (state == NUD_INCOMPLETE) n->probes = n->parms->ucast_probes;
    start_timer(n, state == NUD_DELAY ? n->parms->delay_probe_time : n->parms->retrans_time);
}

// Unlinked from its bucket: the table's reference goes.
void drop_from_table(neighbour* n) {
    n->dead = 1;
    neigh_release(n);
}

neighbour* neigh_alloc_entry(neigh_table* table) {
    const u32 now = u32(jiffies);
    if (table->entries > table->gc_thresh3 ||
        (table->entries > table->gc_thresh2 && long(now - table->last_flush) > flush_interval)) {
        if (!neigh_force_gc(table) && table->entries > table->gc_thresh3) return nullptr;
    }
    auto* n = static_cast<neighbour*>(kmem_cache_alloc(table->cache, gfp_atomic));
    if (!n) return nullptr;
    memset(n, 0, size_t(table->entry_size));
    skb_queue_init(&n->pending);
    n->updated = n->used = now;
    n->nud_state = NUD_NONE;
    n->output = neigh_blackhole;
    n->parms = &table->parms;
    init_timer(&n->timer);
    n->timer.function = neigh_state_timer;
    n->timer.data = reinterpret_cast<unsigned long>(n);
    table->stats.allocs++;
    table->entries++;
    n->table = table;
    n->refcount = 1;
    n->dead = 1;
    return n;
}

// Brings a stale report in line with the time since the last confirmation.
void neigh_sync_state(neighbour* n) {
    const u8 state = n->nud_state;
    if (state & (NUD_NOARP | NUD_PERMANENT)) return;
    const long age = long(u32(jiffies) - n->confirmed);
    if (state & NUD_REACHABLE) {
        if (age > n->parms->reachable_time) {
            n->nud_state = NUD_STALE;
            neigh_set_suspect(n);
        }
    } else if ((state & NUD_VALID) && age < n->parms->reachable_time) {
        neigh_stop_timer(n);
        n->nud_state = NUD_REACHABLE;
        neigh_set_connected(n);
    }
}

}  // namespace

extern "C" {

constinit neigh_table* neigh_table_list = nullptr;

unsigned long neigh_rand_reach_time(unsigned long base) {
    return base ? (net_random() % base) + (base >> 1) : 0;
}

void neigh_table_init(neigh_table* table) {
    const unsigned long now = jiffies;
    table->parms.table = table;
    table->parms.reachable_time = s32(neigh_rand_reach_time(u32(table->parms.base_reachable_time)));
    if (!table->cache)
        table->cache = kmem_cache_create(table->id, size_t((table->entry_size + 15) & ~15), 0,
                                         slab_hwcache_align, nullptr, nullptr);
    if (!table->cache) panic("cannot create neighbour cache");
    init_timer(&table->gc_timer);
    table->gc_timer.function = neigh_periodic_gc;
    table->gc_timer.data = reinterpret_cast<unsigned long>(table);
    table->gc_timer.expires = now + table->gc_interval + table->parms.reachable_time;
    add_timer(&table->gc_timer);
    init_timer(&table->proxy_timer);
    table->proxy_timer.function = neigh_proxy_timer;
    table->proxy_timer.data = reinterpret_cast<unsigned long>(table);
    skb_queue_init(&table->proxy_queue);
    table->last_flush = u32(now);
    table->last_rand = u32(now + 20 * table->parms.reachable_time);
    local_bh_disable();
    table->next = neigh_table_list;
    neigh_table_list = table;
    local_bh_enable();
}

int neigh_table_clear(neigh_table* table) {
    del_timer(&table->gc_timer);
    del_timer(&table->proxy_timer);
    proxy_queue_purge(&table->proxy_queue);
    neigh_ifdown(table, nullptr);
    if (table->entries) printk("<2>neighbour leakage\n");
    local_bh_disable();
    for (neigh_table** link = &neigh_table_list; *link; link = &(*link)->next) {
        if (*link == table) {
            *link = table->next;
            break;
        }
    }
    local_bh_enable();
    neigh_sysctl_release(&table->parms);
    return 0;
}

neighbour* neigh_lookup(neigh_table* table, const void* key, netdevice* dev) {
    local_bh_disable();
    neighbour* n = *bucket_of(table, key, dev);
    for (; n; n = n->next)
        if (n->device == dev && key_equal(table, n, key)) {
            neigh_hold(n);
            break;
        }
    local_bh_enable();
    return n;
}

neighbour* neigh_create(neigh_table* table, const void* key, netdevice* dev) {
    neighbour* n = neigh_alloc_entry(table);
    if (!n) return ERR_PTR<neighbour>(-ENOBUFS);
    memcpy(n->key, key, size_t(table->key_len));
    n->device = dev;
    dev_hold(dev);
    if (table->constructor) {
        if (int error = table->constructor(n); error < 0) {
            neigh_release(n);
            return ERR_PTR<neighbour>(error);
        }
    }
    if (n->parms->setup) {
        if (int error = n->parms->setup(n); error < 0) {
            neigh_release(n);
            return ERR_PTR<neighbour>(error);
        }
    }
    n->confirmed = u32(jiffies) - u32(n->parms->base_reachable_time << 1);
    local_bh_disable();
    neighbour** bucket = bucket_of(table, key, dev);
    for (neighbour* old = *bucket; old; old = old->next) {
        if (old->device == dev && key_equal(table, old, key)) {
            neigh_hold(old);
            local_bh_enable();
            neigh_release(n);
            return old;
        }
    }
    n->next = *bucket;
    *bucket = n;
    n->dead = 0;
    neigh_hold(n);
    local_bh_enable();
    return n;
}

void neigh_destroy(neighbour* n) {
    if (!n->dead) {
        printk("Destroying alive neighbour %p from %08lx\n", n,
               reinterpret_cast<unsigned long>(__builtin_return_address(0)));
        return;
    }
    if (neigh_stop_timer(n)) printk("Impossible event.\n");
    while (header_cache* hh = n->hh_list) {
        n->hh_list = hh->next;
        hh->next = nullptr;
        local_bh_disable();
        hh->output = neigh_blackhole;
        local_bh_enable();
        hh_release(hh);
    }
    if (n->ops && n->ops->destructor) n->ops->destructor(n);
    skb_queue_drain(&n->pending);
    if (n->device) dev_put(n->device);
    neigh_table* table = n->table;
    table->entries--;
    kmem_cache_free(table->cache, n);
}

int neigh_force_gc(neigh_table* table) {
    bool shrunk = false;
    const u32 now = u32(jiffies);
    for (neighbour*& head : table->hash_buckets) {
        local_bh_disable();
        for (neighbour** link = &head; neighbour* n = *link;) {
            const u8 state = n->nud_state;
            if (n->refcount == 1 && !(state & NUD_PERMANENT) &&
                (!(state & NUD_INCOMPLETE) || long(now - n->used) > n->parms->retrans_time)) {
                *link = n->next;
                shrunk = true;
                drop_from_table(n);
                continue;
            }
            link = &n->next;
        }
        local_bh_enable();
    }
    table->last_flush = now;
    return shrunk;
}

void neigh_periodic_gc(unsigned long data) {
    auto* table = reinterpret_cast<neigh_table*>(data);
    const u32 now = u32(jiffies);
    if (u32(now - table->last_rand) > rand_interval) {
        table->last_rand = now;
        for (neigh_parms* p = &table->parms; p; p = p->next)
            p->reachable_time = s32(neigh_rand_reach_time(u32(p->base_reachable_time)));
    }
    for (neighbour*& head : table->hash_buckets) {
        for (neighbour** link = &head; neighbour* n = *link;) {
            const u8 state = n->nud_state;
            if (state & (NUD_PERMANENT | NUD_IN_TIMER)) {
                link = &n->next;
                continue;
            }
            if (long(n->used - n->confirmed) < 0) n->used = n->confirmed;
            if (n->refcount == 1 &&
                (state == NUD_FAILED || long(now - n->used) > n->parms->gc_stale_time)) {
                *link = n->next;
                drop_from_table(n);
                continue;
            }
            if ((state & NUD_REACHABLE) && long(now - n->confirmed) > n->parms->reachable_time) {
                n->nud_state = NUD_STALE;
                neigh_set_suspect(n);
            }
            link = &n->next;
        }
    }
    mod_timer(&table->gc_timer, now + table->gc_interval);
}

int __neigh_event_send(neighbour* n, sk_buff* skb) {
    local_bh_disable();
    if (!(n->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
        neigh_parms* p = n->parms;
        if (p->mcast_probes + p->app_probes) {
            n->probes = p->ucast_probes;
            n->nud_state = NUD_INCOMPLETE;
            start_timer(n, p->retrans_time);
            local_bh_enable();
            n->ops->solicit(n, skb);
            n->probes++;
            local_bh_disable();
        } else {
            n->nud_state = NUD_FAILED;
            local_bh_enable();
            if (skb) kfree_skb(skb);
            return 1;
        }
    }
    if (n->nud_state == NUD_INCOMPLETE) {
        if (skb) {
            if (s32(skb_queue_len(&n->pending)) >= n->parms->queue_len)
                if (sk_buff* oldest = __skb_queue_take(&n->pending)) kfree_skb(oldest);
            __skb_queue_append(&n->pending, skb);
        }
        local_bh_enable();
        return 1;
    }
    if (n->nud_state == NUD_STALE) {
        n->nud_state = NUD_DELAY;
        start_timer(n, n->parms->delay_probe_time);
    }
    local_bh_enable();
    return 0;
}

void neigh_state_timer(unsigned long data) {
    auto* n = reinterpret_cast<neighbour*>(data);
    const u32 now = u32(jiffies);
    const u8 state = n->nud_state;
    neigh_parms* p = n->parms;
    if (!(state & NUD_IN_TIMER)) {
        printk("neigh: timer & !nud_in_timer\n");
    } else if ((state & NUD_VALID) && long(now - n->confirmed) < p->reachable_time) {
        n->nud_state = NUD_REACHABLE;
        neigh_set_connected(n);
    } else {
        if (state == NUD_DELAY) {
            n->nud_state = NUD_PROBE;
            n->probes = 0;
        }
        if (n->probes < p->ucast_probes + p->app_probes + p->mcast_probes) {
            mod_timer(&n->timer, now + p->retrans_time);
            sk_buff* first = skb_queue_first(&n->pending);
            n->ops->solicit(n, first);
            n->probes++;
            return;  // the timer keeps its reference
        }
        n->nud_state = NUD_FAILED;
        n->table->stats.res_failed++;
        while (n->nud_state == NUD_FAILED) {
            sk_buff* skb = skb_queue_take(&n->pending);
            if (!skb) break;
            n->ops->error_report(n, skb);
        }
        skb_queue_drain(&n->pending);
    }
    neigh_release(n);
}

int neigh_update(neighbour* n, const u8* lladdr, u8 state, int override, int from_arp) {
    local_bh_disable();
    int error = -EPERM;
    u8 old = n->nud_state;
    netdevice* dev = n->device;
    const u8* address = lladdr;
    if (from_arp && (old & (NUD_NOARP | NUD_PERMANENT))) goto out;
    if (!(state & NUD_VALID)) {
        neigh_stop_timer(n);
        if (old & NUD_CONNECTED) neigh_set_suspect(n);
        n->nud_state = state;
        arm_for_state(n);
        error = 0;
        goto out;
    }
    if (!dev->hw_addr_len) {
        address = n->hw_addr;
    } else if (address) {
        if ((old & NUD_VALID) && !memcmp(address, n->hw_addr, dev->hw_addr_len))
            address = n->hw_addr;
        else if ((old & NUD_VALID) && !override)
            goto out;
    } else {
        error = -EINVAL;
        if (!(old & NUD_VALID)) goto out;
        address = n->hw_addr;
    }
    error = 0;
    neigh_sync_state(n);
    old = n->nud_state;
    if (state & NUD_CONNECTED) n->confirmed = u32(jiffies);
    n->updated = u32(jiffies);
    // A stale report does not demote a confirmed entry with the same address.
    if ((old & NUD_VALID) && address == n->hw_addr &&
        (state == old || (state == NUD_STALE && (old & NUD_CONNECTED))))
        goto out;
    neigh_stop_timer(n);
    n->nud_state = state;
    arm_for_state(n);
    if (address != n->hw_addr) {
        memcpy(n->hw_addr, address, dev->hw_addr_len);
        if (dev->update_header_cache)
            for (header_cache* hh = n->hh_list; hh; hh = hh->next)
                dev->update_header_cache(hh, dev, n->hw_addr);
        if (!(state & NUD_CONNECTED))
            n->confirmed = u32(jiffies) - u32(n->parms->base_reachable_time << 1);
    }
    if (state == old) goto out;
    if (state & NUD_CONNECTED)
        neigh_set_connected(n);
    else
        neigh_set_suspect(n);
    if (!(old & NUD_VALID)) {
        while (n->nud_state & NUD_VALID) {
            sk_buff* skb = __skb_queue_take(&n->pending);
            if (!skb) break;
            dst_cache_entry* dst = skb->dst;
            auto output = dst && dst->neighbour ? dst->neighbour->output : n->output;
            local_bh_enable();
            output(skb);
            local_bh_disable();
        }
        __skb_queue_drain(&n->pending);
    }
out:
    local_bh_enable();
    return error;
}

neighbour* neigh_event_ns(neigh_table* table, const u8* lladdr, const void* key, netdevice* dev) {
    neighbour* n = neigh_lookup(table, key, dev);
    if (!n && (lladdr || !dev->hw_addr_len)) {
        n = neigh_create(table, key, dev);
        if (IS_ERR(n)) return nullptr;
    }
    if (n) neigh_update(n, lladdr, NUD_STALE, 1, 1);
    return n;
}

int neigh_ifdown(neigh_table* table, netdevice* dev) {
    local_bh_disable();
    for (neighbour*& head : table->hash_buckets) {
        for (neighbour** link = &head; neighbour* n = *link;) {
            if (dev && n->device != dev) {
                link = &n->next;
                continue;
            }
            *link = n->next;
            neigh_stop_timer(n);
            n->dead = 1;
            if (n->refcount != 1) {
                // Still held by routes: it must not send, nor keep the device's parameters.
                n->parms = &table->parms;
                __skb_queue_drain(&n->pending);
                n->output = neigh_blackhole;
                n->nud_state = (n->nud_state & NUD_VALID) ? NUD_NOARP : NUD_NONE;
            }
            neigh_release(n);
        }
    }
    pneigh_flush_device(table, dev);
    local_bh_enable();
    del_timer(&table->proxy_timer);
    proxy_queue_purge(&table->proxy_queue);
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(neigh_table_init);
EXPORT_SYMBOL(neigh_table_clear);
EXPORT_SYMBOL(neigh_lookup);
EXPORT_SYMBOL(neigh_create);
EXPORT_SYMBOL(neigh_destroy);
EXPORT_SYMBOL(neigh_update);
EXPORT_SYMBOL(neigh_event_ns);
EXPORT_SYMBOL(__neigh_event_send);
EXPORT_SYMBOL(neigh_ifdown);
EXPORT_SYMBOL(neigh_rand_reach_time);
