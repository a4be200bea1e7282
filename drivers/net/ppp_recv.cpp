// The receive side: frames from the channels go to the daemon (control protocols, frames of
// unconnected links) or through VJ uncompression and the filters to the network stack.
#include "drivers/net/ppp_filter_run.h"
#include <tavek/ppp_mp.h>
#include <tavek/ppp_ccp.h>
#include <tavek/slhc.h>
#include <tavek/byteorder.h>
#include <tavek/timer.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/export.h>

namespace {

// Room a VJ-compressed frame needs behind it for the headers it rebuilds.
constexpr int VJ_TAIL_ROOM = 124;

// Indexed by the result of ppp_proto_to_np, in the order of the transmit side's np_proto table.
constexpr u16 np_ethertype[NUM_NP] = {0x0800, 0x86dd, 0x8137, 0x0010};

// Overwrites the protocol field in place, so the frame must already hold two bytes.
void set_proto(sk_buff* skb, u16 proto) {
    skb->data[0] = u8(proto >> 8);
    skb->data[1] = u8(proto);
}

}  // namespace

// Needs two bytes to read a protocol number. An empty frame is the error marker sent by
// ppp_input_error: it counts as a receive error but not as a length error, which is kept for
// one-byte frames.
extern "C" void ppp_unit_recv(ppp_unit* ppp, sk_buff* skb, ppp_link* pch) {
    if (skb->length >= 2) {
        if (ppp_frame_proto(skb) == PPP_MP)
            ppp_recv_mp(ppp, skb, pch);
        else
            ppp_recv_nonmp(ppp, skb);
        return;
    }
    if (skb->length == 1) ppp->stats.rx_length_errors++;
    kfree_skb(skb);
    ppp_unit_recv_error(ppp);
}

namespace {

// The frame with VJ-rebuilt headers, or null after a receive error (the frame is freed).
sk_buff* vj_uncompress(ppp_unit* ppp, sk_buff* skb) {
    // slhc_uncompress rebuilds the headers in place, so the data must be contiguous with spare
    // room behind it. The replacement buffer has at least 144 - 18 = 126 bytes behind the frame,
    // enough for VJ_TAIL_ROOM.
    if (skb->paged_length || skb_back_room(skb) < VJ_TAIL_ROOM) {
        sk_buff* ns = alloc_skb(skb->length + 144, gfp_atomic);
        if (!ns) {
            printk("<3>PPP: no memory (VJ decomp)\n");
            kfree_skb(skb);
            return nullptr;
        }
        skb_reserve_room(ns, 18);
        if (skb_copy_bits(skb, 0, skb_grow_tail(ns, skb->length), int(skb->length)) < 0) {
            kfree_skb(ns);
            kfree_skb(skb);
            return nullptr;
        }
        kfree_skb(skb);
        skb = ns;
    }
    int len = slhc_uncompress(ppp->vj, skb->data + 2, int(skb->length - 2));
    // len leaves out the two protocol bytes, hence the + 2. A 7-byte frame that expands to 45
    // bytes of IP needs 47, so the tail grows by 40 below.
    if (len <= 0 || unsigned(len) + 2 > skb->length + unsigned(skb_back_room(skb))) {
        printk("<7>PPP: VJ decompression error\n");
        kfree_skb(skb);
        return nullptr;
    }
    unsigned want = unsigned(len) + 2;
    if (want > skb->length)
        skb_grow_tail(skb, want - skb->length);
    else
        skb_cut(skb, want);
    set_proto(skb, PPP_IP);
    return skb;
}

}  // namespace

