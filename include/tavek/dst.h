// Destination-cache entries: the protocol-independent head of every cached route. Holders
// take a reference by raising `refcount` and give it back by lowering it; giving back never
// frees (the garbage timer does).
#pragma once
#include <tavek/types.h>

struct netdevice;
struct neighbour;
struct header_cache;
struct sk_buff;
struct kmem_cache;
struct dst_cache_ops;

struct dst_cache_entry {
    dst_cache_entry* next;
    s32 refcount;
    s32 use_count;
    netdevice* device;
    s32 obsolete;
    u32 flags;
    u32 last_use;
    u32 expires;
    u32 metrics[9];
    u32 rate_last;
    u32 rate_tokens;
    s32 error;
    struct neighbour* neighbour;
    header_cache* hh;
    int (*input)(sk_buff*);
    int (*output)(sk_buff*);
    dst_cache_ops* ops;
};

inline dst_cache_entry* dst_hold(dst_cache_entry* dst) {
    if (dst) __atomic_add_fetch(&dst->refcount, 1, __ATOMIC_SEQ_CST);
    return dst;
}
inline void dst_release(dst_cache_entry* dst) {
    if (dst) __atomic_sub_fetch(&dst->refcount, 1, __ATOMIC_SEQ_CST);
}

extern "C" {
// Registers the destination cache's device notifier; run by the device layer's set-up.
void dst_boot_init();
}
