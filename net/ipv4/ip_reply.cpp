// Sends that bring their own buffer or answer a received segment: a header for an already
// routed buffer, and replies built from pieces with a running checksum.
#include <tavek/ip.h>
#include <tavek/route.h>
#include <tavek/netfilter.h>
#include <tavek/sock.h>
#include <tavek/string.h>
#include <asm/checksum.h>

namespace {

constexpr int PF_INET_NF = 2;

}  // namespace

extern "C" {

int ip_send_with_new_header(sk_buff* skb, sock* sk, u32, u32 daddr, ip_options_record* opt) {
    inet_sock_part* inet = inet_part(sk);
    auto* rt = reinterpret_cast<rt_cache_entry*>(skb->dst);
    unsigned optlen = opt ? opt->optlen : 0;
    auto* iph = reinterpret_cast<ip_header*>(skb_grow_front(skb, sizeof(ip_header) + optlen));
    iph->version_ihl = 0x45;
    iph->tos = u8(inet->tos_value);
    iph->frag_word = ip_wants_dont_fragment(sk, rt) ? htons(IP_DF) : 0;
    iph->ttl = u8(inet->unicast_ttl);
    iph->dest = rt->dest_addr;
    iph->source = rt->src_addr;
    iph->protocol = sk->proto;
    iph->total_length = htons(u16(skb->length));
    if (iph->frag_word & htons(IP_DF))
        iph->ident = sk->peer_addr ? htons(inet->next_ident++) : 0;
    else
        __ip_select_ident(iph, rt);
    skb->network_hdr = reinterpret_cast<u8*>(iph);
    if (optlen) {
        iph->version_ihl = u8(iph->version_ihl + optlen / 4);
        ip_options_write(skb, opt, daddr, rt, 0);
    }
    ip_send_check(iph);
    return nf_hook(PF_INET_NF, NF_IP_LOCAL_OUT, skb, nullptr, rt->dst.device, ip_local_out_done);
}

int reply_fill(const void* source, u8* to, unsigned offset, unsigned length) {
    auto* parts = static_cast<reply_parts*>(const_cast<void*>(source));
    int start = 0;
    unsigned at = offset;
    if (at >= parts->vec[0].length) {
        at -= parts->vec[0].length;
        start = 1;
    }
    unsigned done = 0;
    for (int v = start; v < parts->count && done < length; ++v, at = 0) {
        unsigned room = parts->vec[v].length - at;
        unsigned piece = length - done < room ? length - done : room;
        const u8* from = parts->vec[v].base + at;
        memcpy(to + done, from, piece);
        parts->csum = csum_block_add(parts->csum, csum_partial(from, int(piece), 0), int(done));
        done += piece;
    }
    if (start == 0 && parts->csum_pos) {
        u16 folded = checksum_fold(parts->csum);
        memcpy(to + parts->csum_pos * 2, &folded, 2);
    }
    return 0;
}

void ip_answer_packet(sock* ctl, sk_buff* skb, reply_parts* parts, unsigned length) {
    struct {
        ip_options_record r;
        u8 data[MAX_IPOPTLEN];
    } replyopts;
    auto* rt = reinterpret_cast<rt_cache_entry*>(skb->dst);
    if (!rt || ip_options_reply(&replyopts.r, skb)) return;
    send_params params{};
    u32 daddr = params.addr = rt->src_addr;
    if (replyopts.r.optlen) {
        params.opt = &replyopts.r;
        if (replyopts.r.srr_pos) daddr = replyopts.r.first_hop;
    }
    route_key key{};
    key.dest = daddr;
    key.source = rt->spec_dst;
    key.tos = u8(skb_ip_header(skb)->tos & 0x1e);
    rt_cache_entry* out;
    if (ip_route_output_key(&out, &key)) return;
    inet_part(ctl)->tos_value = skb_ip_header(skb)->tos;
    ctl->priority = skb->priority;
    ctl->proto = skb_ip_header(skb)->protocol;
    ip_datagram_build(ctl, reply_fill, parts, length, &params, out, MSG_DONTWAIT_FLAG);
    dst_release(&out->dst);
}

}
