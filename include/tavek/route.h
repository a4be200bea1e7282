// The IPv4 route cache: cached routes keyed by what decided them, and the calls that find,
// make and drop them.
#pragma once
#include <tavek/types.h>
#include <tavek/dst.h>

struct inet_peer;
struct ip_header;
struct sk_buff;
struct netdevice;
struct fib_result;
struct netlink_dump_state;
struct netlink_header;
struct rtattr;

// The FIB lookup key and the identity of a cached route; compared as 20 raw bytes, so the
// spare bytes stay zero.
struct route_key {
    u32 dest;
    u32 source;
    s32 in_ifindex;
    s32 out_ifindex;
    u8 tos;
    u8 scope;
    u8 spare[2];
};
static_assert(sizeof(route_key) == 20);

struct rt_cache_entry {
    dst_cache_entry dst;
    u32 route_flags;
    u32 route_type;
    u32 dest_addr;
    u32 src_addr;
    s32 route_ifindex;
    u32 gateway;
    route_key key;
    u32 spec_dst;
    inet_peer* peer;
};
static_assert(sizeof(rt_cache_entry) == 152);

enum : u32 {
    RCF_LOCAL = 0x80000000,
    RCF_REJECT = 0x40000000,
    RCF_MULTICAST = 0x20000000,
    RCF_BROADCAST = 0x10000000,
    RCF_DNAT = 0x08000000,
    RCF_DIRECTSRC = 0x04000000,
    RCF_DOREDIRECT = 0x01000000,
    RCF_REDIRECTED = 0x00040000,
    RCF_NOTIFY = 0x00010000,
};

enum : u32 {
    RTN_UNICAST = 1,
    RTN_LOCAL,
    RTN_BROADCAST,
    RTN_ANYCAST,
    RTN_MULTICAST,
    RTN_BLACKHOLE,
    RTN_UNREACHABLE,
    RTN_PROHIBIT,
    RTN_THROW,
    RTN_NAT,
    RTN_XRESOLVE,
};

enum : u8 { RT_SCOPE_UNIVERSE = 0, RT_SCOPE_LINK = 253, RT_SCOPE_HOST = 254 };

constexpr u8 RT_INPUT_TOS_MASK = 0x1c;
constexpr u8 RT_OUTPUT_TOS_MASK = 0x1d;
constexpr u8 RTO_ONLINK = 0x01;

struct rt_hash_bucket {
    rt_cache_entry* chain;
    u32 lock;
};
static_assert(sizeof(rt_hash_bucket) == 8);

struct rt_cache_stat_counters {
    u32 in_hit;
    u32 in_slow_tot;
    u32 in_slow_mc;
    u32 in_no_route;
    u32 in_brd;
    u32 in_martian_dst;
    u32 in_martian_src;
    u32 out_hit;
    u32 out_slow_tot;
    u32 out_slow_mc;
    u32 gc_total;
    u32 gc_ignored;
    u32 gc_goal_miss;
    u32 gc_dst_overflow;
};

// The tunables of /proc/sys/net/ipv4/route, in ticks where they are times.
struct rt_cache_tunables {
    int min_delay;
    int max_delay;
    int max_size;
    int gc_min_interval;
    int gc_timeout;
    int gc_interval;
    int redirect_load;
    int redirect_number;
    int redirect_silence;
    int error_cost;
    int error_burst;
    int gc_elasticity;
    int mtu_expires;
    int min_pmtu;
    int min_adv_mss;
};

