// The IPv4 forwarding information base: shared route information and next hops, the two
// hash tables of 33 prefix zones, and the front end the route cache, ARP and the socket
// layer call (address classification, source validation, route ioctls and messages).
#pragma once
#include <tavek/types.h>
#include <tavek/route.h>

struct netdevice;
struct sk_buff;
struct netlink_header;
struct netlink_skb_info;
struct netlink_dump_state;
struct notifier_block;
struct rtattr;
struct inet_ifaddr;
struct fib_zone;

constexpr u8 RT_SCOPE_SITE = 200;
constexpr u8 RT_SCOPE_NOWHERE = 255;

constexpr u8 RT_TABLE_MAIN = 254;
constexpr u8 RT_TABLE_LOCAL = 255;

constexpr u8 RTPROT_KERNEL = 2;
constexpr u8 RTPROT_BOOT = 3;

// Message types and groups of routing-netlink route messages.
enum : int { RTM_NEWROUTE = 24, RTM_DELROUTE = 25, RTM_GETROUTE = 26 };
constexpr u32 RTMGRP_IPV4_ROUTE = 0x40;
// Dumps with this flag ask for the route cache's entries instead of the tables'.
constexpr u32 RTM_F_CLONED = 0x200;

enum : u32 {
    RTNH_F_DEAD = 1,
    RTNH_F_PERVASIVE = 2,
    RTNH_F_ONLINK = 4,
};

constexpr int FIB_METRICS = RTAX_MAX;

struct fib_nexthop {
    netdevice* dev;  // a device reference is held while set
    u32 flags;
    u8 scope;
    s32 oif;
    u32 gw;
};

struct fib_info {
    fib_info* next;
    fib_info* prev;
    u32 table_refs;
    u32 link_refs;  // atomic: results are held and dropped in softirq context
    u32 dead;
    u32 flags;
    u32 protocol;
    u32 prefsrc;
    u32 priority;
    u32 metrics[FIB_METRICS];
    u32 nexthops;  // always 1
    fib_nexthop nh;
};

struct fib_result {
    u8 prefixlen;
    u8 nh_sel;
    u8 type;
    u8 scope;
    fib_info* fi;  // a link reference held while set
};

// The route header of routing-netlink route messages.
struct rtmsg {
    u8 family;
    u8 dst_len;
    u8 src_len;
    u8 tos;
    u8 table;
    u8 protocol;
    u8 scope;
    u8 type;
    u32 flags;
};
static_assert(sizeof(rtmsg) == 12);

enum : int {
    RTA_DST = 1,
    RTA_SRC,
    RTA_IIF,
    RTA_OIF,
    RTA_GATEWAY,
    RTA_PRIORITY,
    RTA_PREFSRC,
    RTA_METRICS,
    RTA_MULTIPATH,
    RTA_PROTOINFO,
    RTA_FLOW,
    RTA_CACHEINFO,
};
constexpr int RTA_MAX = 12;

// A route request's attributes by type - 1, after checking: data pointers, except the
// metrics and multipath entries, which stay attribute pointers.
struct fib_route_attrs {
    u32* dst;
    u32* src;
    s32* iif;
    s32* oif;
    u32* gateway;
    u32* priority;
    u32* prefsrc;
    rtattr* metrics;
    rtattr* multipath;
    void* protoinfo;
    u32* flow;
    void* cacheinfo;
};
static_assert(sizeof(fib_route_attrs) == RTA_MAX * sizeof(void*));

struct fib_route_table {
    u8 id;
    int (*lookup)(fib_route_table* tb, const route_key* key, fib_result* res);
    int (*insert)(fib_route_table* tb, rtmsg* r, fib_route_attrs* rta, netlink_header* n,
                  const netlink_skb_info* req);
    int (*remove)(fib_route_table* tb, rtmsg* r, fib_route_attrs* rta, netlink_header* n,
                  const netlink_skb_info* req);
    int (*dump)(fib_route_table* tb, sk_buff* skb, netlink_dump_state* cb);
    int (*flush)(fib_route_table* tb);
    int (*get_info)(fib_route_table* tb, char* buffer, int first, int count);
    void (*select_default)(fib_route_table* tb, const route_key* key, fib_result* res);
    fib_zone* zones[33];
    fib_zone* zone_list;
};

