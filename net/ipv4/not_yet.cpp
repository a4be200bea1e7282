// IPv4 services that later work builds; until then each refuses plainly.
#include <tavek/route.h>
#include <tavek/arp.h>
#include <tavek/icmp.h>
#include <tavek/errno.h>

extern "C" {

// Without a forwarding table no route can be resolved.
int ip_route_input_slow(sk_buff*, u32, u32, u8, netdevice*) { return -ENETUNREACH; }
int ip_route_input_mc(sk_buff*, u32, u32, u8, netdevice*) { return -ENETUNREACH; }
int rt_output_slow(rt_cache_entry**, const route_key*) { return -ENETUNREACH; }

// Without ARP no next hop can be bound.
int arp_bind_route_neighbour(rt_cache_entry*) { return -ENODEV; }

// Without ICMP no error can be reported; the caller still owns the packet.
void icmp_send(sk_buff*, int, int, u32) {}

}
