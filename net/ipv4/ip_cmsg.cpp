// IPv4 control messages: what a receiver asked to be told about each datagram, and what a
// sender may say about its own.
#include <tavek/ip.h>
#include <tavek/route.h>
#include <tavek/scm.h>
#include <tavek/sock.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/errno.h>
#include <tavek/export.h>

namespace {

// Translates both ways between IPv4 control messages and packet or send state. ip_cmsg_recv
// reports the details the owning sock asked for, testing its wanted flags from the lowest bit up.
// ip_cmsg_parse walks a sender's messages and fills the send parameters. Options built on the way
// belong to the caller on success and are freed on error.
enum : int { IP_CMSG_TOS_TYPE = 1, IP_CMSG_TTL_TYPE = 2, IP_CMSG_RECVOPTS_TYPE = 6,
             IP_CMSG_RETOPTS_TYPE = 7, IP_CMSG_PKTINFO_TYPE = 8 };

}  // namespace

extern "C" {

void ip_cmsg_recv(msghdr* msg, sk_buff* skb) {
    u32 flags = inet_part(skb->owner)->cmsg_wanted;
    ip_header* iph = skb_ip_header(skb);
    ip_options_record* opt = &skb_ip_cb(skb)->opt;
    if (flags & IP_CMSG_PKTINFO) {
        in_pktinfo info{};
        // Without a route the interface index and the specific destination stay zero; the header's
        // destination is still reported.
        if (auto* rt = reinterpret_cast<rt_cache_entry*>(skb->dst)) {
            info.ipi_ifindex = rt->route_ifindex;
            info.ipi_spec_dst.s_addr = rt->spec_dst;
        }
        info.ipi_addr.s_addr = iph->dest;
        put_cmsg(msg, 0, IP_CMSG_PKTINFO_TYPE, sizeof(info), &info);
    }
    // Each shift brings the next flag to bit 0 and stops once none are left. A value of 4 becomes
    // 2, skipping the TTL, then 1, which sends the TOS, then 0, which returns.
    if (!(flags >>= 1)) return;
    if (flags & 1) {
        int ttl = iph->ttl;
        put_cmsg(msg, 0, IP_CMSG_TTL_TYPE, sizeof(ttl), &ttl);
    }
    if (!(flags >>= 1)) return;
    if (flags & 1) put_cmsg(msg, 0, IP_CMSG_TOS_TYPE, 1, &iph->tos);
    if (!(flags >>= 1)) return;
    if ((flags & 1) && opt->optlen)
        put_cmsg(msg, 0, IP_CMSG_RECVOPTS_TYPE, opt->optlen, skb->network_hdr + sizeof(ip_header));
    if (!(flags >>= 1)) return;
    if ((flags & 1) && opt->optlen) {
        // ip_options_reply gets only the record, but the result is read from data, so the array
        // must directly follow it.
        struct {
            ip_options_record r;
            u8 data[MAX_IPOPTLEN];
        } reply;
        if (ip_options_reply(&reply.r, skb)) {
            // The reader learns of options that could not be turned round through the truncation
            // flag.
            msg->msg_flags |= MSG_CTRUNC;
            return;
        }
        ip_options_undo(&reply.r);
        put_cmsg(msg, 0, IP_CMSG_RETOPTS_TYPE, reply.r.optlen, reply.data);
    }
}

namespace {

int parse_messages(msghdr* msg, send_params* params, bool& built) {
    auto* area = static_cast<u8*>(msg->msg_control);
    u32 size = msg->msg_controllen;
    for (u32 at = 0; area && at + CMSG_HEADER_SIZE <= size;) {
        cmsg_header head;
        memcpy(&head, area + at, sizeof(head));
        // A length must cover its own header and fit what is left: 48 with 40 bytes remaining is
        // refused. This also keeps the subtraction below from wrapping.
        if (head.cmsg_len < CMSG_HEADER_SIZE || head.cmsg_len > size - at) return -EINVAL;
        const u8* data = area + at + CMSG_HEADER_SIZE;
        u32 length = head.cmsg_len - CMSG_HEADER_SIZE;
        // Messages of other levels are skipped, whereas an unknown type at this level is an error.
        if (head.cmsg_level == 0) {
            switch (head.cmsg_type) {
            case IP_CMSG_RETOPTS_TYPE: {
                // A second options message replaces what the first one built.
                if (built) kfree(params->opt);
                // Set before the build, so that ip_cmsg_parse also cleans up when the build fails.
                // Options that params held on entry are replaced here but not freed.
                built = true;
                params->opt = nullptr;
                int err = ip_options_from_user(&params->opt, data,
                                               int(length > MAX_IPOPTLEN ? MAX_IPOPTLEN : length), 0);
                if (err) return err;
                break;
            }
            case IP_CMSG_PKTINFO_TYPE: {
                if (head.cmsg_len != CMSG_HEADER_SIZE + sizeof(in_pktinfo)) return -EINVAL;
                in_pktinfo info;
                memcpy(&info, data, sizeof(info));
                params->ifindex = info.ipi_ifindex;
                params->addr = info.ipi_spec_dst.s_addr;
                break;
            }
            default:
                return -EINVAL;
            }
        }
        u32 step = cmsg_align(head.cmsg_len);
        // The last message may lack its padding: a length of 21 aligns to 24, and with 21 bytes
        // left the walk ends normally.
        if (step > size - at) break;
        at += step;
    }
    return 0;
}

}  // namespace

int ip_cmsg_parse(msghdr* msg, send_params* params) {
    // A failed send returns before it frees anything, so a record built
    // for an earlier message must not outlive a later message's error.
    bool built = false;
    int err = parse_messages(msg, params, built);
    if (err && built) {
        kfree(params->opt);
        params->opt = nullptr;
    }
    return err;
}

}

EXPORT_SYMBOL(ip_cmsg_recv);
