// IPv4 receive: header checks and their counter, link padding, the protocol table's copy
// rules, and the address conversion.
#include "ip_fixture.h"
#include <tavek/ktest.h>

using namespace ip_fixture;

namespace {

int feed(const u8* bytes, unsigned length, u8 pkt_class = PACKET_HOST) {
    sk_buff* skb = received(bytes, length);
    skb->pkt_class = pkt_class;
    return ip_rcv(skb, skb->device, nullptr);
}

}  // namespace

KTEST(ip, in_aton_fills_missing_parts_with_zero) {
    struct { const char* text; u32 want; } cases[] = {
        {"10.1", 0x0a010000}, {"1.2.3.4", 0x01020304}, {"255.255.255.255", 0xffffffff}, {"", 0},
    };
    for (auto& c : cases) KT_EXPECT_EQ(in_aton(c.text), c.want);
}

KTEST(ip, removing_the_later_registration_clears_the_copy_flag) {
    inet_protocol a{}, b{}, other{};
    a.protocol = b.protocol = TEST_PROTO;
    other.protocol = TEST_PROTO - 32;  // the same chain, another protocol
    inet_add_protocol(&a);
    inet_add_protocol(&other);
    inet_add_protocol(&b);
    KT_EXPECT_EQ(b.copy, 1);
    KT_EXPECT_EQ(other.copy, 0);
    KT_EXPECT_EQ(a.copy, 0);
    KT_EXPECT_EQ(inet_del_protocol(&a), 0);
    KT_EXPECT_EQ(b.copy, 0);
    KT_EXPECT_EQ(inet_del_protocol(&a), -1);
    KT_EXPECT_EQ(inet_del_protocol(&b), 0);
    KT_EXPECT_EQ(inet_del_protocol(&other), 0);
    KT_EXPECT(ipv4_protocols[TEST_PROTO & 31] == nullptr);
}

KTEST(ip, bad_headers_are_dropped_and_counted) {
    registered_catcher catcher;
    u8 good[40];
    build_header(good, nullptr, 0, 20);
    struct {
        const char* what;
        unsigned length;
        void (*spoil)(u8*);
    } cases[] = {
        {"version 6", 40, [](u8* p) { p[0] = 0x65; }},
        {"header length 4", 40, [](u8* p) { p[0] = 0x44; }},
        {"header length past the packet", 24, [](u8* p) { p[0] = 0x4f; }},
        {"bad checksum", 40, [](u8* p) { p[10] ^= 1; }},
        {"total length above the frame", 40,
         [](u8* p) { p[3] = 41; reinterpret_cast<ip_header*>(p)->check = 0;
                     ip_send_check(reinterpret_cast<ip_header*>(p)); }},
        {"total length below the header", 40,
         [](u8* p) { p[3] = 19; reinterpret_cast<ip_header*>(p)->check = 0;
                     ip_send_check(reinterpret_cast<ip_header*>(p)); }},
        {"shorter than a header", 19, [](u8*) {}},
    };
    for (auto& c : cases) {
        u8 bytes[40];
        memcpy(bytes, good, sizeof(bytes));
        c.spoil(bytes);
        u32 errors = ip_counter(&ip_mib::InHdrErrors), seen = ip_counter(&ip_mib::InReceives);
        KT_EXPECT_EQ(feed(bytes, c.length), 1);
        KT_EXPECT_EQ(ip_counter(&ip_mib::InHdrErrors), errors + 1);
        KT_EXPECT_EQ(ip_counter(&ip_mib::InReceives), seen + 1);
    }
    KT_EXPECT_EQ(caught().count, 0);
    // A frame for another host is not even counted as received.
    u32 seen = ip_counter(&ip_mib::InReceives);
    KT_EXPECT_EQ(feed(good, 40, PACKET_OTHERHOST), 1);
    KT_EXPECT_EQ(ip_counter(&ip_mib::InReceives), seen);
    KT_EXPECT_EQ(caught().count, 0);
}

KTEST(ip, link_padding_is_cut_before_delivery) {
    registered_catcher catcher;
    u8 frame[60] = {};
    build_header(frame, nullptr, 0, 22);
    for (int i = 20; i < 42; ++i) frame[i] = u8(i);
    for (int i = 42; i < 60; ++i) frame[i] = 0xee;
    KT_EXPECT_EQ(feed(frame, sizeof(frame)), 0);
    KT_EXPECT_EQ(caught().count, 1);
    if (caught().count != 1) return;
    sk_buff* skb = caught().got[0];
    KT_EXPECT_EQ(skb->length, 22u);
    KT_EXPECT(skb->transport_hdr == skb->data);
    KT_EXPECT_EQ(skb->data[21], 41);
}

KTEST(ip, two_registrations_get_a_clone_and_the_packet) {
    registered_catcher first;
    inet_protocol second{};
    second.handler = catch_handler;
    second.protocol = TEST_PROTO;
    inet_add_protocol(&second);
    u8 bytes[28];
    build_header(bytes, nullptr, 0, 8);
    KT_EXPECT_EQ(feed(bytes, sizeof(bytes)), 0);
    KT_EXPECT_EQ(caught().count, 2);
    if (caught().count == 2) {
        KT_EXPECT(caught().got[0] != caught().got[1]);
        KT_EXPECT_EQ(caught().got[0]->length, 8u);
        KT_EXPECT_EQ(caught().got[1]->length, 8u);
    }
    inet_del_protocol(&second);
}

KTEST(ip, a_protocol_nobody_registered_is_consumed) {
    registered_catcher catcher;
    u8 bytes[28];
    build_header(bytes, nullptr, 0, 8, 0, 1, TEST_PROTO + 1);
    KT_EXPECT_EQ(feed(bytes, sizeof(bytes)), 0);
    KT_EXPECT_EQ(caught().count, 0);
}
