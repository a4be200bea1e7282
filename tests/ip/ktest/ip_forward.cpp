// IPv4 forwarding: the incremental TTL checksum against a full recomputation, and the
// packets that must not be forwarded.
#include "ip_fixture.h"
#include <tavek/ktest.h>

using namespace ip_fixture;

// Five TTLs (2, 53, 104, 155, 206) run against all 65536 identifications, so the sums whose carry
// wraps around are met as well.
KTEST(ip, ttl_checksum_update_matches_a_full_recomputation) {
    u8 bytes[20];
    int wrong = 0;
    for (int ttl = 2; ttl <= 255; ttl += 51) {
        for (u32 ident = 0; ident < 65536; ++ident) {
            build_header(bytes, nullptr, 0, 0, 0, u16(ident));
            auto* iph = reinterpret_cast<ip_header*>(bytes);
            iph->ttl = u8(ttl);
            ip_send_check(iph);
            // The helper works in host order and needs the checksum that belongs to the old TTL,
            // so it runs before the decrement. The full recomputation that follows is the
            // reference.
            u16 updated = ip_decrease_ttl_check(ntohs(iph->check));
            --iph->ttl;
            ip_send_check(iph);
            if (updated != ntohs(iph->check)) ++wrong;
        }
    }
    KT_EXPECT_EQ(wrong, 0);
}

KTEST(ip, packets_for_another_host_or_at_ttl_1_are_not_forwarded) {
    static rt_cache_entry fwd;
    // Copying the shared route on each run resets this static entry and leaves local_route itself
    // pointing at local delivery.
    fwd = local_route();
    fwd.route_type = RTN_UNICAST;
    fwd.dst.input = ip_forward;
    u32 forwarded = ip_counter(&ip_mib::ForwDatagrams);
    struct { u8 ttl; u8 pkt_class; } cases[] = {{1, PACKET_HOST}, {0, PACKET_HOST}, {64, PACKET_BROADCAST}};
    for (auto& c : cases) {
        u8 bytes[28];
        build_header(bytes, nullptr, 0, 8);
        auto* iph = reinterpret_cast<ip_header*>(bytes);
        iph->ttl = c.ttl;
        ip_send_check(iph);
        // Built unrouted, because the default route would lead to ip_deliver_local instead of
        // ip_forward.
        sk_buff* skb = received(bytes, 28, false);
        skb->dst = dst_hold(&fwd.dst);
        skb->pkt_class = c.pkt_class;
        KT_EXPECT_EQ(ip_rcv(skb, skb->device, nullptr), 1);
    }
    KT_EXPECT_EQ(ip_counter(&ip_mib::ForwDatagrams), forwarded);
}

KTEST(ip, a_df_packet_above_the_path_mtu_counts_a_fragment_failure) {
    static rt_cache_entry fwd;
    fwd = local_route();
    fwd.route_type = RTN_UNICAST;
    fwd.dst.input = ip_forward;
    fwd.dst.metrics[RTAX_MTU - 1] = 1492;
    static u8 bytes[1500];
    // The 1500-byte packet is 8 bytes over the route's MTU of 1492 and IP_DF forbids cutting it,
    // so it must be dropped and counted in FragFails.
    build_header(bytes, nullptr, 0, 1480, IP_DF);
    u32 fails = ip_counter(&ip_mib::FragFails), forwarded = ip_counter(&ip_mib::ForwDatagrams);
    sk_buff* skb = received(bytes, 1500, false);
    skb->dst = dst_hold(&fwd.dst);
    KT_EXPECT_EQ(ip_rcv(skb, skb->device, nullptr), 1);
    KT_EXPECT_EQ(ip_counter(&ip_mib::FragFails), fails + 1);
    KT_EXPECT_EQ(ip_counter(&ip_mib::ForwDatagrams), forwarded);
}
