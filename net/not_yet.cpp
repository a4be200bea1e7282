// Network services that later work builds; until then each refuses plainly.
#include <tavek/etherdevice.h>
#include <tavek/arp.h>
#include <tavek/rtnetlink.h>
#include <tavek/dst.h>
#include <tavek/errno.h>
#include <tavek/initcalls.h>
#include <tavek/kernel.h>
#include <tavek/net.h>
#include <tavek/sock.h>
#include <tavek/scm.h>
#include <tavek/filter.h>
#include <tavek/skbuff.h>


extern "C" {
// Boot-time set-up of pieces not built yet: there is nothing to set up.
int inet_boot_init() { return -ENODEV; }
int packet_boot_init() { return -ENODEV; }
int rpc_boot_init() { return -ENODEV; }


// No TCP socks exist yet, so nobody can switch their keepalive.
void tcp_switch_keepalive(sock*, int) { panic("tcp_switch_keepalive: TCP is not built"); }

// Socket filters: none can be attached yet.
int sock_attach_filter(sock_filter_prog*, sock*) { return -ENOPROTOOPT; }
void sock_release_filter(sock*, sk_filter*) { panic("sock_release_filter: filters are not built"); }
int sock_apply_filter(sk_buff*, sk_filter*) { return -EPERM; }

}

extern "C" {
// Without ARP no IPv4 destination can be resolved: the packet is dropped.
int arp_find(u8*, sk_buff* skb) {
    kfree_skb(skb);
    return 1;
}
}
