// The TCP engine against segments an independent encoder made. The host hands over a capture
// (link type 101, raw IPv4) of the peer's side of a connection, with sequence numbers counted
// from 0 on both sides; this case opens a connection, then rebases and feeds each segment and
// prints the engine's state after it. What the engine sends is printed as hex by the harness,
// from which the host rebuilds a capture for its own decoder.
#include "tcp_loss_fixture.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/timer.h>
#include <asm/setup.h>

KTEST_OWN_BOOT(tcp_peer);
KTEST_OWN_BOOT(tcp_peer_sack);

using namespace tcp_fixture;

namespace {

u32 be32(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }
u16 be16(const u8* p) { return u16((p[0] << 8) | p[1]); }
u32 le32(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }

void put_be32(u8* p, u32 v) { p[0] = u8(v >> 24), p[1] = u8(v >> 16), p[2] = u8(v >> 8), p[3] = u8(v); }

// Our side's timestamps echo what we sent: the capture's echo is counted from our first one,
// and its SACK blocks from our initial sequence number.
void rebase_options(u8* opts, int n, u32 our_ts_base) {
    for (int i = 0; i < n;) {
        if (opts[i] == TCPOPT_EOL) return;
        if (opts[i] == TCPOPT_NOP) {
            i++;
            continue;
        }
        if (i + 1 >= n || opts[i + 1] < 2 || i + opts[i + 1] > n) return;
        if (opts[i] == TCPOPT_TIMESTAMP && opts[i + 1] == 10) {
            u32 echo = be32(opts + i + 6);
            if (echo) echo += our_ts_base;
            put_be32(opts + i + 6, echo);
        }
        if (opts[i] == TCPOPT_SACK)
            for (int at = i + 2; at + 4 <= i + opts[i + 1]; at += 4) put_be32(opts + at, be32(opts + at) + OUR_ISN);
        i += opts[i + 1];
    }
}

// Feeds every segment of the capture, rebased; `after` runs once each one was taken.
template <typename F> void feed_capture(ktest_context* kt, rig& r, F&& after) {
    const u8* image = reinterpret_cast<const u8*>(initrd_image_start);
    u32 size = u32(initrd_image_end - initrd_image_start);
    TCP_REQUIRE(image && size >= 24);
    TCP_REQUIRE(le32(image) == 0xa1b2c3d4 && le32(image + 20) == 101);
    r.sk->state = TCP_SYN_SENT;
    TCP_REQUIRE(tcp_connect(r.sk) == 0);
    u32 our_ts_base = u32(jiffies) - 1;

    int step = 0;
    for (u32 at = 24; at + 16 <= size; step++) {
        u32 caplen = le32(image + at + 8);
        const u8* ip = image + at + 16;
        at += 16 + caplen;
        if (at > size || caplen < 20) break;
        u32 ihl = u32(ip[0] & 15) * 4;
        u32 total = be16(ip + 2);
        if (total > caplen || ihl < 20 || total < ihl + 20) {
            printk("tcp-peer step %d malformed\n", step);
            continue;
        }
        const u8* tcp = ip + ihl;
        u32 len = total - ihl;
        u32 hlen = u32(tcp[12] >> 4) * 4;
        if (hlen < 20 || hlen > len) hlen = 20;
        static u8 opts[40];
        int optlen = int(hlen) - 20;
        memcpy(opts, tcp + 20, size_t(optlen));
        rebase_options(opts, optlen, our_ts_base);
        peer_segment p;
        p.flags = tcp[13];
        p.seq = be32(tcp + 4) + PEER_ISN;
        p.ack = be32(tcp + 8) + OUR_ISN;
        p.window = be16(tcp + 14);
        p.urg = be16(tcp + 18);
        p.options = opts;
        p.options_len = optlen;
        p.data = tcp + hlen;
        p.data_len = int(len - hlen);
        p.tos = ip[1];
        after(step, deliver(r, p));
    }
    printk("tcp-peer done %d\n", step);
}

}  // namespace

KTEST(tcp_peer, replay) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    feed_capture(kt, r, [&](int step, int result) {
        tcp_conn* tp = r.tp;
        // A reader takes what arrived, so that a long replay never runs out of window.
        __skb_queue_drain(&r.sk->rcv_queue);
        tp->copied_seq = tp->rcv_nxt;
        printk("tcp-peer step %d result %d state %d rcv %u una %u nxt %u sacks %d ofo %u error %d urgent %x\n",
               step, result, r.sk->state, tp->rcv_nxt - PEER_ISN, tp->snd_una - OUR_ISN, tp->snd_nxt - OUR_ISN,
               tp->sack_count, skb_queue_len(&tp->ofo_queue), r.sk->error, tp->urgent_state);
    });
    rig_close(kt, r);
}

// The peer's ACKs to eight segments of ours: after the SYN-ACK the segments go out, and every
// later ACK is followed by the scoreboard and a check that its counts match its marks.
KTEST(tcp_peer_sack, replay) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    feed_capture(kt, r, [&](int step, int result) {
        tcp_conn* tp = r.tp;
        if (step == 0 && r.sk->state == TCP_ESTABLISHED) {
            tp->cwnd = 10;
            tp->last_send_time = u32(jiffies);
            for (int i = 0; i < 8; i++) queue_data_segment(r, 1000);
            tcp_write_xmit(r.sk, 1);
        }
        tcp_loss::expect_scoreboard(kt, r, 1000 + step);
        printk("tcp-peer step %d result %d state %d cong %d una %u nxt %u sacked %u lost %u retrans %u "
               "packets %u\n",
               step, result, r.sk->state, tp->cong_state, tp->snd_una - OUR_ISN, tp->snd_nxt - OUR_ISN,
               tp->sacked_out, tp->lost_out, tp->retrans_out, tp->packets_out);
    });
    rig_close(kt, r);
}
