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


// ---- What IP input and output call of ICMP, raw sockets and the route feedback ----
#include <tavek/icmp.h>
#include <tavek/raw_ip.h>
#include <tavek/inetdevice.h>
#include <tavek/ip.h>
#include <tavek/skbuff.h>
#include <tavek/string.h>

extern "C" {
int sockstat_inuse(int) { return 0; }
}

// ---- What raw sockets call of UDP ----
#include <tavek/udp.h>
extern "C" {
// Without UDP's connect no raw sock can be connected or disconnected.
int udp_connect(sock*, sockaddr*, int) { return -EOPNOTSUPP; }
int udp_disconnect(sock*, int) { return -EOPNOTSUPP; }
}
