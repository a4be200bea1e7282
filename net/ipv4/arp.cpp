// ARP: the IPv4 neighbour table with its entry set-up and probes, the packets it sends and
// receives, the answers for local and proxied addresses, and the resolution of a packet's
// or a route's next hop.
#include <tavek/arp.h>
#include <tavek/neighbour.h>
#include <tavek/netdevice.h>
#include <tavek/etherdevice.h>
#include <tavek/inetdevice.h>
#include <tavek/inet_sock.h>
#include <tavek/netfilter.h>
#include <tavek/route.h>
#include <tavek/fib.h>
#include <tavek/ip.h>
#include <tavek/dst.h>
#include <tavek/interrupt.h>
#include <tavek/proc_fs.h>
#include <tavek/byteorder.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>

namespace {

// The packet-filter family of ARP and its two hook points.
constexpr int NF_ARP = 0;
constexpr unsigned NF_ARP_IN = 0, NF_ARP_OUT = 1;
constexpr u8 PACKET_LOOPBACK = 5;

u32 key_of(const neighbour* n) {
    u32 addr;
    memcpy(&addr, n->key, 4);
    return addr;
}

bool is_loopback_addr(u32 a) { return (a >> 24) == 127; }
bool is_multicast_addr(u32 a) { return (a & 0xf0000000) == 0xe0000000; }

void copy_hw(u8* to, const netdevice* dev, const u8* from) {
    unsigned n = dev->hw_addr_len < MAX_ADDR_LEN ? dev->hw_addr_len : MAX_ADDR_LEN;
    memcpy(to, from, n);
}

u32 arp_hash_key(const void* key, const netdevice* dev) {
    u32 h;
    memcpy(&h, key, 4);
    h ^= h >> 16;
    h ^= h >> 8;
    h ^= h >> 3;
    return (h ^ u32(dev->if_index)) & (NEIGH_HASH_BUCKETS - 1);
}

void arp_send_solicit(neighbour* n, sk_buff* skb);
void arp_report_error(neighbour* n, sk_buff* skb);

constinit neigh_ops arp_ops_resolve = {2,
                                       nullptr,
                                       arp_send_solicit,
                                       arp_report_error,
                                       neigh_resolve_output,
                                       neigh_connected_output,
                                       dev_queue_xmit,
                                       dev_queue_xmit};
constinit neigh_ops arp_ops_header_cache = {2,
                                            nullptr,
                                            arp_send_solicit,
                                            arp_report_error,
                                            neigh_resolve_output,
                                            neigh_resolve_output,
                                            dev_queue_xmit,
                                            dev_queue_xmit};
constinit neigh_ops arp_ops_direct = {2,       nullptr,        nullptr,        nullptr,
                                      dev_queue_xmit, dev_queue_xmit, dev_queue_xmit, dev_queue_xmit};

int arp_neigh_construct(neighbour* n) {
    const u32 addr = key_of(n);
    netdevice* dev = n->device;
    in_device* in_dev = in_dev_get(dev);
    if (!in_dev) return -EINVAL;
    n->addr_type = u8(inet_addr_type(addr));
    if (in_dev->arp_parms) n->parms = in_dev->arp_parms;
    in_dev_put(in_dev);
    if (!dev->push_header) {
        n->nud_state = NUD_NOARP;
        n->ops = &arp_ops_direct;
        n->output = n->ops->queue_transmit;
        return 0;
    }
    if (n->addr_type == RTN_MULTICAST) {
        n->nud_state = NUD_NOARP;
        arp_mcast_map(addr, n->hw_addr, dev, 1);
    } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
        n->nud_state = NUD_NOARP;
        copy_hw(n->hw_addr, dev, dev->hw_addr);
    } else if (n->addr_type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
        n->nud_state = NUD_NOARP;
        copy_hw(n->hw_addr, dev, dev->broadcast_addr);
    }
    n->ops = dev->fill_header_cache ? &arp_ops_header_cache : &arp_ops_resolve;
    n->output = (n->nud_state & NUD_VALID) ? n->ops->connected_output : n->ops->output;
    return 0;
}

void arp_send_solicit(neighbour* n, sk_buff* skb) {
    netdevice* dev = n->device;
    const u32 target = key_of(n);
    u32 sender = 0;
    if (skb && skb->network_hdr) {
        u32 source = reinterpret_cast<const ip_header*>(skb->network_hdr)->source;
        if (inet_addr_type(source) == RTN_LOCAL) sender = source;
    }
    if (!sender) sender = inet_select_addr(dev, target, RT_SCOPE_LINK);
    int probes = n->probes - n->parms->ucast_probes;
    u8 unicast[MAX_ADDR_LEN];
    const u8* dest = nullptr;
    if (probes < 0) {
        if (!(n->nud_state & NUD_VALID)) printk("<7>trying to ucast probe in NUD_INVALID\n");
        local_bh_disable();
        copy_hw(unicast, dev, n->hw_addr);
        local_bh_enable();
        dest = unicast;
    } else if (probes - n->parms->app_probes < 0) {
        return;  // nobody in user space resolves
    }
    arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, sender, dest, dev->hw_addr, nullptr);
}

