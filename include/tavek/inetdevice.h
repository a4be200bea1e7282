// The IPv4 side of a network device: its addresses with the primary/secondary rules, its
// switches under net.ipv4.conf, and the calls that choose and test addresses.
#pragma once
#include <tavek/types.h>
#include <tavek/netdevice.h>

struct neigh_parms;
struct notifier_block;
struct sysctl_table_header;
struct sk_buff;
struct sock;
struct netlink_header;
struct netlink_dump_state;
struct rtattr;

// The switches of net.ipv4.conf, once per device, plus "all" and "default".
struct inet_devconf {
    int accept_redirects;
    int send_redirects;
    int secure_redirects;
    int shared_media;
    int accept_source_route;
    int rp_filter;
    int proxy_arp;
    int bootp_relay;
    int log_martians;
    int forwarding;
    int mc_forwarding;
    int tag;
    int arp_filter;
    int medium_id;
    void* sysctl;
};

struct inet_ifaddr;
struct inet_mc_group;

struct in_device {
    netdevice* dev;  // one device reference held
    u32 refcount;
    u32 dead;
    inet_ifaddr* ifa_list;
    inet_mc_group* mc_list;
    u32 joined_all_hosts;  // the device's own join of all-hosts was made
    neigh_parms* arp_parms;
    inet_devconf cnf;
};

enum : u8 { IFA_F_SECONDARY = 0x01, IFA_F_PERMANENT = 0x80 };

struct inet_ifaddr {
    inet_ifaddr* next;
    in_device* ifa_dev;  // a reference held once set
    u32 local;
    u32 address;
    u32 mask;
    u32 broadcast;
    u32 anycast;
    u8 scope;
    u8 flags;
    u8 prefixlen;
    char label[IFNAMSIZ];
};

// The address header of routing-netlink address messages.
struct ifaddrmsg {
    u8 family;
    u8 prefixlen;
    u8 flags;
    u8 scope;
    s32 index;
};
static_assert(sizeof(ifaddrmsg) == 8);

enum : int { IFA_ADDRESS = 1, IFA_LOCAL, IFA_LABEL, IFA_BROADCAST, IFA_ANYCAST };
enum : int { RTM_NEWADDR = 20, RTM_DELADDR = 21, RTM_GETADDR = 22 };
constexpr u32 RTMGRP_IPV4_IFADDR = 0x10;

// Events of the address chain; the data is the inet_ifaddr.
enum : unsigned long { NETDEV_ADDR_UP = 1, NETDEV_ADDR_DOWN = 2 };

extern "C" {
extern inet_devconf inet_devconf_all;
extern inet_devconf inet_devconf_default;
extern notifier_block* inet_addr_notifiers;
extern u32 inet_ifaddr_count;
extern u32 inet_device_count;
extern notifier_block inetdev_notifier;

in_device* inetdev_create(netdevice* dev);
void inetdev_teardown(in_device* in_dev);
void in_dev_finish_destroy(in_device* in_dev);
in_device* inetdev_by_index(int ifindex);
u32 inet_select_addr(const netdevice* dev, u32 dst, int scope);
int inet_addr_on_link(in_device* in_dev, u32 a, u32 b);
inet_ifaddr* inet_ifaddr_by_prefix(in_device* in_dev, u32 prefix, u32 mask);
inet_ifaddr* inet_ifaddr_alloc();
int inet_ifaddr_insert(inet_ifaddr* ifa);
void inet_ifaddr_delete(in_device* in_dev, inet_ifaddr** link, int destroy);
int inet_ifaddr_attach(netdevice* dev, inet_ifaddr* ifa);
int devinet_ioctl(unsigned cmd, void* user_request);
int inet_ifconf_list(netdevice* dev, void* user_buffer, int space);
int register_inetaddr_notifier(notifier_block* nb);
int unregister_inetaddr_notifier(notifier_block* nb);
int inet_rtm_addr_new(sk_buff* skb, netlink_header* n, rtattr** attrs);
int inet_rtm_addr_delete(sk_buff* skb, netlink_header* n, rtattr** attrs);
int inet_ifaddr_dump(sk_buff* skb, netlink_dump_state* cb);
void inet_ifaddr_announce(int type, inet_ifaddr* ifa);
int inet_ifaddr_fill(sk_buff* skb, inet_ifaddr* ifa, u32 port, u32 seq, int type);
void inet_forwarding_push();
// The net.ipv4.conf directory of a device's record (or of "all"/"default" without one).
void devinet_sysctl_add(in_device* in_dev, inet_devconf* conf);
void devinet_sysctl_remove(inet_devconf* conf);
// net.ipv4.ip_forward, the global forwarding switch.
void ip_forward_sysctl_register();
void devinet_boot_init();
// Multicast membership of a sock (the 12-byte group request).
int ip_mc_sock_join(sock* sk, const void* request);
int ip_mc_sock_leave(sock* sk, const void* request);
}

// The device's IPv4 state without a reference (softirq readers, rtnl holders).
inline in_device* __in_dev_get(const netdevice* dev) { return static_cast<in_device*>(dev->ip_ptr); }
inline in_device* in_dev_get(const netdevice* dev) {
    in_device* in_dev = __in_dev_get(dev);
    if (in_dev) __atomic_add_fetch(&in_dev->refcount, 1, __ATOMIC_SEQ_CST);
    return in_dev;
}
inline void in_dev_put(in_device* in_dev) {
    if (__atomic_sub_fetch(&in_dev->refcount, 1, __ATOMIC_SEQ_CST) == 0) in_dev_finish_destroy(in_dev);
}

// A switch that is on when set for all devices or for this one.
#define IN_DEV_ANY_CONF(in_dev, field) (inet_devconf_all.field || (in_dev)->cnf.field)
// A switch that is on only when set both for all devices and for this one.
#define IN_DEV_BOTH_CONF(in_dev, field) (inet_devconf_all.field && (in_dev)->cnf.field)

// Whether a lies in the subnet of the address record.
inline bool inet_ifa_match(u32 a, const inet_ifaddr* ifa) { return ((a ^ ifa->address) & ifa->mask) == 0; }
