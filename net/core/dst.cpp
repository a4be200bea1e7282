// The destination cache: allocation under the family's collector, parking entries dropped
// while still referenced, the garbage timer that destroys them once free, and the device
// notifier that keeps parked entries from pinning a device that goes away.
#include <tavek/dst.h>
#include <tavek/neighbour.h>
#include <tavek/netdevice.h>
#include <tavek/etherdevice.h>
#include <tavek/notifier.h>
#include <tavek/interrupt.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/export.h>

namespace {

constexpr unsigned long gc_step_start = 12000;
constexpr unsigned long gc_period_max = 12000;
constexpr unsigned long gc_burst_step = 500;
constexpr unsigned long gc_burst_period = 100;

constinit notifier_block dst_dev_notifier = {dst_dev_event, nullptr, 0};
constinit bool notifier_registered = false;

void make_dead(dst_cache_entry* dst) {
    dst->input = dst_discard_in;
    dst->output = dst_discard_out;
}

// Moves a held device reference from `dev` to loopback.
void rehome(netdevice*& slot) {
    netdevice* dev = slot;
    dev_hold(&loopback_dev);
    slot = &loopback_dev;
    dev_put(dev);
}

}  // namespace

extern "C" {

constinit dst_cache_entry* dst_garbage_list = nullptr;
constinit kernel_timer dst_gc_timer = {{nullptr, nullptr}, 0, 0, dst_gc_run};
constinit unsigned long gc_period = 0;
constinit unsigned long gc_step = gc_step_start;

int dst_discard_in(sk_buff* skb) {
    kfree_skb(skb);
    return 0;
}

int dst_discard_out(sk_buff* skb) {
    kfree_skb(skb);
    return 0;
}

dst_cache_entry* dst_alloc(dst_cache_ops* ops) {
    if (ops->entry_size < s32(sizeof(dst_cache_entry))) return nullptr;
    if (ops->gc && ops->entries > 0 && u32(ops->entries) > ops->gc_thresh && ops->gc())
        return nullptr;
    auto* dst = static_cast<dst_cache_entry*>(kmem_cache_alloc(ops->cache, gfp_atomic));
    if (!dst) return nullptr;
    memset(dst, 0, size_t(ops->entry_size));
    dst->ops = ops;
    dst->last_use = u32(jiffies);
    make_dead(dst);
    __atomic_add_fetch(&ops->entries, 1, __ATOMIC_SEQ_CST);
    return dst;
}

void __dst_free(dst_cache_entry* dst) {
    local_bh_disable();
    if (!dst->device || !(dst->device->flags & IFF_UP)) make_dead(dst);
    dst->obsolete = DST_OBSOLETE_PARKED;
    dst->next = dst_garbage_list;
    dst_garbage_list = dst;
    if (gc_step > gc_burst_step) {
        del_timer(&dst_gc_timer);
        gc_step = gc_burst_step;
        gc_period = gc_burst_period;
        dst_gc_timer.expires = jiffies + gc_period;
        add_timer(&dst_gc_timer);
    }
    local_bh_enable();
}

void dst_gc_run(unsigned long) {
    local_bh_disable();
    del_timer(&dst_gc_timer);
    for (dst_cache_entry** link = &dst_garbage_list; *link;) {
        dst_cache_entry* dst = *link;
        if (dst->refcount) {
            link = &dst->next;
            continue;
        }
        *link = dst->next;
        dst_destroy(dst);
    }
    if (!dst_garbage_list) {
        gc_step = gc_step_start;
    } else {
        gc_period += gc_step;
        if (gc_period > gc_period_max) gc_period = gc_period_max;
        gc_step += gc_burst_step;
        dst_gc_timer.expires = jiffies + gc_period;
        add_timer(&dst_gc_timer);
    }
    local_bh_enable();
}

void dst_destroy(dst_cache_entry* dst) {
    if (header_cache* hh = dst->hh) {
        dst->hh = nullptr;
        hh_release(hh);
    }
    if (neighbour* n = dst->neighbour) {
        dst->neighbour = nullptr;
        neigh_release(n);
    }
    dst_cache_ops* ops = dst->ops;
    __atomic_sub_fetch(&ops->entries, 1, __ATOMIC_SEQ_CST);
    if (ops->destroy) ops->destroy(dst);
    if (dst->device) dev_put(dst->device);
    kmem_cache_free(ops->cache, dst);
}

int dst_dev_event(notifier_block*, unsigned long event, void* data) {
    if (event != NETDEV_DOWN && event != NETDEV_UNREGISTER) return 0;
    auto* dev = static_cast<netdevice*>(data);
    local_bh_disable();
    for (dst_cache_entry* dst = dst_garbage_list; dst; dst = dst->next) {
        if (dst->device != dev) continue;
        // A device going down has already left its parked entries dead; on unregistration
        // they move to loopback so that the device's references can drain.
        if (event == NETDEV_UNREGISTER && !(dev->features & NETIF_F_DYNALLOC) &&
            dst->output == dst_discard_out) {
            rehome(dst->device);
            dst->output = dst_discard_in;
            if (dst->neighbour && dst->neighbour->device == dev) rehome(dst->neighbour->device);
        } else {
            make_dead(dst);
        }
    }
    local_bh_enable();
    return 0;
}

void dst_boot_init() {
    if (notifier_registered) return;
    notifier_registered = true;
    register_netdevice_notifier(&dst_dev_notifier);
}

}  // extern "C"

EXPORT_SYMBOL(dst_alloc);
EXPORT_SYMBOL(__dst_free);
EXPORT_SYMBOL(dst_destroy);
EXPORT_SYMBOL(dst_discard_in);
EXPORT_SYMBOL(dst_discard_out);
