// IPv4 forwarding: what must not pass is answered, the TTL goes down with an incremental
// checksum update, and the rest goes on to output.
#include <tavek/ip.h>
#include <tavek/route.h>
#include <tavek/netdevice.h>
#include <tavek/netfilter.h>
#include <tavek/icmp.h>
#include <tavek/mm.h>

namespace {

constexpr int PF_INET_NF = 2;

int drop(sk_buff* skb) {
    kfree_skb(skb);
    return NET_RX_DROP;
}

}  // namespace

extern "C" {

// One's-complement update for a TTL one lower: the high byte of its word drops by one.
u16 ip_decrease_ttl_check(u16 check) {
    u32 sum = u32(check) + 0x0100;
    return u16(sum + (sum >= 0xffff));
}

int ip_forward(sk_buff* skb) {
    ip_options_record* opt = &skb_ip_cb(skb)->opt;
    if (opt->alert_pos && ip_router_alert_deliver(skb)) return 0;
    if (skb->pkt_class != PACKET_HOST) return drop(skb);
    skb->csum_state = CHECKSUM_NONE;

    ip_header* iph = skb_ip_header(skb);
    auto* rt = reinterpret_cast<rt_cache_entry*>(skb->dst);
    if (iph->ttl <= 1) {
        icmp_send(skb, 11, 0, 0);
        return drop(skb);
    }
    if (opt->strict_route && rt->dest_addr != rt->gateway) {
        icmp_send(skb, 3, 5, 0);
        return drop(skb);
    }
    skb->priority = tos_to_priority[(iph->tos >> 1) & 15];
    unsigned mtu = dst_metric(&rt->dst, RTAX_MTU) & 0xffff;
    if ((rt->route_flags & RCF_DOREDIRECT) && !opt->srr_pos) rt_send_redirect(skb);

    netdevice* out = rt->dst.device;
    if (ip_make_writable(skb, out->header_len)) return drop(skb);
    iph = skb_ip_header(skb);

    iph->check = htons(ip_decrease_ttl_check(ntohs(iph->check)));
    --iph->ttl;

    if (skb->length > mtu && (iph->frag_word & htons(IP_DF))) {
        IP_INC_STATS(FragFails);
        icmp_send(skb, 3, 4, htonl(mtu));
        return drop(skb);
    }
    return nf_hook(PF_INET_NF, NF_IP_FORWARD, skb, skb->device, out, ip_forward_send);
}

int ip_forward_send(sk_buff* skb) {
    IP_INC_STATS(ForwDatagrams);
    if (skb_ip_cb(skb)->opt.optlen) ip_options_forward(skb);
    auto* rt = reinterpret_cast<rt_cache_entry*>(skb->dst);
    if (skb->length > dst_metric(&rt->dst, RTAX_MTU)) return ip_fragment(skb, ip_finish_output);
    return ip_finish_output(skb);
}

}
