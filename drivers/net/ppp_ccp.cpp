// Compression control of a unit: the daemon installs compressor instances, the CCP packets
// passing in both directions start, stop and reset them, and compressed datagrams are
// rebuilt here before the receive path sees them.
#include "drivers/net/ppp_internal.h"
#include <tavek/ppp_ccp.h>
#include <tavek/kmod.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/mm.h>
#include <asm/uaccess.h>

namespace {

// Decides when a unit's compressor and decompressor run. ppp_set_compressor installs a state that
// stays idle, ppp_ccp_snoop initialises it and sets its run flag when a configure-ack passes, and
// ppp_ccp_down removes both. ppp_decompress hands the receive state compressed and uncompressed
// frames alike, so that its dictionary follows the sender. These calls share the flags in xstate
// and rstate and the two state pointers, which are installed, removed and read for statistics
// inside a ppp_bh_guard.
u16 get16(const u8* p) { return u16(p[0] << 8 | p[1]); }

// The receive buffer size a unit's MRU asks for, kept within what a frame can hold.
int unit_mru(const ppp_unit* ppp) {
    if (ppp->mru < 0) return 0;
    return ppp->mru > 65535 ? 65535 : ppp->mru;
}

}  // namespace

extern "C" {

int ppp_set_compressor(ppp_unit* ppp, unsigned long arg) {
    ccp_option_request req;
    if (user_read_block(&req, reinterpret_cast<const void*>(arg), sizeof req)) return -EFAULT;
    u8 opts[CCP_MAX_OPTION_LENGTH] = {};
    if (req.length > u32(CCP_MAX_OPTION_LENGTH)) return -EINVAL;
    if (user_read_block(opts, req.ptr, req.length)) return -EFAULT;
    int len = int(req.length);
    // opts is zero-filled, so a request shorter than 2 bytes fails here on a zero length byte.
    if (opts[1] < 2 || opts[1] > len) return -EINVAL;

    compressor* cp = compressor_find(opts[0]);
    if (!cp) {
        char name[24];
        snprintf(name, sizeof name, "ppp-compress-%d", opts[0]);
        // Loading the module may register the method, hence the second lookup.
        request_module(name);
        cp = compressor_find(opts[0]);
    }
    if (!cp) return -EINVAL;

    if (req.transmit) {
        void* state = cp->comp_alloc(opts, len);
        if (!state) return -ENOBUFS;
        compressor* ocomp;
        void* ostate;
        {
            ppp_bh_guard xmit_lock;
            // The run flag falls together with the swap, since the new state may see no packet
            // before comp_init. The old state is freed after the guard, by the method that
            // allocated it.
            ppp->xstate &= ~PPPS_COMP_RUN;
            ocomp = ppp->xcomp;
            ostate = ppp->xc_state;
            ppp->xcomp = cp;
            ppp->xc_state = state;
        }
        if (ostate) ocomp->comp_free(ostate);
    } else {
        void* state = cp->decomp_alloc(opts, len);
        if (!state) return -ENOBUFS;
        compressor* ocomp;
        void* ostate;
        {
            ppp_bh_guard recv_lock;
            ppp->rstate &= ~PPPS_DECOMP_RUN;
            ocomp = ppp->rcomp;
            ostate = ppp->rc_state;
            ppp->rcomp = cp;
            ppp->rc_state = state;
        }
        if (ostate) ocomp->decomp_free(ostate);
    }
    return 0;
}

void ppp_ccp_snoop(ppp_unit* ppp, sk_buff* skb, int inbound) {
    unsigned have = skb_linear_len(skb);
    // 2 bytes of protocol and 4 of CCP header. The length field leaves the protocol out, so a
    // length of 10 needs 12 bytes in the linear part.
    if (have < 6) return;
    const u8* dp = skb->data + 2;
    unsigned len = get16(dp + 2);
    if (len + 2 > have) return;

    switch (dp[0]) {
    case CCP_CONFREQ:
        // A request names what its sender wants to receive.
        if (inbound)
            ppp->xstate &= ~PPPS_COMP_RUN;
        else
            ppp->rstate &= ~PPPS_DECOMP_RUN;
        break;
    case CCP_TERMREQ:
    case CCP_TERMACK:
        ppp->rstate &= ~PPPS_DECOMP_RUN;
        ppp->xstate &= ~PPPS_COMP_RUN;
        break;
    case CCP_CONFACK: {
        if ((ppp->flags & (PPPF_CCP_OPEN | PPPF_CCP_UP)) != PPPF_CCP_OPEN) break;
        if (len < 4) break;
        const u8* opts = dp + 4;
        int olen = int(len) - 4;
        // opts[1] is the first option's own length, which may not run past the options present.
        if (olen < 2 || olen < opts[1]) break;
        if (inbound) {
            // The peer accepted what we asked to receive.
            if (ppp->rc_state &&
                ppp->rcomp->decomp_init(ppp->rc_state, opts, olen, ppp->h.index, 0,
                                        unit_mru(ppp), int(ppp->debug))) {
                ppp->rstate |= PPPS_DECOMP_RUN;
                // Only a fresh start clears a fatal error here; a reset-ack clears just
                // PPPS_DECOMP_ERROR.
                ppp->rstate &= ~(PPPS_DECOMP_ERROR | PPPS_DECOMP_FATAL);
            }
        } else {
            if (ppp->xc_state &&
                ppp->xcomp->comp_init(ppp->xc_state, opts, olen, ppp->h.index, 0,
                                      int(ppp->debug)))
                ppp->xstate |= PPPS_COMP_RUN;
        }
        break;
    }
    case CCP_RESETACK:
        if (!(ppp->flags & PPPF_CCP_UP)) break;
        // An inbound ack says that the peer's compressor has restarted, an outbound one that ours
        // does. Resetting as the ack passes lets both ends begin with an empty history at the same
        // place in the stream.
        if (inbound) {
            if (ppp->rc_state && (ppp->rstate & PPPS_DECOMP_RUN)) {
                ppp->rcomp->decomp_reset(ppp->rc_state);
                ppp->rstate &= ~PPPS_DECOMP_ERROR;
            }
        } else if (ppp->xc_state && (ppp->xstate & PPPS_COMP_RUN)) {
            ppp->xcomp->comp_reset(ppp->xc_state);
        }
        break;
    }
}

void ppp_ccp_down(ppp_unit* ppp) {
    void* xstate;
    void* rstate;
    {
        ppp_bh_guard both_locks;
        ppp->flags &= ~(PPPF_CCP_OPEN | PPPF_CCP_UP);
        ppp->xstate = 0;
        ppp->rstate = 0;
        // Detached under the guard and freed after it, so that ppp_ccp_snoop and ppp_comp_stats
        // find null instead of a state being freed.
        xstate = ppp->xc_state;
        rstate = ppp->rc_state;
        ppp->xc_state = nullptr;
        ppp->rc_state = nullptr;
    }
    if (xstate) ppp->xcomp->comp_free(xstate);
    if (rstate) ppp->rcomp->decomp_free(rstate);
}

// Takes over skb. Returns the rebuilt frame, the frame itself if it was not compressed, or null if
// it was dropped. After an error the frame comes back undecoded, with PPPS_DECOMP_ERROR set.
sk_buff* ppp_decompress(ppp_unit* ppp, sk_buff* skb) {
    u16 proto = ppp_frame_proto(skb);
    // The compressors read the frame in one piece, with 2 bytes before it.
    if (skb->paged_length || skb_front_room(skb) < 2) {
        sk_buff* ns = alloc_skb(skb->length + 2, gfp_atomic);
        if (!ns) goto err;
        skb_reserve_room(ns, 2);
        if (skb_copy_bits(skb, 0, skb_grow_tail(ns, skb->length), int(skb->length)) < 0) {
            kfree_skb(ns);
            goto err;
        }
        kfree_skb(skb);
        skb = ns;
    }
    if (proto == PPP_COMP) {
        int mru = unit_mru(ppp);
        // With an MRU of 1500 the 1520 bytes, less 16 of front room, leave 1504: a 4-byte header
        // and 1500 of data.
        sk_buff* ns = alloc_skb(unsigned(mru) + 20, gfp_atomic);
        if (!ns) {
            printk("<3>ppp_decompress_frame: no memory\n");
            goto err;
        }
        skb_reserve_room(ns, 16);
        // The methods count two bytes ahead of the protocol as part of the header, hence data - 2.
        // The result carries them too, until skb_shrink_front takes them off.
        int len = ppp->rcomp->decompress(ppp->rc_state, skb->data - 2, int(skb->length) + 2,
                                         ns->data, mru + 4);
        if (len < 0) {
            if (len == DECOMP_FATAL) ppp->rstate |= PPPS_DECOMP_FATAL;
            kfree_skb(ns);
            goto err;
        }
        // A datagram that rebuilds to no protocol number is no frame: dropped, while the
        // decompressor, which followed the sender, keeps running.
        if (len < 4 || len > mru + 4) {
            kfree_skb(ns);
            kfree_skb(skb);
            ppp_unit_recv_error(ppp);
            return nullptr;
        }
        kfree_skb(skb);
        skb_grow_tail(ns, unsigned(len));
        skb_shrink_front(ns, 2);
        return ns;
    }
    // An uncompressed frame still has to enter the decompressor's history, or the next compressed
    // one would decode against the wrong dictionary.
    if (ppp->rcomp->incomp)
        ppp->rcomp->incomp(ppp->rc_state, skb->data - 2, int(skb->length) + 2);
    return skb;

err:
    ppp->rstate |= PPPS_DECOMP_ERROR;
    ppp_unit_recv_error(ppp);
    return skb;
}

void ppp_comp_stats(ppp_unit* ppp, compression_stats st[2]) {
    // st[0] is transmit and st[1] receive; a direction without a state keeps its zeros.
    memset(st, 0, 2 * sizeof(compression_stats));
    {
        ppp_bh_guard xmit_lock;
        if (ppp->xc_state) ppp->xcomp->comp_stats(ppp->xc_state, &st[0]);
    }
    ppp_bh_guard recv_lock;
    if (ppp->rc_state) ppp->rcomp->decomp_stats(ppp->rc_state, &st[1]);
}

}  // extern "C"
