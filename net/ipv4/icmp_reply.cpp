// Replies to requests, the copier that sums every message as it is built, the per-route
// token bucket, the reply socket and the ICMP switches of net.ipv4.
#include <tavek/icmp.h>
#include <tavek/ip.h>
#include <tavek/af_inet.h>
#include <tavek/route.h>
#include <tavek/dst.h>
#include <tavek/sock.h>
#include <tavek/net.h>
#include <tavek/inode.h>
#include <tavek/netdevice.h>
#include <tavek/sysctl.h>
#include <tavek/timer.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <asm/checksum.h>

namespace {

// Builds and sends ICMP replies through one kernel-owned raw socket and limits their rate per
// route. icmp_send_reply turns the request's options and addresses around, looks up a route, asks
// the token bucket and hands the record to ip_datagram_build. That calls icmp_copy_bits for each
// fragment, which copies the data while adding to a running checksum, and writes the header with
// the final sum into the first fragment. The socket must have been set up by
// icmp_reply_socket_init, which also registers the sysctls; until then requests get no reply.
rt_cache_entry* route_of(const sk_buff* skb) { return reinterpret_cast<rt_cache_entry*>(skb->dst); }

// Copies and sums `length` bytes of a packet from `offset` (from its data; negative reaches
// back into the headers before it).
u32 copy_and_sum(const sk_buff* skb, int offset, u8* to, int length, u32 sum) {
    int done = 0;
    if (offset < 0) {
        // Takes at most the part lying before skb->data: offset -20 and length 50 copy 20 bytes
        // here and leave 30 for the packet data.
        int n = -offset < length ? -offset : length;
        memcpy(to, skb->data + offset, unsigned(n));
        sum = csum_partial(to, n, sum);
        done = n;
        offset = 0;
    }
    if (length > done)
        sum = csum_block_add(sum, skb_copy_and_csum_bits(skb, offset, to + done, length - done, 0), done);
    return sum;
}

constexpr int ctl_free = -1;

enum : int { NET_IPV4 = 5 };
enum : int {
    NET_IPV4_ICMP_ECHO_IGNORE_ALL = 19,
    NET_IPV4_ICMP_ECHO_IGNORE_BROADCASTS = 20,
    NET_IPV4_ICMP_IGNORE_BOGUS_ERROR_RESPONSES = 21,
    NET_IPV4_ICMP_RATELIMIT = 89,
    NET_IPV4_ICMP_RATEMASK = 90,
};

// Describes a plain int, writable by root only. proc_dointvec applies no range, so code reading
// these switches can meet any int.
constexpr sysctl_entry plain(int n, const char* name, int* data) {
    return {n, name, data, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr, nullptr};
}

constinit sysctl_entry icmp_table[] = {
    plain(NET_IPV4_ICMP_ECHO_IGNORE_ALL, "icmp_echo_ignore_all", &sysctl_icmp_echo_ignore_all),
    plain(NET_IPV4_ICMP_ECHO_IGNORE_BROADCASTS, "icmp_echo_ignore_broadcasts",
          &sysctl_icmp_echo_ignore_broadcasts),
    plain(NET_IPV4_ICMP_IGNORE_BOGUS_ERROR_RESPONSES, "icmp_ignore_bogus_error_responses",
          &sysctl_icmp_ignore_bogus_error_responses),
    plain(NET_IPV4_ICMP_RATELIMIT, "icmp_ratelimit", &sysctl_icmp_ratelimit),
    plain(NET_IPV4_ICMP_RATEMASK, "icmp_ratemask", &sysctl_icmp_ratemask),
    {},
};
constinit sysctl_entry icmp_net_table[] = {
    {NET_IPV4, "ipv4", nullptr, 0, 0555, icmp_table, nullptr, nullptr, nullptr, nullptr, nullptr},
    {},
};
constinit sysctl_entry icmp_root_table[] = {
    {CTL_NET, "net", nullptr, 0, 0555, icmp_net_table, nullptr, nullptr, nullptr, nullptr, nullptr},
    {},
};

}  // namespace

extern "C" {

constinit socket* icmp_reply_socket = nullptr;
constinit int icmp_ctl_holder = ctl_free;
constinit int sysctl_icmp_ratelimit = 100;
// Destination unreachable, source quench, time exceeded and parameter problem.
constinit int sysctl_icmp_ratemask = 6168;

int xrlim_allow(dst_cache_entry* dst, int timeout) {
    unsigned long now = jiffies;
    u64 limit = u64(u32(timeout)) * 6;
    // The elapsed time is cut to 32 bits, so it stays right when jiffies wraps, and the sum is
    // made in 64 bits so that it cannot overflow.
    u64 tokens = u64(dst->rate_tokens) + u32(now - dst->rate_last);
    dst->rate_last = u32(now);
    // A message costs timeout tokens, one token accrues per jiffy, and at most six messages' worth
    // are saved. With timeout 100, 250 tokens and 400 jiffies passed, 650 is capped to 600 and 500
    // remain after sending. A timeout of 0 lets everything through.
    if (tokens > limit) tokens = limit;
    int allowed = 0;
    if (tokens >= u32(timeout)) {
        tokens -= u32(timeout);
        allowed = 1;
    }
    dst->rate_tokens = u32(tokens);
    return allowed;
}

int icmp_rate_allows(rt_cache_entry* rt, int type, int code) {
    if (type > NR_ICMP_TYPES) return 1;
    // Path MTU discovery at the sender depends on this message, so it is never held back.
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED) return 1;
    if (rt->dst.device && (rt->dst.device->flags & IFF_LOOPBACK)) return 1;
    // One bit per type, where a clear bit means unlimited. The default 6168 is 8 + 16 + 2048 +
    // 4096, bits 3, 4, 11 and 12, so echo replies (type 0) pass freely.
    if (!((u32(sysctl_icmp_ratemask) >> type) & 1)) return 1;
    return xrlim_allow(&rt->dst, sysctl_icmp_ratelimit);
}

