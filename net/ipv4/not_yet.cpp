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
}

// ---- What IP input and output call of ICMP, raw sockets and the route feedback ----
#include <tavek/icmp.h>
#include <tavek/raw_ip.h>
#include <tavek/inetdevice.h>
#include <tavek/ip.h>
#include <tavek/skbuff.h>
#include <tavek/string.h>

extern "C" {
// No raw sockets exist yet, so every slot is empty and nothing is ever fanned out.
constinit sock* raw_v4_htable[RAW_HTABLE_SIZE] = {};
sock* raw_v4_fanout(sk_buff*, ip_header*, int) { return nullptr; }
int raw_sock_receive(sock*, sk_buff* skb) {
    kfree_skb(skb);
    return -ENOSYS;
}

// Without the transports no such socks exist.
constinit int tcp_sockets_allocated = 0;
constinit int tcp_orphan_total = 0;
constinit int tcp_pages_allocated = 0;
constinit int tcp_tw_count = 0;
int sockstat_inuse(int) { return 0; }
// No multicast membership without the group code.
int ip_group_join(sock*, const void*) { return -ENOPROTOOPT; }
int ip_group_leave(sock*, const void*) { return -ENOPROTOOPT; }
}
