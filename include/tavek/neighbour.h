// Neighbour tables: what is built so far is the cached link header that routes and
// neighbour entries share.
#pragma once
#include <tavek/types.h>

struct sk_buff;
struct neighbour;

struct header_cache {
    header_cache* next;
    s32 refcount;
    u16 type;
    s32 len;
    int (*output)(sk_buff*);
    // The link header, right-aligned.
    u8 data[16];
};
