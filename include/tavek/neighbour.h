// Neighbour tables: protocol addresses on a device mapped to link addresses, with the
// reachability state of each entry, the packets waiting for resolution, the cached link
// headers of routes, proxy entries, per-device parameters and the routing-netlink requests.
#pragma once
#include <tavek/types.h>
#include <tavek/skbuff.h>
#include <tavek/timer.h>

struct sk_buff;
struct netdevice;
struct neighbour;
struct neigh_table;
struct dst_cache_entry;
struct kmem_cache;
struct sysctl_neigh_block;

// nud_state bits and groups.
enum : u8 {
    NUD_NONE = 0x00,
    NUD_INCOMPLETE = 0x01,
    NUD_REACHABLE = 0x02,
    NUD_STALE = 0x04,
    NUD_DELAY = 0x08,
    NUD_PROBE = 0x10,
    NUD_FAILED = 0x20,
    NUD_NOARP = 0x40,
    NUD_PERMANENT = 0x80,
    NUD_IN_TIMER = NUD_INCOMPLETE | NUD_DELAY | NUD_PROBE,
    NUD_VALID = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY,
    NUD_CONNECTED = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE,
};
static_assert(NUD_IN_TIMER == 0x19 && NUD_VALID == 0xde && NUD_CONNECTED == 0xc2);

// Entry flags reported to routing netlink.
constexpr u8 NTF_PROXY = 0x08;

struct header_cache {
    header_cache* next;
    s32 refcount;
    u16 type;
    s32 len;
    int (*output)(sk_buff*);
    // The link header, right-aligned.
    u8 data[16];
};

struct neigh_ops {
    int family;
    void (*destructor)(neighbour*);
    void (*solicit)(neighbour*, sk_buff*);
    void (*error_report)(neighbour*, sk_buff*);
    int (*output)(sk_buff*);
    int (*connected_output)(sk_buff*);
    int (*cached_output)(sk_buff*);
    int (*queue_transmit)(sk_buff*);
};

struct neigh_parms {
    neigh_parms* next;
    int (*setup)(neighbour*);
    neigh_table* table;
    void* unused;
    void* priv;
    sysctl_neigh_block* sysctl_table;
    s32 base_reachable_time;
    s32 retrans_time;
    s32 gc_stale_time;
    s32 reachable_time;
    s32 delay_probe_time;
    s32 queue_len;
    s32 ucast_probes;
    s32 app_probes;
    s32 mcast_probes;
    s32 anycast_delay;
    s32 proxy_delay;
    s32 proxy_qlen;
    s32 locktime;
};

struct neighbour {
    neighbour* next;
    neigh_table* table;
    neigh_parms* parms;
    netdevice* device;
    u32 used;
    u32 confirmed;
    u32 updated;
    u8 flags;
    u8 nud_state;
    u8 addr_type;
    u8 dead;
    s32 probes;
    u8 hw_addr[8];
    header_cache* hh_list;
    s32 refcount;
    int (*output)(sk_buff*);
    sk_buff_queue pending;
    kernel_timer timer;
    neigh_ops* ops;
    u8 key[];
};

struct proxy_entry {
    proxy_entry* next;
    netdevice* device;  // null: every device; no reference held
    u8 key[];
};

constexpr int NEIGH_HASH_BUCKETS = 32;
constexpr int PNEIGH_HASH_BUCKETS = 16;

struct neigh_statistics {
    u32 allocs;
    u32 res_failed;
    u32 rcv_probes_mcast;
    u32 rcv_probes_ucast;
};

struct neigh_table {
    neigh_table* next;
    int family;
    int entry_size;
    int key_len;
    u32 (*hash)(const void* key, const netdevice* dev);
    int (*constructor)(neighbour*);
    int (*proxy_constructor)(proxy_entry*);
    void (*proxy_destructor)(proxy_entry*);
    void (*proxy_redo)(sk_buff*);
    const char* id;
    neigh_parms parms;
    // The sysctl directory reaches these four as if they continued `parms`.
    s32 gc_interval;
    s32 gc_thresh1;
    s32 gc_thresh2;
    s32 gc_thresh3;
    u32 last_flush;
    kernel_timer gc_timer;
    kernel_timer proxy_timer;
    sk_buff_queue proxy_queue;
    s32 entries;
    u32 last_rand;
    void* unused;
    kmem_cache* cache;
    u32 unused_tasklet[5];
    neigh_statistics stats;
    neighbour* hash_buckets[NEIGH_HASH_BUCKETS];
    proxy_entry* proxy_buckets[PNEIGH_HASH_BUCKETS];
};
static_assert(__builtin_offsetof(neigh_table, gc_interval) ==
              __builtin_offsetof(neigh_table, parms) + sizeof(neigh_parms));

