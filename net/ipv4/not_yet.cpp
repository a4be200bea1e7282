// IPv4 services that later work builds; until then each refuses plainly.
#include <tavek/route.h>
#include <tavek/arp.h>
#include <tavek/fib.h>
#include <tavek/inetdevice.h>
#include <tavek/errno.h>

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
// No device has IPv4 state yet: every switch for all devices is off.
constinit inet_devconf inet_devconf_all = {};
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
