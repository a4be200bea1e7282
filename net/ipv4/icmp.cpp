// ICMP receive: the per-type table with its counters and handlers, and the handlers of the
// errors, redirects, echo, timestamp and address-mask messages.
#include <tavek/icmp.h>
#include <tavek/ip.h>
#include <tavek/raw_ip.h>
#include <tavek/route.h>
#include <tavek/fib.h>
#include <tavek/inetdevice.h>
#include <tavek/netdevice.h>
#include <tavek/sock.h>
#include <tavek/time.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <asm/checksum.h>

namespace {

using icmp_counter = u32 icmp_mib::*;

// Receives ICMP messages, checks and counts them and passes each to the handler its type selects
// from a table. icmp_receive verifies the checksum, strips the ICMP header and filters broadcasts,
// so handlers see the data starting just after that header and reach the header through the
// transport pointer. Handlers only borrow the buffer: icmp_receive frees it afterwards. Errors are
// passed on to raw sockets and protocol handlers, redirects go to the route cache, and echo and
// timestamp requests fill a build record for icmp_send_reply. The same table serves counting of
// outgoing messages and tells errors from queries.
struct icmp_type_row {
    icmp_counter output;  // null: counted in no line of the file
    icmp_counter input;   // null: not counted on input
    void (*handler)(sk_buff* skb);
    u16 error;
};

// Used for type numbers without a handler of their own: they count as input errors, and because
// they are marked as errors icmp_type_is_error returns true for them.
constexpr icmp_type_row discard_error = {nullptr, &icmp_mib::InErrors, icmp_handle_discard, 1};

// Indexed directly by ICMP type, so the order of rows is fixed and there must be one for every
// number from 0 to NR_ICMP_TYPES.
constexpr icmp_type_row type_table[NR_ICMP_TYPES + 1] = {
    {&icmp_mib::OutEchoReps, &icmp_mib::InEchoReps, icmp_handle_discard, 0},
    discard_error,
    discard_error,
    {&icmp_mib::OutDestUnreachs, &icmp_mib::InDestUnreachs, icmp_handle_unreach, 1},
    {&icmp_mib::OutSrcQuenchs, &icmp_mib::InSrcQuenchs, icmp_handle_unreach, 1},
    {&icmp_mib::OutRedirects, &icmp_mib::InRedirects, icmp_handle_redirect, 1},
    discard_error,
    discard_error,
    {&icmp_mib::OutEchos, &icmp_mib::InEchos, icmp_handle_echo, 0},
    discard_error,
    discard_error,
    {&icmp_mib::OutTimeExcds, &icmp_mib::InTimeExcds, icmp_handle_unreach, 1},
    {&icmp_mib::OutParmProbs, &icmp_mib::InParmProbs, icmp_handle_unreach, 1},
    {&icmp_mib::OutTimestamps, &icmp_mib::InTimestamps, icmp_handle_timestamp, 0},
    {&icmp_mib::OutTimestampReps, &icmp_mib::InTimestampReps, icmp_handle_discard, 0},
    {nullptr, nullptr, icmp_handle_discard, 0},
    {nullptr, nullptr, icmp_handle_discard, 0},
    {&icmp_mib::OutAddrMasks, &icmp_mib::InAddrMasks, icmp_handle_mask_request, 0},
    {&icmp_mib::OutAddrMaskReps, &icmp_mib::InAddrMaskReps, icmp_handle_mask_reply, 0},
};

icmp_header* icmp_hdr(const sk_buff* skb) { return reinterpret_cast<icmp_header*>(skb->transport_hdr); }
rt_cache_entry* route_of(const sk_buff* skb) { return reinterpret_cast<rt_cache_entry*>(skb->dst); }

void in_error() { ICMP_INC_STATS(InErrors); }

bool checksum_ok(sk_buff* skb) {
    switch (skb->csum_state) {
    case CHECKSUM_HW:
        // A sound message, its checksum field included, folds to 0. If the hardware sum disagrees,
        // the message is not dropped yet: the sum is taken again in software below.
        if (!checksum_fold(skb->csum)) return true;
        if (net_ratelimit()) printk("<7>icmp v4 hw csum failure\n");
        break;
    case CHECKSUM_UNNECESSARY:
        return true;
    default:
        break;
    }
    return !checksum_fold(skb_checksum(skb, 0, int(skb->length), 0));
}

// Expands to four printk arguments, highest byte first, from a host-order address: 0xc0a80001
// gives 192, 168, 0, 1. The argument is evaluated four times, so it must have no side effects.
#define IP_BYTES(a) ((a) >> 24) & 0xff, ((a) >> 16) & 0xff, ((a) >> 8) & 0xff, (a) & 0xff

}  // namespace

