// The network device of a unit, "ppp%d": the stack's transmit entry, its statistics and the
// three private ioctls that report them.
#include "drivers/net/ppp_internal.h"
#include <tavek/ppp_ccp.h>
#include <tavek/slhc.h>
#include <tavek/byteorder.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

// Turns packets from the network stack into PPP frames and reports a unit's counters.
// ppp_net_setup installs the entry points, and they find their ppp_unit through dev->priv, which
// must be set before they run. Transmit maps the Ethernet type to a protocol index, writes the PPP
// protocol number in front, queues the frame on h.xq and starts ppp_unit_xmit. The ioctls pass
// their replies to copy_out.
constexpr u16 ARPHRD_PPP = 512;
constexpr u16 PPP_HDRLEN = 4;
constexpr char ppp_version[] = "2.4.2";
static_assert(sizeof ppp_version == 6);

// The index selects entries in np_proto and npmode, so these cases and that table must keep the
// same order. Both 0x809b and 0x0010 give 3, the slot of PPP_AT; -1 means PPP does not carry the
// type.
int ethertype_to_np(u16 type) {
    switch (type) {
    case 0x0800: return 0;
    case 0x86dd: return 1;
    case 0x8137: return 2;
    case 0x809b:
    case 0x0010: return 3;
    }
    return -1;
}
constexpr u16 np_proto[NUM_NP] = {PPP_IP, PPP_IPV6, PPP_IPX, PPP_AT};

// Takes over the frame: it is either queued or freed, and both ways return 0, so the caller must
// not use it again.
int ppp_net_xmit(sk_buff* skb, netdevice* dev) {
    auto* ppp = static_cast<ppp_unit*>(dev->priv);
    int np = ethertype_to_np(be16_to_cpu(skb->protocol));
    // The sign test comes first because -1 must not index npmode. NP_QUEUE lies inside the range,
    // so such packets are dropped here, not held.
    if (np < 0 || (ppp->npmode[np] >= NP_DROP && ppp->npmode[np] <= NP_QUEUE)) goto drop;
    // Only two bytes are added here; the rest of PPP_HDRLEN leaves room for a channel that
    // prepends address and control bytes.
    if (skb_front_room(skb) < PPP_HDRLEN) {
        sk_buff* ns = alloc_skb(skb->length + dev->header_len, gfp_atomic);
        if (!ns) goto drop;
        skb_reserve_room(ns, dev->header_len);
        if (skb_copy_bits(skb, 0, skb_grow_tail(ns, skb->length), int(skb->length)) < 0) {
            kfree_skb(ns);
            goto drop;
        }
        kfree_skb(skb);
        skb = ns;
    }
    {
        u8* pp = skb_grow_front(skb, 2);
        // High byte first: type 0x0800 gives index 0, PPP_IP, and the bytes 00 21.
        pp[0] = u8(np_proto[np] >> 8);
        pp[1] = u8(np_proto[np]);
    }
    // Stopped before the frame is queued; stopping after ppp_unit_xmit could cancel a wake-up
    // given during that call.
    netif_stop_queue(dev);
    skb_queue_append(&ppp->h.xq, skb);
    ppp_unit_xmit(ppp);
    return 0;
drop:
    kfree_skb(skb);
    ppp->stats.tx_dropped++;
    return 0;
}

netdev_stats* ppp_net_stats(netdevice* dev) { return &static_cast<ppp_unit*>(dev->priv)->stats; }

int copy_out(interface_request* ifr, const void* from, unsigned n) {
    void* to = reinterpret_cast<void*>(uintptr_t(u32(ifr->value)));
    return user_write_block(to, from, n) ? -EFAULT : 0;
}

int ppp_net_ioctl(netdevice* dev, interface_request* ifr, int cmd) {
    auto* ppp = static_cast<ppp_unit*>(dev->priv);
    switch (unsigned(cmd)) {
    case SIOCPPPSTATS: {
        ppp_stats st;
        ppp_fill_stats(ppp, &st);
        return copy_out(ifr, &st, sizeof st);
    }
    case SIOCPPPVERSION:
        return copy_out(ifr, ppp_version, sizeof ppp_version);
    case SIOCPPPCOMPSTATS: {
        compression_stats cst[2];
        // Clears the whole reply, since all of it is copied to user space: with no compressor
        // state the caller reads zeros, not old stack contents.
        memset(cst, 0, sizeof cst);
        if (ppp->xc_state || ppp->rc_state) ppp_comp_stats(ppp, cst);
        return copy_out(ifr, cst, sizeof cst);
    }
    }
    return -EINVAL;
}

}  // namespace

extern "C" {

int ppp_net_setup(netdevice* dev) {
    dev->header_len = PPP_HDRLEN;
    dev->mtu = PPP_MRU_DEFAULT;
    dev->transmit = ppp_net_xmit;
    dev->get_stats = ppp_net_stats;
    dev->ioctl = ppp_net_ioctl;
    dev->hw_addr_len = 0;
    dev->tx_qlen = 3;
    dev->hw_type = ARPHRD_PPP;
    dev->flags = IFF_POINTOPOINT | IFF_NOARP | IFF_MULTICAST;
    return 0;
}

// Callers may pass an uninitialised structure. Words not set below stay zero, as do 11 to 18 when
// the unit has no VJ state.
void ppp_fill_stats(ppp_unit* ppp, ppp_stats* st) {
    memset(st, 0, sizeof *st);
    u32* w = st->words;
    w[1] = cpu_to_be32(ppp->stats.rx_bytes);
    w[3] = cpu_to_be32(ppp->stats.rx_packets);
    w[4] = cpu_to_be32(ppp->stats.rx_errors);
    w[6] = cpu_to_be32(ppp->stats.tx_bytes);
    w[8] = cpu_to_be32(ppp->stats.tx_packets);
    w[9] = cpu_to_be32(ppp->stats.tx_errors);
    if (slhc_state* vj = ppp->vj) {
        // Word 11 is the outbound total: 3 uncompressed and 7 compressed packets give 10 here and
        // 7 in word 12. The inbound counts are not summed.
        w[11] = cpu_to_be32(vj->sls_o_uncompressed + vj->sls_o_compressed);
        w[12] = cpu_to_be32(vj->sls_o_compressed);
        w[13] = cpu_to_be32(vj->sls_o_searches);
        w[14] = cpu_to_be32(vj->sls_o_misses);
        w[15] = cpu_to_be32(vj->sls_i_uncompressed);
        w[16] = cpu_to_be32(vj->sls_i_compressed);
        w[17] = cpu_to_be32(vj->sls_i_error);
        w[18] = cpu_to_be32(vj->sls_i_tossed);
    }
}

}  // extern "C"
