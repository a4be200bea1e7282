// ICMP as the rest of IPv4 reaches it.
#pragma once
#include <tavek/types.h>

struct sk_buff;

extern "C" {
// Reports an error about a received packet to its sender (info in network order).
void icmp_send(sk_buff* skb, int type, int code, u32 info);
}