// The neighbour message of routing netlink, after the netlink header.
struct ndmsg {
    u8 family;
    u8 pad1;
    u16 pad2;
    s32 ifindex;
    u16 state;
    u8 flags;
    u8 type;
};
static_assert(sizeof(ndmsg) == 12);

enum : u16 { NDA_UNSPEC = 0, NDA_DST = 1, NDA_LLADDR = 2, NDA_CACHEINFO = 3, NDA_MAX = 3 };
enum : int { RTM_NEWNEIGH = 28, RTM_DELNEIGH = 29, RTM_GETNEIGH = 30 };

struct nda_cacheinfo {
    u32 confirmed;
    u32 used;
    u32 updated;
    u32 refcount;
};
static_assert(sizeof(nda_cacheinfo) == 16);

inline neighbour* neigh_hold(neighbour* n) {
    __atomic_add_fetch(&n->refcount, 1, __ATOMIC_SEQ_CST);
    return n;
}

extern "C" {
extern neigh_table* neigh_table_list;

void neigh_table_init(neigh_table* table);
int neigh_table_clear(neigh_table* table);
neighbour* neigh_lookup(neigh_table* table, const void* key, netdevice* dev);
neighbour* neigh_create(neigh_table* table, const void* key, netdevice* dev);
void neigh_destroy(neighbour* n);
int neigh_update(neighbour* n, const u8* lladdr, u8 state, int override, int from_arp);
neighbour* neigh_event_ns(neigh_table* table, const u8* lladdr, const void* key, netdevice* dev);
int __neigh_event_send(neighbour* n, sk_buff* skb);
int neigh_ifdown(neigh_table* table, netdevice* dev);
int neigh_resolve_output(sk_buff* skb);
int neigh_connected_output(sk_buff* skb);
int neigh_compat_output(sk_buff* skb);
int neigh_blackhole(sk_buff* skb);
void neigh_header_cache_init(neighbour* n, dst_cache_entry* dst, u16 protocol);
unsigned long neigh_rand_reach_time(unsigned long base);
// The timers' functions, for the tables' own clocks.
void neigh_periodic_gc(unsigned long table);
void neigh_state_timer(unsigned long entry);
int neigh_force_gc(neigh_table* table);

proxy_entry* pneigh_lookup(neigh_table* table, const void* key, netdevice* dev, int create);
int pneigh_remove(neigh_table* table, const void* key, netdevice* dev);
void pneigh_flush_device(neigh_table* table, netdevice* dev);
void pneigh_enqueue(neigh_table* table, neigh_parms* parms, sk_buff* skb);
void neigh_proxy_timer(unsigned long table);
void proxy_queue_purge(sk_buff_queue* queue);
neigh_parms* neigh_parms_alloc(netdevice* dev, neigh_table* table);
void neigh_parms_release(neigh_table* table, neigh_parms* parms);
int neigh_sysctl_register(netdevice* dev, neigh_parms* parms, int proto_no, int neigh_no,
                          const char* proto_name);
void neigh_sysctl_release(neigh_parms* parms);
// Drops a header-cache reference; the last one frees it.
void hh_release(header_cache* hh);
}

// Gives back a reference; the last one destroys the entry.
inline void neigh_release(neighbour* n) {
    if (__atomic_sub_fetch(&n->refcount, 1, __ATOMIC_SEQ_CST) == 0) neigh_destroy(n);
}
inline bool neigh_is_connected(const neighbour* n) { return n->nud_state & NUD_CONNECTED; }
inline bool neigh_is_valid(const neighbour* n) { return n->nud_state & NUD_VALID; }

// What ARP and the output roads do before sending: unless the entry is connected or already
// being checked, start or join its resolution.
inline int neigh_event_send(neighbour* n, sk_buff* skb) {
    n->used = u32(jiffies);
    if (n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)) return 0;
    return __neigh_event_send(n, skb);
}
