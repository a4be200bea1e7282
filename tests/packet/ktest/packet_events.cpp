// Packet socks against a test device: one frame shared by a raw and a datagram sock (each
// sees its own view, and the shared buffer is put back), the hook stopped by the device going
// down and restarted by it coming up, and an unregistered device that no later device revives.
#include "tests/netdev/ktest/netdev_fixture.h"
#include "tests/sockets/ktest/sock_fixture.h"
#include "net/packet/packet_internal.h"
#include <tavek/errno.h>

namespace {

constexpr u16 test_type = 0x88b5;

void family_ready() {
    static bool done;
    sock_fixture::layer_ready();
    netdev_fixture::ready();
    if (!done) pkt_init();
    done = true;
}

socket* bound_socket(int type, netdevice* dev) {
    socket* s = nullptr;
    if (sock_create(AF_PACKET, type, test_type, &s)) return nullptr;
    packet_address a = {AF_PACKET, test_type, dev->if_index, 0, 0, 0, {}};
    if (s->ops->bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a)) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

// A 60-byte frame of the test type arriving on the device.
void arrive(netdevice* dev) {
    sk_buff* skb = netdev_fixture::packet(dev, 60, 0, 0);
    if (!skb) return;
    static const u8 header[14] = {0x02, 0, 0, 0, 0, 0x11, 0x02, 0, 0, 0, 0, 0x22, 0x88, 0xb5};
    memcpy(skb->data, header, sizeof header);
    skb->protocol = eth_type_trans(skb, dev);
    netif_receive_skb(skb);
}

}  // namespace

KTEST(packet, shared_frame_seen_by_raw_and_datagram_socks) {
    family_ready();
    static netdev_fixture::test_device t;
    KT_EXPECT_EQ(netdev_fixture::add(&t, "tpk%d", 10), 0);
    dev_open(&t.dev);
    socket* raw = bound_socket(SOCK_RAW, &t.dev);
    socket* dgram = bound_socket(SOCK_DGRAM, &t.dev);
    socket* raw2 = bound_socket(SOCK_RAW, &t.dev);
    SOCK_REQUIRE(raw && dgram && raw2);
    arrive(&t.dev);
    sk_buff* a = skb_queue_first(&raw->sk->rcv_queue);
    sk_buff* b = skb_queue_first(&dgram->sk->rcv_queue);
    sk_buff* c = skb_queue_first(&raw2->sk->rcv_queue);
    SOCK_REQUIRE(a && b && c);
    KT_EXPECT_EQ(a->length, 60);
    KT_EXPECT_EQ(a->data[12], 0x88);
    KT_EXPECT_EQ(b->length, 46);
    KT_EXPECT_EQ(c->length, 60);
    auto* from = reinterpret_cast<packet_address*>(b->control);
    KT_EXPECT_EQ(from->ifindex, t.dev.if_index);
    KT_EXPECT_EQ(from->addr_len, 6);
    KT_EXPECT_EQ(from->addr[5], 0x22);
    KT_EXPECT_EQ(from->pkt_type, PACKET_HOST);
    KT_EXPECT_EQ(pkt_part(raw->sk)->stats.packets, 1);
    sock_release(raw);
    sock_release(dgram);
    sock_release(raw2);
    netdev_fixture::remove(&t);
}

