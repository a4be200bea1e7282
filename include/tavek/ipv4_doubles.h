// Test doubles for the IPv4 services that net/ipv4/not_yet.cpp stands in for. The test
// image's copy of that file hands a call to the double a suite installed here; with none
// installed, and always in the production image, the stand-in answers as it stands.
#pragma once
#include <tavek/types.h>

struct route_key;
struct fib_result;
struct netdevice;
struct in_device;
struct rt_cache_entry;
struct sk_buff;

struct ipv4_doubles {
    int (*fib_route_lookup)(const route_key* key, fib_result* res);
    int (*fib_check_source)(u32 src, u32 dst, u8 tos, int oif, netdevice* dev, u32* spec_dst,
                            u32* itag);
    void (*fib_choose_default)(const route_key* key, fib_result* res);
    int (*inet_addr_type)(u32 addr);
    netdevice* (*ip_dev_find)(u32 addr);
    u32 (*fib_result_prefsrc)(const fib_result* res);
    int (*fib_default_gateway_check)(u32 gw, netdevice* dev);
    u32 (*inet_select_addr)(const netdevice* dev, u32 dst, int scope);
    int (*inet_addr_on_link)(in_device* in_dev, u32 a, u32 b);
    int (*arp_bind_route_neighbour)(rt_cache_entry* rt);
    void (*icmp_send)(sk_buff* skb, int type, int code, u32 info);
    int (*ip_mc_check_group)(in_device* in_dev, u32 group);
};

extern "C" ipv4_doubles ipv4_test_doubles;
