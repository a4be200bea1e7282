// IPv4 receive: the header checks, the route, the options, and local delivery to raw
// sockets and the registered transport protocols.
#include <tavek/ip.h>
#include <tavek/route.h>
#include <tavek/netdevice.h>
#include <tavek/netfilter.h>
#include <tavek/inetdevice.h>
#include <tavek/icmp.h>
#include <tavek/raw_ip.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/export.h>
#include <asm/checksum.h>

namespace {

// Carries a received packet from header checks to its consumer. ip_rcv validates the header,
// ip_rcv_routed attaches a route and parses options, and the route's input function decides what
// follows. For local packets ip_deliver_local reassembles fragments, then ip_deliver_local_finish
// strips the header and serves raw sockets and transport handlers. Netfilter hooks sit between
// these stages. ip_router_alert_deliver serves the forwarding path and returns 1 once it has
// consumed the packet.
constexpr int PF_INET_NF = 2;

int drop(sk_buff* skb) {
    kfree_skb(skb);
    return NET_RX_DROP;
}

int header_error(sk_buff* skb) {
    IP_INC_STATS(InHdrErrors);
    return drop(skb);
}

bool is_fragment(const ip_header* iph) { return ntohs(iph->frag_word) & (IP_MF | IP_OFFSET); }

}  // namespace

