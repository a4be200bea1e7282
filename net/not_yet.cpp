// Network services that later work builds; until then each refuses plainly.
#include <tavek/netdevice.h>
#include <tavek/errno.h>

extern "C" int netdev_boot_init() { return -ENOSYS; }
