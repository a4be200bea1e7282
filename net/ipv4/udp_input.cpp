// UDP receive: length and checksum checks, delivery to the best sock or to every match of a
// broadcast, queueing with its counters, and the errors ICMP brings back about our datagrams.
#include <tavek/udp.h>
#include <tavek/ip.h>
#include <tavek/byteorder.h>
#include <tavek/icmp.h>
#include <tavek/route.h>
#include <tavek/netdevice.h>
#include <tavek/interrupt.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/mm.h>
#include <asm/checksum.h>

namespace {

// Brings datagrams from the IP layer, and ICMP errors about those sent earlier, to the socks they
// concern. udp_receive checks the length, prepares the checksum, and then takes the broadcast path
// or looks up one sock; both lead to udp_queue_datagram, which queues the buffer or frees it. The
// checksum may stay unproven at that point: csum_state and csum travel with the buffer so that a
// later step can finish it. udp_icmp_error reads the quoted header instead and sets the error on
// the sock that sent the datagram.
enum : int { icmp_dest_unreach = 3, icmp_source_quench = 4, icmp_parameter_problem = 12 };
enum : int { icmp_port_unreach = 3, icmp_frag_needed = 4 };

// The pseudo-header's partial sum: addresses, protocol and length.
u32 pseudo_sum(u32 saddr, u32 daddr, u32 length) {
    const u32 words[3] = {saddr, daddr, (u32(IPPROTO_UDP) << 16) | (length & 0xffff)};
    return csum_partial(words, sizeof words, 0);
}

// The csum field already holds the pseudo-header's sum, so adding the header and payload and
// folding gives 0 for an intact datagram.
bool sum_is_bad(const sk_buff* skb) {
    return checksum_fold(skb_checksum(skb, 0, int(skb->length), skb->csum)) != 0;
}

void print_addr_port(const char* lead, u32 a, u16 port) {
    printk("%s%u.%u.%u.%u:%u", lead, a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff,
           unsigned(be16_to_cpu(port)));
}

// A zero check field means the sender computed no sum, so there is nothing to verify. When the
// hardware's sum does not fit, the state falls back to CHECKSUM_NONE and a software check is
// prepared, so the datagram is not dropped on the device's word alone.
void udp_csum_setup(sk_buff* skb, const udp_header* uh, u32 ulen, u32 saddr, u32 daddr) {
    if (!uh->check) {
        skb->csum_state = CHECKSUM_UNNECESSARY;
    } else if (skb->csum_state == CHECKSUM_HW) {
        if (!csum_tcpudp_magic(saddr, daddr, ulen, IPPROTO_UDP, skb->csum)) {
            skb->csum_state = CHECKSUM_UNNECESSARY;
            return;
        }
        if (net_ratelimit()) printk("<7>udp v4 hw csum failure.\n");
        skb->csum_state = CHECKSUM_NONE;
    }
    if (skb->csum_state != CHECKSUM_UNNECESSARY) skb->csum = pseudo_sum(saddr, daddr, ulen);
}

bool multicast_match(const sock* sk, u16 num, u32 raddr, u16 rport, u32 laddr, int dif) {
    return sk->num == num && (!sk->peer_addr || sk->peer_addr == raddr) &&
           (!sk->peer_port || sk->peer_port == rport) &&
           (!sk->bound_addr || sk->bound_addr == laddr) &&
           (!sk->bound_ifindex || sk->bound_ifindex == dif);
}

void udp_deliver_multicast(sk_buff* skb, const udp_header* uh, u32 saddr, u32 daddr) {
    u16 num = be16_to_cpu(uh->dest);
    int dif = skb->device ? skb->device->if_index : 0;
    udp_hash_lock held;
    sock* sk = udp_hash[num & (UDP_HTABLE_SIZE - 1)];
    while (sk && !multicast_match(sk, num, saddr, uh->source, daddr, dif)) sk = sk->hash_next;
    if (!sk) {
        kfree_skb(skb);
        return;
    }
    // Looking one match ahead lets the last match take the original buffer while the earlier ones
    // get clones. Three matches need two clones; a failed clone costs just that sock its copy.
    for (;;) {
        sock* next = sk->hash_next;
        while (next && !multicast_match(next, num, saddr, uh->source, daddr, dif))
            next = next->hash_next;
        if (!next) break;
        if (sk_buff* copy = skb_clone(skb, gfp_atomic)) udp_queue_datagram(sk, copy);
        sk = next;
    }
    udp_queue_datagram(sk, skb);
}

}  // namespace

