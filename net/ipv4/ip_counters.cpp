// The IPv4 counter sets, each kept once for bottom-half context and once for the rest.
#include <tavek/ip.h>

extern "C" {
constinit ip_mib ip_statistics[2] = {};
constinit icmp_mib icmp_counters[2] = {};
constinit tcp_mib tcp_statistics[2] = {};
constinit udp_mib udp_counters[2] = {};
constinit net_mib net_statistics[2] = {};
}
