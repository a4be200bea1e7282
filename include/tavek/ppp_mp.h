// PPP multilink: fragmenting a unit's frames over its links and reassembling them.
#pragma once

struct ppp_unit;
struct ppp_link;
struct sk_buff;

extern "C" {
// 0 keeps the frame pending; any other result means it was consumed.
int ppp_mp_fragment(ppp_unit* ppp, sk_buff* skb);
void ppp_recv_mp(ppp_unit* ppp, sk_buff* skb, ppp_link* pch);
}
