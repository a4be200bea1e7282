// Routing netlink: the configuration semaphore that serialises every change of devices,
// addresses and routes, and the link notifications.
#pragma once
#include <asm/semaphore.h>

struct netdevice;

extern "C" {
extern semaphore rtnl_sem;
void rtnl_lock();
void rtnl_unlock();
// Sends a link message of `type` about the device to group 1.
void rtnetlink_announce_link(int type, netdevice* dev, unsigned change);
void rtnetlink_init();
}

inline bool rtnl_is_locked() { return rtnl_sem.count <= 0; }

// Message types of link messages.
enum : int { RTM_NEWLINK = 16, RTM_DELLINK = 17 };
