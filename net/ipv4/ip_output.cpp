// IPv4 output: headers for connected socks, datagrams and replies, fragmentation, the route
// output functions and the hand-over to the link layer.
#include <tavek/ip.h>
#include <tavek/route.h>
#include <tavek/dst.h>
#include <tavek/neighbour.h>
#include <tavek/netdevice.h>
#include <tavek/netfilter.h>
#include <tavek/icmp.h>
#include <tavek/sock.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/checksum.h>

namespace {

// Builds IPv4 packets and passes them to the link layer. ip_queue_xmit serves connected socks,
// while ip_datagram_build and its slow variant serve datagrams; both go through the LOCAL_OUT hook
// to the route's output function. ip_output_unicast and ip_output_multi lead on to
// ip_finish_output, the POST_ROUTING hook and ip_finish_output2, which adds the link header.
// ip_fragment cuts up packets that are too long. Each skb holds its own route reference, and a
// function that sends an skb consumes it, on failure too.
constexpr int PF_INET_NF = 2;
constexpr u8 PACKET_LOOPBACK = 5;
constexpr u16 ETH_P_IP = 0x0800;

rt_cache_entry* route_of(const sk_buff* skb) {
    return reinterpret_cast<rt_cache_entry*>(skb->dst);
}
unsigned path_mtu(const rt_cache_entry* rt) { return dst_metric(&rt->dst, RTAX_MTU); }
// Rounds up to 16: a 14-byte link header gets 16 bytes, which also covers the fixed 16-byte copy
// in ip_finish_output2.
unsigned link_headroom(const rt_cache_entry* rt) {
    return (unsigned(rt->dst.device->header_len) + 15) & ~15u;
}

void select_ident(ip_header* iph, rt_cache_entry* rt, sock* sk) {
    // A packet that may not be fragmented needs no ident for reassembly, so a connected sock uses
    // its own counter and others send 0.
    if (iph->frag_word & htons(IP_DF))
        iph->ident = sk && sk->peer_addr ? htons(inet_part(sk)->next_ident++) : 0;
    else
        __ip_select_ident(iph, rt);
}

// A queueing code from the local-out road, as the sender is told it.
int local_out_result(sock* sk, int err) {
    // Negative errors always reach the sender. Positive queueing codes are hidden unless the sock
    // wants reports, and even then NET_XMIT_CN counts as sent.
    if (err <= 0) return err;
    if (!inet_part(sk)->report_errors) return 0;
    return err == NET_XMIT_CN ? 0 : -ENOBUFS;
}

u8 header_ttl(sock* sk, const rt_cache_entry* rt) {
    const inet_sock_part* inet = inet_part(sk);
    return u8(rt->route_type == RTN_MULTICAST ? inet->mcast_ttl : inet->unicast_ttl);
}

// Works on a clone, so the caller still owns skb and sends it; if cloning fails, the local copy is
// left out. skb->device must already be set, since the hook is given it.
int loop_back(sk_buff* skb) {
    sk_buff* copy = skb_clone(skb, gfp_atomic);
    if (copy) nf_hook(PF_INET_NF, NF_IP_POST_ROUTING, copy, nullptr, copy->device,
                      ip_loop_back_copy);
    return 0;
}

}  // namespace

