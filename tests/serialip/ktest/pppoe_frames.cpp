// PPP over Ethernet sockets on a test device: the family's slots, a session's frames with
// Ethernet padding, lengths that lie, bad version bytes and strangers' ids, a second socket
// on a taken session, sending, the PADT, relaying, the channel path and the device going down.
#include "tests/netdev/ktest/netdev_fixture.h"
#include "tests/sockets/ktest/sock_fixture.h"
#include "drivers/net/pppoe_internal.h"
#include <tavek/byteorder.h>
#include <tavek/errno.h>
#include <tavek/initcalls.h>

namespace {

const u8 peer[6] = {0x02, 0, 0, 0, 0, 0x22};
const u8 other_peer[6] = {0x02, 0, 0, 0, 0, 0x33};

void family_ready() {
    static bool done;
    sock_fixture::layer_ready();
    netdev_fixture::ready();
    if (!done) {
        pppox_boot_init();
        pppoe_boot_init();
    }
    done = true;
}

pppox_sockaddr address(u16 sid, const u8* remote, const char* dev) {
    pppox_sockaddr sp = {};
    sp.sa_family = AF_PPPOX;
    sp.sa_protocol = PX_PROTO_OE;
    sp.sa_addr.sid = htons(sid);
    memcpy(sp.sa_addr.remote, remote, 6);
    strcpy(sp.sa_addr.dev, dev);
    return sp;
}

socket* session(u16 sid, const u8* remote, const char* dev, int* err) {
    socket* s = nullptr;
    *err = sock_create(AF_PPPOX, SOCK_STREAM, PX_PROTO_OE, &s);
    if (*err) return nullptr;
    pppox_sockaddr sp = address(sid, remote, dev);
    *err = s->ops->connect(s, reinterpret_cast<sockaddr*>(&sp), sizeof sp, 0);
    return s;
}

// A frame of `total` bytes on the wire (padding included) from `from`, Ethernet type
// `type`, PPPoE header fields as given and `n` payload bytes counting up from 1.
void arrive(netdevice* dev, const u8* from, u16 type, u8 ver, u8 code, u16 sid, u16 len_field,
            unsigned n, unsigned total) {
    sk_buff* skb = netdev_fixture::packet(dev, total, 0, 0);
    if (!skb) return;
    u8* d = skb->data;
    memset(d, 0, total);
    memcpy(d, dev->hw_addr, 6);
    memcpy(d + 6, from, 6);
    d[12] = u8(type >> 8), d[13] = u8(type);
    d[14] = ver, d[15] = code, d[16] = u8(sid >> 8), d[17] = u8(sid);
    d[18] = u8(len_field >> 8), d[19] = u8(len_field);
    for (unsigned i = 0; i < n; i++) d[20 + i] = u8(1 + i);
    skb->protocol = eth_type_trans(skb, dev);
    netif_receive_skb(skb);
}

void session_frame(netdevice* dev, const u8* from, u16 sid, unsigned n, unsigned total = 0) {
    if (!total) total = 20 + n < 60 ? 60 : 20 + n;
    arrive(dev, from, ETH_P_PPP_SES, 0x11, 0, sid, u16(n), n, total);
}

int receive(socket* s, u8* buf, int len) {
    iovec v = {buf, size_t(len)};
    msghdr m = {};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    return s->ops->recvmsg(s, &m, len, MSG_DONTWAIT, nullptr);
}

int send(socket* s, const u8* buf, int len) {
    iovec v = {const_cast<u8*>(buf), size_t(len)};
    msghdr m = {};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    return s->ops->sendmsg(s, &m, len, nullptr);
}

int proc_text(char* out, int room) {
    char* start = nullptr;
    int n = pppoe_proc_read(out, &start, 0, room - 1);
    if (n < 0) return n;
    memmove(out, start, size_t(n));
    out[n] = 0;
    return n;
}

}  // namespace

KTEST(pppoe, family_slots) {
    family_ready();
    socket* s = nullptr;
    KT_EXPECT_EQ(sock_create(AF_PPPOX, SOCK_STREAM, 1, &s), -EPROTONOSUPPORT);
    KT_EXPECT_EQ(sock_create(AF_PPPOX, SOCK_STREAM, 5, &s), -EPROTOTYPE);
    KT_EXPECT_EQ(register_pppox_proto(0, &pppoe_proto), -EALREADY);
    KT_EXPECT_EQ(register_pppox_proto(2, &pppoe_proto), -EINVAL);
    KT_EXPECT_EQ(sock_create(AF_PPPOX, SOCK_STREAM, 0, &s), 0);
    SOCK_REQUIRE(s);
    int index = 0;
    KT_EXPECT_EQ(s->ops->ioctl(s, PPPIOCRDCHAN, reinterpret_cast<unsigned long>(&index)), -ENOTCONN);
    KT_EXPECT_EQ(s->sk->state, PX_IDLE);
    u8 b[4] = {};
    KT_EXPECT_EQ(send(s, b, 4), -ENOTCONN);
    pppox_sockaddr sp = address(0x1234, peer, "nodev9");
    KT_EXPECT_EQ(s->ops->connect(s, reinterpret_cast<sockaddr*>(&sp), sizeof sp, 0), -ENODEV);
    KT_EXPECT_EQ(s->ops->connect(s, reinterpret_cast<sockaddr*>(&sp), 10, 0), -EINVAL);
    sock_release(s);
}

