// ICMP as the rest of IPv4 reaches it.
#pragma once
#include <tavek/types.h>

struct sk_buff;

// What a transport reports for each destination-unreachable code.
struct icmp_error_kind {
    int errno_value;
    unsigned fatal : 1;
};

extern "C" {
extern const icmp_error_kind icmp_unreach_errors[16];
// Reports an error about a received packet to its sender (info in network order).
void icmp_send(sk_buff* skb, int type, int code, u32 info);
}
