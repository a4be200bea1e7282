// IP options: parsed once per packet into positions and flags, rewritten as the packet is
// forwarded, reversed into replies, written into sent headers and thinned for fragments.
#include <tavek/ip.h>
#include <tavek/route.h>
#include <tavek/fib.h>
#include <tavek/icmp.h>
#include <tavek/capability.h>
#include <tavek/kernel.h>
#include <tavek/netdevice.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/time.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/uaccess.h>

namespace {

// Turns option bytes into a record of positions and flags and keeps the two in step.
// ip_options_compile moves the record-route and timestamp pointers past the slot it claims; the
// wants flags then tell ip_options_write, for sent packets, or ip_options_forward which slots to
// fill. ip_options_undo reverses the claim. For a source route, ip_options_srr_receive finds the
// next hop and ip_options_forward writes it into the header. Positions count from the start of the
// IP header, so the first option is at 20 and 0 means absent.
void put_be32(u8* at, u32 value) {
    value = cpu_to_be32(value);
    memcpy(at, &value, 4);
}
u32 get_raw32(const u8* at) {
    u32 value;
    memcpy(&value, at, 4);
    return value;
}

// Milliseconds since midnight universal time.
u32 ip_timestamp_now() {
    timeval tv;
    do_gettimeofday(&tv);
    // Cutting off whole days first keeps the product within 32 bits: 90,061 s leaves 3,661 s, or
    // 3,661,000 ms.
    return u32(tv.tv_sec % 86400) * 1000 + u32(tv.tv_usec / 1000);
}

rt_cache_entry* route_of(const sk_buff* skb) {
    return reinterpret_cast<rt_cache_entry*>(skb->dst);
}

// The option bytes of a record: its own, or those behind the packet's header.
u8* option_bytes(ip_options_record* opt, sk_buff* skb) {
    return opt->holds_data ? ip_options_data(opt) : skb->network_hdr + sizeof(ip_header);
}

}  // namespace