extern "C" {

// Takes over the frame. The queue is trimmed after the append, so a daemon that does not read
// cannot make it grow past PPP_MAX_RQLEN.
void ppp_handle_queue_rx(ppp_handle* h, sk_buff* skb) {
    skb_queue_append(&h->rq, skb);
    while (skb_queue_len(&h->rq) > PPP_MAX_RQLEN) kfree_skb(skb_queue_take(&h->rq));
    wake_up_interruptible(&h->rwait);
}

// VJ headers are sent as differences from the previous one, so after a lost frame slhc_toss makes
// the decompressor discard compressed frames until it can resynchronise.
void ppp_unit_recv_error(ppp_unit* ppp) {
    ppp->stats.rx_errors++;
    if (ppp->vj) slhc_toss(ppp->vj);
}

void ppp_recv_nonmp(ppp_unit* ppp, sk_buff* skb) {
    constexpr u32 decomp_bits = PPPS_DECOMP_RUN | PPPS_DECOMP_ERROR | PPPS_DECOMP_FATAL;
    // Decompression runs only while neither error bit is set; otherwise the frame goes on as it
    // came. It must precede the protocol read, because the real protocol number is inside the
    // compressed data.
    if (ppp->rc_state && (ppp->rstate & decomp_bits) == PPPS_DECOMP_RUN) {
        skb = ppp_decompress(ppp, skb);
        if (!skb) return;
    }
    u16 proto = ppp_frame_proto(skb);
    switch (proto) {
    case PPP_VJC_COMP:
        if (!ppp->vj || (ppp->flags & PPPF_VJ_REJECT)) goto err;
        skb = vj_uncompress(ppp, skb);
        if (!skb) {
            ppp_unit_recv_error(ppp);
            return;
        }
        proto = PPP_IP;
        break;
    case PPP_VJC_UNCOMP:
        if (!ppp->vj || (ppp->flags & PPPF_VJ_REJECT)) goto err;
        // Stores this full header as the base for later compressed frames. The frame itself is
        // already plain IP and needs only its protocol number changed.
        if (slhc_remember(ppp->vj, skb->data + 2, int(skb->length - 2)) <= 0) {
            printk("<3>PPP: VJ uncompressed error\n");
            goto err;
        }
        set_proto(skb, PPP_IP);
        proto = PPP_IP;
        break;
    case PPP_CCP:
        // Only looks at the frame, which then takes the same path as the others.
        ppp_ccp_snoop(ppp, skb, 1);
        break;
    }
    // Counted before the filter and the mode check, so packets dropped there are included. The
    // size is the one after decompression, without the protocol field.
    ppp->stats.rx_packets++;
    ppp->stats.rx_bytes += skb->length - 2;

    {
        int np = ppp_proto_to_np(proto);
        // No network protocol matches, so the frame goes to the daemon with its protocol field
        // still in front.
        if (np < 0) {
            ppp_handle_queue_rx(&ppp->h, skb);
            return;
        }
        bool active;
        if (!ppp_filter_frame(ppp, skb, 0, &active)) {
            if (ppp->debug & 1) printk("<7>PPP: inbound frame not passed\n");
            kfree_skb(skb);
            return;
        }
        // Set before the device check, so a packet the filter calls active counts even if the
        // interface is down.
        if (active) ppp->last_recv = jiffies;
        netdevice* dev = ppp->dev;
        if (!dev || !(dev->flags & IFF_UP) || ppp->npmode[np] != NP_PASS) {
            kfree_skb(skb);
            return;
        }
        // The stack expects the packet to start at its network header, so the protocol field goes
        // before link_hdr is set and the frame is handed over.
        skb_shrink_front(skb, 2);
        skb->device = dev;
        skb->protocol = cpu_to_be16(np_ethertype[np]);
        skb->link_hdr = skb->data;
        netif_rx(skb);
        dev->last_rx_time = u32(jiffies);
        return;
    }
err:
    kfree_skb(skb);
    ppp_unit_recv_error(ppp);
}

// Entry for channel drivers; the frame is taken over on every path. Empty frames are freed here
// because ppp_unit_recv would count them as receive errors.
void ppp_input(ppp_channel* chan, sk_buff* skb) {
    ppp_link* pch = chan->ppp;
    if (!pch || skb->length == 0) {
        kfree_skb(skb);
        return;
    }
    ppp_bh_guard up_lock;
    u16 proto = skb->length >= 2 ? ppp_frame_proto(skb) : 0;
    // Link-level protocols belong to the channel's own queue even when a unit is attached: LCP,
    // 0xc021, goes there, while IPCP, 0x8021, goes on to the unit. A one-byte frame has proto 0
    // and reaches the unit, which counts it as a length error.
    if (!pch->unit || proto >= 0xc000 || proto == PPP_CCPFRAG) {
        ppp_handle_queue_rx(&pch->h, skb);
        return;
    }
    ppp_unit* ppp = pch->unit;
    if (ppp->dev)
        ppp_unit_recv(ppp, skb, pch);
    else
        kfree_skb(skb);
}

void ppp_input_error(ppp_channel* chan, int code) {
    ppp_link* pch = chan->ppp;
    if (!pch) return;
    ppp_bh_guard up_lock;
    ppp_unit* ppp = pch->unit;
    if (!ppp) return;
    // The error travels as an empty frame with the code in its control area, so it follows the
    // same path as data. If no memory is left, the error goes unreported.
    sk_buff* skb = alloc_skb(0, gfp_atomic);
    if (!skb) return;
    skb->control[0] = char(code);
    if (ppp->dev)
        ppp_unit_recv(ppp, skb, pch);
    else
        kfree_skb(skb);
}

}  // extern "C"

EXPORT_SYMBOL(ppp_input);
EXPORT_SYMBOL(ppp_input_error);
