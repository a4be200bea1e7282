// Network-driver routines that later work builds; until then each answers that it cannot.
#include <tavek/ppp.h>
#include <tavek/ppp_mp.h>
#include <tavek/errno.h>

extern "C" {

// PPP multilink: a frame that would need fragmenting is dropped, a fragment is a receive
// error.
int ppp_mp_fragment(ppp_unit*, sk_buff*) { return -ENOSYS; }
void ppp_recv_mp(ppp_unit* ppp, sk_buff* skb, ppp_link*) {
    kfree_skb(skb);
    ppp_unit_recv_error(ppp);
}

}  // extern "C"
