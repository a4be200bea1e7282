// Network services that later work builds; until then each refuses plainly.
#include <tavek/etherdevice.h>
#include <tavek/arp.h>
#include <tavek/rtnetlink.h>
#include <tavek/dst.h>
#include <tavek/errno.h>
#include <tavek/initcalls.h>
#include <tavek/net.h>
#include <tavek/skbuff.h>


extern "C" {
// No protocol families to register yet; the buffers are all there is.
void socket_layer_init() { skb_boot_init(); }

// Boot-time set-up of pieces not built yet: there is nothing to set up.
int netlink_boot_init() { return -ENODEV; }
int inet_boot_init() { return -ENODEV; }
int unix_boot_init() { return -ENODEV; }
int packet_boot_init() { return -ENODEV; }
int rpc_boot_init() { return -ENODEV; }
}

extern "C" {
// Without ARP no IPv4 destination can be resolved: the packet is dropped.
int arp_find(u8*, sk_buff* skb) {
    kfree_skb(skb);
    return 1;
}
// Cached headers need the neighbour entries' link addresses: none is filled yet.
int eth_hh_fill(neighbour*, header_cache*) { return -1; }
// No destination-cache entries exist to park when a device goes.
void dst_boot_init() {}
// No routing-netlink socket yet: no listener to tell.
void rtnetlink_announce_link(int, netdevice*, unsigned) {}
}
