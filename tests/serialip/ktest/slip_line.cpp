// SLIP over a test terminal: the bytes each mode puts on the line, the frames it takes off
// it, header compression switched on by the peer, the receive margin a rebuilt header needs,
// the ioctls and the two line timers.
#include "tests/tty/ktest/tty_fixture.h"
#include "tests/netdev/ktest/netdev_fixture.h"
#include <tavek/slip.h>
#include <tavek/slhc.h>
#include <tavek/sched.h>
#include <tavek/keventd.h>
#include "tests/sched/ktest/sched_fixture.h"
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <asm/checksum.h>

namespace {

sk_buff_queue got;
int keep_frame(sk_buff* skb, netdevice*, packet_handler*) {
    skb_queue_append(&got, skb);
    return 0;
}
packet_handler catcher = {0x0800, nullptr, keep_frame, nullptr, nullptr};

struct slip_line {
    ktty_file file{mkdev(u16(ktty_major), 0)};
    slip_channel* sl = nullptr;
    int unit = -1;

    explicit slip_line(int mode) {
        file.open();
        int disc = N_SLIP;
        unit = file.ioctl(TTY_SET_LDISC, reinterpret_cast<unsigned long>(&disc));
        sl = static_cast<slip_channel*>(file.t()->disc_data);
        if (!sl) return;
        file.ioctl(SIOCSIFENCAP, reinterpret_cast<unsigned long>(&mode));
        rtnl_lock();
        dev_open(sl->dev);
        rtnl_unlock();
        catcher.device = sl->dev;
        dev_add_pack(&catcher);
        ktty_lines[0].out_len = 0;
    }
    ~slip_line() {
        dev_remove_pack(&catcher);
        skb_queue_drain(&got);
        if (sl) {
            rtnl_lock();
            dev_close(sl->dev);
            rtnl_unlock();
        }
        file.close();
    }
    void input(const u8* bytes, int n, const char* flags = nullptr) {
        file.t()->ldisc.receive_buf(file.t(), bytes, flags, n);
        netdev_fixture::run_softirqs();
    }
    void send(const u8* bytes, int n) {
        sk_buff* skb = netdev_fixture::packet(sl->dev, unsigned(n));
        memcpy(skb->data, bytes, unsigned(n));
        sl->dev->transmit(skb, sl->dev);
    }
    // The line's output since the last look.
    int output(u8* out) {
        ktty_line& l = ktty_lines[0];
        const int n = l.out_len;
        memcpy(out, l.out, unsigned(n));
        l.out_len = 0;
        return n;
    }
};

void setup() {
    netdev_fixture::ready();
    ktty_setup();
    if (!slip_ctrls) slip_boot_init();
    skb_queue_init(&got);
}

void put16(u8* p, u32 v) { p[0] = u8(v >> 8), p[1] = u8(v); }

// An IPv4 and TCP acknowledgement with `options` bytes of options in each header and
// `data` bytes after them.
int tcp_packet(u8* p, int options, int data, u32 seq) {
    const int iphl = 20 + options, thl = 20 + options, len = iphl + thl + data;
    memset(p, 0, unsigned(len));
    p[0] = u8(0x40 | (iphl / 4));
    put16(p + 2, u32(len));
    put16(p + 4, 7);
    p[8] = 64, p[9] = 6;
    put16(p + 12, 0xc000), put16(p + 14, 0x0201), put16(p + 16, 0xc000), put16(p + 18, 0x0202);
    for (int i = 20; i < iphl; ++i) p[i] = 1;
    put16(p + 10, ip_fast_csum(p, unsigned(iphl / 4)));
    u8* th = p + iphl;
    put16(th, 1025), put16(th + 2, 23);
    put16(th + 4, seq >> 16), put16(th + 6, seq);
    th[12] = u8((thl / 4) << 4), th[13] = 0x10;
    put16(th + 14, 4096);
    for (int i = 20; i < thl; ++i) th[i] = 1;
    for (int i = 0; i < data; ++i) th[thl + i] = u8(i);
    return len;
}

u8 buf[70000], out[8192];

}  // namespace

