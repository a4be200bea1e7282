// The receive functions of the packet hook without a ring: the frame, cut to what the filter
// keeps, goes on the receive queue with the address it came from in its control area.
#include "packet_internal.h"
#include <tavek/filter.h>
#include <tavek/string.h>
#include <tavek/export.h>

namespace packet_internal {

constexpr u8 PACKET_LOOPBACK = 5;

rcv_view rcv_adjust(sk_buff* skb, sock* sk, netdevice* dev) {
    rcv_view v{skb->data, skb->length};
    skb->device = dev;
    if (!dev->push_header) return v;
    if (sk->sock_type != SOCK_DGRAM) {
        if (skb->link_hdr && skb->link_hdr < skb->data && skb->link_hdr >= skb->head)
            skb_grow_front(skb, unsigned(skb->data - skb->link_hdr));
    } else if (skb->pkt_class == PACKET_OUTGOING) {
        if (skb->network_hdr > skb->data && skb->network_hdr <= skb->tail)
            skb_shrink_front(skb, unsigned(skb->network_hdr - skb->data));
    }
    return v;
}

void rcv_restore(sk_buff* skb, const rcv_view& v) {
    if (skb->data != v.data && skb_is_shared(skb)) {
        skb->data = v.data;
        skb->length = v.length;
    }
}

void rcv_address(sk_buff* skb, netdevice* dev, packet_address* a) {
    a->family = AF_PACKET;
    a->hw_type = dev->hw_type;
    a->protocol = skb->protocol;
    a->pkt_type = skb->pkt_class;
    a->ifindex = dev->if_index;
    a->addr_len = 0;
    if (dev->parse_header && skb->link_hdr) a->addr_len = u8(dev->parse_header(skb, a->addr));
}

}  // namespace packet_internal

using namespace packet_internal;

extern "C" {

int pkt_rcv(sk_buff* skb, netdevice* dev, packet_handler* pt) {
    if (skb->pkt_class == PACKET_LOOPBACK) {
        kfree_skb(skb);
        return 0;
    }
    auto* sk = static_cast<sock*>(pt->priv);
    packet_sock_part* po = pkt_part(sk);
    rcv_view view = rcv_adjust(skb, sk, dev);
    u32 snaplen = skb->length;
    if (sock_filter_prog* filter = sk->filter) {
        u32 keep = sk_run_filter(skb, filter->insns, filter->len);
        if (!keep) goto drop_restore;
        if (keep < snaplen) snaplen = keep;
    }
    if (unsigned(__atomic_load_n(&sk->rmem_alloc, __ATOMIC_RELAXED)) + skb->truesize_charge >=
        unsigned(sk->rcv_limit))
        goto drop_count;
    if (skb_is_shared(skb)) {
        sk_buff* copy = skb_clone(skb, gfp_atomic);
        if (!copy) goto drop_count;
        rcv_restore(skb, view);
        kfree_skb(skb);
        skb = copy;
    }
    rcv_address(skb, dev, reinterpret_cast<packet_address*>(skb->control));
    if (skb_cut_alloc(skb, snaplen)) goto drop_count;
    skb_charge_recv(skb, sk);
    skb->device = nullptr;
    local_bh_disable();
    po->stats.packets++;
    local_bh_enable();
    skb_queue_append(&sk->rcv_queue, skb);
    sk->on_data_ready(sk, int(skb->length));
    return 0;

drop_count:
    local_bh_disable();
    po->stats.drops++;
    local_bh_enable();
drop_restore:
    rcv_restore(skb, view);
    kfree_skb(skb);
    return 0;
}

int pkt_rcv_old(sk_buff* skb, netdevice* dev, packet_handler* pt) {
    if (skb->pkt_class == PACKET_LOOPBACK) {
        kfree_skb(skb);
        return 0;
    }
    auto* sk = static_cast<sock*>(pt->priv);
    skb = skb_unshare_head(skb, gfp_atomic);
    if (!skb) return 0;
    skb->device = dev;
    if (skb->link_hdr && skb->link_hdr < skb->data && skb->link_hdr >= skb->head)
        skb_grow_front(skb, unsigned(skb->data - skb->link_hdr));
    auto* a = reinterpret_cast<packet_address_old*>(skb->control);
    memset(a, 0, sizeof *a);
    a->family = dev->hw_type;
    strncpy(a->device, dev->name, sizeof a->device);
    a->protocol = skb->protocol;
    if (sock_queue_rcv(sk, skb)) kfree_skb(skb);
    return 0;
}

}  // extern "C"
