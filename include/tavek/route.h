// The IPv4 route cache: cached routes keyed by what decided them, and the calls that find,
// make and drop them.
#pragma once
#include <tavek/types.h>
#include <tavek/dst.h>

struct inet_peer;
struct sk_buff;
struct netdevice;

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
int ip_route_input_mc(sk_buff* skb, u32 dest, u32 source, u8 tos, netdevice* dev);
int rt_output_slow(rt_cache_entry** result, const route_key* key);
void rt_dst_destroy(dst_cache_entry* dst);
}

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