KTEST(slip, encodings_on_the_line) {
    setup();
    struct {
        int mode;
        u8 in[4];
        int in_len;
        u8 want[10];
        int want_len;
    } cases[] = {
        {SL_MODE_SLIP, {0x01, 0xc0, 0xdb, 0x02}, 4, {0xc0, 0x01, 0xdb, 0xdc, 0xdb, 0xdd, 0x02, 0xc0}, 8},
        {SL_MODE_SLIP6, {0xff, 0x00}, 2, {0x70, 0x6f, 0x60, 0x30, 0x70}, 5},
        {SL_MODE_SLIP6, {0x12, 0x34, 0x56}, 3, {0x70, 0x34, 0x53, 0x41, 0x46, 0x70}, 6},
    };
    for (auto& c : cases) {
        slip_line l(c.mode);
        KT_EXPECT(l.sl != nullptr);
        if (!l.sl) return;
        KT_EXPECT_EQ(l.unit, int(l.sl->dev->io_base));
        l.send(c.in, c.in_len);
        KT_EXPECT_EQ(l.output(out), c.want_len);
        KT_EXPECT_EQ(memcmp(out, c.want, unsigned(c.want_len)), 0);
    }

    // A terminal that takes a frame in pieces: the rest goes at each wake-up, and the queue
    // runs again once all of it is out.
    slip_line l(SL_MODE_SLIP);
    const u32 sent = l.sl->tx_packets;
    ktty_lines[0].room = 3;
    const u8 five[] = {1, 2, 3, 4, 5};
    l.send(five, 5);
    KT_EXPECT(netif_queue_stopped(l.sl->dev));
    KT_EXPECT(tty_flag(l.file.t(), TTYF_WRITE_WAKEUP));
    for (int i = 0; i < 4 && tty_flag(l.file.t(), TTYF_WRITE_WAKEUP); ++i) {
        ktty_lines[0].room = 3;
        l.file.t()->ldisc.write_wakeup(l.file.t());
    }
    const u8 framed[] = {0xc0, 1, 2, 3, 4, 5, 0xc0};
    KT_EXPECT_EQ(l.output(out), 7);
    KT_EXPECT_EQ(memcmp(out, framed, 7), 0);
    KT_EXPECT_EQ(l.sl->tx_packets, sent + 1);
    KT_EXPECT(!netif_queue_stopped(l.sl->dev));
    ktty_lines[0].room = 1 << 20;
}

KTEST(slip, frames_off_the_line) {
    setup();
    struct {
        const char* what;
        int mode;
        u8 in[16];
        int in_len;
        u8 want[8];
        int want_len;  // -1: nothing delivered
    } cases[] = {
        {"escapes", SL_MODE_SLIP, {0xc0, 0x45, 0xdb, 0xdc, 0xdb, 0xdd, 0x01, 0xc0}, 8, {0x45, 0xc0, 0xdb, 0x01}, 4},
        {"two bytes", SL_MODE_SLIP, {0xc0, 0x45, 0x01, 0xc0}, 4, {}, -1},
        {"escape then other", SL_MODE_SLIP, {0x45, 0xdb, 0x41, 0xdc, 0xc0}, 5, {0x45, 0x41, 0xc0}, 3},
        {"6-bit", SL_MODE_SLIP6, {0x70, 0x34, 0x53, 0x41, 0x46, 0x70}, 6, {0x12, 0x34, 0x56}, 3},
        {"6-bit, foreign", SL_MODE_SLIP6, {0x70, 0x34, 0x20, 0x53, 0x7f, 0x41, 0xff, 0x46, 0x70}, 9, {0x12, 0x34, 0x56}, 3},
    };
    for (auto& c : cases) {
        slip_line l(c.mode);
        l.input(c.in, c.in_len);
        sk_buff* skb = skb_queue_take(&got);
        if (c.want_len < 0) {
            KT_EXPECT(skb == nullptr);
        } else {
            KT_EXPECT(skb != nullptr);
            if (!skb) continue;
            KT_EXPECT_EQ(int(skb->length), c.want_len);
            KT_EXPECT_EQ(memcmp(skb->data, c.want, unsigned(c.want_len)), 0);
            KT_EXPECT_EQ(skb->protocol, 0x0800);
            kfree_skb(skb);
        }
        KT_EXPECT_EQ(l.sl->rx_errors, 0u);
    }

    // A byte flagged by the driver spoils its frame, counted once; the next frame is whole.
    slip_line l(SL_MODE_SLIP);
    const u8 spoiled[] = {0xc0, 0x45, 0x46, 0x47, 0x48, 0xc0, 0x45, 0x46, 0x47, 0xc0};
    const char flags[] = {0, 0, TTY_PARITY, TTY_FRAME, 0, 0, 0, 0, 0, 0};
    const u32 errors = l.sl->rx_errors;
    l.input(spoiled, 10, flags);
    KT_EXPECT_EQ(l.sl->rx_errors, errors + 1);
    sk_buff* skb = skb_queue_take(&got);
    KT_EXPECT(skb && skb->length == 3);
    if (skb) kfree_skb(skb);
    KT_EXPECT(skb_queue_take(&got) == nullptr);

    // 65,536 bytes without an END: an overrun, and the frame is dropped at its END.
    const u32 overruns = l.sl->rx_over_errors;
    memset(buf, 0x45, 65536);
    l.input(buf, 65536);
    const u8 end_then_frame[] = {0xc0, 0x45, 0x46, 0x47, 0xc0};
    l.input(end_then_frame, 5);
    KT_EXPECT_EQ(l.sl->rx_over_errors, overruns + 1);
    skb = skb_queue_take(&got);
    KT_EXPECT(skb && skb->length == 3);
    if (skb) kfree_skb(skb);
    KT_EXPECT(skb_queue_take(&got) == nullptr);
}

