// The configuration semaphore of the network stack.
#include <tavek/rtnetlink.h>
#include <tavek/export.h>

extern "C" {

constinit semaphore rtnl_sem = SEMAPHORE_INIT(rtnl_sem, 1);

void rtnl_lock() { down(&rtnl_sem); }

// Requests that queued on the routing-netlink socket while the lock was held are taken up
// by that socket's own input once it exists.
void rtnl_unlock() { up(&rtnl_sem); }

}  // extern "C"

EXPORT_SYMBOL(rtnl_sem);
EXPORT_SYMBOL(rtnl_lock);
EXPORT_SYMBOL(rtnl_unlock);
