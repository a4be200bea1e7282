// Destination-cache entries: the protocol-independent head of every cached route. Holders
// take a reference by raising `refcount` and give it back by lowering it; giving back never
// frees (the garbage timer does).
#pragma once
#include <tavek/types.h>
#include <tavek/timer.h>

struct netdevice;
struct neighbour;
struct header_cache;
struct sk_buff;
struct kmem_cache;
struct dst_cache_ops;
struct notifier_block;

// Route metrics, numbered as routing netlink numbers them.
enum : int {
    RTAX_LOCK = 1,
    RTAX_MTU,
    RTAX_WINDOW,
    RTAX_RTT,
    RTAX_RTTVAR,
    RTAX_SSTHRESH,
    RTAX_CWND,
    RTAX_ADVMSS,
    RTAX_REORDERING,
    RTAX_MAX = RTAX_REORDERING,
};

struct dst_cache_entry {
    dst_cache_entry* next;
    s32 refcount;
    s32 use_count;
    netdevice* device;
    s32 obsolete;
    u32 flags;
    u32 last_use;
    u32 expires;
    u32 metrics[RTAX_MAX];
    u32 rate_last;
    u32 rate_tokens;
    s32 error;
    struct neighbour* neighbour;
    header_cache* hh;
    int (*input)(sk_buff*);
    int (*output)(sk_buff*);
    dst_cache_ops* ops;
};
static_assert(sizeof(dst_cache_entry) == 100);

struct dst_cache_ops {
    u16 family;
    u16 protocol;  // network order: the type of the header caches built for these routes
    u32 gc_thresh;
    int (*gc)();  // non-zero: nothing could be freed
    dst_cache_entry* (*check)(dst_cache_entry*, u32 cookie);
    dst_cache_entry* (*reroute)(dst_cache_entry*, sk_buff*);
    void (*destroy)(dst_cache_entry*);
    dst_cache_entry* (*negative_advice)(dst_cache_entry*);
    void (*link_failure)(sk_buff*);
    s32 entry_size;
    s32 entries;
    kmem_cache* cache;
};

// A parked entry: on the garbage list, waiting for its last reference.
constexpr s32 DST_OBSOLETE_PARKED = 2;

inline dst_cache_entry* dst_hold(dst_cache_entry* dst) {
    if (dst) __atomic_add_fetch(&dst->refcount, 1, __ATOMIC_SEQ_CST);
    return dst;
}
inline void dst_release(dst_cache_entry* dst) {
    if (dst) __atomic_sub_fetch(&dst->refcount, 1, __ATOMIC_SEQ_CST);
}
inline u32 dst_metric(const dst_cache_entry* dst, int metric) { return dst->metrics[metric - 1]; }

extern "C" {
dst_cache_entry* dst_alloc(dst_cache_ops* ops);
// The family drops an entry from its cache; it is parked until its last reference goes.
void __dst_free(dst_cache_entry* dst);
void dst_destroy(dst_cache_entry* dst);
// The handlers of dead entries; an `output` of dst_discard_out marks a parked entry that
// still holds the device it was made for.
int dst_discard_in(sk_buff* skb);
int dst_discard_out(sk_buff* skb);
int dst_dev_event(notifier_block* self, unsigned long event, void* data);
// Runs the garbage timer's pass now (the timer's own function).
void dst_gc_run(unsigned long);
// Registers the destination cache's device notifier; run by the device layer's set-up.
void dst_boot_init();

// The garbage list's timer state, for those that watch it.
extern dst_cache_entry* dst_garbage_list;
extern kernel_timer dst_gc_timer;
extern unsigned long gc_period;
extern unsigned long gc_step;
}
