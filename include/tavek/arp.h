// ARP as the link layer sees it.
#pragma once
#include <tavek/types.h>

struct sk_buff;

extern "C" {
// 0 when the link destination was written and the packet can go; 1 when ARP queued or
// dropped the packet.
int arp_find(u8* destination, sk_buff* skb);
}

struct rt_cache_entry;
extern "C" {
// Binds a route's next hop to its ARP neighbour (the route then holds a reference): 0, or
// -ENOBUFS when the neighbour table is full, or another negative error.
int arp_bind_route_neighbour(rt_cache_entry* rt);
}

struct netdevice;
struct neigh_table;
extern "C" {
// The IPv4 neighbour table.
extern neigh_table arp_tbl;
// Removes every ARP entry of a device.
void arp_flush_device(netdevice* dev);
// The ARP requests of family 2's ioctl: delete, get and set an entry.
int arp_ioctl(unsigned cmd, void* user_request);
}
