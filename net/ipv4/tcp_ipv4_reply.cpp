// Replies TCP sends without a sock of its own: resets for segments nobody takes, and bare
// ACKs for TIME-WAIT buckets and open requests, all through one raw reply socket.
#include <tavek/tcp_ipv4.h>
#include <tavek/tcp.h>
#include <tavek/af_inet.h>
#include <tavek/inet_sock.h>
#include <tavek/ip.h>
#include <tavek/route.h>
#include <tavek/net.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <asm/checksum.h>

extern "C" {
// Null until tcp_reply_socket_init has run; send_reply then drops the reply.
constinit socket* tcp_reply_socket = nullptr;
}

namespace {

constexpr unsigned CHECK_WORD = 8;  // the checksum field, in 16-bit words into the header

// The length is that of the reply, not of the segment answered. The complement serves as the seed
// to which the header's own sum is added.
u32 pseudo_sum(const sk_buff* skb, unsigned length) {
    const ip_header* iph = skb_ip_header(skb);
    // The reply goes the other way: its source is the segment's destination.
    return u16(~csum_tcpudp_magic(iph->dest, iph->source, length, 6, 0));
}

void send_reply(const sk_buff* skb, const void* header, unsigned length) {
    sock* ctl = tcp_reply_socket ? tcp_reply_socket->sk : nullptr;
    if (!ctl) return;
    reply_parts parts{};
    // The part points at the header on the caller's stack. Its checksum field must be zero on
    // entry, as the sum is stored there through csum_pos.
    parts.vec[0].base = static_cast<const u8*>(header);
    parts.vec[0].length = length;
    parts.count = 1;
    parts.csum = pseudo_sum(skb, length);
    parts.csum_pos = int(CHECK_WORD);
    ip_answer_packet(ctl, const_cast<sk_buff*>(skb), &parts, length);
}

}  // namespace

extern "C" {

void tcp_reply_reset(sk_buff* skb) {
    auto* th = reinterpret_cast<const tcp_header*>(skb->transport_hdr);
    // A reset is not answered with a reset, or two ends could go on forever. Segments that were
    // not routed to a local address get none either.
    if (th->flags & TCPF_RST) return;
    auto* rt = reinterpret_cast<rt_cache_entry*>(skb->dst);
    if (!rt || rt->route_type != RTN_LOCAL) return;

    tcp_header rep = {};
    rep.source = th->dest;
    rep.dest = th->source;
    rep.doff_res = 5 << 4;
    rep.flags = TCPF_RST;
    // The reset has to be acceptable to the peer. If the segment had an ACK, its number becomes
    // our sequence number; if not, we acknowledge all it occupied: a bare SYN with seq 1000 is
    // answered with ack 1001.
    if (th->flags & TCPF_ACK) {
        rep.seq = th->ack_seq;
    } else {
        rep.flags |= TCPF_ACK;
        u32 seg_len = skb->length - th->length();
        rep.ack_seq = th->seq + ((th->flags & TCPF_SYN) ? 1 : 0) + ((th->flags & TCPF_FIN) ? 1 : 0) + seg_len;
    }
    // The setting lives in the shared socket and replaces the 255 given at creation.
    if (tcp_reply_socket && tcp_reply_socket->sk) inet_part(tcp_reply_socket->sk)->unicast_ttl = sysctl_ip_default_ttl;
    send_reply(skb, &rep, sizeof rep);
    TCP_INC_STATS(OutSegs);
    TCP_INC_STATS(OutRsts);
}

void tcp_reply_ack(sk_buff* skb, u32 seq, u32 ack, u32 window, u32 ts) {
    auto* th = reinterpret_cast<const tcp_header*>(skb->transport_hdr);
    // The options follow the header directly, so header and options go out as one block of the
    // given length.
    struct {
        tcp_header th;
        u32 opt[3];
    } rep = {};
    unsigned length = sizeof(tcp_header);
    // A ts of 0 means no timestamp option.
    if (ts) {
        rep.opt[0] = TCPOPT_TSTAMP_WORD;
        rep.opt[1] = u32(jiffies);
        rep.opt[2] = ts;
        length += 12;
    }
    rep.th.source = th->dest;
    rep.th.dest = th->source;
    // The upper four bits count 32-bit words: 20 bytes give 5 and 0x50, 32 bytes with the
    // timestamps give 8 and 0x80.
    rep.th.doff_res = u8((length / 4) << 4);
    rep.th.flags = TCPF_ACK;
    rep.th.seq = seq;
    rep.th.ack_seq = ack;
    rep.th.window = u16(window);
    send_reply(skb, &rep, length);
    TCP_INC_STATS(OutSegs);
}

void tcp_tw_reply_ack(tcp_tw_bucket* tw, sk_buff* skb) {
    // The window field has 16 bits, so the bucket's window is scaled down first: 262144 with a
    // scale of 3 is sent as 32768. The caller's reference to the bucket is used up here, after its
    // fields have been read.
    tcp_reply_ack(skb, tw->snd_nxt, tw->rcv_nxt, tw->rcv_wnd >> tw->rcv_wscale, tw->ts_recent);
    tcp_tw_put(tw);
}

void tcp_openreq_reply_ack(sk_buff* skb, tcp_open_request* req) {
    // Both SYNs took a sequence number, hence the + 1 on each side.
    tcp_reply_ack(skb, req->snt_isn + 1, req->rcv_isn + 1, req->rcv_wnd, req->ts_recent);
}

void tcp_reply_socket_init(const socket_family* family) {
    socket* s = sock_alloc();
    if (!s) panic("Failed to create the TCP control socket.\n");
    s->inode->i_mode = 0xc000;
    s->inode->i_uid = 0;
    s->inode->i_gid = 0;
    s->type = SOCK_RAW;
    if (family->create(s, 6) < 0) panic("Failed to create the TCP control socket.\n");
    tcp_reply_socket = s;
    sock* sk = s->sk;
    // Replies are sent from the receive path, where an allocation may not sleep.
    sk->alloc_flags = gfp_atomic;
    inet_part(sk)->unicast_ttl = 255;
    // It only sends: nothing may be delivered to it.
    sk->prot_ops->unhash(sk);
}

}  // extern "C"
