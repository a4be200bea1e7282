// Network services that later work builds; until then each refuses plainly.
#include <tavek/netdevice.h>
#include <tavek/errno.h>
#include <tavek/initcalls.h>
#include <tavek/kernel.h>
#include <tavek/net.h>
#include <tavek/sock.h>
#include <tavek/scm.h>
#include <tavek/filter.h>
#include <tavek/skbuff.h>

extern "C" int netdev_boot_init() { return -ENOSYS; }

extern "C" {
// Boot-time set-up of pieces not built yet: there is nothing to set up.
int inet_boot_init() { return -ENODEV; }
int unix_boot_init() { return -ENODEV; }
int packet_boot_init() { return -ENODEV; }
int rpc_boot_init() { return -ENODEV; }

// Routing netlink and the netfilter hook lists: nothing to start yet.
void rtnetlink_init() {}
void netfilter_boot_init() {}

// No devices are registered yet, so no name names one.
netdevice* __dev_get_by_name(const char*) { return nullptr; }

// No TCP socks exist yet, so nobody can switch their keepalive.
void tcp_switch_keepalive(sock*, int) { panic("tcp_switch_keepalive: TCP is not built"); }

// Socket filters: none can be attached yet.
int sock_attach_filter(sock_filter_prog*, sock*) { return -ENOPROTOOPT; }
void sock_release_filter(sock*, sk_filter*) { panic("sock_release_filter: filters are not built"); }
int sock_apply_filter(sk_buff*, sk_filter*) { return -EPERM; }

// Control messages: none are parsed or written yet.
int __scm_send(socket*, msghdr*, scm_cookie*) { return -EOPNOTSUPP; }
void __scm_destroy(scm_cookie*) { panic("__scm_destroy: control messages are not built"); }
int put_cmsg(msghdr*, int, int, int, void*) { return -EOPNOTSUPP; }
void scm_detach_fds(msghdr*, scm_cookie*) { panic("scm_detach_fds: control messages are not built"); }
passed_file_list* scm_fp_dup(passed_file_list*) { return nullptr; }
}
