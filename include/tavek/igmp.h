// IPv4 multicast group membership, as the socket family and the devices reach it.
#pragma once
#include <tavek/types.h>

struct sock;
struct in_device;

extern "C" {
// Leaves every group the sock joined.
void ip_mc_drop_socket(sock* sk);
// 1 when the device has joined the group, else 0.
int ip_mc_check_group(in_device* in_dev, u32 group);
}
