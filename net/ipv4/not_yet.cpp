// IPv4 services that later work builds; until then each refuses plainly.
#include <tavek/route.h>
#include <tavek/icmp.h>
#include <tavek/fib.h>
#include <tavek/inetdevice.h>
#include <tavek/errno.h>
#include <tavek/neighbour.h>
#include <tavek/ip.h>

#ifdef TAVEK_IPV4_DOUBLES
#include <tavek/ipv4_doubles.h>
constinit ipv4_doubles ipv4_test_doubles = {};
#define STAND_IN(name, ...) if (ipv4_test_doubles.name) return ipv4_test_doubles.name(__VA_ARGS__)
#else
#define STAND_IN(name, ...)
#endif


// ---- TCP: what the engine calls of the IPv4 family's connection tables and timers, and of
// loss recovery ----
#include <tavek/tcp.h>
#include <tavek/kernel.h>
#include <tavek/netdevice.h>
#include <tavek/tcp_doubles.h>
#include <tavek/tcp_ipv4.h>

static void tcp_not_built(const char* what) {
    if (net_ratelimit()) printk(KERN_WARNING "TCP: %s is not built yet\n", what);
}

extern "C" {

// Without SYN cookies no cookie can be made or recognised: the SYN-ACK carries no state, and
// an ACK that would need one is the listener's to refuse.
u32 syn_cookie_issue(sock*, sk_buff*, u16*) {
    tcp_not_built("SYN cookies");
    return 0;
}
sock* syn_cookie_accept(sock* sk, sk_buff*) { return sk; }
// Without the diagnostics there is no netlink protocol to register.
void tcpdiag_init() {}

}
