// The transmit side of a unit: frames from the network device and from the daemon pass the
// filters and VJ compression, then wait as the unit's one pending frame for a link.
#include "drivers/net/ppp_filter_run.h"
#include <tavek/ppp_mp.h>
#include <tavek/ppp_ccp.h>
#include <tavek/slhc.h>
#include <tavek/timer.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/export.h>

extern "C" void ppp_unit_push(ppp_unit* ppp) {
    sk_buff* skb = ppp->xmit_pending;
    if (!skb) return;
    if (list_empty(&ppp->links)) {
        ppp->xmit_pending = nullptr;
        kfree_skb(skb);
        return;
    }
    if (ppp->flags & PPPF_MULTILINK) {
        if (ppp_mp_fragment(ppp, skb)) {
            ppp->xmit_pending = nullptr;
            kfree_skb(skb);
        }
        return;
    }
    ppp_link* pch = list_entry(ppp->links.next, ppp_link, clist);
    ppp_bh_guard down_lock;
    if (!pch->chan) {
        ppp->xmit_pending = nullptr;
        kfree_skb(skb);
    } else if (pch->chan->ops->start_xmit(pch->chan, skb)) {
        ppp->xmit_pending = nullptr;
    }
}

namespace {

// The IPv4 packet after the protocol bytes, VJ-compressed into a new frame when that pays.
sk_buff* vj_compress(ppp_unit* ppp, sk_buff* skb, bool* failed) {
    unsigned hl = ppp->dev->header_len >= 2 ? ppp->dev->header_len - 2u : 0u;
    sk_buff* out = alloc_skb(skb->length + hl, gfp_atomic);
    if (!out) {
        printk("<3>PPP: no memory (VJ comp pkt)\n");
        *failed = true;
        return skb;
    }
    skb_reserve_room(out, hl);
    u8* cp = nullptr;
    u8* src = skb->data + 2;
    int len = slhc_compress(ppp->vj, src, int(skb->length - 2), out->data + 2, &cp,
                            !(ppp->flags & PPPF_VJ_NOCID));
    if (cp == src || len <= 0) {
        kfree_skb(out);
        return skb;
    }
    u16 proto;
    if (cp[0] & 0x80) {
        cp[0] &= 0x7f;
        proto = PPP_VJC_COMP;
    } else {
        cp[0] = src[0];
        proto = PPP_VJC_UNCOMP;
    }
    kfree_skb(skb);
    skb_grow_tail(out, unsigned(len) + 2);
    out->data[0] = 0;
    out->data[1] = u8(proto);
    return out;
}

// The frame through the negotiated compressor: a new frame when it shrank and CCP is up,
// otherwise the frame as it was.
sk_buff* ccp_compress(ppp_unit* ppp, sk_buff* skb, bool* failed) {
    netdevice* dev = ppp->dev;
    int mtu = !dev || !dev->mtu ? PPP_MRU_DEFAULT : dev->mtu > 65535 ? 65535 : int(dev->mtu);
    unsigned hl = dev ? dev->header_len : 4u;
    sk_buff* out = alloc_skb(unsigned(mtu) + hl, gfp_atomic);
    if (!out) {
        printk("<3>PPP: no memory (comp pkt)\n");
        *failed = true;
        return skb;
    }
    if (hl > 4) skb_reserve_room(out, hl - 4);
    // The compressor reads the frame in one piece with 2 bytes in front of it.
    if (skb->paged_length || skb_front_room(skb) < 2) {
        sk_buff* flat = alloc_skb(skb->length + 2, gfp_atomic);
        if (!flat) {
            kfree_skb(out);
            *failed = true;
            return skb;
        }
        skb_reserve_room(flat, 2);
        if (skb_copy_bits(skb, 0, skb_grow_tail(flat, skb->length), int(skb->length)) < 0) {
            kfree_skb(flat);
            kfree_skb(out);
            *failed = true;
            return skb;
        }
        kfree_skb(skb);
        skb = flat;
    }
    int room = skb_back_room(out) < mtu + 4 ? skb_back_room(out) : mtu + 4;
    int len = ppp->xcomp->compress(ppp->xc_state, skb->data - 2, out->data,
                                   int(skb->length) + 2, room);
    if (len > 2 && len <= room && (ppp->flags & PPPF_CCP_UP)) {
        kfree_skb(skb);
        skb_grow_tail(out, unsigned(len));
        skb_shrink_front(out, 2);
        return out;
    }
    kfree_skb(out);
    return skb;
}

void send_frame(ppp_unit* ppp, sk_buff* skb) {
    // A daemon's write shorter than a protocol number is no frame.
    if (skb->length < 2) {
        kfree_skb(skb);
        ppp->stats.tx_errors++;
        return;
    }
    u16 proto = ppp_frame_proto(skb);
    if (proto < 0x8000) {
        bool active;
        if (!ppp_filter_frame(ppp, skb, 1, &active)) {
            if (ppp->debug & 1) printk("<7>PPP: outbound frame not passed\n");
            kfree_skb(skb);
            return;
        }
        if (active) ppp->last_xmit = jiffies;
    }
    ppp->stats.tx_packets++;
    ppp->stats.tx_bytes += skb->length - 2;

    if (proto == PPP_IP && ppp->vj && (ppp->flags & PPPF_VJ_COMP) && ppp->dev) {
        bool failed = false;
        skb = vj_compress(ppp, skb, &failed);
        if (failed) {
            kfree_skb(skb);
            ppp->stats.tx_errors++;
            return;
        }
    }
    if (proto == PPP_CCP) ppp_ccp_snoop(ppp, skb, 0);
    if ((ppp->xstate & PPPS_COMP_RUN) && ppp->xc_state && proto != PPP_LCP && proto != PPP_CCP) {
        bool failed = false;
        skb = ccp_compress(ppp, skb, &failed);
        if (failed) {
            kfree_skb(skb);
            ppp->stats.tx_errors++;
            return;
        }
    }

    if (ppp->flags & PPPF_LOOPBACK) {
        if (skb_queue_len(&ppp->h.rq) > PPP_MAX_RQLEN) {
            kfree_skb(skb);
            ppp->stats.tx_errors++;
            return;
        }
        skb_queue_append(&ppp->h.rq, skb);
        wake_up_interruptible(&ppp->h.rwait);
        return;
    }
    ppp->xmit_pending = skb;
    ppp_unit_push(ppp);
}

}  // namespace