extern "C" {

// Indexed by the code of a destination-unreachable message, 0 to 15: code 3, port unreachable,
// gives ECONNREFUSED. The errno values are positive.
constinit const icmp_error_kind icmp_unreach_errors[16] = {
    {ENETUNREACH, 0}, {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1}, {ECONNREFUSED, 1},
    {EMSGSIZE, 0},    {EOPNOTSUPP, 0},   {ENETUNREACH, 1}, {EHOSTDOWN, 1},
    {ENONET, 1},      {ENETUNREACH, 1},  {EHOSTUNREACH, 1}, {ENETUNREACH, 0},
    {EHOSTUNREACH, 0}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1},
};

constinit inet_protocol icmp_protocol = {icmp_receive, nullptr, nullptr, IPPROTO_ICMP, 0, nullptr, "ICMP"};

constinit int sysctl_icmp_echo_ignore_all = 0;
constinit int sysctl_icmp_echo_ignore_broadcasts = 0;
constinit int sysctl_icmp_ignore_bogus_error_responses = 0;

void icmp_count_out(int type) {
    // An out-of-range type is not counted at all, not even in OutMsgs.
    if (type < 0 || type > NR_ICMP_TYPES) return;
    if (icmp_counter c = type_table[type].output) snmp_inc(icmp_counters, c);
    ICMP_INC_STATS(OutMsgs);
}

int icmp_type_is_error(int type) { return type >= 0 && type <= NR_ICMP_TYPES && type_table[type].error; }

int icmp_receive(sk_buff* skb) {
    ICMP_INC_STATS(InMsgs);
    rt_cache_entry* rt = route_of(skb);
    int type;
    // The checksum covers the ICMP header too, so it must be checked before the header is
    // stripped. Making the header readable guards the type read below.
    if (!checksum_ok(skb) || !skb_make_readable(skb, sizeof(icmp_header))) goto error;
    skb_shrink_front(skb, sizeof(icmp_header));
    type = icmp_hdr(skb)->type;
    // Bounds the type before it is used as an index into type_table.
    if (type > NR_ICMP_TYPES) goto error;
    if (rt && (rt->route_flags & (RCF_BROADCAST | RCF_MULTICAST))) {
        if (type == ICMP_ECHO && sysctl_icmp_echo_ignore_broadcasts) goto error;
        // Only these queries are accepted when sent to a broadcast or multicast address; anything
        // else, including error messages, counts as an input error.
        if (type != ICMP_ECHO && type != ICMP_TIMESTAMP && type != ICMP_ADDRESS &&
            type != ICMP_ADDRESSREPLY)
            goto error;
    }
    if (icmp_counter c = type_table[type].input) snmp_inc(icmp_counters, c);
    type_table[type].handler(skb);
    kfree_skb(skb);
    return 0;
error:
    in_error();
    kfree_skb(skb);
    return 0;
}

void icmp_handle_discard(sk_buff*) {}

void icmp_handle_unreach(sk_buff* skb) {
    if (!skb_make_readable(skb, sizeof(ip_header))) return in_error();
    auto* iph = reinterpret_cast<ip_header*>(skb->data);
    // A quoted header shorter than five words, 20 bytes, cannot be valid, and the length is used
    // further down to find the data after it.
    if (iph->ihl() < 5) return in_error();
    icmp_header* icmph = icmp_hdr(skb);
    u32 info = 0;
    if (icmph->type == ICMP_DEST_UNREACH) {
        if (icmph->code > NR_ICMP_UNREACH) return;
        switch (icmph->code) {
        case ICMP_FRAG_NEEDED:
            if (!sysctl_ip_no_pmtu_disc) {
                // info becomes the path MTU that the handlers are told. A result of 0 means there
                // is nothing to pass on, so the message ends here.
                info = rt_frag_needed(iph, ntohs(icmph->un.frag.mtu));
                if (!info) return;
            } else if (net_ratelimit()) {
                printk("<6>ICMP: %u.%u.%u.%u: fragmentation needed and DF set.\n", IP_BYTES(ntohl(iph->dest)));
            }
            break;
        case ICMP_SR_FAILED:
            if (net_ratelimit()) printk("<6>ICMP: %u.%u.%u.%u: Source Route Failed.\n", IP_BYTES(ntohl(iph->dest)));
            break;
        default:
            break;
        }
    } else if (icmph->type == ICMP_PARAMETERPROB) {
        // The problem pointer is the first byte of this word: 0x14000000 gives 20, the offset of
        // the faulty byte.
        info = ntohl(icmph->un.gateway) >> 24;
    }
    if (!sysctl_icmp_ignore_bogus_error_responses && inet_addr_type(iph->dest) == RTN_BROADCAST) {
        if (net_ratelimit())
            printk("<4>%u.%u.%u.%u sent an invalid ICMP error to a broadcast.\n",
                   IP_BYTES(ntohl(skb_ip_header(skb)->source)));
        return;
    }
    // Asks for the quoted header with its options plus 8 bytes, where transport protocols keep
    // their ports: 28 bytes for a header without options.
    if (!skb_make_readable(skb, iph->ihl() * 4 + 8)) return;
    // Making the quote readable may have moved the data.
    iph = reinterpret_cast<ip_header*>(skb->data);
    u8 protocol = iph->protocol;
    int slot = protocol & (RAW_HTABLE_SIZE - 1);
    s32 ifindex = skb->device ? skb->device->if_index : 0;
    // The quoted packet is one this host sent, so its destination is the remote end and its source
    // the local one; the addresses are therefore passed in that order.
    for (sock* sk = raw_sock_lookup(raw_sock_table[slot], protocol, iph->dest, iph->source, ifindex); sk;
         sk = raw_sock_lookup(sk->hash_next, protocol, iph->dest, iph->source, ifindex)) {
        raw_report_icmp(sk, skb, info);
        // Reloaded on each turn, since the next lookup reads the addresses from the quote again
        // and the report may have moved the data.
        iph = reinterpret_cast<ip_header*>(skb->data);
    }
    // Different protocol numbers can share a slot after masking, so each entry's full number is
    // compared before its handler is called.
    for (inet_protocol* p = ipv4_protocols[protocol & (MAX_INET_PROTOS - 1)]; p; p = p->next)
        if (p->protocol == protocol && p->err_handler) p->err_handler(skb, info);
}

