// Benchmark loads, not checks of behaviour: bench/tcp-engine boots each pair of suites and
// divides the difference of the emulator's instruction counts by the difference of the
// segments. Both suites of a pair build the same segments; only how many go through the
// engine differs, so building them cancels out with the boot.
#include "tcp_fixture.h"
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

namespace {

constexpr int built = 1100;
sk_buff* segments[built];

enum kind { pure_ack, in_order_data, out_of_order, transmit };

void run(ktest_context* kt, kind what, int n) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    r.quiet = true;
    TCP_REQUIRE(establish(r, true, true, 0));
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
    for (auto& s : segments)
        if (s) {
            kfree_skb(s);
            s = nullptr;
        }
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
