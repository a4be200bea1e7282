// SYN cookies: with the SYN queue full a listener answers without keeping state. The SYN-ACK's
// sequence number carries a minute count and an MSS index under a keyed hash, and the peer's
// ACK brings back everything needed to make the child.
#include <tavek/tcp_ipv4.h>
#include <tavek/tcp.h>
#include <tavek/inet_sock.h>
#include <tavek/random.h>
#include <tavek/route.h>
#include <tavek/ip.h>
#include <tavek/slab.h>
#include <tavek/string.h>

namespace {

// Index i stands for the MSS entry + 1; the last entry ends the search.
constexpr u16 syn_cookie_mss_table[] = {63, 255, 511, 535, 1023, 1439, 1459, 4311, 65535};
constexpr unsigned long COOKIE_LIFETIME = 300;
constexpr u32 MAX_AGE = 4;

u32 minute_count() { return u32(jiffies / 6000); }

inline const tcp_header* tcp_hdr(const sk_buff* skb) {
    return reinterpret_cast<const tcp_header*>(skb->transport_hdr);
}

// The window a cookie child starts with: nothing of the SYN's options survived.
void initial_window(sock* sk, tcp_open_request* req, dst_cache_entry* dst) {
    u32 clamp = dst_metric(dst, RTAX_WINDOW);
    int space = tcp_space_to_window(sk->rcv_limit);
    if (!clamp) clamp = 65535u << 14;
    u32 window = space < 0 ? 0 : u32(space);
    if (window > clamp) window = clamp;
    if (window > req->mss) window = window / req->mss * req->mss;
    if (window > MAX_TCP_WINDOW) window = MAX_TCP_WINDOW;
    if (req->mss > 1) {
        u32 factor = req->mss <= 1460 ? 4 : req->mss <= 4380 ? 3 : 2;
        if (window > factor * req->mss) window = factor * req->mss;
    }
    req->rcv_wnd = window;
    req->rcv_wscale = 0;
    req->window_clamp = clamp < 65535 ? clamp : 65535;
}

}  // namespace

extern "C" {

u32 syn_cookie_issue(sock* sk, sk_buff* skb, u16* mss) {
    tcp_sk(sk)->synq_overflow_time = u32(jiffies);
    u32 index = 0;
    while (index < 7 && *mss > syn_cookie_mss_table[index + 1]) index++;
    *mss = u16(syn_cookie_mss_table[index] + 1);
    NET_INC_STATS(SyncookiesSent);
    const ip_header* iph = skb_ip_header(skb);
    const tcp_header* th = tcp_hdr(skb);
    return syn_cookie_make(iph->source, iph->dest, th->source, th->dest, th->seq, minute_count(), index);
}

sock* syn_cookie_accept(sock* sk, sk_buff* skb) {
    const tcp_header* th = tcp_hdr(skb);
    if (!sysctl_tcp_syncookies || !(th->flags & TCPF_ACK)) return sk;
    const ip_header* iph = skb_ip_header(skb);
    tcp_conn* tp = tcp_sk(sk);
    u32 cookie = th->ack_seq - 1;
    u32 index = 8;
    if (!time_after(jiffies, tp->synq_overflow_time + COOKIE_LIFETIME))
        index = syn_cookie_check(cookie, iph->source, iph->dest, th->source, th->dest, th->seq - 1, minute_count(),
                                 MAX_AGE);
    if (index > 7) {
        NET_INC_STATS(SyncookiesFailed);
        return sk;
    }
    NET_INC_STATS(SyncookiesRecv);

    auto* req = static_cast<tcp_open_request*>(kmem_cache_alloc(tcp_openreq_cachep, gfp_atomic));
    if (!req) return nullptr;
    memset(req, 0, sizeof *req);
    req->rcv_isn = th->seq - 1;
    req->snt_isn = cookie;
    req->mss = u16(syn_cookie_mss_table[index] + 1);
    req->rmt_port = th->source;
    req->loc_addr = iph->dest;
    req->rmt_addr = iph->source;
    req->ops = &tcp_openreq_ops_ipv4;
    req->saved_opts = tcp_save_reply_options(skb);

    route_key key = {};
    key.dest = req->saved_opts && req->saved_opts->srr_pos ? req->saved_opts->first_hop : req->rmt_addr;
    key.source = req->loc_addr;
    key.tos = tcp_listener_route_tos(sk);
    rt_cache_entry* rt = nullptr;
    if (ip_route_output_key(&rt, &key)) {
        tcp_openreq_release(req);
        return nullptr;
    }
    initial_window(sk, req, &rt->dst);
    sock* child = tp->af_ops->syn_recv_sock(sk, skb, req, &rt->dst);
    if (!child) {
        tcp_openreq_release(req);
        return nullptr;
    }
    req->child = child;
    tcp_accept_queue_append(sk, req);
    return child;
}

}  // extern "C"