extern "C" {

void ppp_unit_xmit(ppp_unit* ppp) {
    ppp_bh_guard wlock;
    // A dead unit's frames go nowhere: kept, a joined daemon's writes would pile up for good.
    if (!ppp->dev) {
        skb_queue_drain(&ppp->h.xq);
        return;
    }
    ppp_unit_push(ppp);
    while (!ppp->xmit_pending) {
        sk_buff* skb = skb_queue_take(&ppp->h.xq);
        if (!skb) break;
        send_frame(ppp, skb);
    }
    if (!ppp->xmit_pending && skb_queue_empty(&ppp->h.xq) && ppp->dev)
        netif_wake_queue(ppp->dev);
}

void ppp_link_push(ppp_link* pch) {
    {
        ppp_bh_guard down_lock;
        if (pch->chan) {
            while (sk_buff* skb = skb_queue_take(&pch->h.xq)) {
                if (!pch->chan->ops->start_xmit(pch->chan, skb)) {
                    skb_queue_prepend(&pch->h.xq, skb);
                    break;
                }
            }
        } else {
            skb_queue_drain(&pch->h.xq);
        }
    }
    if (skb_queue_empty(&pch->h.xq)) {
        ppp_unit* ppp;
        {
            ppp_bh_guard up_lock;
            ppp = pch->unit;
        }
        if (ppp) ppp_unit_xmit(ppp);
    }
}

void ppp_output_wakeup(ppp_channel* chan) {
    if (ppp_link* pch = chan->ppp) ppp_link_push(pch);
}

}  // extern "C"

EXPORT_SYMBOL(ppp_output_wakeup);
