// ARP as the link layer sees it.
#pragma once
#include <tavek/types.h>

struct sk_buff;

extern "C" {
// 0 when the link destination was written and the packet can go; 1 when ARP queued or
// dropped the packet.
int arp_find(u8* destination, sk_buff* skb);
}
