// IPv4 multicast group membership, as the socket family and the devices reach it.
#pragma once
#include <tavek/types.h>

struct sock;
struct in_device;

extern "C" {
// Leaves every group the sock joined.
void ip_mc_sock_drop(sock* sk);
// 1 when the device has joined the group, else 0.
int ip_mc_check_group(in_device* in_dev, u32 group);
}

// A group a device has joined, on its in_device's mc_list (newest first).
struct inet_mc_group {
    in_device* interface;  // a reference held
    u32 multiaddr;
    inet_mc_group* next;
    s32 users;     // joins on this device
    s32 refcount;  // one from the list
    u8 loaded;     // the link address is in the device's filter
};

// The membership request of the socket options (12 bytes).
struct inet_mc_request {
    u32 multiaddr;
    u32 address;  // 0: any
    s32 ifindex;  // 0: not given
};
static_assert(sizeof(inet_mc_request) == 12);

// One membership of a sock, from its option memory (newest first).
struct inet_mc_membership {
    inet_mc_membership* next;
    s32 count;
    inet_mc_request request;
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