void arp_report_error(neighbour*, sk_buff* skb) {
    if (skb->dst && skb->dst->ops && skb->dst->ops->link_failure) skb->dst->ops->link_failure(skb);
    kfree_skb(skb);
}

// Whether the route of a request allows a proxy answer between the two devices.
bool proxy_allowed(in_device* in_dev, rt_cache_entry* rt) {
    if (!IN_DEV_ANY_CONF(in_dev, proxy_arp)) return false;
    const int imi = in_dev->cnf.medium_id;
    if (imi == 0) return true;
    if (imi == -1) return false;
    int omi = -1;
    if (in_device* out = in_dev_get(rt->dst.device)) {
        omi = out->cnf.medium_id;
        in_dev_put(out);
    }
    return omi != imi && omi != -1;
}

// True when the answer to a request must be withheld: the way back to the sender does not
// leave by the device the request came in on.
bool arp_filter_check(u32 sender, u32 target, netdevice* dev) {
    route_key key = {};
    key.dest = sender;
    key.source = target;
    rt_cache_entry* rt;
    if (ip_route_output_key(&rt, &key)) return true;
    bool withhold = false;
    if (rt->dst.device != dev) {
        NET_INC_STATS(ArpFilter);
        withhold = true;
    }
    dst_release(&rt->dst);
    return withhold;
}

int arp_process_packet(sk_buff* skb) {
    netdevice* dev = skb->device;
    in_device* in_dev = in_dev_get(dev);
    if (!in_dev) {
        kfree_skb(skb);
        return 0;
    }
    const auto* arp = reinterpret_cast<const arp_header*>(skb->network_hdr);
    const u16 hw_type = ntohs(arp->hw_type), op = ntohs(arp->op);
    if (dev->hw_type == ARPHRD_ETHER) {
        if ((hw_type != ARPHRD_ETHER && hw_type != ARPHRD_IEEE802) || ntohs(arp->proto_type) != ETH_P_IP) goto out;
    } else if (ntohs(arp->proto_type) != ETH_P_IP || hw_type != dev->hw_type) {
        goto out;
    }
    if (op != ARPOP_REQUEST && op != ARPOP_REPLY) goto out;
    {
        const unsigned len = dev->hw_addr_len;
        const u8* sha = reinterpret_cast<const u8*>(arp + 1);
        u32 sip, tip;
        memcpy(&sip, sha + len, 4);
        memcpy(&tip, sha + len + 4 + len, 4);
        if (is_loopback_addr(tip) || is_multicast_addr(tip)) goto out;
        if (dev->hw_type == ARPHRD_DLCI) sha = dev->broadcast_addr;

        // A duplicate-address probe: only our own addresses are defended.
        if (sip == 0) {
            if (op == ARPOP_REQUEST && inet_addr_type(tip) == RTN_LOCAL)
                arp_send(ARPOP_REPLY, ETH_P_ARP, tip, dev, tip, sha, dev->hw_addr, dev->hw_addr);
            goto out;
        }

        if (op == ARPOP_REQUEST && ip_route_input(skb, tip, sip, 0, dev) == 0) {
            auto* rt = reinterpret_cast<rt_cache_entry*>(skb->dst);
            if (rt->route_type == RTN_LOCAL) {
                if (neighbour* n = neigh_event_ns(&arp_tbl, sha, &sip, dev)) {
                    if (!IN_DEV_ANY_CONF(in_dev, arp_filter) || !arp_filter_check(sip, tip, dev))
                        arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->hw_addr, sha);
                    neigh_release(n);
                }
                goto out;
            }
            if (in_dev->cnf.forwarding &&
                ((rt->route_flags & RCF_DNAT) ||
                 (rt->route_type == RTN_UNICAST && rt->dst.device != dev &&
                  (proxy_allowed(in_dev, rt) || pneigh_lookup(&arp_tbl, &tip, dev, 0))))) {
                if (neighbour* n = neigh_event_ns(&arp_tbl, sha, &sip, dev)) neigh_release(n);
                neigh_parms* parms = in_dev->arp_parms ? in_dev->arp_parms : &arp_tbl.parms;
                if (skb->stamp_time.tv_sec == 0 || skb->pkt_class == PACKET_HOST || parms->proxy_delay == 0) {
                    arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->hw_addr, sha);
                } else {
                    pneigh_enqueue(&arp_tbl, parms, skb);
                    in_dev_put(in_dev);
                    return 0;
                }
                goto out;
            }
        }

        // Replies and unanswered requests refresh an entry that output made; they never
        // create one.
        if (neighbour* n = neigh_lookup(&arp_tbl, &sip, dev)) {
            const int override = long(u32(jiffies) - n->updated) >= n->parms->locktime;
            const u8 state = (op == ARPOP_REPLY && skb->pkt_class == PACKET_HOST) ? NUD_REACHABLE : NUD_STALE;
            neigh_update(n, sha, state, override, 1);
            neigh_release(n);
        }
    }
