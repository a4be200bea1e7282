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
int inet_boot_init() { return -ENODEV; }
int rpc_boot_init() { return -ENODEV; }


// No IPv4 sockets exist yet: their requests are not supported.
constinit const socket_ops inet_dgram_ops = {
    AF_INET,            sock_no_release, sock_no_bind,       sock_no_connect,
    sock_no_socketpair, sock_no_accept,  sock_no_getname,    sock_no_poll,
    sock_no_ioctl,      sock_no_listen,  sock_no_shutdown,   sock_no_setsockopt,
    sock_no_getsockopt, sock_no_sendmsg, sock_no_recvmsg,    sock_no_mmap,
    sock_no_sendpage,
};

// No TCP socks exist yet, so nobody can switch their keepalive.
void tcp_switch_keepalive(sock*, int) { panic("tcp_switch_keepalive: TCP is not built"); }


}

extern "C" {
// Without ARP no IPv4 destination can be resolved: the packet is dropped.
int arp_find(u8*, sk_buff* skb) {
    kfree_skb(skb);
    return 1;
}
}
