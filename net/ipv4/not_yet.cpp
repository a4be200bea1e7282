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

// ---- What IP input and output call of ICMP, raw sockets and the route feedback ----
#include <tavek/icmp.h>
#include <tavek/raw_ip.h>
#include <tavek/inetdevice.h>
#include <tavek/ip.h>
#include <tavek/skbuff.h>
#include <tavek/string.h>

extern "C" {
// No ICMP yet: errors about received packets go unreported.
void icmp_send(sk_buff*, int, int, u32) {}

// No raw sockets exist yet, so every slot is empty and nothing is ever fanned out.
constinit sock* raw_v4_htable[RAW_HTABLE_SIZE] = {};
sock* raw_v4_fanout(sk_buff*, ip_header*, int) { return nullptr; }
int raw_sock_receive(sock*, sk_buff* skb) {
    kfree_skb(skb);
    return -ENOSYS;
}

// Without the FIB an input route has no preferred source; output routes know theirs.
void rt_get_source(u8* buffer, rt_cache_entry* rt) {
    u32 src = rt->key.in_ifindex ? 0 : rt->src_addr;
    memcpy(buffer, &src, 4);
}
// Without the peer store every header leaves with identification 0.
void __ip_select_ident(ip_header* iph, rt_cache_entry*) { iph->ident = 0; }
// Without the transports no such socks exist.
constinit int tcp_sockets_allocated = 0;
constinit int tcp_orphan_total = 0;
constinit int tcp_pages_allocated = 0;
constinit int tcp_tw_count = 0;
int sockstat_inuse(int) { return 0; }
// No multicast membership without the group code.
int ip_group_join(sock*, const void*) { return -ENOPROTOOPT; }
int ip_group_leave(sock*, const void*) { return -ENOPROTOOPT; }
// Redirects wait for the route feedback.
void rt_send_redirect(sk_buff*) {}
}