extern "C" {
extern rt_hash_bucket* rt_hash_table;
extern u32 rt_hash_mask;
extern u32 rt_hash_log;
// Mixed into every bucket choice so that outsiders cannot aim packets at one chain.
extern u32 rt_hash_secret;
extern rt_cache_stat_counters rt_cache_stats;
extern rt_cache_tunables rt_tunables;
extern dst_cache_ops ipv4_dst_ops;

// Boot: the entry cache and the table sized from memory; panics when either cannot be had.
void rt_cache_boot_init();
// The table size for a machine of `pages` physical pages: its order and bucket count.
void rt_cache_table_size(u32 pages, u32* order, u32* buckets);

u32 rt_hash_code(u32 dest, u32 source, s32 ifindex, u8 tos);

int ip_route_input(sk_buff* skb, u32 dest, u32 source, u8 tos, netdevice* dev);
int ip_route_output_key(rt_cache_entry** result, const route_key* key);
int rt_cache_insert(u32 bucket, rt_cache_entry* rt, rt_cache_entry** result);
void rt_cache_unlink(u32 bucket, rt_cache_entry* rt);
// Drops an entry that is off its chain: destroyed now when nobody holds it, else parked.
void rt_cache_free(rt_cache_entry* rt);
// Whether an entry may leave the cache, given the chain's age tmo1 and the collector's tmo2.
bool rt_cache_may_go(const rt_cache_entry* rt, const rt_cache_entry* next, unsigned long tmo1,
                     unsigned long tmo2);
void rt_cache_flush_now();
int rt_cache_gc();

// The slow paths of route resolution, taken on a miss.
int ip_route_input_slow(sk_buff* skb, u32 dest, u32 source, u8 tos, netdevice* dev);
// A multicast destination the arrival device has joined (`ours`) or may forward.
int rt_input_multicast(sk_buff* skb, u32 dest, u32 source, u8 tos, netdevice* dev, int ours);
int rt_output_slow(rt_cache_entry** result, const route_key* key);
void rt_dst_destroy(dst_cache_entry* dst);
// The cached routes as route messages, for dumps that ask for cloned routes.
int rt_netlink_dump(sk_buff* skb, netlink_dump_state* cb);
// The route query of routing netlink: resolves one route and answers with it.
int rt_netlink_getroute(sk_buff* skb, netlink_header* n, rtattr** attrs);
// Appends the route message of the buffer's route; the buffer's length, or -1 without room.
int rt_fill_route_msg(sk_buff* skb, u32 port, u32 seq, int type, int dump);
// Copies the route's next-hop gateway, metrics and type from a FIB result, with the path MTU
// and advertised MSS bounded.
void rt_apply_nexthop(rt_cache_entry* rt, const fib_result* res);
// The address this host records of itself in options on this route.
void rt_get_source(u8* buffer, rt_cache_entry* rt);
// The input function of unreachable routes: ICMP under the route's token bucket; and the
// output function of routes nothing may send on.
int rt_error_input(sk_buff* skb);
int ip_rt_bug(sk_buff* skb);
}

// A route to one host, not a network: the destination-cache flag the resolver sets.
constexpr u32 DST_HOST = 1;

extern "C" {
extern kernel_timer rt_flush_timer;
extern kernel_timer rt_expire_timer;
extern unsigned long rt_flush_deadline;
extern u32 rt_expire_rover;
void rt_cache_expire_tick(unsigned long);
// Sets up the flush timer and arms the expiry timer `first_expiry` ticks from now.
void rt_cache_timers_init(unsigned long first_expiry);
void rt_cache_schedule_flush(int delay);
}

// The collector's state: its last run, rover, equilibrium and current expiry age.
struct rt_gc_state {
    unsigned long last_run;
    u32 rover;
    u32 equilibrium;
    unsigned long expire;
};
extern "C" rt_gc_state rt_gc;

struct sysctl_entry;
extern "C" {
// net.ipv4.route and the peer store's entries of net.ipv4, registered at boot.
extern sysctl_entry* const rt_sysctl_route_table;
extern sysctl_entry* const rt_sysctl_ipv4_table;
void rt_sysctl_register();
}

extern "C" {
// The readers of /proc/net/rt_cache and rt_cache_stat, and their creation at boot.
int rt_cache_proc_read(char* buffer, char** start, long offset, int length);
int rt_cache_stat_proc_read(char* buffer, char** start, long offset, int length);
void rt_cache_proc_init();
}

struct in_device;
extern "C" {
// The IPv4 destination-cache operations.
dst_cache_entry* rt_dst_check(dst_cache_entry* dst, u32 cookie);
dst_cache_entry* rt_dst_reroute(dst_cache_entry* dst, sk_buff* skb);
dst_cache_entry* rt_negative_advice(dst_cache_entry* dst);
void rt_link_failure(sk_buff* skb);
// Sets an entry to expire `timeout` ticks from now, unless it expires sooner already.
void rt_set_expires(dst_cache_entry* dst, unsigned long timeout);
void rt_update_pmtu(dst_cache_entry* dst, u32 mtu);
// Attaches the peer of the route's destination, made when `create` asks; at most once.
void rt_bind_peer(rt_cache_entry* rt, int create);
void rt_multicast_event(in_device* in_dev);
}

struct ip_header;
extern "C" {
// Feedback from ICMP: a redirect to a better first hop, and a datagram that was too big
// (returns the MTU to report to the sender).
void rt_cache_redirect(u32 old_gw, u32 daddr, u32 new_gw, u32 saddr, u8 tos, netdevice* dev);
u16 rt_frag_needed(const ip_header* iph, u16 new_mtu);
// Tells the sender of a forwarded packet about a better first hop, with back-off.
void rt_send_redirect(sk_buff* skb);
// Fills the identification of a header: the route's peer's next value, or the keyed sequence.
void __ip_select_ident(ip_header* iph, rt_cache_entry* rt);
void ip_select_fallback_ident(ip_header* iph);
}
