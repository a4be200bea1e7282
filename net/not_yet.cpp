// Stand-ins for the socket layer's routines that are not built yet. Each does what a kernel
// without sockets honestly can; the piece that builds a routine deletes its stand-in here (the
// link checks that no routine has both).
#include <tavek/errno.h>
#include <tavek/initcalls.h>
#include <tavek/net.h>

extern "C" {
// No protocol families to register yet.
void socket_layer_init() {}

// Boot-time set-up of pieces not built yet: there is nothing to set up.
int netlink_boot_init() { return -ENODEV; }
int inet_boot_init() { return -ENODEV; }
int unix_boot_init() { return -ENODEV; }
int packet_boot_init() { return -ENODEV; }
int rpc_boot_init() { return -ENODEV; }
}
