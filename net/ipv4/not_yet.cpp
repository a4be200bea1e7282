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
int sockstat_inuse(int) { return 0; }
// No multicast membership without the group code.
int ip_group_join(sock*, const void*) { return -ENOPROTOOPT; }
int ip_group_leave(sock*, const void*) { return -ENOPROTOOPT; }
}

// ---- What raw sockets call of UDP ----
#include <tavek/udp.h>
extern "C" {
// Without UDP's connect no raw sock can be connected or disconnected.
int udp_connect(sock*, sockaddr*, int) { return -EOPNOTSUPP; }
int udp_disconnect(sock*, int) { return -EOPNOTSUPP; }
}

// ---- TCP: what the engine calls of the IPv4 family's connection tables and timers, of
// close and disconnect, and of loss recovery ----
#include <tavek/tcp.h>
#include <tavek/kernel.h>
#include <tavek/netdevice.h>
#include <tavek/tcp_doubles.h>
#include <tavek/tcp_ipv4.h>

static void tcp_not_built(const char* what) {
    if (net_ratelimit()) printk(KERN_WARNING "TCP: %s is not built yet\n", what);
}

extern "C" {

void tcp_destroy_sock(sock* sk) {
    TCP_DOUBLE(destroy_sock, sk);
    tcp_not_built("TCP close");
}
int tcp_disconnect(sock* sk, int flags) {
    TCP_DOUBLE(disconnect, sk, flags);
    tcp_not_built("TCP disconnect");
    return -ENOSYS;
}

}
