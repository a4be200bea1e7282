// IPv4 services that later work builds; until then each refuses plainly.
#include <tavek/route.h>
#include <tavek/arp.h>
#include <tavek/icmp.h>
#include <tavek/fib.h>
#include <tavek/inetdevice.h>
#include <tavek/errno.h>
#include <tavek/neighbour.h>
#include <tavek/igmp.h>
#include <tavek/ip.h>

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

namespace {
u32 arp_stand_in_hash(const void*, const netdevice*) { return 0; }
}

extern "C" {
// Until ARP is built its table holds no entries: every look-up finds nothing.
constinit neigh_table arp_tbl = {.family = 2, .key_len = 4, .hash = arp_stand_in_hash, .id = "arp_cache"};
void arp_flush_device(netdevice*) {}
int arp_ioctl(unsigned, void*) { return -EOPNOTSUPP; }

// No sock can join a multicast group yet, so none has any to leave.
void ip_mc_drop_socket(sock*) {}
}

// ---- What the route resolver calls of IP input and output and of multicast ----
#include <tavek/skbuff.h>

extern "C" {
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
// The IPv4 defaults new socks start from.
int sysctl_ip_default_ttl = 64;
int sysctl_ip_no_pmtu_disc = 0;

// Until IPv4 input is built every arriving IPv4 packet is dropped.
int ip_rcv(sk_buff* skb, netdevice*, packet_handler*) {
    kfree_skb(skb);
    return 1;
}
void inet_add_protocol(inet_protocol*) { panic("inet_add_protocol: the protocol table is not built"); }
}