extern "C" {

// IP_PMTUDISC_WANT gives way when the route's MTU is locked; IP_PMTUDISC_DO does not.
bool ip_wants_dont_fragment(sock* sk, const rt_cache_entry* rt) {
    const inet_sock_part* inet = inet_part(sk);
    return inet->pmtu_mode == IP_PMTUDISC_DO ||
           (inet->pmtu_mode == IP_PMTUDISC_WANT &&
            !(dst_metric(&rt->dst, RTAX_LOCK) & (1u << RTAX_MTU)));
}

// Gives the caller unshared data with at least 16 bytes in front, or more if asked. With 4 bytes
// of room and a request for 14, delta is 12 and the buffer grows by 16. The data may move:
// network_hdr is corrected here, but callers must reload their own header pointers. On failure
// they still own skb.
int ip_make_writable(sk_buff* skb, unsigned headroom) {
    if (headroom < 16) headroom = 16;
    int delta = int(headroom) - skb_front_room(skb);
    if (delta < 0) delta = 0;
    if (!delta && !skb_data_shared(skb)) return 0;
    int header_offset = int(skb->network_hdr - skb->data);
    int err = pskb_expand_head(skb, (delta + 15) & ~15, 0, gfp_atomic);
    if (!err) skb->network_hdr = skb->data + header_offset;
    return err;
}

// Divides the payload into full steps and a tail. With MTU 1500 and no options step is 1480, so
// 3000 bytes put the last piece at offset 2960 with 40 bytes, while 2960 bytes put it at 1480 with
// 1480. Steps are multiples of 8 because the header stores offsets in units of eight.
int ip_slow_plan(int payload, int mtu, int optlen, ip_frag_plan* plan) {
    int fragheaderlen = int(sizeof(ip_header)) + optlen;
    // Less than eight bytes of room per fragment could never carry the payload.
    if (mtu - fragheaderlen < 8) return -EMSGSIZE;
    plan->step = (mtu - fragheaderlen) & ~7;
    plan->last_offset = payload - payload % plan->step;
    plan->last_length = payload - plan->last_offset;
    // An even division has no empty last fragment; an empty payload still leaves once.
    if (payload && plan->last_length == 0) {
        plan->last_length = plan->step;
        plan->last_offset -= plan->step;
    }
    return 0;
}

// Only the final piece may have a length that is not a multiple of 8: room 1476 gives 1472 while
// more data follows, but a remaining 1476 goes whole.
int ip_fragment_piece(int left, int room) {
    int len = left > room ? room : left;
    return len < left ? len & ~7 : len;
}

void ip_send_check(ip_header* iph) {
    // The field lies inside the summed range, so it must be 0 first.
    iph->check = 0;
    iph->check = ip_fast_csum(iph, iph->ihl());
}

// Expects an skb with its owner set and front room for the header and options. Ident and checksum
// are left to ip_queue_xmit_finish, which runs after the hook has had its chance to change the
// header.
int ip_queue_xmit(sk_buff* skb) {
    sock* sk = skb->owner;
    inet_sock_part* inet = inet_part(sk);
    ip_options_record* opt = inet->sock_ip_options;
    rt_cache_entry* rt = route_of(skb);
    if (!rt) {
        rt = reinterpret_cast<rt_cache_entry*>(sk->dst_cached);
        // An obsolete route is kept if its check still accepts it; otherwise the sock gives up its
        // reference and a new lookup follows.
        if (rt && rt->dst.obsolete &&
            (!rt->dst.ops->check || !rt->dst.ops->check(&rt->dst, 0))) {
            sk->dst_cached = nullptr;
            dst_release(&rt->dst);
            rt = nullptr;
        }
        if (!rt) {
            route_key key{};
            // Under a source route the packet goes to first_hop, and peer_addr travels in the
            // option's last slot.
            key.dest = opt && opt->srr_pos ? opt->first_hop : sk->peer_addr;
            key.source = sk->saddr;
            key.out_ifindex = sk->bound_ifindex;
            key.tos = u8((inet->tos_value & 0x1e) | sk->local_route);
            if (ip_route_output_key(&rt, &key)) goto no_route;
            dst_release(sk->dst_cached);
            // The sock keeps the reference from the lookup; skb takes another below.
            sk->dst_cached = &rt->dst;
            sk->route_features = s32(rt->dst.device->features);
        }
        skb->dst = dst_hold(&rt->dst);
    }
    // Strict routing needs a directly reachable first hop, which shows as gateway equal to
    // destination.
    if (opt && opt->strict_route && rt->dest_addr != rt->gateway) goto no_route;
    {
        unsigned optlen = opt ? opt->optlen : 0;
        auto* iph = reinterpret_cast<ip_header*>(skb_grow_front(skb, sizeof(ip_header) + optlen));
        iph->version_ihl = 0x45;
        iph->tos = u8(inet->tos_value);
        iph->total_length = htons(u16(skb->length));
        iph->frag_word = ip_wants_dont_fragment(sk, rt) ? htons(IP_DF) : 0;
        iph->ttl = u8(inet->unicast_ttl);
        iph->protocol = sk->proto;
        iph->source = rt->src_addr;
        iph->dest = rt->dest_addr;
        skb->network_hdr = reinterpret_cast<u8*>(iph);
        if (optlen) {
            iph->version_ihl = u8(iph->version_ihl + optlen / 4);
            ip_options_write(skb, opt, sk->peer_addr, rt, 0);
        }
    }
    return nf_hook(PF_INET_NF, NF_IP_LOCAL_OUT, skb, nullptr, rt->dst.device,
                   ip_queue_xmit_finish);
no_route:
    IP_INC_STATS(OutNoRoutes);
    kfree_skb(skb);
    return -EHOSTUNREACH;
}

int ip_queue_xmit_finish(sk_buff* skb) {
    sock* sk = skb->owner;
    rt_cache_entry* rt = route_of(skb);
    netdevice* dev = rt->dst.device;
    // A packet short of link headroom is replaced by a roomier copy, which is charged to the sock
    // in place of the freed one.
    if (skb_front_room(skb) < int(dev->header_len) && dev->push_header) {
        sk_buff* copy = skb_realloc_headroom(skb, link_headroom(rt));
        kfree_skb(skb);
        if (!copy) return -ENOMEM;
        if (sk) skb_charge_send(copy, sk);
        skb = copy;
    }
    auto* iph = skb_ip_header(skb);
    unsigned mtu = path_mtu(rt);
    if (skb->length <= mtu) {
        select_ident(iph, rt, sk);
        ip_send_check(iph);
        skb->priority = sk->priority;
        return rt->dst.output(skb);
    }
    if (ip_wants_dont_fragment(sk, rt)) {
        printk(KERN_DEBUG "sending pkt_too_big (len[%u] pmtu[%u]) to self\n", skb->length, mtu);
        // The sender learns of this as if from a router: type 3, code 4, with the MTU that would
        // fit.
        icmp_send(skb, 3, 4, htonl(mtu));
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    select_ident(iph, rt, sk);
    // The transport checksum spans the whole payload, so it must be completed before the payload
    // is cut up.
    if (skb->csum_state == CHECKSUM_HW) {
        skb = skb_checksum_help(skb);
        if (!skb) return -ENOMEM;
    }
    return ip_fragment(skb, rt->dst.output);
}

// Fast path for a single packet without options. length counts the payload alone unless the caller
// supplies the IP header itself. The caller keeps its reference to rt. Any non-zero result from
// fill becomes -EFAULT.
int ip_datagram_build(sock* sk, ip_fill_fn fill, const void* source, unsigned length,
                      send_params* params, rt_cache_entry* rt, unsigned flags) {
    inet_sock_part* inet = inet_part(sk);
    if (!inet->header_included) {
        length += sizeof(ip_header);
        // Past 65535 the slow path refuses what a 16-bit length field cannot say.
        if (length > path_mtu(rt) || length > 0xffff || params->opt)
            return ip_datagram_build_slow(sk, fill, source, length, params, rt, flags);
    } else if (length > rt->dst.device->mtu) {
        // A datagram with its own header is not fragmented here, so the device MTU is a hard
        // limit.
        ip_queue_local_error(sk, EMSGSIZE, rt->dest_addr, sk->peer_port, rt->dst.device->mtu);
        return -EMSGSIZE;
    }
    // A probe stops here: the size checks have run, but nothing is allocated or sent.
    if (flags & MSG_PROBE_FLAG) return 0;

    int err = 0;
    unsigned headroom = link_headroom(rt);
    sk_buff* skb = sock_alloc_send_skb(sk, length + headroom + 15, flags & MSG_DONTWAIT_FLAG, &err);
    if (!skb) goto error;
    skb_reserve_room(skb, headroom);
    skb->priority = sk->priority;
    skb->dst = dst_hold(&rt->dst);
    skb->network_hdr = skb_grow_tail(skb, length);
    if (!inet->header_included) {
        auto* iph = skb_ip_header(skb);
        iph->version_ihl = 0x45;
        iph->tos = u8(inet->tos_value);
        iph->total_length = htons(u16(length));
        iph->frag_word = ip_wants_dont_fragment(sk, rt) ? htons(IP_DF) : 0;
        select_ident(iph, rt, sk);
        iph->ttl = header_ttl(sk, rt);
        iph->protocol = sk->proto;
        iph->source = rt->src_addr;
        iph->dest = rt->dest_addr;
        ip_send_check(iph);
        err = fill(source, skb->network_hdr + sizeof(ip_header), 0, length - sizeof(ip_header));
    } else {
        err = fill(source, skb->network_hdr, 0, length);
    }
    if (err) {
        kfree_skb(skb);
        err = -EFAULT;
        goto error;
    }
    err = local_out_result(sk, nf_hook(PF_INET_NF, NF_IP_LOCAL_OUT, skb, nullptr,
                                       rt->dst.device, ip_local_out_done));
    if (!err) return 0;
error:
    IP_INC_STATS(OutDiscards);
    return err;
}

// Here length includes the basic header but not the options. Pieces are built from the tail down:
// 3000 bytes at MTU 1500 without options go out at offsets 2960, 1480 and 0. So fill must accept
// falling offsets, and the piece holding the start of the payload comes last.
int ip_datagram_build_slow(sock* sk, ip_fill_fn fill, const void* source, unsigned length,
                           send_params* params, rt_cache_entry* rt, unsigned flags) {
    inet_sock_part* inet = inet_part(sk);
    ip_options_record* opt = params->opt;
    int optlen = opt ? opt->optlen : 0;
    int mtu = int(path_mtu(rt));
    int fragheaderlen = int(sizeof(ip_header)) + optlen;
    int payload = int(length) - int(sizeof(ip_header));
    ip_frag_plan plan;
    if (ip_slow_plan(payload, mtu, optlen, &plan)) {
        ip_queue_local_error(sk, EMSGSIZE, rt->dest_addr, sk->peer_port, u32(mtu));
        IP_INC_STATS(OutDiscards);
        return -EMSGSIZE;
    }
    if (payload + fragheaderlen > 0xffff) {
        ip_queue_local_error(sk, EMSGSIZE, rt->dest_addr, sk->peer_port, u32(mtu));
        return -EMSGSIZE;
    }
    int maxfraglen = plan.step + fragheaderlen;
    int step = plan.step;
    int offset = plan.last_offset;
    int fraglen = plan.last_length + fragheaderlen;
    if (offset > 0 && inet->pmtu_mode == IP_PMTUDISC_DO) {
        ip_queue_local_error(sk, EMSGSIZE, rt->dest_addr, sk->peer_port, u32(mtu));
        return -EMSGSIZE;
    }
    if (flags & MSG_PROBE_FLAG) return 0;

    u16 ident = htons(inet->next_ident++);
    u16 df = ip_wants_dont_fragment(sk, rt) ? htons(IP_DF) : 0;
    u16 mf = 0;
    int nfrags = 0, err = 0;
    unsigned headroom = link_headroom(rt);
    do {
        sk_buff* skb;
        unsigned size = unsigned(fraglen) + headroom + 15;
        // Once one piece has gone out, a full send buffer should not strand the rest, so later
        // pieces are allocated by force.
        if ((flags & MSG_DONTWAIT_FLAG) && nfrags > 0) {
            skb = sock_wmalloc(sk, size, 1, sk->alloc_flags);
            if (!skb) err = -ENOBUFS;
        } else {
            skb = sock_alloc_send_skb(sk, size, flags & MSG_DONTWAIT_FLAG, &err);
        }
        if (!skb) goto error;
        skb->priority = sk->priority;
        skb->dst = dst_hold(&rt->dst);
        skb_reserve_room(skb, headroom);
        skb->network_hdr = skb_grow_tail(skb, unsigned(fraglen));
        auto* iph = skb_ip_header(skb);
        iph->version_ihl = 0x45;
        if (optlen) {
            iph->version_ihl = u8(iph->version_ihl + optlen / 4);
            // offset doubles as the fragment flag: only the piece at 0 keeps its record-route and
            // timestamp options.
            ip_options_write(skb, opt, params->addr, rt, offset);
        }
        iph->tos = u8(inet->tos_value);
        iph->total_length = htons(u16(fraglen - fragheaderlen + int(iph->ihl()) * 4));
        iph->frag_word = u16(htons(u16(offset >> 3)) | mf | df);
        iph->ident = ident;
        if (!mf) {
            // The last fragment leaves first; a real fragment train needs a fresh ident.
            if (offset || !df) {
                __ip_select_ident(iph, rt);
                ident = iph->ident;
            }
            mf = htons(IP_MF);
        }
        iph->ttl = header_ttl(sk, rt);
        iph->protocol = sk->proto;
        iph->source = rt->src_addr;
        iph->dest = rt->dest_addr;
        ip_send_check(iph);
        if (fill(source, skb->network_hdr + fragheaderlen, unsigned(offset),
                 unsigned(fraglen - fragheaderlen))) {
            kfree_skb(skb);
            err = -EFAULT;
            goto error;
        }
        // Only the tail can be short, so each piece after it is full-size. After the piece at 0,
        // offset turns negative and the loop ends.
        offset -= step;
        fraglen = maxfraglen;
        ++nfrags;
        err = local_out_result(sk, nf_hook(PF_INET_NF, NF_IP_LOCAL_OUT, skb, nullptr,
                                           rt->dst.device, ip_local_out_done));
        if (err) goto error;
    } while (offset >= 0);
    if (nfrags > 1) IP_ADD_STATS(FragCreates, u32(nfrags));
    return 0;
error:
    IP_INC_STATS(OutDiscards);
    if (nfrags > 1) IP_ADD_STATS(FragCreates, u32(nfrags));
    return err;
}

// Cuts a packet into new buffers, lowest offset first, and frees the original on success or
// failure. The packet may itself be a fragment: its offset is the base, and if it had MF set, all
// pieces keep it. 3000 bytes with room 1480 give 1480, 1480 and 40, with offset fields 0, 185 and
// 370. DF is not tested here, so callers must do that.
int ip_fragment(sk_buff* skb, int (*output)(sk_buff*)) {
    rt_cache_entry* rt = route_of(skb);
    netdevice* dev = rt->dst.device;
    auto* iph = skb_ip_header(skb);
    int hlen = int(iph->ihl()) * 4;
    int ptr = int(skb->network_hdr - skb->data) + hlen;
    int left = int(skb->length) - ptr;
    int room = int(path_mtu(rt)) - hlen;
    int offset = (ntohs(iph->frag_word) & IP_OFFSET) << 3;
    bool not_last = ntohs(iph->frag_word) & IP_MF;
    int err = 0;
    // Without eight bytes of room per fragment the data left would never shrink.
    if (room < 8) {
        err = -EMSGSIZE;
        goto fail;
    }
    // A piece past 65535 has an offset that thirteen bits cannot hold.
    if (offset + left + hlen > 0xffff) {
        err = -EINVAL;
        goto fail;
    }
    while (left > 0) {
        int len = ip_fragment_piece(left, room);
        // The extra 15 bytes cover the rounding in link_headroom: a 14-byte link header reserves
        // 16 of the 29 spare bytes.
        sk_buff* frag = alloc_skb(unsigned(len + hlen) + dev->header_len + 15, gfp_atomic);
        if (!frag) {
            printk(KERN_INFO "IP: frag: no memory for new fragment!\n");
            err = -ENOMEM;
            goto fail;
        }
        frag->pkt_class = skb->pkt_class;
        frag->priority = skb->priority;
        skb_reserve_room(frag, link_headroom(rt));
        frag->network_hdr = skb_grow_tail(frag, unsigned(len + hlen));
        frag->transport_hdr = frag->network_hdr + hlen;
        frag->protocol = skb->protocol;
        frag->security = skb->security;
        if (skb->owner) skb_charge_send(frag, skb->owner);
        frag->dst = dst_hold(skb->dst);
        frag->device = skb->device;
        // The header is copied from the original for each piece, so options stripped there after
        // the first piece are missing from the later ones.
        memcpy(frag->network_hdr, skb->network_hdr, unsigned(hlen));
        if (skb_copy_bits(skb, ptr, frag->transport_hdr, len)) BUG();
        left -= len;

        auto* fiph = skb_ip_header(frag);
        // This overwrites the whole word, so DF is cleared and MF has to be set again below.
        fiph->frag_word = htons(u16(offset >> 3));
        // The later fragments copy only the options marked to be copied.
        if (offset == 0) ip_options_strip_for_fragment(skb);
        skb_ip_cb(frag)->ip_flags = skb_ip_cb(skb)->ip_flags;
        if (left > 0 || not_last) fiph->frag_word |= htons(IP_MF);
        ptr += len;
        offset += len;
        frag->fw_mark = skb->fw_mark;
        frag->conntrack = skb->conntrack;
        conntrack_get(frag->conntrack);
        IP_INC_STATS(FragCreates);
        fiph->total_length = htons(u16(len + hlen));
        ip_send_check(fiph);
        err = output(frag);
        if (err) goto fail;
    }
    kfree_skb(skb);
    IP_INC_STATS(FragOKs);
    return 0;
fail:
    kfree_skb(skb);
    IP_INC_STATS(FragFails);
    return err;
}

// The route is read after the hook, so one replaced there takes effect.
int ip_local_out_done(sk_buff* skb) { return skb->dst->output(skb); }

int ip_output_unicast(sk_buff* skb) {
    IP_INC_STATS(OutRequests);
    return ip_finish_output(skb);
}

int ip_output_multi(sk_buff* skb) {
    IP_INC_STATS(OutRequests);
    rt_cache_entry* rt = route_of(skb);
    // Must be set before loop_back, whose clone carries the device to the hook and to netif_rx.
    skb->device = rt->dst.device;
    skb->protocol = htons(ETH_P_IP);
    sock* sk = skb->owner;
    if (rt->route_flags & RCF_MULTICAST) {
        if (!sk || inet_part(sk)->mcast_loop) loop_back(skb);
        // TTL 0 keeps a multicast datagram on this host.
        if (skb_ip_header(skb)->ttl == 0) {
            kfree_skb(skb);
            return 0;
        }
    }
    if (rt->route_flags & RCF_BROADCAST) loop_back(skb);
    return ip_finish_output(skb);
}

int ip_loop_back_copy(sk_buff* skb) {
    skb->link_hdr = skb->data;
    // The data must start at the IP header, because ip_rcv reads it from there.
    skb_shrink_front(skb, unsigned(skb->network_hdr - skb->data));
    skb->pkt_class = PACKET_LOOPBACK;
    skb->csum_state = CHECKSUM_UNNECESSARY;
    if (!skb->dst) printk("KERNEL: assertion (newskb->dst) failed at ip_output(%d)\n", __LINE__);
    netif_rx(skb);
    return 0;
}

int ip_finish_output(sk_buff* skb) {
    skb->device = skb->dst->device;
    skb->protocol = htons(ETH_P_IP);
    return nf_hook(PF_INET_NF, NF_IP_POST_ROUTING, skb, nullptr, skb->device,
                   ip_finish_output2);
}

int ip_finish_output2(sk_buff* skb) {
    dst_cache_entry* dst = skb->dst;
    if (header_cache* hh = dst->hh) {
        local_bh_disable();
        // The cached header sits at the end of a 16-byte block: with 14 bytes, the first two land
        // in unused room and only 14 are added to the packet. At least 16 bytes must therefore be
        // free in front of the data.
        memcpy(skb->data - 16, hh->data, 16);
        local_bh_enable();
        skb_grow_front(skb, unsigned(hh->len));
        return hh->output(skb);
    }
    // Without a cached header the neighbour entry sends the packet; with neither, it is freed and
    // -EINVAL returned.
    if (dst->neighbour) return dst->neighbour->output(skb);
    if (net_ratelimit()) printk(KERN_DEBUG "ip_finish_output2: No header cache and no neighbour!\n");
    kfree_skb(skb);
    return -EINVAL;
}

}

EXPORT_SYMBOL(ip_send_check);
EXPORT_SYMBOL(ip_fragment);
EXPORT_SYMBOL(ip_finish_output);
