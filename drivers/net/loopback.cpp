// The loopback device "lo": every frame sent comes straight back through the receive road.
#include <tavek/etherdevice.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/export.h>

namespace {

netdev_stats* loopback_stats(netdevice* dev) { return static_cast<netdev_stats*>(dev->priv); }

int loopback_transmit(sk_buff* skb, netdevice* dev) {
    if (skb_is_shared(skb)) {
        sk_buff* clone = skb_clone(skb, gfp_atomic);
        kfree_skb(skb);
        if (!clone) return 0;
        skb = clone;
    } else {
        skb_disown(skb);
    }
    skb->protocol = eth_type_trans(skb, dev);
    skb->csum_state = CHECKSUM_UNNECESSARY;
    skb->device = dev;
    dev->last_rx_time = u32(jiffies);
    if (netdev_stats* stats = loopback_stats(dev)) {
        stats->rx_bytes += skb->length;
        stats->tx_bytes += skb->length;
        stats->rx_packets++;
        stats->tx_packets++;
    }
    netif_rx(skb);
    return 0;
}

}  // namespace

extern "C" {

int loopback_setup(netdevice* dev) {
    dev->tx_qlen = 0;
    dev->hw_type = 772;
    dev->mtu = 16436;
    dev->transmit = loopback_transmit;
    dev->push_header = eth_push_header;
    dev->fill_header_cache = eth_hh_fill;
    dev->update_header_cache = eth_hh_refresh;
    dev->resolve_header = eth_resolve_header;
    dev->header_len = ETH_HLEN;
    dev->hw_addr_len = ETH_ALEN;
    dev->flags = IFF_LOOPBACK;
    dev->features = NETIF_F_SG | NETIF_F_NO_CSUM | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST;
    auto* stats = static_cast<netdev_stats*>(kmalloc(sizeof(netdev_stats), gfp_kernel));
    if (!stats) return -ENOMEM;
    memset(stats, 0, sizeof(*stats));
    dev->priv = stats;
    dev->get_stats = loopback_stats;
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(loopback_dev);