extern "C" {

int ip_rcv(sk_buff* skb, netdevice* dev, packet_handler*) {
    if (skb->pkt_class == PACKET_OTHERHOST) return drop(skb);
    IP_INC_STATS(InReceives);
    skb = skb_unshare_head(skb, gfp_atomic);
    if (!skb) return NET_RX_DROP;
    // The fixed 20 bytes must be readable before ihl is read, and only then can the whole header
    // be asked for. That second call may move the data, so iph is taken again.
    if (!skb_make_readable(skb, sizeof(ip_header))) return header_error(skb);
    auto* iph = reinterpret_cast<ip_header*>(skb->data);
    if (iph->ihl() < 5 || iph->version() != 4) return header_error(skb);
    if (!skb_make_readable(skb, iph->ihl() * 4)) return header_error(skb);
    iph = reinterpret_cast<ip_header*>(skb->data);
    if (ip_fast_csum(iph, iph->ihl()) != 0) return header_error(skb);
    u32 total = ntohs(iph->total_length);
    if (skb->length < total || total < iph->ihl() * 4) return header_error(skb);
    if (skb->length > total) {
        // Link padding of short frames.
        if (skb_cut_alloc(skb, total)) return drop(skb);
        // A hardware sum covered the padding too: a 40-byte datagram in a 46-byte Ethernet payload
        // is cut to 40, and the old sum no longer fits.
        if (skb->csum_state == CHECKSUM_HW) skb->csum_state = CHECKSUM_NONE;
    }
    skb->network_hdr = skb->data;
    return nf_hook(PF_INET_NF, NF_IP_PRE_ROUTING, skb, dev, nullptr, ip_rcv_routed);
}

int ip_rcv_routed(sk_buff* skb) {
    netdevice* dev = skb->device;
    auto* iph = skb_ip_header(skb);
    // A copy from ip_loop_back_copy still carries its output route, so no lookup is made for it.
    if (!skb->dst && ip_route_input(skb, iph->dest, iph->source, iph->tos, dev))
        return drop(skb);
    ip_options_record* opt = &skb_ip_cb(skb)->opt;
    if (iph->ihl() > 5) {
        // Asking for the room already there means a copy is made only if the data is shared or
        // fewer than 16 bytes lie in front. The options are about to be rewritten in place.
        if (ip_make_writable(skb, unsigned(skb_front_room(skb)))) return drop(skb);
        iph = skb_ip_header(skb);
        if (ip_options_compile(nullptr, skb)) return header_error(skb);
        if (opt->srr_pos) {
            in_device* in_dev = dev ? __in_dev_get(dev) : nullptr;
            if (in_dev && !IN_DEV_BOTH_CONF(in_dev, accept_source_route)) {
                if (IN_DEV_ANY_CONF(in_dev, log_martians) && net_ratelimit()) {
                    const u8* s = reinterpret_cast<const u8*>(&iph->source);
                    const u8* d = reinterpret_cast<const u8*>(&iph->dest);
                    printk(KERN_INFO "source route option %u.%u.%u.%u -> %u.%u.%u.%u\n", s[0],
                           s[1], s[2], s[3], d[0], d[1], d[2], d[3]);
                }
                return drop(skb);
            }
            if (ip_options_srr_receive(skb)) return drop(skb);
        }
        // Raw sockets are handed this header as it now stands: its sum must still hold.
        if (opt->changed) ip_send_check(skb_ip_header(skb));
    } else {
        // Whatever an earlier layer left in the control area is not an options record.
        memset(opt, 0, sizeof(*opt));
    }
    return skb->dst->input(skb);
}

int ip_deliver_local(sk_buff* skb) {
    if (is_fragment(skb_ip_header(skb))) {
        skb = ip_defrag(skb);
        if (!skb) return 0;
    }
    return nf_hook(PF_INET_NF, NF_IP_LOCAL_IN, skb, skb->device, nullptr,
                   ip_deliver_local_finish);
}

int ip_deliver_local_finish(sk_buff* skb) {
    auto* iph = skb_ip_header(skb);
    skb_shrink_front(skb, iph->ihl() * 4);
    conntrack_put(skb->conntrack);
    skb->conntrack = nullptr;
    skb->transport_hdr = skb->data;

    int hash = iph->protocol & (MAX_INET_PROTOS - 1);
    sock* raw = raw_sock_table[hash] ? raw_fan_out(skb, iph, hash) : nullptr;
    inet_protocol* chain = ipv4_protocols[hash];
    // Slots are chosen by the masked protocol number, so the full number is compared as well. A
    // lone matching handler with no raw socket waiting gets the original without a clone.
    if (!raw && chain && !chain->next && chain->protocol == iph->protocol)
        return chain->handler(skb);
    int taken = chain ? ip_run_protocols(skb, iph, chain, raw != nullptr) : 0;
    // The raw socket takes the original, which is why the handlers above were forced onto clones.
    if (raw) {
        raw_receive(raw, skb);
        sock_unref(raw);
    } else if (!taken) {
        icmp_send(skb, 3, 2, 0);
        kfree_skb(skb);
    }
    return 0;
}

int ip_run_protocols(sk_buff* skb, ip_header* iph, inet_protocol* chain, int force_copy) {
    int called = 0;
    for (inet_protocol* p = chain; p; p = p->next) {
        if (p->protocol != iph->protocol) continue;
        sk_buff* given = skb;
        if (p->copy || force_copy) {
            given = skb_clone(skb, gfp_atomic);
            if (!given) continue;
        }
        called = 1;
        p->handler(given);
    }
    return called;
}

// Matching listeners before the last get clones and the last gets the original, so last trails one
// match behind. Reassembly starts only after a match, so 0 means the caller's skb is still its
// own.
int ip_router_alert_deliver(sk_buff* skb) {
    auto* iph = skb_ip_header(skb);
    u8 protocol = iph->protocol;
    s32 ifindex = skb->device ? skb->device->if_index : 0;
    sock* last = nullptr;
    for (alert_listener* l = alert_listeners; l; l = l->next) {
        sock* sk = l->sk;
        if (!sk || sk->num != protocol) continue;
        if (sk->bound_ifindex && sk->bound_ifindex != ifindex) continue;
        if (is_fragment(skb_ip_header(skb))) {
            skb = ip_defrag(skb);
            if (!skb) return 1;
        }
        if (last)
            if (sk_buff* copy = skb_clone(skb, gfp_atomic)) raw_receive(last, copy);
        last = sk;
    }
    if (!last) return 0;
    raw_receive(last, skb);
    return 1;
}

}

EXPORT_SYMBOL(ip_rcv);
