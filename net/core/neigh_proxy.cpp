// Neighbour proxy entries, the delayed proxy queue, and the per-device parameter sets.
#include <tavek/neighbour.h>
#include <tavek/dst.h>
#include <tavek/netdevice.h>
#include <tavek/interrupt.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/system.h>

namespace {

// The last four bytes of the key, folded down to one of the 16 buckets.
proxy_entry** proxy_bucket(neigh_table* table, const void* key) {
    const auto* k = static_cast<const u8*>(key);
    u32 h = 0;
    const int from = table->key_len > 4 ? table->key_len - 4 : 0;
    for (int i = from; i < table->key_len; ++i) h = (h << 8) | k[i];
    h ^= h >> 16;
    h ^= h >> 8;
    h ^= h >> 4;
    return &table->proxy_buckets[h & (PNEIGH_HASH_BUCKETS - 1)];
}

void free_proxy(neigh_table* table, proxy_entry* p) {
    if (table->proxy_destructor) table->proxy_destructor(p);
    kfree(p);
}

}  // namespace

extern "C" {

proxy_entry* pneigh_lookup(neigh_table* table, const void* key, netdevice* dev, int create) {
    const size_t key_len = size_t(table->key_len);
    proxy_entry** bucket = proxy_bucket(table, key);
    local_bh_disable();
    for (proxy_entry* p = *bucket; p; p = p->next) {
        if (!memcmp(p->key, key, key_len) && (p->device == dev || !p->device)) {
            local_bh_enable();
            return p;
        }
    }
    local_bh_enable();
    if (!create) return nullptr;
    auto* p = static_cast<proxy_entry*>(kmalloc(sizeof(proxy_entry) + key_len, gfp_kernel));
    if (!p) return nullptr;
    memcpy(p->key, key, key_len);
    p->device = dev;
    if (table->proxy_constructor && table->proxy_constructor(p)) {
        kfree(p);
        return nullptr;
    }
    local_bh_disable();
    p->next = *bucket;
    *bucket = p;
    local_bh_enable();
    return p;
}

int pneigh_remove(neigh_table* table, const void* key, netdevice* dev) {
    proxy_entry** bucket = proxy_bucket(table, key);
    for (proxy_entry** link = bucket; proxy_entry* p = *link; link = &p->next) {
        if (!memcmp(p->key, key, size_t(table->key_len)) && p->device == dev) {
            local_bh_disable();
            *link = p->next;
            local_bh_enable();
            free_proxy(table, p);
            return 0;
        }
    }
    return -ENOENT;
}

void pneigh_flush_device(neigh_table* table, netdevice* dev) {
    for (proxy_entry*& head : table->proxy_buckets) {
        for (proxy_entry** link = &head; proxy_entry* p = *link;) {
            if (dev && p->device != dev) {
                link = &p->next;
                continue;
            }
            *link = p->next;
            free_proxy(table, p);
        }
    }
}

void pneigh_enqueue(neigh_table* table, neigh_parms* parms, sk_buff* skb) {
    const unsigned long now = jiffies;
    const unsigned long delay = parms->proxy_delay > 0 ? net_random() % u32(parms->proxy_delay) : 0;
    if (s32(skb_queue_len(&table->proxy_queue)) > parms->proxy_qlen) {
        kfree_skb(skb);
        return;
    }
    unsigned long due = now + delay;
    skb->stamp_time.tv_sec = 0;
    skb->stamp_time.tv_usec = long(due);
    local_bh_disable();
    if (del_timer(&table->proxy_timer) && time_before(table->proxy_timer.expires, due))
        due = table->proxy_timer.expires;
    dst_release(skb->dst);
    skb->dst = nullptr;
    dev_hold(skb->device);
    skb_queue_append(&table->proxy_queue, skb);
    mod_timer(&table->proxy_timer, due);
    local_bh_enable();
}

void neigh_proxy_timer(unsigned long data) {
    auto* table = reinterpret_cast<neigh_table*>(data);
    const unsigned long now = jiffies;
    long next = 0;
    sk_buff_queue* queue = &table->proxy_queue;
    for (sk_buff* skb = skb_queue_end(queue)->next; skb != skb_queue_end(queue);) {
        sk_buff* back = skb;
        skb = skb->next;
        const long wait = long(u32(back->stamp_time.tv_usec) - u32(now));
        if (wait <= 0) {
            skb_queue_remove(back);
            netdevice* dev = back->device;
            if (table->proxy_redo && netif_running(dev))
                table->proxy_redo(back);
            else
                kfree_skb(back);
            dev_put(dev);
        } else if (!next || wait < next) {
            next = wait;
        }
    }
    del_timer(&table->proxy_timer);
    if (next) mod_timer(&table->proxy_timer, now + next);
}

void proxy_queue_purge(sk_buff_queue* queue) {
    irq_save_guard masked;
    while (sk_buff* skb = __skb_queue_take(queue)) {
        dev_put(skb->device);
        kfree_skb(skb);
    }
}

neigh_parms* neigh_parms_alloc(netdevice* dev, neigh_table* table) {
    auto* p = static_cast<neigh_parms*>(kmalloc(sizeof(neigh_parms), gfp_kernel));
    if (!p) return nullptr;
    memcpy(p, &table->parms, sizeof(*p));
    p->table = table;
    p->sysctl_table = nullptr;
    p->reachable_time = s32(neigh_rand_reach_time(u32(p->base_reachable_time)));
    if (dev && dev->neigh_setup && dev->neigh_setup(dev, p)) {
        kfree(p);
        return nullptr;
    }
    local_bh_disable();
    p->next = table->parms.next;
    table->parms.next = p;
    local_bh_enable();
    return p;
}

void neigh_parms_release(neigh_table* table, neigh_parms* parms) {
    if (!parms || parms == &table->parms) return;
    local_bh_disable();
    for (neigh_parms** link = &table->parms.next; *link; link = &(*link)->next) {
        if (*link == parms) {
            *link = parms->next;
            local_bh_enable();
            neigh_sysctl_release(parms);
            kfree(parms);
            return;
        }
    }
    local_bh_enable();
    printk("neigh_parms_release: not found\n");
}

}  // extern "C"

EXPORT_SYMBOL(pneigh_lookup);
EXPORT_SYMBOL(pneigh_remove);
EXPORT_SYMBOL(pneigh_enqueue);
EXPORT_SYMBOL(neigh_parms_alloc);
EXPORT_SYMBOL(neigh_parms_release);