KTEST(packet, device_events_stop_and_restart_the_hook) {
    family_ready();
    static netdev_fixture::test_device t, u;
    KT_EXPECT_EQ(netdev_fixture::add(&t, "tpk%d", 10), 0);
    dev_open(&t.dev);
    socket* s = bound_socket(SOCK_RAW, &t.dev);
    SOCK_REQUIRE(s);
    packet_sock_part* po = pkt_part(s->sk);
    KT_EXPECT_EQ(po->running, 1);
    dev_close(&t.dev);
    KT_EXPECT_EQ(po->running, 0);
    KT_EXPECT_EQ(sock_take_error(s->sk), -ENETDOWN);
    dev_open(&t.dev);
    KT_EXPECT_EQ(po->running, 1);
    arrive(&t.dev);
    KT_EXPECT_EQ(skb_queue_len(&s->sk->rcv_queue), 1);

    int old_index = t.dev.if_index;
    netdev_fixture::remove(&t);
    KT_EXPECT_EQ(po->ifindex, -1);
    KT_EXPECT(po->hook.device == nullptr);
    KT_EXPECT_EQ(po->running, 0);
    KT_EXPECT_EQ(sock_take_error(s->sk), -ENETDOWN);
    KT_EXPECT_EQ(netdev_fixture::add(&u, "tpk%d", 10), 0);
    KT_EXPECT(u.dev.if_index != old_index);
    dev_open(&u.dev);
    KT_EXPECT_EQ(po->running, 0);
    // A bind to a device that is down succeeds, leaves the hook off and reports ENETDOWN.
    dev_close(&u.dev);
    packet_address a = {AF_PACKET, test_type, u.dev.if_index, 0, 0, 0, {}};
    KT_EXPECT_EQ(s->ops->bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    KT_EXPECT_EQ(po->running, 0);
    KT_EXPECT_EQ(sock_take_error(s->sk), -ENETDOWN);
    dev_open(&u.dev);
    KT_EXPECT_EQ(po->running, 1);
    sock_release(s);
    netdev_fixture::remove(&u);
}

namespace {

// A frame of `length` bytes of the test type arriving on the device, its bytes counting up.
void arrive_long(netdevice* dev, unsigned length) {
    sk_buff* skb = alloc_skb(32 + length, gfp_kernel);
    if (!skb) return;
    skb_reserve_room(skb, 32);
    u8* p = skb_grow_tail(skb, length);
    for (unsigned i = 0; i < length; ++i) p[i] = u8(i);
    static const u8 header[14] = {0x02, 0, 0, 0, 0, 0x11, 0x02, 0, 0, 0, 0, 0x22, 0x88, 0xb5};
    memcpy(p, header, sizeof header);
    skb->device = dev;
    skb->protocol = eth_type_trans(skb, dev);
    netif_receive_skb(skb);
}

}  // namespace

// Two ring socks share one long frame: each keeps a cut copy in its ring and the whole frame
// on its queue (a clone for the first, the buffer itself for the last), both with the header.
KTEST(packet, ring_copies_of_a_shared_frame) {
    family_ready();
    static netdev_fixture::test_device t;
    KT_EXPECT_EQ(netdev_fixture::add(&t, "tpk%d", 10), 0);
    dev_open(&t.dev);
    socket* s[2] = {bound_socket(SOCK_RAW, &t.dev), bound_socket(SOCK_RAW, &t.dev)};
    SOCK_REQUIRE(s[0] && s[1]);
    const ring_request req = {4096, 1, 2048, 2};
    for (socket* so : s) {
        KT_EXPECT_EQ(pkt_set_ring(so->sk, &req, 0), 0);
        pkt_part(so->sk)->copy_thresh = 1;
    }
    arrive_long(&t.dev, 3000);
    for (socket* so : s) {
        packet_sock_part* po = pkt_part(so->sk);
        auto* h = reinterpret_cast<ring_frame_header*>(po->frame_vec[0]);
        KT_EXPECT_EQ(h->status, RING_USER | RING_COPY);
        KT_EXPECT_EQ(h->len, 3000);
        KT_EXPECT_EQ(h->snaplen, 2048 - 66);
        KT_EXPECT_EQ(h->mac, 66);
        u8* data = po->frame_vec[0] + h->mac;
        KT_EXPECT(data[12] == 0x88 && data[100] == 100 && data[2048 - 67] == u8(2048 - 67));
        sk_buff* q = skb_queue_first(&so->sk->rcv_queue);
        SOCK_REQUIRE(q);
        KT_EXPECT_EQ(q->length, 3000);
        KT_EXPECT(q->data[12] == 0x88 && q->data[2999] == u8(2999));
        KT_EXPECT_EQ(reinterpret_cast<packet_address*>(q->control)->ifindex, t.dev.if_index);
    }
    for (socket* so : s) sock_release(so);
    netdev_fixture::remove(&t);
}