void icmp_handle_redirect(sk_buff* skb) {
    if (skb->length < sizeof(ip_header)) return in_error();
    if (!skb_make_readable(skb, sizeof(ip_header))) return;
    auto* iph = reinterpret_cast<ip_header*>(skb->data);
    icmp_header* icmph = icmp_hdr(skb);
    // Only the low three bits of the code are looked at, and values 4 to 7 are ignored.
    if ((icmph->code & 7) > 3) return;
    rt_cache_redirect(skb_ip_header(skb)->source, iph->dest, icmph->un.gateway, iph->source,
                      iph->tos, skb->device);
}

void icmp_handle_echo(sk_buff* skb) {
    if (sysctl_icmp_echo_ignore_all) return;
    icmp_build_record r;
    // Copying the header keeps the identifier and sequence number, by which the sender pairs reply
    // and request. The whole payload is quoted from the request buffer instead of being copied
    // here.
    r.header = *icmp_hdr(skb);
    r.header.type = ICMP_ECHOREPLY;
    r.about = skb;
    r.quote_offset = 0;
    r.quote_length = int(skb->length);
    r.header_length = sizeof(icmp_header);
    icmp_send_reply(&r, skb);
}

void icmp_handle_timestamp(sk_buff* skb) {
    if (skb->length < 4) return in_error();
    timeval tv;
    do_gettimeofday(&tv);
    // Milliseconds since midnight UTC in network order: 3661.5 seconds into the day gives 3661500.
    // The largest value, 86399999, fits easily in 32 bits.
    u32 t = htonl(u32(tv.tv_sec % 86400) * 1000 + u32(tv.tv_usec) / 1000);
    icmp_build_record r;
    r.header = *icmp_hdr(skb);
    r.header.type = ICMP_TIMESTAMPREPLY;
    r.header.code = 0;
    // The sender's own timestamp comes first in the data and is returned unchanged; receive and
    // transmit times share one clock reading.
    if (skb_copy_bits(skb, 0, &r.times[0], 4)) return in_error();
    r.times[1] = r.times[2] = t;
    r.about = skb;
    r.quote_offset = 0;
    r.quote_length = 0;
    // The 12 bytes of times count as header, so icmp_copy_bits copies them along with it; they
    // must lie directly behind the header in the record.
    r.header_length = sizeof(icmp_header) + 12;
    icmp_send_reply(&r, skb);
}

// Address masks are not handed out.
void icmp_handle_mask_request(sk_buff*) {}

void icmp_handle_mask_reply(sk_buff* skb) {
    rt_cache_entry* rt = route_of(skb);
    // This handler only produces a log line about a mask that disagrees with ours, and only for
    // directly connected senders on a forwarding interface with martian logging on.
    if (skb->length < 4 || !rt || !(rt->route_flags & RCF_DIRECTSRC) || !skb->device) return;
    in_device* in_dev = __in_dev_get(skb->device);
    if (!in_dev || !in_dev->ifa_list) return;
    if (!in_dev->cnf.log_martians && !inet_devconf_all.log_martians) return;
    if (!in_dev->cnf.forwarding) return;
    u32 mask;
    if (skb_copy_bits(skb, 0, &mask, 4)) return;
    for (inet_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->next)
        if (mask == ifa->mask && inet_ifa_match(rt->src_addr, ifa)) return;
    if (net_ratelimit())
        printk("<6>Wrong address mask %u.%u.%u.%u from %s/%u.%u.%u.%u\n", IP_BYTES(ntohl(mask)),
               skb->device->name, IP_BYTES(ntohl(rt->src_addr)));
}

}
