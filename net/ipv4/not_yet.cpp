// IPv4 services that later work builds; until then each refuses plainly.
#include <tavek/route.h>
#include <tavek/arp.h>
#include <tavek/icmp.h>
#include <tavek/fib.h>
#include <tavek/inetdevice.h>
#include <tavek/errno.h>

extern "C" {

// Without ARP no next hop can be bound.
int arp_bind_route_neighbour(rt_cache_entry*) { return -ENODEV; }

// Without ICMP no error can be reported; the caller still owns the packet.
void icmp_send(sk_buff*, int, int, u32) {}

}

extern "C" {
// Without the forwarding tables nothing is routed and no address is local.
int fib_route_lookup(const route_key*, fib_result*) { return -ENETUNREACH; }
int fib_check_source(u32, u32, u8, int, netdevice*, u32*, u32*) { return -EINVAL; }
void fib_choose_default(const route_key*, fib_result*) {}
int inet_addr_type(u32) { return RTN_BROADCAST; }
netdevice* ip_dev_find(u32) { return nullptr; }
u32 fib_result_prefsrc(const fib_result*) { return 0; }
int fib_default_gateway_check(u32, netdevice*) { return -1; }
void fib_info_free(fib_info*) { panic("fib_info_free: no route information exists yet"); }

// No device has IPv4 state yet, so no address can be chosen or found on a link.
u32 inet_select_addr(const netdevice*, u32, int) { return 0; }
int inet_addr_on_link(in_device*, u32, u32) { return 0; }
void in_dev_finish_destroy(in_device*) { panic("in_dev_finish_destroy: no IPv4 device state exists yet"); }
}

// ---- What the route resolver calls of IP input and output and of multicast ----
#include <tavek/ip.h>
#include <tavek/igmp.h>
#include <tavek/skbuff.h>

extern "C" {
// No device has IPv4 state yet: every switch for all devices is off.
constinit inet_devconf inet_devconf_all = {};
// No group membership yet: no device has joined any group.
int ip_mc_check_group(in_device*, u32) { return 0; }
// Routes name these, but IP cannot deliver, forward or send yet: the packet is dropped.
int ip_deliver_local(sk_buff* skb) {
    kfree_skb(skb);
    return -ENOSYS;
}
int ip_forward(sk_buff* skb) {
    kfree_skb(skb);
    return -ENOSYS;
}
int ip_output_unicast(sk_buff* skb) {
    kfree_skb(skb);
    return -ENOSYS;
}
int ip_output_multi(sk_buff* skb) {
    kfree_skb(skb);
    return -ENOSYS;
}
}

extern "C" {
// IP's "ip_no_pmtu_disc" switch, off until IP's tunables exist.
constinit int sysctl_ip_no_pmtu_disc = 0;
}
