// Benchmark loads, not checks of behaviour: bench/tcp-engine boots each pair of suites and
// divides the difference of the emulator's instruction counts by the difference of the
// segments. Both suites of a pair build the same segments; only how many go through the
// engine differs, so building them cancels out with the boot.
#include "tests/tcp/ktest/tcp_fixture.h"
#include <tavek/kernel.h>
#include <tavek/slab.h>

using namespace tcp_fixture;

KTEST_OWN_BOOT(bench_tcp_ack_base);
KTEST_OWN_BOOT(bench_tcp_ack);
KTEST_OWN_BOOT(bench_tcp_data_base);
KTEST_OWN_BOOT(bench_tcp_data);
KTEST_OWN_BOOT(bench_tcp_ofo_base);
KTEST_OWN_BOOT(bench_tcp_ofo);
KTEST_OWN_BOOT(bench_tcp_xmit_base);
KTEST_OWN_BOOT(bench_tcp_xmit);
KTEST_OWN_BOOT(bench_tcp_resend_base);
KTEST_OWN_BOOT(bench_tcp_resend);
KTEST_OWN_BOOT(bench_tcp_resend_copy_base);
KTEST_OWN_BOOT(bench_tcp_resend_copy);
KTEST_OWN_BOOT(bench_tcp_recovery_ack_base);
KTEST_OWN_BOOT(bench_tcp_recovery_ack);

