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

// Without ICMP no error can be reported; the caller still owns the packet.
void icmp_send(sk_buff* skb, int type, int code, u32 info) {
    STAND_IN(icmp_send, skb, type, code, info);
}

// The transports read this table before ICMP itself is built, so it is already whole.
constinit const icmp_error_kind icmp_unreach_errors[16] = {
    {ENETUNREACH, 0}, {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1}, {ECONNREFUSED, 1},
    {EMSGSIZE, 0},    {EOPNOTSUPP, 0},   {ENETUNREACH, 1}, {EHOSTDOWN, 1},
    {ENONET, 1},      {ENETUNREACH, 1},  {EHOSTUNREACH, 1}, {ENETUNREACH, 0},
    {EHOSTUNREACH, 0}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1},
};

}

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
// No raw sockets exist yet, so every slot is empty and nothing is ever fanned out.
constinit sock* raw_v4_htable[RAW_HTABLE_SIZE] = {};
sock* raw_v4_fanout(sk_buff*, ip_header*, int) { return nullptr; }
int raw_sock_receive(sock*, sk_buff* skb) {
    kfree_skb(skb);
    return -ENOSYS;
}

// Without TIME-WAIT buckets there are none to count.
constinit int tcp_tw_count = 0;
// No multicast membership without the group code.
int ip_group_join(sock*, const void*) { return -ENOPROTOOPT; }
int ip_group_leave(sock*, const void*) { return -ENOPROTOOPT; }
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

void tcp_enter_time_wait(sock* sk, int state, int timeout) {
    TCP_DOUBLE(enter_time_wait, sk, state, timeout);
    tcp_not_built("TIME-WAIT");
}
// TIME-WAIT buckets are not made yet, so none is ever found to retire.
void tcp_tw_deschedule(tcp_tw_bucket*) { tcp_not_built("TIME-WAIT"); }
void tcp_timewait_kill(tcp_tw_bucket*) { tcp_not_built("TIME-WAIT"); }
// Without the diagnostics there is no netlink protocol to register.
void tcpdiag_init() {}
void tcp_destroy_sock(sock* sk) {
    TCP_DOUBLE(destroy_sock, sk);
    tcp_not_built("TCP close");
}
int tcp_disconnect(sock* sk, int flags) {
    TCP_DOUBLE(disconnect, sk, flags);
    tcp_not_built("TCP disconnect");
    return -ENOSYS;
}

// Loss recovery: nothing is tagged, nothing resent.
void tcp_recovery_on_ack(sock*, u32, u32, int) { tcp_not_built("TCP loss recovery"); }
int tcp_sack_tag_queue(sock*, sk_buff*, u32) {
    tcp_not_built("TCP loss recovery");
    return 0;
}
void tcp_start_loss_recovery(sock*, int) { tcp_not_built("TCP loss recovery"); }
int tcp_resend_segment(sock*, sk_buff*) {
    tcp_not_built("TCP retransmission");
    return -ENOSYS;
}
void tcp_resend_queue(sock*) { tcp_not_built("TCP retransmission"); }
void tcp_simple_retransmit(sock*) { tcp_not_built("TCP retransmission"); }
}
