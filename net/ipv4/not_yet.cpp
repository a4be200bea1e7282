// IPv4 services that later work builds; until then each refuses plainly.
#include <tavek/route.h>
#include <tavek/arp.h>
#include <tavek/icmp.h>
#include <tavek/fib.h>
#include <tavek/inetdevice.h>
#include <tavek/errno.h>

#ifdef TAVEK_IPV4_DOUBLES
#include <tavek/ipv4_doubles.h>
constinit ipv4_doubles ipv4_test_doubles = {};
#define STAND_IN(name, ...) if (ipv4_test_doubles.name) return ipv4_test_doubles.name(__VA_ARGS__)
#else
#define STAND_IN(name, ...)
#endif

extern "C" {

// Without ARP no next hop can be bound.
int arp_bind_route_neighbour(rt_cache_entry* rt) {
    STAND_IN(arp_bind_route_neighbour, rt);
    return -ENODEV;
}

// Without ICMP no error can be reported; the caller still owns the packet.
void icmp_send(sk_buff* skb, int type, int code, u32 info) {
    STAND_IN(icmp_send, skb, type, code, info);
}

}

extern "C" {
// Without the forwarding tables nothing is routed and no address is local.
int fib_route_lookup(const route_key* key, fib_result* res) {
    STAND_IN(fib_route_lookup, key, res);
    return -ENETUNREACH;
}
int fib_check_source(u32 src, u32 dst, u8 tos, int oif, netdevice* dev, u32* spec, u32* tag) {
    STAND_IN(fib_check_source, src, dst, tos, oif, dev, spec, tag);
    return -EINVAL;
}
void fib_choose_default(const route_key* key, fib_result* res) {
    STAND_IN(fib_choose_default, key, res);
}
int inet_addr_type(u32 addr) {
    STAND_IN(inet_addr_type, addr);
    return RTN_BROADCAST;
}
netdevice* ip_dev_find(u32 addr) {
    STAND_IN(ip_dev_find, addr);
    return nullptr;
}
u32 fib_result_prefsrc(const fib_result* res) {
    STAND_IN(fib_result_prefsrc, res);
    return 0;
}
int fib_default_gateway_check(u32 gw, netdevice* dev) {
    STAND_IN(fib_default_gateway_check, gw, dev);
    return -1;
}
void fib_info_free(fib_info*) { panic("fib_info_free: no route information exists yet"); }

// No device has IPv4 state yet, so no address can be chosen or found on a link.
u32 inet_select_addr(const netdevice* dev, u32 dst, int scope) {
    STAND_IN(inet_select_addr, dev, dst, scope);
    return 0;
}
int inet_addr_on_link(in_device* in_dev, u32 a, u32 b) {
    STAND_IN(inet_addr_on_link, in_dev, a, b);
    return 0;
}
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
int ip_mc_check_group(in_device* in_dev, u32 group) {
    STAND_IN(ip_mc_check_group, in_dev, group);
    return 0;
}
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
