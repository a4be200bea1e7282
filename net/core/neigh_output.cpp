// The three output roads a route's packets take through a neighbour entry, and the cached
// link headers that routes and neighbour entries share.
#include <tavek/neighbour.h>
#include <tavek/dst.h>
#include <tavek/netdevice.h>
#include <tavek/byteorder.h>
#include <tavek/interrupt.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>

namespace {

// A packet that was given back after a first attempt may still carry the header built then.
void back_to_network_header(sk_buff* skb) {
    if (skb->network_hdr > skb->data) skb_shrink_front(skb, unsigned(skb->network_hdr - skb->data));
}

int push_and_send(sk_buff* skb, neighbour* n) {
    netdevice* dev = skb->device;
    int error = 0;
    local_bh_disable();
    if (dev->push_header)
        error = dev->push_header(skb, dev, ntohs(skb->protocol), n->hw_addr, nullptr, skb->length);
    local_bh_enable();
    if (error >= 0) return n->ops->queue_transmit(skb);
    kfree_skb(skb);
    return -EINVAL;
}

}  // namespace

extern "C" {

void hh_release(header_cache* hh) {
    if (__atomic_sub_fetch(&hh->refcount, 1, __ATOMIC_SEQ_CST) == 0) kfree(hh);
}

void neigh_header_cache_init(neighbour* n, dst_cache_entry* dst, u16 protocol) {
    netdevice* dev = n->device;
    header_cache* hh = n->hh_list;
    while (hh && hh->type != protocol) hh = hh->next;
    if (!hh && dev->fill_header_cache) {
        hh = static_cast<header_cache*>(kmalloc(sizeof(header_cache), gfp_atomic));
        if (hh) {
            memset(hh, 0, sizeof(*hh));
            hh->type = protocol;
            if (dev->fill_header_cache(n, hh)) {
                kfree(hh);
                hh = nullptr;
            } else {
                hh->refcount = 1;
                hh->next = n->hh_list;
                n->hh_list = hh;
                hh->output = neigh_is_connected(n) ? n->ops->cached_output : n->ops->output;
            }
        }
    }
    if (hh) {
        __atomic_add_fetch(&hh->refcount, 1, __ATOMIC_SEQ_CST);
        dst->hh = hh;
    }
}

int neigh_resolve_output(sk_buff* skb) {
    dst_cache_entry* dst = skb->dst;
    neighbour* n = dst ? dst->neighbour : nullptr;
    if (!n) {
        printk("neigh_resolve_output: dst=%p neigh=%p\n", dst, n);
        kfree_skb(skb);
        return -EINVAL;
    }
    back_to_network_header(skb);
    if (neigh_event_send(n, skb)) return 0;
    netdevice* dev = skb->device;
    local_bh_disable();
    if (dev->fill_header_cache && !dst->hh && dst->ops)
        neigh_header_cache_init(n, dst, dst->ops->protocol);
    local_bh_enable();
    return push_and_send(skb, n);
}

int neigh_connected_output(sk_buff* skb) {
    dst_cache_entry* dst = skb->dst;
    neighbour* n = dst ? dst->neighbour : nullptr;
    if (!n) {
        kfree_skb(skb);
        return -EINVAL;
    }
    back_to_network_header(skb);
    return push_and_send(skb, n);
}

int neigh_compat_output(sk_buff* skb) {
    netdevice* dev = skb->device;
    back_to_network_header(skb);
    if (dev->push_header &&
        dev->push_header(skb, dev, ntohs(skb->protocol), nullptr, nullptr, skb->length) < 0 &&
        dev->resolve_header(skb))
        return 0;
    return dev_queue_xmit(skb);
}

int neigh_blackhole(sk_buff* skb) {
    kfree_skb(skb);
    return -ENETDOWN;
}

}  // extern "C"

EXPORT_SYMBOL(hh_release);
EXPORT_SYMBOL(neigh_header_cache_init);
EXPORT_SYMBOL(neigh_resolve_output);
EXPORT_SYMBOL(neigh_connected_output);
EXPORT_SYMBOL(neigh_compat_output);
EXPORT_SYMBOL(neigh_blackhole);
