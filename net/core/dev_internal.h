// What the device core's files share: the handler lists and the tap count.
#pragma once
#include <tavek/netdevice.h>
#include <tavek/byteorder.h>

// IPv4's link-layer protocol number as buffers carry it (network order).
constexpr u16 ETH_P_IP_NET = htons(0x0800);

namespace dev_internal {

extern packet_handler* handler_lists[16];
extern packet_handler* tap_list;
extern int tap_count;

// The processor's queues and the two network softirqs.
void softnet_init();

}  // namespace dev_internal