out:
    in_dev_put(in_dev);
    kfree_skb(skb);
    return 0;
}

void arp_proxy_redo(sk_buff* skb) {
    // The first pass left its input route on the packet; the second routes it afresh.
    dst_release(skb->dst);
    skb->dst = nullptr;
    skb->network_hdr = skb->data;
    arp_process_packet(skb);
}

bool set_predefined(int addr_type, u8* hw, u32 paddr, netdevice* dev) {
    switch (addr_type) {
    case RTN_LOCAL:
        printk("<7>ARP: arp called for own IP address\n");
        copy_hw(hw, dev, dev->hw_addr);
        return true;
    case RTN_MULTICAST:
        arp_mcast_map(paddr, hw, dev, 1);
        return true;
    case RTN_BROADCAST:
        copy_hw(hw, dev, dev->broadcast_addr);
        return true;
    }
    return false;
}

neighbour* lookup_or_create(const u32* key, netdevice* dev) {
    if (neighbour* n = neigh_lookup(&arp_tbl, key, dev)) return n;
    return neigh_create(&arp_tbl, key, dev);
}

}  // namespace

extern "C" {

constinit neigh_ops arp_broken_ops = {2,
                                      nullptr,
                                      arp_send_solicit,
                                      arp_report_error,
                                      neigh_compat_output,
                                      neigh_compat_output,
                                      dev_queue_xmit,
                                      dev_queue_xmit};

constinit neigh_table arp_tbl = {
    .family = 2,
    .entry_size = int(sizeof(neighbour) + 4),
    .key_len = 4,
    .hash = arp_hash_key,
    .constructor = arp_neigh_construct,
    .proxy_redo = arp_proxy_redo,
    .id = "arp_cache",
    .parms = {.base_reachable_time = 30 * HZ,
              .retrans_time = 1 * HZ,
              .gc_stale_time = 60 * HZ,
              .reachable_time = 30 * HZ,
              .delay_probe_time = 5 * HZ,
              .queue_len = 3,
              .ucast_probes = 3,
              .app_probes = 0,
              .mcast_probes = 3,
              .anycast_delay = 1 * HZ,
              .proxy_delay = (8 * HZ) / 10,
              .proxy_qlen = 64,
              .locktime = 1 * HZ},
    .gc_interval = 30 * HZ,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};

// The private word, set at boot, says it takes shared buffers.
constinit packet_handler arp_packet_handler = {ETH_P_ARP, nullptr, arp_rcv, nullptr, nullptr};

int arp_mcast_map(u32 group, u8* hw, const netdevice* dev, int allow_broadcast) {
    switch (dev->hw_type) {
    case ARPHRD_ETHER:
    case ARPHRD_IEEE802:
    case ARPHRD_FDDI:
        hw[0] = 0x01;
        hw[1] = 0x00;
        hw[2] = 0x5e;
        hw[3] = u8((group >> 16) & 0x7f);
        hw[4] = u8(group >> 8);
        hw[5] = u8(group);
        return 0;
    case ARPHRD_IEEE802_TR: {
        static constexpr u8 functional[6] = {0xc0, 0x00, 0x00, 0x04, 0x00, 0x00};
        memcpy(hw, functional, 6);
        return 0;
    }
    }
    if (allow_broadcast) {
        copy_hw(hw, dev, dev->broadcast_addr);
        return 0;
    }
    return -EINVAL;
}

void arp_send(int op, u16 link_type, u32 target, netdevice* dev, u32 sender, const u8* dest_hw,
              const u8* sender_hw, const u8* target_hw) {
    if (dev->flags & IFF_NOARP) return;
    const unsigned len = dev->hw_addr_len;
    const unsigned body = 16 + 2 * len;
    sk_buff* skb = alloc_skb(body + dev->header_len + 15, gfp_atomic);
    if (!skb) return;
    skb_reserve_room(skb, (dev->header_len + 15u) & ~15u);
    u8* at = skb_grow_tail(skb, body);
    skb->network_hdr = at;
    skb->device = dev;
    skb->protocol = htons(ETH_P_ARP);
    if (!sender_hw) sender_hw = dev->hw_addr;
    if (!dest_hw) dest_hw = dev->broadcast_addr;
    if (dev->push_header && dev->push_header(skb, dev, link_type, dest_hw, sender_hw, skb->length) < 0) {
        kfree_skb(skb);
        return;
    }
    auto* arp = reinterpret_cast<arp_header*>(at);
    arp->hw_type = htons(dev->hw_type);
    arp->proto_type = htons(ETH_P_IP);
    arp->hw_len = u8(len);
    arp->proto_len = 4;
    arp->op = htons(u16(op));
    at += sizeof(arp_header);
    memcpy(at, sender_hw, len);
    at += len;
    memcpy(at, &sender, 4);
    at += 4;
    if (target_hw)
        memcpy(at, target_hw, len);
    else
        memset(at, 0, len);
    at += len;
    memcpy(at, &target, 4);
    nf_hook(NF_ARP, NF_ARP_OUT, skb, nullptr, dev, dev_queue_xmit);
}

int arp_rcv(sk_buff* skb, netdevice* dev, packet_handler*) {
    // The fixed head first, then the whole body the head announces: a truncated packet
    // must not be read past its end.
    if (!skb_make_readable(skb, sizeof(arp_header))) goto drop;
    {
        const auto* arp = reinterpret_cast<const arp_header*>(skb->data);
        if (arp->hw_len != dev->hw_addr_len || (dev->flags & IFF_NOARP) || skb->pkt_class == PACKET_OTHERHOST ||
            skb->pkt_class == PACKET_LOOPBACK || arp->proto_len != 4)
            goto drop;
    }
    if (!skb_make_readable(skb, 16 + 2u * dev->hw_addr_len)) goto drop;
    if (skb_is_shared(skb)) {
        sk_buff* own = skb_clone(skb, gfp_atomic);
        kfree_skb(skb);
        if (!own) return 0;
        skb = own;
    }
    if (skb->paged_length && skb_linearize(skb, gfp_atomic)) goto drop;
    skb->network_hdr = skb->data;
    nf_hook(NF_ARP, NF_ARP_IN, skb, dev, nullptr, arp_process_packet);
    return 0;
drop:
    kfree_skb(skb);
    return 0;
}

int arp_find(u8* hw, sk_buff* skb) {
    netdevice* dev = skb->device;
    if (!skb->dst) {
        printk("<7>arp_find is called with dst==NULL\n");
        kfree_skb(skb);
        return 1;
    }
    const u32 paddr = reinterpret_cast<rt_cache_entry*>(skb->dst)->gateway;
    if (set_predefined(inet_addr_type(paddr), hw, paddr, dev)) return 0;
    neighbour* n = lookup_or_create(&paddr, dev);
    if (IS_ERR(n)) {
        kfree_skb(skb);
        return 1;
    }
    n->used = u32(jiffies);
    int result = 1;
    if ((n->nud_state & NUD_VALID) || neigh_event_send(n, skb) == 0) {
        local_bh_disable();
        copy_hw(hw, dev, n->hw_addr);
        local_bh_enable();
        result = 0;
    }
    neigh_release(n);
    return result;
}

int arp_bind_route_neigh(rt_cache_entry* rt) {
    netdevice* dev = rt->dst.device;
    if (!dev) return -EINVAL;
    if (rt->dst.neighbour) return 0;
    u32 next_hop = rt->gateway;
    if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) next_hop = 0;
    neighbour* n = lookup_or_create(&next_hop, dev);
    if (IS_ERR(n)) return int(PTR_ERR(n));
    rt->dst.neighbour = n;
    return 0;
}

void arp_flush_device(netdevice* dev) { neigh_ifdown(&arp_tbl, dev); }

void arp_boot_init() {
    neigh_table_init(&arp_tbl);
    arp_packet_handler.priv = reinterpret_cast<void*>(1);
    dev_add_pack(&arp_packet_handler);
    proc_net_create("arp", 0, arp_proc_info);
    neigh_sysctl_register(nullptr, &arp_tbl.parms, 5, 17, "ipv4");
}

}  // extern "C"

EXPORT_SYMBOL(arp_broken_ops);
EXPORT_SYMBOL(arp_send);
EXPORT_SYMBOL(arp_find);
EXPORT_SYMBOL(arp_tbl);
