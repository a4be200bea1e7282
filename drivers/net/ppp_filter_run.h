// Running a unit's pass or activity filter over a frame that carries the 2-byte pseudo header
// (direction, then the frame's own protocol number) in front.
#pragma once
#include "drivers/net/ppp_internal.h"

// 0 refuses; a missing program accepts.
inline unsigned ppp_run_filter(const ppp_filter& f, const sk_buff* skb) {
    return f.insns ? sk_run_filter(skb, f.insns, f.count) : 1;
}

// Result: 0 the pass filter refused the frame (the caller frees it); 1 it goes on, and
// *active tells whether it counts as activity. A frame without room in front for the pseudo
// header is passed unfiltered only when the unit has no filters.
inline int ppp_filter_frame(ppp_unit* ppp, sk_buff* skb, u8 outbound, bool* active) {
    *active = true;
    if (!ppp->pass_filter.insns && !ppp->active_filter.insns) return 1;
    if (skb_front_room(skb) < 2) return 0;
    skb_grow_front(skb, 2)[0] = outbound;
    int pass = ppp_run_filter(ppp->pass_filter, skb) != 0;
    if (pass) *active = ppp_run_filter(ppp->active_filter, skb) != 0;
    skb_shrink_front(skb, 2);
    return pass;
}
