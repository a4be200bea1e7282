// Network-driver routines that later work builds; until then each answers that it cannot.
#include <tavek/ppp.h>
#include <tavek/ppp_ccp.h>
#include <tavek/ppp_mp.h>
#include <tavek/errno.h>

extern "C" {

// PPP compression control: no compressor exists, so none runs and none can be set.
void ppp_ccp_snoop(ppp_unit*, sk_buff*, int) {}
void ppp_ccp_down(ppp_unit*) {}
int ppp_set_compressor(ppp_unit*, unsigned long) { return -EINVAL; }
sk_buff* ppp_decompress(ppp_unit*, sk_buff* skb) { return skb; }
void ppp_comp_stats(ppp_unit*, compression_stats*) {}

// PPP multilink: a frame that would need fragmenting is dropped, a fragment is a receive
// error.
int ppp_mp_fragment(ppp_unit*, sk_buff*) { return -ENOSYS; }
void ppp_recv_mp(ppp_unit* ppp, sk_buff* skb, ppp_link*) {
    kfree_skb(skb);
    ppp_unit_recv_error(ppp);
}

}  // extern "C"
