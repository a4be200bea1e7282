// IPv4 raw sockets as IP input reaches them.
#pragma once
#include <tavek/types.h>

struct sk_buff;
struct sock;
struct ip_header;

constexpr int RAW_HTABLE_SIZE = 32;

extern "C" {
// Raw socks by protocol & 31; a non-empty slot is the sign to call raw_v4_fanout.
extern sock* raw_v4_htable[RAW_HTABLE_SIZE];
// Clones to every matching raw sock but the last, which is returned held.
sock* raw_v4_fanout(sk_buff* skb, ip_header* iph, int hash);
int raw_sock_receive(sock* sk, sk_buff* skb);
}