KTEST(pppoe, session_frames_trimmed_and_hostile_ones_dropped) {
    family_ready();
    static netdev_fixture::test_device t;
    KT_EXPECT_EQ(netdev_fixture::add(&t, "tpo%d", 10), 0);
    dev_open(&t.dev);
    int err = 0;
    socket* s = session(0x1234, peer, t.dev.name, &err);
    KT_EXPECT_EQ(err, 0);
    SOCK_REQUIRE(s && !err);
    KT_EXPECT_EQ(s->sk->state, PX_CONNECTED);
    sk_buff_queue* q = &s->sk->rcv_queue;

    // Four payload bytes in a padded 60-byte frame: only the four are the session's.
    session_frame(&t.dev, peer, 0x1234, 4);
    KT_EXPECT_EQ(skb_queue_len(q), 1u);
    KT_EXPECT_EQ(skb_queue_first(q)->length, 10u);
    u8 buf[64];
    memset(buf, 0xee, sizeof buf);
    KT_EXPECT_EQ(receive(s, buf, sizeof buf), 4);
    KT_EXPECT(buf[0] == 1 && buf[3] == 4 && buf[4] == 0xee);

    // A length beyond the frame, a bad version/type byte, another id, another sender.
    arrive(&t.dev, peer, ETH_P_PPP_SES, 0x11, 0, 0x1234, 200, 40, 60);
    arrive(&t.dev, peer, ETH_P_PPP_SES, 0x12, 0, 0x1234, 4, 4, 60);
    session_frame(&t.dev, peer, 0x1235, 4);
    session_frame(&t.dev, other_peer, 0x1234, 4);
    KT_EXPECT_EQ(skb_queue_len(q), 0u);

    // A caller's buffer smaller than the payload gets what fits.
    session_frame(&t.dev, peer, 0x1234, 100);
    KT_EXPECT_EQ(receive(s, buf, 3), 3);
    KT_EXPECT(buf[0] == 1 && buf[2] == 3 && buf[3] == 4);

    int mru = 0;
    KT_EXPECT_EQ(s->ops->ioctl(s, PPPIOCRDMRU, reinterpret_cast<unsigned long>(&mru)), 0);
    KT_EXPECT_EQ(mru, 1490);
    int v = 1490;
    KT_EXPECT_EQ(s->ops->ioctl(s, PPPIOCWRMRU, reinterpret_cast<unsigned long>(&v)), -EINVAL);

    char text[256];
    proc_text(text, sizeof text);
    KT_EXPECT(strstr(text, "Id       Address              Device\n") == text);
    KT_EXPECT(strstr(text, "00001234 02:00:00:00:00:22     tpo") != nullptr);

    // A second socket on the taken session fails and leaves the first one's entry alone.
    int err2 = 0;
    socket* s2 = session(0x1234, peer, t.dev.name, &err2);
    KT_EXPECT_EQ(err2, -EALREADY);
    if (s2) sock_release(s2);
    session_frame(&t.dev, peer, 0x1234, 4);
    KT_EXPECT_EQ(skb_queue_len(q), 1u);
    skb_queue_drain(q);

    // Sending: the PPPoE header after the Ethernet one, to the peer.
    skb_queue_drain(&t.sent);
    const u8 payload[10] = {0xc0, 0x21, 1, 1, 0, 4, 0, 0, 0, 0};
    KT_EXPECT_EQ(send(s, payload, 10), 10);
    sk_buff* out = skb_queue_first(&t.sent);
    SOCK_REQUIRE(out);
    KT_EXPECT_EQ(out->length, 14u + 6u + 10u);
    KT_EXPECT(memcmp(out->data, peer, 6) == 0);
    const u8 head[8] = {0x88, 0x64, 0x11, 0x00, 0x12, 0x34, 0x00, 0x0a};
    KT_EXPECT(memcmp(out->data + 12, head, 8) == 0);
    static u8 big[1600];
    KT_EXPECT_EQ(send(s, big, int(t.dev.mtu + t.dev.header_len + 1)), -EMSGSIZE);

    // A PADT for another session changes nothing; one for this session makes it stale.
    arrive(&t.dev, peer, ETH_P_PPP_DISC, 0x11, PADT_CODE, 0x4321, 0, 0, 60);
    KT_EXPECT_EQ(s->sk->state, PX_CONNECTED);
    arrive(&t.dev, peer, ETH_P_PPP_DISC, 0x11, PADT_CODE, 0x1234, 0, 0, 60);
    KT_EXPECT_EQ(s->sk->state, PX_STALE);
    KT_EXPECT_EQ(send(s, payload, 10), -ENOTCONN);

    sock_release(s);
    proc_text(text, sizeof text);
    KT_EXPECT(strstr(text, "00001234") == nullptr);
    netdev_fixture::remove(&t);
}

