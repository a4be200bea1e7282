// IPv4 services that later work builds; until then each refuses plainly.
#include <tavek/route.h>
#include <tavek/arp.h>
#include <tavek/fib.h>
#include <tavek/inetdevice.h>
#include <tavek/errno.h>
#include <tavek/neighbour.h>
#include <tavek/igmp.h>
#include <tavek/ip.h>

extern "C" {

// Without a forwarding table no route can be resolved.
int ip_route_input_slow(sk_buff*, u32, u32, u8, netdevice*) { return -ENETUNREACH; }
int ip_route_input_mc(sk_buff*, u32, u32, u8, netdevice*) { return -ENETUNREACH; }
int rt_output_slow(rt_cache_entry**, const route_key*) { return -ENETUNREACH; }

// Without ARP no next hop can be bound.
int arp_bind_route_neighbour(rt_cache_entry*) { return -ENODEV; }

// Nothing attaches a peer or other per-route state yet, so there is nothing to release.
void rt_dst_destroy(dst_cache_entry*) {}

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

// The route cache cannot list its entries yet.
int rt_netlink_dump(sk_buff*, netlink_dump_state*) { return -EOPNOTSUPP; }
int rt_netlink_getroute(sk_buff*, netlink_header*, rtattr**) { return -EOPNOTSUPP; }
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