extern "C" {

// With skb set, this parses a packet, stamps its slots and reports faults by ICMP; a null opt
// selects the record in the control area. Without skb it checks bytes from a local caller and only
// claims slots, to be filled on sending. On -EINVAL some bytes may already have been altered.
int ip_options_compile(ip_options_record* opt, sk_buff* skb) {
    rt_cache_entry* rt = skb ? route_of(skb) : nullptr;
    u8* optptr;
    if (!opt) {
        opt = &skb_ip_cb(skb)->opt;
        memset(opt, 0, sizeof(*opt));
        opt->optlen = u8(skb_ip_header(skb)->ihl() * 4 - sizeof(ip_header));
        optptr = skb->network_hdr + sizeof(ip_header);
    } else {
        if (!opt->holds_data && !skb) return -EINVAL;
        optptr = option_bytes(opt, skb);
    }
    // Positions count from where the header would start.
    u8* iph = optptr - sizeof(ip_header);
    u32 spec_dst = rt ? rt->spec_dst : 0;
    u8* error_at = nullptr;

    for (int l = opt->optlen; l > 0;) {
        if (optptr[0] == IPOPT_END) {
            for (++optptr, --l; l > 0; ++optptr, --l)
                if (*optptr) {
                    *optptr = 0;
                    opt->changed = 1;
                }
            break;
        }
        if (optptr[0] == IPOPT_NOOP) {
            --l;
            ++optptr;
            continue;
        }
        // An option whose length byte lies past the area is as bad as one too long.
        int optlen = l >= 2 ? optptr[1] : 0;
        if (optlen < 2 || optlen > l) {
            error_at = optptr;
            break;
        }
        // This is a reference, so += below moves the pointer byte in the option itself. The
        // pointer counts from 1, hence the index pointer - 1. It may be read only after head_ok
        // has shown the option to be long enough.
        u8& pointer = optptr[2];
        // The length and pointer every pointer-carrying option needs at least.
        auto head_ok = [&](int min_length, int min_pointer) {
            if (optlen < min_length)
                error_at = optptr + 1;
            else if (pointer < min_pointer)
                error_at = optptr + 2;
            return !error_at;
        };
        switch (optptr[0]) {
        case IPOPT_SSRR:
        case IPOPT_LSRR:
            if (!head_ok(3, 4)) break;
            if (opt->srr_pos) {
                error_at = optptr;
                break;
            }
            if (!skb) {
                // A local caller's route must be unused and hold whole addresses, at least one:
                // lengths 7, 11 and 15 pass, 8 does not.
                if (pointer != 4 || optlen < 7 || ((optlen - 3) & 3)) {
                    error_at = optptr + 1;
                    break;
                }
                // The first hop is where the packet is sent, not a hop of the option.
                memcpy(&opt->first_hop, &optptr[3], 4);
                // The other hops move up one slot, and ip_options_write puts the final destination
                // in the freed last one.
                if (optlen > 7) memmove(&optptr[3], &optptr[7], optlen - 7);
            }
            opt->strict_route = optptr[0] == IPOPT_SSRR;
            opt->srr_pos = u8(optptr - iph);
            break;
        case IPOPT_RR:
            if (opt->rr_pos) {
                error_at = optptr;
                break;
            }
            if (!head_ok(3, 4)) break;
            if (pointer <= optlen) {
                if (pointer + 3 > optlen) {
                    error_at = optptr + 2;
                    break;
                }
                if (skb) {
                    // This address stands if the packet stays here; ip_options_forward replaces it
                    // with the outgoing one.
                    memcpy(&optptr[pointer - 1], &spec_dst, 4);
                    opt->changed = 1;
                }
                pointer += 4;
                opt->rr_wants_addr = 1;
            }
            opt->rr_pos = u8(optptr - iph);
            break;
        case IPOPT_TIMESTAMP: {
            if (opt->ts_pos) {
                error_at = optptr;
                break;
            }
            if (!head_ok(4, 5)) break;
            if (pointer > optlen) {
                // A full list counts hosts that found no room in the high four bits: 0x21 becomes
                // 0x31. At 15 the counter cannot grow, so the option is an error.
                unsigned overflow = optptr[3] >> 4;
                if (overflow == 15) {
                    error_at = optptr + 3;
                    break;
                }
                opt->ts_pos = u8(optptr - iph);
                if (skb) {
                    optptr[3] = u8((optptr[3] & 0x0f) | ((overflow + 1) << 4));
                    opt->changed = 1;
                }
                break;
            }
            if (pointer + 3 > optlen) {
                error_at = optptr + 2;
                break;
            }
            // The slot address is taken before the pointer moves, since both use the same byte.
            // With address and time, pointer 5 puts the address at indexes 4 to 7 and the time at
            // 8 to 11, and ends at 13.
            u8* time_slot = nullptr;
            switch (optptr[3] & 0x0f) {
            case IPOPT_TS_TSONLY:
                opt->ts_pos = u8(optptr - iph);
                if (skb) time_slot = &optptr[pointer - 1];
                opt->ts_wants_time = 1;
                pointer += 4;
                break;
            case IPOPT_TS_TSANDADDR:
                if (pointer + 7 > optlen) {
                    error_at = optptr + 2;
                    break;
                }
                opt->ts_pos = u8(optptr - iph);
                if (skb) {
                    memcpy(&optptr[pointer - 1], &spec_dst, 4);
                    time_slot = &optptr[pointer + 3];
                }
                opt->ts_wants_addr = 1;
                opt->ts_wants_time = 1;
                pointer += 8;
                break;
            case IPOPT_TS_PRESPEC:
                if (pointer + 7 > optlen) {
                    error_at = optptr + 2;
                    break;
                }
                opt->ts_pos = u8(optptr - iph);
                // Another host's turn to stamp.
                if (inet_addr_type(get_raw32(&optptr[pointer - 1])) == RTN_UNICAST) break;
                if (skb) time_slot = &optptr[pointer + 3];
                opt->ts_wants_time = 1;
                pointer += 8;
                break;
            default:
                // Unknown flag values pass in received packets, but a local caller needs
                // CAP_NET_RAW for them.
                if (!skb && !capable(CAP_NET_RAW)) error_at = optptr + 3;
                break;
            }
            if (time_slot) {
                put_be32(time_slot, ip_timestamp_now());
                opt->changed = 1;
            }
            break;
        }
        case IPOPT_RA:
            if (optlen < 4) {
                error_at = optptr + 1;
                break;
            }
            if (optptr[2] == 0 && optptr[3] == 0) opt->alert_pos = u8(optptr - iph);
            break;
        default:
            if (!skb && !capable(CAP_NET_RAW)) error_at = optptr;
            break;
        }
        if (error_at) break;
        l -= optlen;
        optptr += optlen;
    }
    if (!error_at) return 0;
    // The position goes in the top byte: a bad length in the first option is header byte 21, sent
    // as 0x15000000.
    if (skb) icmp_send(skb, 12, 0, htonl(u32(error_at - iph) << 24));
    return -EINVAL;
}

// Takes back what ip_options_compile did to a record that holds its own bytes. The time is undone
// before the address because they were claimed in the opposite order: pointer 13 drops to 9, then
// to 5, and each slot is zeroed.
void ip_options_undo(ip_options_record* opt) {
    u8* data = ip_options_data(opt) - sizeof(ip_header);
    if (opt->srr_pos) {
        u8* optptr = data + opt->srr_pos;
        if (optptr[1] >= 7) memmove(optptr + 7, optptr + 3, optptr[1] - 7);
        memcpy(optptr + 3, &opt->first_hop, 4);
    }
    if (opt->rr_wants_addr) {
        u8* optptr = data + opt->rr_pos;
        optptr[2] -= 4;
        memset(&optptr[optptr[2] - 1], 0, 4);
    }
    if (opt->ts_pos) {
        u8* optptr = data + opt->ts_pos;
        if (opt->ts_wants_time) {
            optptr[2] -= 4;
            memset(&optptr[optptr[2] - 1], 0, 4);
            // A prespecified entry moved the pointer by eight but claimed only the time, so the
            // address stays and the pointer drops four more.
            if ((optptr[3] & 0x0f) == IPOPT_TS_PRESPEC) optptr[2] -= 4;
        }
        if (opt->ts_wants_addr) {
            optptr[2] -= 4;
            memset(&optptr[optptr[2] - 1], 0, 4);
        }
    }
}

// On success *place gets an allocated record that the caller owns; its old value is not freed
// here. On failure *place is untouched. Length 0 gives a valid empty record.
int ip_options_from_user(ip_options_record** place, const u8* bytes, int length, int user) {
    if (length < 0 || length > int(MAX_IPOPTLEN)) return -EINVAL;
    // Header length counts in 4-byte words, so 7 bytes become 8; the zeroed allocation turns the
    // padding into end markers.
    unsigned padded = (unsigned(length) + 3) & ~3u;
    size_t size = sizeof(ip_options_record) + padded;
    auto* opt = static_cast<ip_options_record*>(kmalloc(size, gfp_kernel));
    if (!opt) return -ENOMEM;
    memset(opt, 0, size);
    if (length) {
        if (user) {
            if (user_read_block(ip_options_data(opt), bytes, unsigned(length))) {
                kfree(opt);
                return -EFAULT;
            }
        } else {
            memcpy(ip_options_data(opt), bytes, unsigned(length));
        }
    }
    opt->optlen = u8(padded);
    opt->holds_data = 1;
    opt->set_by_user = 1;
    if (length && ip_options_compile(opt, nullptr)) {
        kfree(opt);
        return -EINVAL;
    }
    *place = opt;
    return 0;
}

// The caller must have reserved optlen bytes behind the header. The bytes go there and the record
// goes into the control area, with holds_data cleared to match. A non-zero is_frag means a
// fragment other than the first.
void ip_options_write(sk_buff* skb, const ip_options_record* from, u32 daddr,
                      rt_cache_entry* rt, int is_frag) {
    ip_options_record* opt = &skb_ip_cb(skb)->opt;
    u8* iph = skb->network_hdr;
    memcpy(opt, from, sizeof(*opt));
    memcpy(iph + sizeof(ip_header), ip_options_data(from), from->optlen);
    opt->holds_data = 0;
    if (opt->srr_pos) memcpy(iph + opt->srr_pos + iph[opt->srr_pos + 1] - 4, &daddr, 4);
    if (!is_frag) {
        // The pointer already stands past the claimed slot, so a single slot starts 5 back:
        // pointer 8 gives index 3. An address followed by a time starts 9 back.
        if (opt->rr_wants_addr)
            rt_get_source(iph + opt->rr_pos + iph[opt->rr_pos + 2] - 5, rt);
        if (opt->ts_wants_addr)
            rt_get_source(iph + opt->ts_pos + iph[opt->ts_pos + 2] - 9, rt);
        if (opt->ts_wants_time)
            put_be32(iph + opt->ts_pos + iph[opt->ts_pos + 2] - 5, ip_timestamp_now());
        return;
    }
    if (opt->rr_pos) {
        // Recorded routes and timestamps stay in the first fragment only. No-ops of equal length
        // keep the header size the same in the others.
        memset(iph + opt->rr_pos, IPOPT_NOOP, iph[opt->rr_pos + 1]);
        opt->rr_pos = 0;
        opt->rr_wants_addr = 0;
    }
    if (opt->ts_pos) {
        memset(iph + opt->ts_pos, IPOPT_NOOP, iph[opt->ts_pos + 1]);
        opt->ts_pos = 0;
        opt->ts_wants_addr = opt->ts_wants_time = 0;
    }
}

// Builds the options for an answer to skb: record route, timestamp, then source route. dopt needs
// room behind it for as many option bytes as the packet carries. Lists with space left get another
// slot claimed for the reply. On -EINVAL dopt is left half built.
int ip_options_reply(ip_options_record* dopt, sk_buff* skb) {
    const ip_options_record* sopt = &skb_ip_cb(skb)->opt;
    memset(dopt, 0, sizeof(*dopt));
    dopt->holds_data = 1;
    if (sopt->optlen == 0) return 0;
    u8* dptr = ip_options_data(dopt);
    const u8* sptr = skb->network_hdr;
    rt_cache_entry* rt = route_of(skb);
    u32 daddr = rt ? rt->spec_dst : skb_ip_header(skb)->dest;

    if (sopt->rr_pos) {
        const u8* o = sptr + sopt->rr_pos;
        unsigned optlen = o[1];
        memcpy(dptr, o, optlen);
        if (sopt->rr_wants_addr && o[2] <= optlen) {
            if (o[2] + 3 > optlen) return -EINVAL;
            dptr[2] = u8(o[2] + 4);
            dopt->rr_wants_addr = 1;
        }
        dopt->rr_pos = u8(dopt->optlen + sizeof(ip_header));
        dptr += optlen;
        dopt->optlen = u8(dopt->optlen + optlen);
    }
    if (sopt->ts_pos) {
        const u8* o = sptr + sopt->ts_pos;
        unsigned optlen = o[1];
        memcpy(dptr, o, optlen);
        if (o[2] <= optlen) {
            unsigned pointer = o[2];
            if (sopt->ts_wants_addr) {
                if (pointer + 3 > optlen) return -EINVAL;
                dopt->ts_wants_addr = 1;
                pointer += 4;
            }
            if (sopt->ts_wants_time) {
                if (pointer + 3 > optlen) return -EINVAL;
                if ((dptr[3] & 0x0f) != IPOPT_TS_PRESPEC) {
                    dopt->ts_wants_time = 1;
                    pointer += 4;
                } else if (pointer + 8 <= optlen &&
                           inet_addr_type(get_raw32(&o[pointer - 1])) != RTN_LOCAL) {
                    dopt->ts_wants_time = 1;
                    pointer += 8;
                }
            }
            dptr[2] = u8(pointer);
        }
        dopt->ts_pos = u8(dopt->optlen + sizeof(ip_header));
        dptr += optlen;
        dopt->optlen = u8(dopt->optlen + optlen);
    }
    if (sopt->srr_pos) {
        const u8* start = sptr + sopt->srr_pos;
        unsigned optlen = start[1];
        int soffset = start[2];
        if (soffset > int(optlen)) soffset = int(optlen) + 1;
        soffset -= 4;
        int doffset = 0;
        u32 first_hop = 0;
        if (soffset > 3) {
            // Visited hops are walked backwards. With length 11, hops A and B and pointer 12, B at
            // index 7 becomes first_hop, A is copied to index 3 and doffset ends at 8. If A is the
            // sender, doffset falls back to 4 and the reply's option is 7 bytes long.
            memcpy(&first_hop, &start[soffset - 1], 4);
            for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
                memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
            // The sender's own address needs no slot on the way back.
            if (memcmp(&skb_ip_header(skb)->source, &start[soffset + 3], 4) == 0) doffset -= 4;
        }
        if (doffset > 3) {
            memcpy(&dptr[doffset - 1], &daddr, 4);
            dopt->first_hop = first_hop;
            dptr[0] = start[0];
            dptr[1] = u8(doffset + 3);
            dptr[2] = 4;
            dptr += doffset + 3;
            dopt->srr_pos = u8(dopt->optlen + sizeof(ip_header));
            dopt->optlen = u8(dopt->optlen + doffset + 3);
            dopt->strict_route = sopt->strict_route;
        }
    }
    while (dopt->optlen & 3) {
        *dptr++ = IPOPT_END;
        dopt->optlen++;
    }
    return 0;
}

// ip_fragment calls this after the first piece has copied the header. Options without the copied
// bit become no-ops in place, so the header length holds: record route (7) goes, loose source
// route (131) has the top bit and stays.
void ip_options_strip_for_fragment(sk_buff* skb) {
    ip_options_record* opt = &skb_ip_cb(skb)->opt;
    u8* optptr = skb->network_hdr + sizeof(ip_header);
    int l = opt->optlen;
    while (l > 0) {
        if (*optptr == IPOPT_END) return;
        if (*optptr == IPOPT_NOOP) {
            --l;
            ++optptr;
            continue;
        }
        int optlen = l >= 2 ? optptr[1] : 0;
        if (optlen < 2 || optlen > l) return;
        if (!(*optptr & IPOPT_COPIED)) memset(optptr, IPOPT_NOOP, optlen);
        l -= optlen;
        optptr += optlen;
    }
    opt->ts_pos = 0;
    opt->rr_pos = 0;
    opt->rr_wants_addr = opt->ts_wants_addr = opt->ts_wants_time = 0;
}

// Runs when the way out is settled, to fill claimed slots and advance the source route. One new
// checksum at the end covers these changes and those flagged on receipt.
void ip_options_forward(sk_buff* skb) {
    ip_options_record* opt = &skb_ip_cb(skb)->opt;
    rt_cache_entry* rt = route_of(skb);
    u8* iph = skb->network_hdr;
    if (opt->rr_wants_addr) {
        u8* optptr = iph + opt->rr_pos;
        rt_get_source(&optptr[optptr[2] - 5], rt);
        opt->changed = 1;
    }
    if (opt->srr_hit) {
        u8* optptr = iph + opt->srr_pos;
        unsigned srrptr = optptr[2], srrspace = optptr[1];
        // The pointer was not moved on receipt, so hops that also named this host are skipped
        // until the route's destination matches.
        for (; srrptr + 3 <= srrspace; srrptr += 4)
            if (memcmp(&rt->dest_addr, &optptr[srrptr - 1], 4) == 0) break;
        if (srrptr + 3 <= srrspace) {
            opt->changed = 1;
            rt_get_source(&optptr[srrptr - 1], rt);
            skb_ip_header(skb)->dest = rt->dest_addr;
            optptr[2] = u8(srrptr + 4);
        } else if (net_ratelimit()) {
            printk(KERN_CRIT "ip_forward(): Argh! Destination lost!\n");
        }
        if (opt->ts_wants_addr) {
            optptr = iph + opt->ts_pos;
            rt_get_source(&optptr[optptr[2] - 9], rt);
            opt->changed = 1;
        }
    }
    if (opt->changed) {
        opt->changed = 0;
        ip_send_check(skb_ip_header(skb));
    }
}

// Finds the next source-route hop for a packet addressed to this host. If the destination is
// elsewhere, a loose route just lets the packet travel on, while a strict one is refused with the
// ICMP pointer at byte 16, where the destination address begins.
int ip_options_srr_receive(sk_buff* skb) {
    ip_options_record* opt = &skb_ip_cb(skb)->opt;
    if (!opt->srr_pos) return 0;
    if (skb->pkt_class != PACKET_HOST) return -EINVAL;
    rt_cache_entry* rt = route_of(skb);
    if (rt->route_type == RTN_UNICAST) {
        if (!opt->strict_route) return 0;
        icmp_send(skb, 12, 0, htonl(16u << 24));
        return -EINVAL;
    }
    if (rt->route_type != RTN_LOCAL) return -EINVAL;

    ip_header* iph = skb_ip_header(skb);
    u8* optptr = skb->network_hdr + opt->srr_pos;
    unsigned srrptr, srrspace = optptr[1];
    for (srrptr = optptr[2]; srrptr <= srrspace; srrptr += 4) {
        if (srrptr + 3 > srrspace) {
            icmp_send(skb, 12, 0, htonl(u32(opt->srr_pos + 2) << 24));
            return -EINVAL;
        }
        u32 nexthop = get_raw32(&optptr[srrptr - 1]);
        // The old route is kept until the new one is accepted, and is put back on failure so that
        // the packet still has a route when the caller drops it.
        rt_cache_entry* old = route_of(skb);
        skb->dst = nullptr;
        int err = ip_route_input(skb, nexthop, iph->source, iph->tos, skb->device);
        rt = route_of(skb);
        if (err || (rt->route_type != RTN_UNICAST && rt->route_type != RTN_LOCAL)) {
            if (!err) dst_release(&rt->dst);
            skb->dst = &old->dst;
            return -EINVAL;
        }
        dst_release(&old->dst);
        if (rt->route_type == RTN_UNICAST) break;
        // The next hop is this host as well: go on along the route.
        iph->dest = nexthop;
        opt->changed = 1;
    }
    // A break above leaves srrptr inside the option, meaning a hop elsewhere was found. Past the
    // end, the list is used up and the packet is for this host.
    if (srrptr <= srrspace) {
        opt->srr_hit = 1;
        opt->changed = 1;
    }
    return 0;
}

}

EXPORT_SYMBOL(ip_options_compile);
EXPORT_SYMBOL(ip_options_undo);

// The option bytes follow the record directly, so one copy takes both, with at most MAX_IPOPTLEN
// option bytes. The result points into copy and lives only as long as it does.
ip_options_record* ip_options_snapshot(ip_options_copy* copy, const ip_options_record* opt) {
    if (!opt) return nullptr;
    unsigned optlen = opt->optlen <= MAX_IPOPTLEN ? opt->optlen : MAX_IPOPTLEN;
    memcpy(copy, opt, sizeof(ip_options_record) + optlen);
    return &copy->r;
}