KTEST(slip, adaptive_mode_follows_the_peer) {
    setup();
    slip_line l(SL_MODE_ADAPTIVE);
    u8 frame[256];
    // A compressed frame before the peer compressed anything is not taken.
    const u8 early[] = {0xc0, 0xc4, 0x00, 0x12, 0x34, 0x01, 0xc0};
    l.input(early, sizeof early);
    KT_EXPECT(skb_queue_take(&got) == nullptr);
    KT_EXPECT_EQ(l.sl->mode, SL_MODE_ADAPTIVE);

    int n = tcp_packet(buf, 0, 0, 100);
    memcpy(frame, buf, unsigned(n));
    frame[0] = 0x75;
    frame[9] = 0;
    const int m = slip_encode(frame, out, n);
    l.input(out, m);
    KT_EXPECT_EQ(l.sl->mode, SL_MODE_CSLIP);
    KT_EXPECT_EQ(l.sl->dev->hw_type, 257);
    sk_buff* skb = skb_queue_take(&got);
    KT_EXPECT(skb && int(skb->length) == n);
    if (skb) {
        KT_EXPECT_EQ(memcmp(skb->data, buf, unsigned(n)), 0);
        kfree_skb(skb);
    }
    // Now compressed frames are rebuilt: the acknowledgement moved 5, the identification 1.
    const u8 ack[] = {0x84, 0x00, 0x00, 0x05};
    l.input(out, slip_encode(ack, out, 4));
    skb = skb_queue_take(&got);
    KT_EXPECT(skb && skb->length == 40);
    if (skb) {
        KT_EXPECT_EQ(skb->data[0], 0x45);
        KT_EXPECT_EQ(ip_fast_csum(skb->data, 5), 0);
        kfree_skb(skb);
    }

    // And our own TCP packets go out compressed: whole first, then a few bytes.
    n = tcp_packet(buf, 0, 10, 500);
    l.send(buf, n);
    int sent = l.output(out);
    KT_EXPECT(sent >= n + 2);
    KT_EXPECT_EQ(out[1], 0x75);
    n = tcp_packet(buf, 0, 10, 510);
    buf[5] = 8;  // the next identification
    put16(buf + 10, 0);
    put16(buf + 10, ip_fast_csum(buf, 5));
    l.send(buf, n);
    sent = l.output(out);
    KT_EXPECT(sent < n);
    KT_EXPECT_EQ(out[1] & 0x80, 0x80);
}

// Rebuilding a compressed header can add up to 117 bytes (both headers with 40 bytes of
// options, less the 3-byte compressed form): a frame is only taken with room for that.
KTEST(slip, long_options_overrun_the_receive_buffer) {
    setup();
    slip_line l(SL_MODE_CSLIP);
    KT_EXPECT_EQ(l.sl->buffsize, 1152);
    u8 frame[256];
    const int n = tcp_packet(frame, 40, 0, 100);
    frame[0] |= 0x70;
    frame[9] = 0;
    l.input(out, slip_encode(frame, out, n));
    sk_buff* skb = skb_queue_take(&got);
    KT_EXPECT(skb && int(skb->length) == n);
    if (skb) kfree_skb(skb);

    struct { int frame_len; bool taken; } cases[] = {{1032, true}, {1033, false}, {1060, false}};
    for (auto& c : cases) {
        // Mask 0x80: nothing but the identification (up by one) and the data.
        memset(buf, 0x11, unsigned(c.frame_len));
        buf[0] = 0x80, buf[1] = 0x00, buf[2] = 0x00;
        const u32 overruns = l.sl->rx_over_errors;
        static u8 line[3000];
        l.input(line, slip_encode(buf, line, c.frame_len));
        skb = skb_queue_take(&got);
        if (c.taken) {
            KT_EXPECT(skb && int(skb->length) == c.frame_len - 3 + 120);
            KT_EXPECT_EQ(l.sl->rx_over_errors, overruns);
        } else {
            KT_EXPECT(skb == nullptr);
            KT_EXPECT_EQ(l.sl->rx_over_errors, overruns + 1);
        }
        if (skb) kfree_skb(skb);
    }
}

