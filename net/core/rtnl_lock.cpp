// The configuration semaphore of the network stack.
#include <tavek/rtnetlink.h>
#include <tavek/sock.h>
#include <tavek/export.h>

extern "C" {

constinit semaphore rtnl_sem = SEMAPHORE_INIT(rtnl_sem, 1);

void rtnl_lock() { down(&rtnl_sem); }

// Requests that queued on the routing-netlink socket while the lock was held are taken up
// now.
void rtnl_unlock() {
    up(&rtnl_sem);
    if (rtnl && !skb_queue_empty(&rtnl->rcv_queue)) rtnl->on_data_ready(rtnl, 0);
}

}  // extern "C"

EXPORT_SYMBOL(rtnl_sem);
EXPORT_SYMBOL(rtnl_lock);
EXPORT_SYMBOL(rtnl_unlock);
