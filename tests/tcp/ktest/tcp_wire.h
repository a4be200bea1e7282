// Segments as IPv4 input hands them to TCP: the IP header in front of the data pointer.
#pragma once
#include "tcp_fixture.h"
#include <tavek/ip.h>
#include <tavek/string.h>
#include <asm/checksum.h>

namespace tcp_fixture {

struct wire_segment {
    u8 flags = TCPF_ACK;
    u32 seq = PEER_ISN + 1;
    u32 ack = OUR_ISN + 1;
    int doff_words = 5;
    int header_len = 20;  // the bytes of TCP header present
    int data_len = 0;
    bool bad_checksum = false;
    u8 pkt_class = PACKET_HOST;
};

// A segment as IPv4 input hands it over: the IP header before the data pointer.
inline sk_buff* wire(const wire_segment& w) {
    u32 len = u32(w.header_len + w.data_len);
    skb_boot_init();
    sk_buff* skb = alloc_skb(64 + len, gfp_kernel);
    if (!skb) return nullptr;
    skb_reserve_room(skb, 32);
    auto* iph = reinterpret_cast<ip_header*>(skb_grow_tail(skb, 20));
    memset(iph, 0, 20);
    iph->version_ihl = 0x45;
    iph->protocol = 6;
    iph->ttl = 64;
    iph->source = PEER_ADDR;
    iph->dest = LOCAL_ADDR;
    iph->total_length = u16(20 + len);
    skb->network_hdr = reinterpret_cast<u8*>(iph);
    u8* raw = skb_grow_tail(skb, len);
    memset(raw, 0, len);
    auto* th = reinterpret_cast<tcp_header*>(raw);
    th->source = PEER_PORT;
    th->dest = LOCAL_PORT;
    th->seq = w.seq;
    th->ack_seq = w.ack;
    th->doff_res = u8(w.doff_words << 4);
    th->flags = w.flags;
    th->window = 8000;
    for (int i = 0; i < w.data_len; i++) raw[w.header_len + i] = u8(i);
    th->check = csum_tcpudp_magic(PEER_ADDR, LOCAL_ADDR, len, 6, csum_partial(raw, int(len), 0));
    if (w.bad_checksum) th->check ^= 0x0101;
    skb_shrink_front(skb, 20);
    skb->transport_hdr = skb->data;
    skb->pkt_class = w.pkt_class;
    skb->csum_state = CHECKSUM_NONE;
    return skb;
}

}  // namespace tcp_fixture
