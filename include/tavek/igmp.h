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

// A group a device has joined, on its in_device's mc_list (newest first).
struct ip_mc_list {
    in_device* interface;  // a reference held
    u32 multiaddr;
    ip_mc_list* next;
    s32 users;     // joins on this device
    s32 refcount;  // one from the list
    u8 loaded;     // the link address is in the device's filter
};

// The membership request of the socket options (12 bytes).
struct ip_mreqn {
    u32 multiaddr;
    u32 address;  // 0: any
    s32 ifindex;  // 0: not given
};
static_assert(sizeof(ip_mreqn) == 12);

// One membership of a sock, from its option memory (newest first).
struct ip_mc_socklist {
    ip_mc_socklist* next;
    s32 count;
    ip_mreqn request;
};

constexpr u32 IGMP_ALL_HOSTS = 0xe0000001;

extern "C" {
// Memberships a sock may hold.
extern int inet_mc_max_memberships;
void ip_mc_inc_group(in_device* in_dev, u32 group);
void ip_mc_dec_group(in_device* in_dev, u32 group);
void ip_mc_device_up(in_device* in_dev);
void ip_mc_device_down(in_device* in_dev);
void ip_mc_device_destroy(in_device* in_dev);
}
