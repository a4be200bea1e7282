// Ethernet and 802.3 link headers: building, resolving, classifying received frames, the
// cached-header refresh, the sender's address for packet sockets, and the 802.3 client.
#include <tavek/etherdevice.h>
#include <tavek/arp.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/byteorder.h>
#include <tavek/kernel.h>
#include <tavek/export.h>

namespace {

void p8023_push_header(datalink_client*, sk_buff* skb, const u8* destination) {
    netdevice* dev = skb->device;
    dev->push_header(skb, dev, ETH_P_802_3, destination, nullptr, skb->length);
}

}  // namespace

extern "C" {

int eth_push_header(sk_buff* skb, netdevice* dev, u16 type, const void* destination,
                    const void* source, unsigned length) {
    auto* eth = reinterpret_cast<ethhdr*>(skb_grow_front(skb, ETH_HLEN));
    eth->type = type == ETH_P_802_3 ? htons(u16(length)) : htons(type);
    memcpy(eth->source, source ? source : dev->hw_addr, dev->hw_addr_len);
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
        memset(eth->destination, 0, dev->hw_addr_len);
        return dev->header_len;
    }
    if (destination) {
        memcpy(eth->destination, destination, dev->hw_addr_len);
        return dev->header_len;
    }
    return -int(dev->header_len);
}

int eth_resolve_header(sk_buff* skb) {
    auto* eth = reinterpret_cast<ethhdr*>(skb->data);
    netdevice* dev = skb->device;
    if (ntohs(eth->type) == ETH_P_IP) return arp_find(eth->destination, skb);
    printk("<7>%s: unable to resolve type %X addresses.\n", dev->name, unsigned(ntohs(eth->type)));
    memcpy(eth->source, dev->hw_addr, dev->hw_addr_len);
    return 0;
}

u16 eth_type_trans(sk_buff* skb, netdevice* dev) {
    skb->link_hdr = skb->data;
    if (skb->length >= dev->header_len) skb_shrink_front(skb, dev->header_len);
    const auto* eth = reinterpret_cast<const ethhdr*>(skb->link_hdr);
    if (eth->destination[0] & 1)
        skb->pkt_class = memcmp(eth->destination, dev->broadcast_addr, ETH_ALEN) ? PACKET_MULTICAST
                                                                                : PACKET_BROADCAST;
    else if (memcmp(eth->destination, dev->hw_addr, ETH_ALEN))
        skb->pkt_class = PACKET_OTHERHOST;
    if (ntohs(eth->type) >= 0x0600) return eth->type;
    // An 802.3 frame: raw when its payload starts ff ff, else 802.2. A frame too short to
    // say is taken as 802.2.
    if (skb_linear_len(skb) >= 2 && skb->data[0] == 0xff && skb->data[1] == 0xff)
        return htons(ETH_P_802_3);
    return htons(ETH_P_802_2);
}

int eth_source_addr(sk_buff* skb, u8* address) {
    memcpy(address, reinterpret_cast<const ethhdr*>(skb->link_hdr)->source, ETH_ALEN);
    return ETH_ALEN;
}

int eth_hh_fill(neighbour* n, header_cache* hh) {
    // An 802.3 header carries the frame's length, which differs for every packet.
    if (hh->type == htons(ETH_P_802_3)) return -1;
    netdevice* dev = n->device;
    u8* header = hh->data + sizeof(hh->data) - ETH_HLEN;
    memcpy(header + 12, &hh->type, 2);
    memcpy(header + 6, dev->hw_addr, dev->hw_addr_len);
    memcpy(header, n->hw_addr, dev->hw_addr_len);
    hh->len = ETH_HLEN;
    return 0;
}

void eth_hh_refresh(header_cache* hh, netdevice* dev, const u8* address) {
    memcpy(hh->data + 2, address, dev->hw_addr_len);
}

datalink_client* p8023_client_create() {
    auto* client = static_cast<datalink_client*>(kmalloc(sizeof(datalink_client), gfp_atomic));
    if (!client) return nullptr;
    memset(client, 0, sizeof(*client));
    client->name = "802.3";
    client->push_header = p8023_push_header;
    return client;
}

void p8023_client_destroy(datalink_client* client) { kfree(client); }

}  // extern "C"

EXPORT_SYMBOL(eth_push_header);
EXPORT_SYMBOL(eth_resolve_header);
EXPORT_SYMBOL(eth_type_trans);
EXPORT_SYMBOL(eth_source_addr);
EXPORT_SYMBOL(eth_hh_fill);
EXPORT_SYMBOL(eth_hh_refresh);