namespace {

constexpr int built = 1100;
sk_buff* segments[built];

enum kind { pure_ack, in_order_data, out_of_order, transmit };

bool bench_open(rig& r) {
    if (!rig_open(r)) return false;
    r.quiet = true;
    return establish(r, true, true, 0);
}

// Frees the built segments a run did not feed.
void drop_unfed() {
    for (auto& s : segments)
        if (s) {
            kfree_skb(s);
            s = nullptr;
        }
}

// `count` segments of 536 bytes queued and sent at once.
bool send_flight(rig& r, int count, u32 cwnd) {
    tcp_conn* tp = r.tp;
    r.sk->snd_limit = 4 << 20;
    tp->cwnd = cwnd;
    tp->cwnd_clamp = 0xffff;
    for (int i = 0; i < count; i++) queue_data_segment(r, 536, TCPF_ACK);
    tp->snd_wnd = u32(count) * 536;
    tp->last_send_time = u32(jiffies);  // no restart after idleness
    tcp_write_xmit(r.sk, 1);
    return tp->packets_out == u32(count);
}

// Both suites of a pair queue and send the same `built` segments; only how many are resent
// differs. A copy is made when a clone of the segment is still held, as a device would.
void run_resend(ktest_context* kt, bool copy, int n) {
    rig& r = shared_rig();
    TCP_REQUIRE(bench_open(r));
    sock* sk = r.sk;
    TCP_REQUIRE(send_flight(r, built, 0xffff));
    static sk_buff* held[built];
    sk_buff* skb = skb_queue_first(&sk->write_queue);
    for (int i = 0; i < built; i++, skb = skb->next) held[i] = copy ? skb_clone(skb, gfp_kernel) : nullptr;
    skb = skb_queue_first(&sk->write_queue);
    int sent = 0;
    for (int i = 0; i < n; i++, skb = skb->next) sent += tcp_resend_segment(sk, skb) == 0;
    KT_EXPECT_EQ(sent, n);
    for (auto& h : held)
        if (h) {
            kfree_skb(h);
            h = nullptr;
        }
    printk("bench: segments %d\n", n);
    rig_close(kt, r);
}

// A full window of `window` segments in Recovery with most of it SACKed; every ACK repeats the
// scoreboard's one block, so each walks the whole window.
void run_recovery_ack(ktest_context* kt, int n) {
    constexpr int window = 256;
    rig& r = shared_rig();
    TCP_REQUIRE(bench_open(r));
    tcp_conn* tp = r.tp;
    u32 base = tp->snd_una;
    TCP_REQUIRE(send_flight(r, window, window));
    u8 o[40];
    for (int i = 0; i < built; i++) {
        tcp_sack_block b = {base + 536, base + 536 * u32(window - 1)};
        int len = timestamp_option(o, 5000 + u32(i), tp->ts_recent);
        len += sack_option(o + len, &b, 1);
        peer_segment p;
        p.seq = tp->rcv_nxt;
        p.ack = base;
        p.window = u16(tp->snd_wnd >> tp->snd_wscale);
        p.options = o;
        p.options_len = len;
        segments[i] = build_segment(p);
        TCP_REQUIRE(segments[i] != nullptr);
    }
    for (int i = 0; i < n; i++) {
        deliver(r, segments[i]);
        segments[i] = nullptr;
    }
    drop_unfed();
    KT_EXPECT_EQ(tp->cong_state, TCP_CA_Recovery);
    KT_EXPECT_EQ(tp->sacked_out, u32(window - 2));
    printk("bench: segments %d\n", n);
    rig_close(kt, r);
}

void run(ktest_context* kt, kind what, int n) {
    rig& r = shared_rig();
    TCP_REQUIRE(bench_open(r));
    tcp_conn* tp = r.tp;
    sock* sk = r.sk;
    sk->rcv_limit = 4 << 20;
    sk->user_set |= SOCK_RCVBUF_LOCK;
    u8 o[12];
    const u32 hole = what == out_of_order ? 1 : 0;
    const int len = what == pure_ack ? 0 : what == out_of_order ? 4 : 100;
    if (what == pure_ack) tp->snd_nxt = tp->snd_una + 1000000;
    if (what == transmit) {
        tp->cwnd = tp->cwnd_clamp = 0xffff;
        for (int i = 0; i < built; i++) queue_data_segment(r, 536, TCPF_ACK);
        tp->snd_wnd = u32(n) * 536;
        tcp_write_xmit(sk, 1);
        KT_EXPECT_EQ(tp->packets_out, u32(n));
        printk("bench: segments %d\n", n);
        rig_close(kt, r);
        return;
    }
    for (int i = 0; i < built; i++) {
        peer_segment p;
        p.flags = TCPF_ACK;
        p.seq = tp->rcv_nxt + hole + u32(i * len);
        p.ack = what == pure_ack ? tp->snd_una + u32(i + 1) * 100 : tp->snd_una;
        p.window = u16(tp->snd_wnd >> tp->snd_wscale);
        p.data_len = len;
        p.options = o;
        p.options_len = timestamp_option(o, 5000 + u32(i), tp->ts_recent);
        segments[i] = build_segment(p);
        TCP_REQUIRE(segments[i] != nullptr);
    }
    tcp_prediction_on(tp);
    u32 hp_acks = net_count(&net_mib::TCPHPAcks), hp_hits = net_count(&net_mib::TCPHPHits);
    for (int i = 0; i < n; i++) {
        deliver(r, segments[i]);
        segments[i] = nullptr;
        // A reader keeps the receive queue short.
        if (what == in_order_data && skb_queue_len(&sk->rcv_queue) >= 32) {
            __skb_queue_drain(&sk->rcv_queue);
            tp->copied_seq = tp->rcv_nxt;
        }
    }
    drop_unfed();
    // What is measured is the predicted path: every segment (a page grant aside) took it.
    if (what == pure_ack) KT_EXPECT_EQ(net_count(&net_mib::TCPHPAcks) - hp_acks, u32(n));
    if (what == in_order_data) KT_EXPECT(net_count(&net_mib::TCPHPHits) - hp_hits >= u32(n) * 9 / 10);
    if (what == pure_ack) KT_EXPECT_EQ(tp->snd_una, OUR_ISN + 1 + u32(n) * 100);
    if (what == in_order_data) KT_EXPECT_EQ(tp->rcv_nxt, PEER_ISN + 1 + u32(n * len));
    if (what == out_of_order) KT_EXPECT_EQ(skb_queue_len(&tp->ofo_queue), u32(n));
    tp->snd_nxt = tp->snd_una;
    printk("bench: segments %d\n", n);
    rig_close(kt, r);
}

}  // namespace

KTEST(bench_tcp_ack_base, run) { run(kt, pure_ack, 100); }
KTEST(bench_tcp_ack, run) { run(kt, pure_ack, built); }
KTEST(bench_tcp_data_base, run) { run(kt, in_order_data, 100); }
KTEST(bench_tcp_data, run) { run(kt, in_order_data, built); }
KTEST(bench_tcp_ofo_base, run) { run(kt, out_of_order, 100); }
KTEST(bench_tcp_ofo, run) { run(kt, out_of_order, built); }
KTEST(bench_tcp_xmit_base, run) { run(kt, transmit, 100); }
KTEST(bench_tcp_xmit, run) { run(kt, transmit, built); }
KTEST(bench_tcp_resend_base, run) { run_resend(kt, false, 100); }
KTEST(bench_tcp_resend, run) { run_resend(kt, false, built); }
KTEST(bench_tcp_resend_copy_base, run) { run_resend(kt, true, 100); }
KTEST(bench_tcp_resend_copy, run) { run_resend(kt, true, built); }
KTEST(bench_tcp_recovery_ack_base, run) { run_recovery_ack(kt, 100); }
KTEST(bench_tcp_recovery_ack, run) { run_recovery_ack(kt, built); }
