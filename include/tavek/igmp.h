// IPv4 multicast membership of devices.
#pragma once
#include <tavek/types.h>

struct in_device;

extern "C" {
// 1 when the device has joined the group, else 0.
int ip_mc_check_group(in_device* in_dev, u32 group);
}