int icmp_ctl_acquire() {
    icmp_ctl_holder = 0;
    return 0;
}

void icmp_ctl_release() { icmp_ctl_holder = ctl_free; }

int icmp_copy_bits(const void* source, u8* to, unsigned offset, unsigned length) {
    auto* r = static_cast<icmp_build_record*>(const_cast<void*>(source));
    if (offset) {
        // offset counts from the start of the ICMP message, header included, while the quote
        // starts behind the header. With an 8-byte header and quote_offset 0, offset 1480 reads
        // the request from byte 1472.
        u32 piece = copy_and_sum(r->about, r->quote_offset + int(offset) - r->header_length, to,
                                 int(length), 0);
        r->csum = csum_block_add(r->csum, piece, int(offset));
        return 0;
    }
    // The first fragment is built last: the sum of everything else is in by now.
    r->header.checksum = 0;
    memcpy(to, &r->header, unsigned(r->header_length));
    u32 sum = csum_add(r->csum, csum_partial(to, r->header_length, 0));
    sum = csum_block_add(sum, copy_and_sum(r->about, r->quote_offset, to + r->header_length,
                                           int(length) - r->header_length, 0),
                         r->header_length);
    u16 folded = checksum_fold(sum);
    memcpy(to + 2, &folded, 2);
    return 0;
}

void icmp_send_reply(icmp_build_record* r, sk_buff* request) {
    rt_cache_entry* rt = route_of(request);
    if (!rt || !icmp_reply_socket) return;
    ip_options_record* opt = r->replyopts.record();
    if (ip_options_reply(opt, request)) return;
    // From here on each way out has to call icmp_ctl_release.
    icmp_ctl_acquire();
    sock* ctl = icmp_reply_socket->sk;
    r->header.checksum = 0;
    // icmp_copy_bits adds to this sum fragment by fragment, so it must start from zero.
    r->csum = 0;
    // Counted before the route lookup and the rate limit, so replies dropped there are included.
    icmp_count_out(r->header.type);
    u8 tos = skb_ip_header(request)->tos;
    inet_part(ctl)->tos_value = tos;
    inet_part(ctl)->unicast_ttl = sysctl_ip_default_ttl;

    send_params params{};
    u32 daddr = params.addr = rt->src_addr;
    if (opt->optlen) {
        params.opt = opt;
        // With a source route the packet is routed to the first hop, while params.addr keeps the
        // requester's address.
        if (opt->srr_pos) daddr = opt->first_hop;
    }
    route_key key{};
    key.dest = daddr;
    // Asks for a route from the address the request was sent to, so the reply comes from where the
    // sender expects it.
    key.source = rt->spec_dst;
    key.tos = u8(tos & 0x1e);
    rt_cache_entry* out;
    if (ip_route_output_key(&out, &key)) return icmp_ctl_release();
    if (icmp_rate_allows(out, r->header.type, r->header.code))
        ip_datagram_build(ctl, icmp_copy_bits, r, unsigned(r->header_length + r->quote_length),
                          &params, out, MSG_DONTWAIT_FLAG);
    dst_release(&out->dst);
    icmp_ctl_release();
}

void icmp_reply_socket_init(const socket_family* family) {
    socket* s = sock_alloc();
    if (!s) panic("Failed to create the ICMP control socket.\n");
    s->inode->i_mode = 0xc000;
    s->inode->i_uid = 0;
    s->inode->i_gid = 0;
    s->type = SOCK_RAW;
    if (family->create(s, IPPROTO_ICMP) < 0) panic("Failed to create the ICMP control socket.\n");
    icmp_reply_socket = s;
    sock* sk = s->sk;
    // Replies are sent while a packet is being received, where an allocation must not sleep.
    sk->alloc_flags = gfp_atomic;
    sk->snd_limit = 131070;
    inet_part(sk)->unicast_ttl = 255;
    // Without discovery the replies never carry DF.
    inet_part(sk)->pmtu_mode = IP_PMTUDISC_DONT;
    // Takes the socket out of the protocol's lookup, so incoming packets are not delivered to it;
    // it exists only for sending.
    sk->prot_ops->unhash(sk);
    register_sysctl_table(icmp_root_table, 0);
}

}