extern "C" {

int udp_queue_datagram(sock* sk, sk_buff* skb) {
    // A filter can shorten the datagram, after which the sum could no longer be proven, so it is
    // settled before queueing. Without a filter the check is left to the reader.
    if (sk->filter && skb->csum_state != CHECKSUM_UNNECESSARY) {
        if (sum_is_bad(skb)) goto drop;
        skb->csum_state = CHECKSUM_UNNECESSARY;
    }
    if (sock_queue_rcv(sk, skb) < 0) goto drop;
    UDP_INC_STATS(InDatagrams);
    return 0;
drop:
    UDP_INC_STATS(InErrors);
    IP_INC_STATS(InDiscards);
    // Adding u32(-1) takes one off the counter, because udp_receive counted the datagram as
    // delivered before its fate was known.
    IP_ADD_STATS(InDelivers, u32(-1));
    kfree_skb(skb);
    return -1;
}

int udp_receive(sk_buff* skb) {
    IP_INC_STATS(InDelivers);
    if (!skb_make_readable(skb, sizeof(udp_header))) {
        UDP_INC_STATS(InErrors);
        kfree_skb(skb);
        return 0;
    }
    auto* iph = skb_ip_header(skb);
    u32 saddr = iph->source, daddr = iph->dest;
    auto* uh = reinterpret_cast<udp_header*>(skb->data);
    skb->transport_hdr = skb->data;
    u32 length = skb->length;
    u32 ulen = be16_to_cpu(uh->length);
    // The UDP length may be smaller than what IP carried, and the surplus is cut off: 40 bytes
    // with a ulen of 30 lose 10. A ulen below the 8-byte header or beyond the buffer is refused.
    if (ulen > length || ulen < sizeof(udp_header) || skb_cut_alloc(skb, ulen)) {
        if (net_ratelimit()) {
            print_addr_port("<7>UDP: short packet: ", saddr, uh->source);
            printk(" %d/%d", int(ulen), int(length));
            print_addr_port(" to ", daddr, uh->dest);
            printk("\n");
        }
        UDP_INC_STATS(InErrors);
        kfree_skb(skb);
        return 0;
    }
    // The trim may have moved the head.
    uh = reinterpret_cast<udp_header*>(skb->data);
    skb->transport_hdr = skb->data;
    udp_csum_setup(skb, uh, ulen, saddr, daddr);

    auto* rt = reinterpret_cast<rt_cache_entry*>(skb->dst);
    if (rt && (rt->route_flags & (RCF_BROADCAST | RCF_MULTICAST))) {
        udp_deliver_multicast(skb, uh, saddr, daddr);
        return 0;
    }
    int dif = skb->device ? skb->device->if_index : 0;
    if (sock* sk = udp_sock_lookup_hold(saddr, uh->source, daddr, uh->dest, dif)) {
        udp_queue_datagram(sk, skb);
        sock_unref(sk);
        return 0;
    }
    // No sock was found, yet the sum still matters: a damaged port number could be the reason, and
    // the ICMP reply would then complain about a port nobody addressed.
    if (skb->csum_state != CHECKSUM_UNNECESSARY && sum_is_bad(skb)) {
        if (net_ratelimit()) {
            print_addr_port("<7>UDP: bad checksum. From ", saddr, uh->source);
            print_addr_port(" to ", daddr, uh->dest);
            printk(" ulen %d\n", int(ulen));
        }
        UDP_INC_STATS(InErrors);
        kfree_skb(skb);
        return 0;
    }
    UDP_INC_STATS(NoPorts);
    icmp_send(skb, icmp_dest_unreach, icmp_port_unreach, 0);
    kfree_skb(skb);
    return 0;
}

void udp_icmp_error(sk_buff* skb, u32 info) {
    auto* iph = reinterpret_cast<ip_header*>(skb->data);
    unsigned ihl = iph->ihl() * 4;
    // Only a quote that holds the ports names a sock.
    if (ihl < sizeof(ip_header) || skb_linear_len(skb) < ihl + sizeof(udp_header) ||
        !skb->transport_hdr)
        return;
    auto* uh = reinterpret_cast<udp_header*>(skb->data + ihl);
    int dif = skb->device ? skb->device->if_index : 0;
    // The quoted packet is one sent from here, so its destination is the lookup's remote end and
    // its source the local end.
    sock* sk = udp_sock_lookup_hold(iph->dest, uh->dest, iph->source, uh->source, dif);
    if (!sk) {
        ICMP_INC_STATS(InErrors);
        return;
    }
    int type = skb->transport_hdr[0], code = skb->transport_hdr[1];
    int err = EHOSTUNREACH;
    bool fatal = false;
    switch (type) {
    case icmp_dest_unreach:
        if (code == icmp_frag_needed) {
            if (inet_part(sk)->pmtu_mode == IP_PMTUDISC_DONT) goto out;
            err = EMSGSIZE;
            fatal = true;
        } else if (code < 16) {
            err = icmp_unreach_errors[code].errno_value;
            fatal = icmp_unreach_errors[code].fatal;
        }
        break;
    case icmp_source_quench:
        goto out;
    case icmp_parameter_problem:
        err = EPROTO;
        fatal = true;
        break;
    default:
        break;
    }
    // With report_errors set, soft errors are queued and reported too. Otherwise an error gets
    // through just when it is fatal and the sock is connected.
    if (inet_part(sk)->report_errors) {
        ip_queue_icmp_error(sk, skb, err, uh->dest, info, reinterpret_cast<u8*>(uh + 1));
    } else if (!fatal || sk->state != TCP_ESTABLISHED) {
        goto out;
    }
    sk->error = err;
    sk->on_error_report(sk);
out:
    sock_unref(sk);
}

}