// Error a lookup gives when it hits a route of each type, and the least scope it may have.
struct fib_type_prop {
    int error;
    u8 scope;
};
constexpr int RTN_MAX = 11;

// The old route record of SIOCADDRT and SIOCDELRT.
struct rtentry {
    u32 rt_pad1;
    u8 rt_dst[16];
    u8 rt_gateway[16];
    u8 rt_genmask[16];
    u16 rt_flags;
    u16 rt_pad2;
    u32 rt_pad3;  // scratch for the metric
    u32 rt_pad4;
    s16 rt_metric;
    u16 rt_pad5;
    u32 rt_dev;  // user address of a device name, or 0
    u32 rt_mtu;
    u32 rt_window;
    u16 rt_irtt;
    u16 rt_pad6;
};
static_assert(sizeof(rtentry) == 84);

enum : u16 {
    RTF_UP = 0x0001,
    RTF_GATEWAY = 0x0002,
    RTF_HOST = 0x0004,
    RTF_MSS = 0x0040,
    RTF_WINDOW = 0x0080,
    RTF_IRTT = 0x0100,
    RTF_REJECT = 0x0200,
};

enum : unsigned { SIOCADDRT = 0x890b, SIOCDELRT = 0x890c, SIOCRTMSG = 0x890d };

extern "C" {
extern const fib_type_prop fib_type_props[RTN_MAX + 1];
extern fib_route_table* fib_table_local;
extern fib_route_table* fib_table_main;
extern fib_info* fib_info_chain;
extern u32 fib_info_count;
extern u32 fib_zombie_count;
extern int fib_last_default;

// Route information and next hops.
fib_info* fib_info_create(rtmsg* r, fib_route_attrs* rta, netlink_header* n, int* error);
void fib_info_release(fib_info* fi);
void fib_info_free(fib_info* fi);
int fib_result_match(int type, fib_info* fi, const route_key* key, fib_result* res);
int fib_nexthop_match(rtmsg* r, netlink_header* n, fib_route_attrs* rta, fib_info* fi);
u32 fib_result_prefsrc(const fib_result* res);
int fib_default_gateway_check(u32 gw, netdevice* dev);
int fib_sync_dead(u32 local, netdevice* dev, int force);
int fib_route_fill(sk_buff* skb, u32 port, u32 seq, int type, u8 table, u8 route_type,
                   u8 scope, const u32* dst, int dst_len, u8 tos, fib_info* fi);

// The hash tables.
fib_route_table* fib_hash_table_create(int id);

// The front end.
int fib_route_lookup(const route_key* key, fib_result* res);
// Lets the main table choose among its default routes for a result of prefix length 0.
void fib_choose_default(const route_key* key, fib_result* res);
int inet_addr_type(u32 addr);
netdevice* ip_dev_find(u32 addr);
int fib_check_source(u32 src, u32 dst, u8 tos, int oif, netdevice* dev, u32* spec_dst,
                     u32* itag);
int fib_flush_tables();
int ip_rt_ioctl(unsigned cmd, void* user_record);
int fib_rtm_check_attrs(rtattr** attrs, fib_route_attrs* out);
int fib_rtm_route_new(sk_buff* skb, netlink_header* n, rtattr** attrs);
int fib_rtm_route_delete(sk_buff* skb, netlink_header* n, rtattr** attrs);
int fib_rtm_route_dump(sk_buff* skb, netlink_dump_state* cb);
void fib_add_ifaddr(inet_ifaddr* ifa);
void fib_del_ifaddr(inet_ifaddr* ifa);
void fib_route_proc_row(int type, int dead, fib_info* fi, u32 prefix, u32 mask, char* row);
void fib_boot_init();
}

// Drops a result's reference on its route information.
inline void fib_res_put(fib_result* res) {
    if (res->fi && __atomic_sub_fetch(&res->fi->link_refs, 1, __ATOMIC_SEQ_CST) == 0)
        fib_info_free(res->fi);
}
