// The transmit road: making a packet acceptable to its device, the discipline or the
// queue-less driver, copies to the taps, and the registry of packet handlers.
#include <tavek/netdevice.h>
#include <tavek/pkt_sched.h>
#include <tavek/interrupt.h>
#include <tavek/time.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/checksum.h>
#include "dev_internal.h"

namespace dev_internal {

constinit packet_handler* handler_lists[16] = {};
constinit packet_handler* tap_list = nullptr;
constinit int tap_count = 0;

}  // namespace dev_internal

using namespace dev_internal;

extern "C" {

void dev_add_pack(packet_handler* pt) {
    local_bh_disable();
    if (pt->type == ETH_P_ALL) {
        tap_count++;
        pt->next = tap_list;
        tap_list = pt;
    } else {
        packet_handler*& head = handler_lists[pt->type & 15];
        pt->next = head;
        head = pt;
    }
    local_bh_enable();
}

void dev_remove_pack(packet_handler* pt) {
    local_bh_disable();
    packet_handler** link = pt->type == ETH_P_ALL ? &tap_list : &handler_lists[pt->type & 15];
    for (; *link; link = &(*link)->next) {
        if (*link != pt) continue;
        *link = pt->next;
        if (pt->type == ETH_P_ALL) tap_count--;
        local_bh_enable();
        return;
    }
    local_bh_enable();
    printk("<4>dev_remove_pack: %p not found.\n", pt);
}

void dev_queue_xmit_taps(sk_buff* skb, netdevice* dev) {
    do_gettimeofday(&skb->stamp_time);
    for (packet_handler* pt = tap_list; pt; pt = pt->next) {
        if ((pt->device && pt->device != dev) || pt->priv == static_cast<void*>(skb->owner))
            continue;
        sk_buff* copy = skb_clone(skb, gfp_atomic);
        if (!copy) break;
        copy->link_hdr = copy->data;
        if (copy->network_hdr < copy->data || copy->network_hdr > copy->tail) {
            if (net_ratelimit())
                printk("<2>protocol %04x is buggy, dev %s\n", copy->protocol, dev->name);
            copy->network_hdr = copy->data;
        }
        copy->transport_hdr = copy->network_hdr;
        copy->pkt_class = PACKET_OUTGOING;
        pt->receive(copy, skb->device, pt);
    }
}

sk_buff* skb_checksum_help(sk_buff* skb) {
    long offset = skb->transport_hdr - skb->data;
    // The sending protocols place the field inside the linear data; a buffer that breaks
    // that would have the sum written outside it.
    if (offset < 0 || offset + long(skb->csum) + 2 > long(skb_linear_len(skb))) BUG();
    u32 sum = skb_checksum(skb, int(offset), int(skb->length - offset), 0);
    u16 folded = checksum_fold(sum);
    u8* field = skb->transport_hdr + skb->csum;
    field[0] = u8(folded >> 8);
    field[1] = u8(folded);
    skb->csum_state = CHECKSUM_NONE;
    return skb;
}

int dev_queue_xmit(sk_buff* skb) {
    netdevice* dev = skb->device;
    skb_shared_trailer* trailer = skb_trailer(skb);
    if ((trailer->frag_chain && !(dev->features & NETIF_F_FRAGLIST)) ||
        (trailer->frag_count && !(dev->features & NETIF_F_SG))) {
        if (skb_linearize(skb, gfp_atomic)) {
            kfree_skb(skb);
            return -ENOMEM;
        }
    }
    if (skb->csum_state == CHECKSUM_HW && !(dev->features & (NETIF_F_HW_CSUM | NETIF_F_NO_CSUM)) &&
        !((dev->features & NETIF_F_IP_CSUM) && skb->protocol == ETH_P_IP_NET))
        skb = skb_checksum_help(skb);

    local_bh_disable();
    qdisc* q = dev->qdisc;
    if (q->enqueue) {
        int result = q->enqueue(skb, q);
        qdisc_run(dev);
        local_bh_enable();
        return result == NET_XMIT_BYPASS ? NET_XMIT_SUCCESS : result;
    }
    if (dev->flags & IFF_UP) {
        if (dev->tx_lock_owner != 0) {
            dev->tx_lock_owner = 0;
            if (!netif_queue_stopped(dev)) {
                if (tap_count) dev_queue_xmit_taps(skb, dev);
                if (dev->transmit(skb, dev) == 0) {
                    dev->tx_lock_owner = -1;
                    local_bh_enable();
                    return 0;
                }
            }
            dev->tx_lock_owner = -1;
            local_bh_enable();
            if (net_ratelimit()) printk("<2>Virtual device %s asks to queue packet!\n", dev->name);
            kfree_skb(skb);
            return -ENETDOWN;
        }
        if (net_ratelimit()) printk("<2>Dead loop on virtual device %s, fix it urgently!\n", dev->name);
    }
    local_bh_enable();
    kfree_skb(skb);
    return -ENETDOWN;
}

int default_rebuild_header(sk_buff* skb) {
    printk("<7>%s: default_rebuild_header called -- BUG!\n",
           skb->device ? skb->device->name : "NULL!!!");
    kfree_skb(skb);
    return 1;
}

void netif_schedule(netdevice* dev) {
    if (__atomic_fetch_or(&dev->link_state, LINK_SCHED, __ATOMIC_SEQ_CST) & LINK_SCHED) return;
    {
        irq_save_guard masked;
        dev->next_on_output = softnet_data[0].output_queue;
        softnet_data[0].output_queue = dev;
    }
    cpu_raise_softirq(0, NET_TX_SOFTIRQ);
}

}  // extern "C"

EXPORT_SYMBOL(dev_add_pack);
EXPORT_SYMBOL(dev_remove_pack);
EXPORT_SYMBOL(dev_queue_xmit);
EXPORT_SYMBOL(skb_checksum_help);
EXPORT_SYMBOL(netif_schedule);