KTEST(slip, ioctls_and_mtu) {
    setup();
    slip_line l(SL_MODE_ADAPTIVE);
    char name[IFNAMSIZ] = {};
    KT_EXPECT_EQ(l.file.ioctl(SIOCGIFNAME, reinterpret_cast<unsigned long>(name)), 0);
    KT_EXPECT_STREQ(name, l.sl->dev->name);
    int v = SL_MODE_CSLIP | SL_MODE_ADAPTIVE;
    KT_EXPECT_EQ(l.file.ioctl(SIOCSIFENCAP, reinterpret_cast<unsigned long>(&v)), 0);
    v = -1;
    KT_EXPECT_EQ(l.file.ioctl(SIOCGIFENCAP, reinterpret_cast<unsigned long>(&v)), 0);
    KT_EXPECT_EQ(v, SL_MODE_CSLIP);
    KT_EXPECT_EQ(l.sl->dev->hw_type, 257);
    KT_EXPECT_EQ(l.file.ioctl(SIOCSIFHWADDR_SLIP, 0), -EINVAL);
    struct { unsigned set, get; int value, result; } timers[] = {
        {SIOCSKEEPALIVE, SIOCGKEEPALIVE, 256, -EINVAL}, {SIOCSKEEPALIVE, SIOCGKEEPALIVE, -1, -EINVAL},
        {SIOCSOUTFILL, SIOCGOUTFILL, 300, -EINVAL},     {SIOCSKEEPALIVE, SIOCGKEEPALIVE, 0, 0},
        {SIOCSOUTFILL, SIOCGOUTFILL, 0, 0},
    };
    for (auto& t : timers) {
        v = t.value;
        KT_EXPECT_EQ(l.file.ioctl(t.set, reinterpret_cast<unsigned long>(&v)), t.result);
        KT_EXPECT_EQ(l.file.ioctl(t.get, reinterpret_cast<unsigned long>(&v)), 0);
        KT_EXPECT_EQ(v, 0);
    }

    netdevice* dev = l.sl->dev;
    KT_EXPECT_EQ(dev->change_mtu(dev, 67), -EINVAL);
    KT_EXPECT_EQ(dev->change_mtu(dev, 65535), -EINVAL);
    KT_EXPECT_EQ(dev->change_mtu(dev, 1500), 0);
    KT_EXPECT_EQ(l.sl->buffsize, 3000);
    KT_EXPECT_EQ(int(dev->mtu), 1500);
    KT_EXPECT_EQ(dev->change_mtu(dev, 296), 0);
    KT_EXPECT_EQ(l.sl->buffsize, 1152);
    KT_EXPECT_EQ(dev->flags & (IFF_POINTOPOINT | IFF_NOARP), IFF_POINTOPOINT | IFF_NOARP);

    // Attaching needs network administration.
    ktty_file other{mkdev(u16(ktty_major), 1)};
    KT_EXPECT_EQ(other.open(), 0);
    const unsigned long caps = current->caps_effective;
    current->caps_effective &= ~(1ul << CAP_NET_ADMIN);
    int disc = N_SLIP;
    KT_EXPECT_EQ(other.ioctl(TTY_SET_LDISC, reinterpret_cast<unsigned long>(&disc)), -EPERM);
    current->caps_effective = caps;
    KT_EXPECT_EQ(other.t()->ldisc.num, 0);
    other.close();

    // The line timers set through the device, from any socket: only network administration
    // may change them, or anyone could hang the line up.
    interface_request ifr = {};
    strncpy(ifr.name, dev->name, IFNAMSIZ);
    struct { unsigned set, get; } device_timers[] = {{SIOCSKEEPALIVE, SIOCGKEEPALIVE},
                                                     {SIOCSOUTFILL, SIOCGOUTFILL}};
    for (auto& t : device_timers) {
        current->caps_effective &= ~(1ul << CAP_NET_ADMIN);
        ifr.value = 1;
        KT_EXPECT_EQ(dev_ioctl(t.set, &ifr), -EPERM);
        ifr.value = -1;
        KT_EXPECT_EQ(dev_ioctl(t.get, &ifr), 0);
        KT_EXPECT_EQ(ifr.value, 0);
        current->caps_effective = caps;
        ifr.value = 7;
        KT_EXPECT_EQ(dev_ioctl(t.set, &ifr), 0);
        ifr.value = -1;
        KT_EXPECT_EQ(dev_ioctl(t.get, &ifr), 0);
        KT_EXPECT_EQ(ifr.value, 7);
        ifr.value = 0;
        KT_EXPECT_EQ(dev_ioctl(t.set, &ifr), 0);
    }
    KT_EXPECT(!timer_pending(&l.sl->keepalive_timer) && !timer_pending(&l.sl->outfill_timer));
}

