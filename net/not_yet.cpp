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
#include <tavek/skbuff.h>
#include <tavek/inet.h>


extern "C" {
// Boot-time set-up of pieces not built yet: there is nothing to set up.
int rpc_boot_init() { return -ENODEV; }





}

extern "C" {
// Without ARP no IPv4 destination can be resolved: the packet is dropped.
int arp_find(u8*, sk_buff* skb) {
    kfree_skb(skb);
    return 1;
}
}
