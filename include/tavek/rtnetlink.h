// Routing netlink: the configuration semaphore that serialises every change of devices,
// addresses and routes, the per-family request tables, the attribute format, and the link
// messages.
#pragma once
#include <asm/semaphore.h>
#include <tavek/types.h>

struct netdevice;
struct sk_buff;
struct sock;
struct netlink_header;
struct netlink_dump_state;

// An attribute: 16-bit length including this head, 16-bit type, payload padded to 4.
struct rtattr {
    u16 rta_len;
    u16 rta_type;
};
static_assert(sizeof(rtattr) == 4);

constexpr u32 rta_align(u32 len) { return (len + 3) & ~3u; }
constexpr u32 rta_length(u32 payload) { return sizeof(rtattr) + payload; }
inline void* rta_data(rtattr* rta) { return rta + 1; }

// The payload of a link message, after the netlink header.
struct ifinfomsg {
    u8 family;
    u8 pad;
    u16 hw_type;
    s32 index;
    u32 flags;
    u32 change;
};
static_assert(sizeof(ifinfomsg) == 16);

enum : u16 {
    IFLA_ADDRESS = 1,
    IFLA_BROADCAST = 2,
    IFLA_IFNAME = 3,
    IFLA_MTU = 4,
    IFLA_LINK = 5,
    IFLA_QDISC = 6,
    IFLA_STATS = 7,
    IFLA_MASTER = 10,
};

// Message types of link messages.
enum : int { RTM_NEWLINK = 16, RTM_DELLINK = 17, RTM_GETLINK = 18 };
constexpr u32 RTMGRP_LINK = 1;

struct rtnetlink_link {
    int (*doit)(sk_buff* skb, netlink_header* h, rtattr** attributes);
    int (*dumpit)(sk_buff* skb, netlink_dump_state* state);
};

extern "C" {
extern semaphore rtnl_sem;
extern sock* rtnl;
extern rtnetlink_link* rtnetlink_links[32];
void rtnl_lock() __acquires(&rtnl_sem);
void rtnl_unlock() __releases(&rtnl_sem);

int rtattr_parse(rtattr** table, int max, rtattr* first, int length);
void __rta_fill(sk_buff* skb, int type, int payload_length, const void* data);
// Room at a buffer's tail for messages (a buffer with paged data has none).
u32 rtnetlink_tail_room(const sk_buff* skb);
// Appends an attribute when it fits; false when it does not.
bool rta_put(sk_buff* skb, int type, u32 length, const void* data);
int rtnetlink_put_metrics(sk_buff* skb, const u32* metrics);
int rtnetlink_send_msg(sk_buff* skb, u32 port, u32 group, int echo);
int rtnetlink_fill_link(sk_buff* skb, netdevice* dev, int type, u32 port, u32 seq, unsigned change);
// Sends a link message of `type` about the device to group 1.
void rtnetlink_announce_link(int type, netdevice* dev, unsigned change);
int rtnetlink_dump_ifinfo(sk_buff* skb, netlink_dump_state* state);
int rtnetlink_dump_all_families(sk_buff* skb, netlink_dump_state* state);
int rtnetlink_dump_done(netlink_dump_state* state);
void rtnetlink_receive(sock* sk, int length);
void rtnetlink_init();

// The neighbour requests of the core table.
int neigh_add(sk_buff* skb, netlink_header* h, rtattr** attributes);
int neigh_delete(sk_buff* skb, netlink_header* h, rtattr** attributes);
int neigh_dump_info(sk_buff* skb, netlink_dump_state* state);
}

inline bool rtnl_is_locked() { return rtnl_sem.count <= 0; }