KTEST(pppoe, channel_relay_and_device_down) {
    family_ready();
    static netdev_fixture::test_device t;
    KT_EXPECT_EQ(netdev_fixture::add(&t, "tpo%d", 10), 0);
    dev_open(&t.dev);
    int e1 = 0, e2 = 0;
    socket* a = session(0x0101, peer, t.dev.name, &e1);
    socket* b = session(0x0202, other_peer, t.dev.name, &e2);
    SOCK_REQUIRE(a && b && !e1 && !e2);

    // Bound to PPP, a padded frame reaches the link with exactly its payload.
    int index = -1;
    KT_EXPECT_EQ(a->ops->ioctl(a, PPPIOCRDCHAN, reinterpret_cast<unsigned long>(&index)), 0);
    KT_EXPECT(a->sk->state & PX_BOUND);
    ppp_link* link = ppp_link_find(index);
    SOCK_REQUIRE(link);
    session_frame(&t.dev, peer, 0x0101, 5);
    KT_EXPECT_EQ(skb_queue_len(&link->h.rq), 1u);
    KT_EXPECT_EQ(skb_queue_first(&link->h.rq)->length, 5u);
    u8 buf[8];
    KT_EXPECT_EQ(receive(a, buf, sizeof buf), -EIO);
    int relay_err = a->ops->ioctl(a, PPPOEIOCRELAY, 0);
    KT_EXPECT_EQ(relay_err, -EBUSY);

    // Frames for b relayed out to a's peer under a's id.
    pppox_sockaddr to = address(0x0101, peer, t.dev.name);
    KT_EXPECT_EQ(b->ops->ioctl(b, PPPOEIOCRELAY, reinterpret_cast<unsigned long>(&to)), 0);
    skb_queue_drain(&t.sent);
    session_frame(&t.dev, other_peer, 0x0202, 6);
    sk_buff* out = skb_queue_first(&t.sent);
    SOCK_REQUIRE(out);
    KT_EXPECT(memcmp(out->data, peer, 6) == 0);
    KT_EXPECT_EQ(out->data[16], 0x01);
    KT_EXPECT_EQ(out->data[17], 0x01);
    KT_EXPECT_EQ(out->length, 14u + 6u + 6u);
    KT_EXPECT_EQ(b->ops->ioctl(b, PPPOEIOCNORELAY, 0), 0);
    KT_EXPECT_EQ(b->ops->ioctl(b, PPPOEIOCNORELAY, 0), -EALREADY);
    pppox_sockaddr nobody = address(0x0303, peer, t.dev.name);
    KT_EXPECT_EQ(b->ops->ioctl(b, PPPOEIOCRELAY, reinterpret_cast<unsigned long>(&nobody)), -EINVAL);

    // The device going down ends both sessions and unregisters a's channel.
    pppox_sock_info* pa = pppox_info(a->sk);
    dev_close(&t.dev);
    KT_EXPECT_EQ(a->sk->state, PX_STALE);
    KT_EXPECT_EQ(b->sk->state, PX_STALE);
    KT_EXPECT_EQ(ppp_channel_index(&pa->chan), -1);
    KT_EXPECT(pa->dev == nullptr);
    sock_release(a);
    sock_release(b);
    netdev_fixture::remove(&t);
}

KTEST(pppoe, device_down_after_padt_drops_the_device_reference) {
    family_ready();
    static netdev_fixture::test_device t;
    KT_EXPECT_EQ(netdev_fixture::add(&t, "tpo%d", 10), 0);
    // What the device holds when down, and up, with no session on it.
    const int down = int(t.dev.refcount);
    dev_open(&t.dev);
    const int before = int(t.dev.refcount);
    int err = 0;
    socket* s = session(0x0404, peer, t.dev.name, &err);
    SOCK_REQUIRE(s && !err);
    KT_EXPECT_EQ(int(t.dev.refcount), before + 1);

    // A stale session still holds the device until the device goes down or it is released.
    arrive(&t.dev, peer, ETH_P_PPP_DISC, 0x11, PADT_CODE, 0x0404, 0, 0, 60);
    KT_EXPECT_EQ(s->sk->state, PX_STALE);
    dev_close(&t.dev);
    KT_EXPECT(pppox_info(s->sk)->dev == nullptr);
    KT_EXPECT_EQ(int(t.dev.refcount), down);
    sock_release(s);
    KT_EXPECT_EQ(int(t.dev.refcount), down);
    // A leaked reference would leave the removal waiting forever.
    if (int(t.dev.refcount) != down) return;
    netdev_fixture::remove(&t);
}
