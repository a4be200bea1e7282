// PPP multilink: fragmenting a unit's frames over its links and reassembling them.
#pragma once

struct ppp_unit;
struct ppp_link;
struct sk_buff;

// Reassembly gives up the oldest incomplete frame once this many fragments wait.
constexpr unsigned PPP_MP_MAX_FRAGS = 256;

extern "C" {
// 0 keeps the frame pending; any other result means it was consumed.
int ppp_mp_fragment(ppp_unit* ppp, sk_buff* skb);
void ppp_recv_mp(ppp_unit* ppp, sk_buff* skb, ppp_link* pch);
// Inserts a received fragment in sequence order.
void ppp_mp_queue(ppp_unit* ppp, sk_buff* skb);
// The next whole frame the queue holds, or null.
sk_buff* ppp_mp_assemble(ppp_unit* ppp);
}
