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
