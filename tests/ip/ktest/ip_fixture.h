// Packets for the IPv4 suites: headers built by hand, a static route whose input is local
// delivery, and a protocol handler on an unassigned number that keeps what it is given.
#pragma once
#include <tavek/ip.h>
#include <tavek/route.h>
#include <tavek/netdevice.h>
#include <tavek/skbuff.h>
#include <tavek/netfilter.h>
#include <tavek/string.h>
#include <tavek/mm.h>
#include <asm/checksum.h>

namespace ip_fixture {

constexpr u8 TEST_PROTO = 253;
constexpr u32 SRC = 0xc0000201;  // 192.0.2.1
constexpr u32 DST = 0xc0000202;  // 192.0.2.2

inline netdevice& test_dev() {
    static netdevice dev;
    dev.if_index = 9;
    return dev;
}

// Never freed: the buffers of a suite hold it and give it back.
inline rt_cache_entry& local_route() {
    static rt_cache_entry rt;
    rt.dst.refcount = 1 << 20;
    rt.dst.input = ip_deliver_local;
    rt.dst.device = &test_dev();
    rt.route_type = RTN_LOCAL;
    rt.route_flags = RCF_LOCAL;
    rt.dest_addr = DST;
    rt.src_addr = SRC;
    rt.spec_dst = DST;
    rt.dst.metrics[RTAX_MTU - 1] = 1500;
    return rt;
}

// A header of ihl words with the given options (padded with zeros) and payload length.
struct packet_bytes {
    u8 bytes[65536 + 64];
    unsigned length;
};

inline unsigned build_header(u8* out, const u8* options, unsigned optlen, unsigned payload,
                             u16 frag_word = 0, u16 ident = 0x1234, u8 proto = TEST_PROTO) {
    unsigned ihl = 5 + (optlen + 3) / 4;
    memset(out, 0, ihl * 4);
    auto* iph = reinterpret_cast<ip_header*>(out);
    iph->version_ihl = u8(0x40 | ihl);
    iph->total_length = htons(u16(ihl * 4 + payload));
    iph->ident = htons(ident);
    iph->frag_word = htons(frag_word);
    iph->ttl = 64;
    iph->protocol = proto;
    iph->source = SRC;
    iph->dest = DST;
    if (optlen) memcpy(out + 20, options, optlen);
    ip_send_check(iph);
    return ihl * 4;
}

// The suites run before the socket layer's boot set-up.
inline void ready() {
    skb_boot_init();
    if (!nf_hooks[2][0].next) netfilter_boot_init();
}

// A received buffer holding the bytes, with room before them as a driver leaves it.
inline sk_buff* received(const u8* bytes, unsigned length, bool routed = true) {
    ready();
    sk_buff* skb = alloc_skb(length + 32, gfp_kernel);
    if (!skb) return nullptr;
    skb_reserve_room(skb, 16);
    memcpy(skb_grow_tail(skb, length), bytes, length);
    skb->device = &test_dev();
    skb->pkt_class = PACKET_HOST;
    skb->protocol = htons(0x0800);
    skb->network_hdr = skb->transport_hdr = skb->data;
    if (routed) skb->dst = dst_hold(&local_route().dst);
    return skb;
}

// What the test protocol was handed.
struct catcher {
    static constexpr int MAX = 64;
    sk_buff* got[MAX];
    int count;
};
inline catcher& caught() {
    static catcher c;
    return c;
}
inline int catch_handler(sk_buff* skb) {
    catcher& c = caught();
    if (c.count < catcher::MAX)
        c.got[c.count++] = skb;
    else
        kfree_skb(skb);
    return 0;
}
inline void release_caught() {
    catcher& c = caught();
    for (int i = 0; i < c.count; ++i) kfree_skb(c.got[i]);
    c.count = 0;
}

// Registers the catcher for the life of a scope.
struct registered_catcher {
    inet_protocol proto{};
    registered_catcher() {
        caught().count = 0;
        proto.handler = catch_handler;
        proto.protocol = TEST_PROTO;
        proto.name = "ktest";
        inet_add_protocol(&proto);
    }
    ~registered_catcher() {
        inet_del_protocol(&proto);
        release_caught();
    }
};

inline u32 ip_counter(u32 ip_mib::*c) { return snmp_sum(ip_statistics, c); }

}  // namespace ip_fixture