// A keepalive of 1 s with no delimiter coming in hangs the line up after at most two
// intervals; an outfill of 1 s puts lone delimiters on an idle line.
KTEST(slip, keepalive_and_outfill) {
    setup();
    if (!keventd_started) keventd_start();
    slip_line l(SL_MODE_SLIP);
    int v = 1;
    KT_EXPECT_EQ(l.file.ioctl(SIOCSOUTFILL, reinterpret_cast<unsigned long>(&v)), 0);
    const unsigned long start = jiffies;
    KT_EXPECT(test_run_until([] { return ktty_lines[0].out_len >= 2; }, 3 * HZ));
    // The first interval only arms the wait; each later idle one sends a delimiter.
    KT_EXPECT(long(jiffies - start) >= 2 * HZ);
    int n = l.output(out);
    for (int i = 0; i < n; ++i) KT_EXPECT_EQ(out[i], SLIP_END);
    v = 0;
    KT_EXPECT_EQ(l.file.ioctl(SIOCSOUTFILL, reinterpret_cast<unsigned long>(&v)), 0);
    KT_EXPECT(!timer_pending(&l.sl->outfill_timer));

    v = 1;
    KT_EXPECT_EQ(l.file.ioctl(SIOCSKEEPALIVE, reinterpret_cast<unsigned long>(&v)), 0);
    // Delimiters coming in keep it alive.
    for (int i = 0; i < 4; ++i) {
        const u8 end = SLIP_END;
        l.input(&end, 1);
        test_run_until([] { return false; }, HZ / 2);
    }
    KT_EXPECT(l.file.t()->disc_data == l.sl);
    slip_channel* sl = l.sl;
    KT_EXPECT(test_run_until([sl] { return sl->tty == nullptr; }, 3 * HZ));
    KT_EXPECT_EQ(l.file.t()->ldisc.num, 0);
    l.sl = nullptr;
    rtnl_lock();
    dev_close(sl->dev);
    rtnl_unlock();
}

// A keepalive set on a channel before its line attaches again only arms the test at its
// first expiry: the silent line is hung up two intervals after the attach, not one.
KTEST(slip, keepalive_set_before_attach) {
    setup();
    if (!keventd_started) keventd_start();
    slip_line l(SL_MODE_SLIP);
    int v = 1;
    KT_EXPECT_EQ(l.file.ioctl(SIOCSKEEPALIVE, reinterpret_cast<unsigned long>(&v)), 0);
    int disc = 0;
    KT_EXPECT_EQ(l.file.ioctl(TTY_SET_LDISC, reinterpret_cast<unsigned long>(&disc)), 0);
    KT_EXPECT(!timer_pending(&l.sl->keepalive_timer));
    disc = N_SLIP;
    const unsigned long start = jiffies;
    // The same process gets its channel back, interval and all.
    KT_EXPECT_EQ(l.file.ioctl(TTY_SET_LDISC, reinterpret_cast<unsigned long>(&disc)), l.unit);
    slip_channel* sl = static_cast<slip_channel*>(l.file.t()->disc_data);
    KT_EXPECT(sl == l.sl);
    if (sl != l.sl) return;
    KT_EXPECT_EQ(int(sl->keepalive), 1);
    KT_EXPECT(timer_pending(&sl->keepalive_timer));
    KT_EXPECT(test_run_until([sl] { return sl->tty == nullptr; }, 4 * HZ));
    KT_EXPECT(long(jiffies - start) >= 2 * HZ);
    KT_EXPECT_EQ(l.file.t()->ldisc.num, 0);
    l.sl = nullptr;
    rtnl_lock();
    dev_close(sl->dev);
    rtnl_unlock();
}
