// Errors about received packets: which packets may be answered, the route back, the quote
// and the options of the reply.
#include <tavek/icmp.h>
#include <tavek/ip.h>
#include <tavek/route.h>
#include <tavek/dst.h>
#include <tavek/sock.h>
#include <tavek/net.h>
#include <tavek/string.h>

#ifdef TAVEK_IPV4_DOUBLES
#include <tavek/ipv4_doubles.h>
#endif

namespace {

// Answers a received packet with an ICMP message that quotes it. may_answer screens the packet
// first; icmp_send then takes the control socket, routes back to the packet's source, turns its IP
// options round and builds the datagram. Once icmp_ctl_acquire has run, each way out must call
// icmp_ctl_release, and a route obtained in out must be released exactly once.
rt_cache_entry* route_of(const sk_buff* skb) { return reinterpret_cast<rt_cache_entry*>(skb->dst); }

// The type byte of the ICMP message inside a packet, or -1 when it is not in the buffer.
int inner_icmp_type(const sk_buff* skb, const ip_header* iph) {
    // The header length counts 32-bit words, so an ihl of 5 puts the ICMP type 20 bytes in.
    const u8* at = reinterpret_cast<const u8*>(iph) + iph->ihl() * 4;
    if (at >= skb->data && at < skb->tail) return *at;
    u8 type;
    if (at < skb->data || skb_copy_bits(skb, int(at - skb->data), &type, 1)) return -1;
    return type;
}

bool may_answer(const sk_buff* skb, int type) {
    rt_cache_entry* rt = route_of(skb);
    if (!rt) return false;
    auto* iph = skb_ip_header(skb);
    const u8* start = reinterpret_cast<const u8*>(iph);
    // The header may lie in front of data, so its start is checked against head and not against
    // data.
    if (!start || start < skb->head || start + sizeof(ip_header) > skb->tail) return false;
    if (skb->pkt_class != PACKET_HOST) return false;
    if (rt->route_flags & (RCF_BROADCAST | RCF_MULTICAST)) return false;
    // Only the first fragment carries the start of the transport header, so later fragments get no
    // answer.
    if (iph->frag_word & htons(IP_OFFSET)) return false;
    if (icmp_type_is_error(type) && iph->protocol == IPPROTO_ICMP) {
        int inner = inner_icmp_type(skb, iph);
        // An error must not answer another error, or two hosts could keep each other busy. A type
        // that is unreadable or out of range counts as an error too.
        if (inner < 0 || inner > NR_ICMP_TYPES || icmp_type_is_error(inner)) return false;
    }
    return true;
}

}  // namespace

extern "C" void icmp_send(sk_buff* skb, int type, int code, u32 info) {
#ifdef TAVEK_IPV4_DOUBLES
    if (ipv4_test_doubles.icmp_send) return ipv4_test_doubles.icmp_send(skb, type, code, info);
#endif
    if (!icmp_reply_socket || !may_answer(skb, type)) return;
    rt_cache_entry* rt = route_of(skb);
    auto* iph = skb_ip_header(skb);
    icmp_ctl_acquire();
    sock* ctl = icmp_reply_socket->sk;

    u32 saddr = (rt->route_flags & RCF_LOCAL) ? iph->dest : 0;
    // An error keeps the service bits and gets the top two precedence bits: 0x10 becomes 0xd0,
    // while the route key below still sees 0x10.
    u8 tos = icmp_type_is_error(type) ? u8((iph->tos & 0x1e) | 0xc0) : iph->tos;
    route_key key{};
    key.dest = iph->source;
    key.source = saddr;
    key.tos = u8(tos & 0x1e);
    rt_cache_entry* out;
    if (ip_route_output_key(&out, &key)) return icmp_ctl_release();

    icmp_build_record r;
    ip_options_record* opt = r.replyopts.record();
    // The options come before the quote because their length reduces the room left for it.
    if (ip_options_reply(opt, skb)) {
        dst_release(&out->dst);
        return icmp_ctl_release();
    }
    r.header = {};
    r.header.type = u8(type);
    r.header.code = u8(code);
    r.header.un.rest = info;
    r.csum = 0;
    r.about = skb;
    r.quote_offset = int(skb->network_hdr - skb->data);
    r.header_length = sizeof(icmp_header);
    icmp_count_out(type);
    inet_part(ctl)->tos_value = tos;
    inet_part(ctl)->unicast_ttl = sysctl_ip_default_ttl;
    send_params params{};
    params.addr = iph->source;
    if (opt->optlen) params.opt = opt;

    if (opt->srr_pos) {
        // A source-routed reply leaves towards its first hop, so the first route is given back
        // before the second lookup overwrites out. If that lookup fails, no route is held.
        dst_release(&out->dst);
        key.dest = opt->first_hop;
        if (ip_route_output_key(&out, &key)) return icmp_ctl_release();
    }
    if (icmp_rate_allows(out, type, code)) {
        unsigned mtu = dst_metric(&out->dst, RTAX_MTU);
        // With an MTU of 1500 and no options the room is 576 - 20 - 8 = 548 bytes; a packet of 300
        // bytes is then quoted whole.
        int room = int(mtu < 576 ? mtu : 576) - int(sizeof(ip_header)) - opt->optlen -
                   int(sizeof(icmp_header));
        int available = int(skb->data + skb->length - skb->network_hdr);
        r.quote_length = available < room ? available : room;
        // A very small MTU can make the room negative, and then nothing is sent.
        if (r.quote_length >= 0)
            ip_datagram_build(ctl, icmp_copy_bits, &r, unsigned(r.header_length + r.quote_length),
                              &params, out, MSG_DONTWAIT_FLAG);
    }
    dst_release(&out->dst);
    icmp_ctl_release();
}
