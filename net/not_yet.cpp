// Network services that later work builds; until then each refuses plainly.
#include <tavek/netdevice.h>
#include <tavek/errno.h>
#include <tavek/initcalls.h>
#include <tavek/net.h>
#include <tavek/skbuff.h>

extern "C" int netdev_boot_init() { return -ENOSYS; }

extern "C" {
// No protocol families to register yet; the buffers are all there is.
void socket_layer_init() { skb_boot_init(); }

// Boot-time set-up of pieces not built yet: there is nothing to set up.
int netlink_boot_init() { return -ENODEV; }
int inet_boot_init() { return -ENODEV; }
int unix_boot_init() { return -ENODEV; }
int packet_boot_init() { return -ENODEV; }
int rpc_boot_init() { return -ENODEV; }
}
