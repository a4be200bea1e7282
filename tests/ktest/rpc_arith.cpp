// The transport's arithmetic: timeouts advanced per retry, the UDP congestion window and the
// round-trip estimator.
#include <tavek/ktest.h>
#include <tavek/rpc_xprt.h>
#include <tavek/string.h>
#include <tavek/errno.h>

KTEST(rpc, adjust_timeout_steps_doubles_and_caps) {
    struct row {
        unsigned long initial, step, max;
        bool doubling;
        s16 tries;
        unsigned long want[6];  // to_current after each call
        bool minor[6];
    } rows[] = {
        // Linear, five retries: minor five times, then the initial value grows.
        {500, 500, 2500, false, 5, {1000, 1500, 2000, 2500, 2500, 1000}, {1, 1, 1, 1, 1, 0}},
        // Doubling without a cap.
        {100, 0, 0, true, 9, {200, 400, 800, 1600, 3200, 6400}, {1, 1, 1, 1, 1, 1}},
        // Doubling stopped by the cap.
        {100, 0, 300, true, 9, {200, 300, 300, 300, 300, 300}, {1, 1, 1, 1, 1, 1}},
        // A zero timeout is mended.
        {0, 0, 0, false, 1, {500, 500, 500, 500, 500, 500}, {1, 0, 0, 0, 0, 0}},
    };
    for (auto& r : rows) {
        rpc_timeout_set to{r.initial, r.initial, r.max, r.step, 0, r.tries, u8(r.doubling)};
        for (int i = 0; i < 6; i++) {
            bool minor = xprt_adjust_timeout(&to);
            KT_EXPECT_EQ(minor, r.minor[i]);
            KT_EXPECT_EQ(to.to_current, r.want[i]);
        }
    }
    rpc_timeout_set to{};
    xprt_set_timeout(&to, 5, 110);
    KT_EXPECT_EQ(to.to_current, 110);
    KT_EXPECT_EQ(to.to_max, 550);
    KT_EXPECT_EQ(to.to_reserve_wait, 550);
    KT_EXPECT_EQ(to.to_tries_left, 5);
}

KTEST(rpc, udp_window_halves_and_grows_back) {
    static rpc_xprt x;
    memset(&x, 0, sizeof x);
    rpc_wait_queue* queues[] = {&x.sending, &x.resend, &x.pending, &x.backlog};
    for (rpc_wait_queue* q : queues) q->tasks = LIST_HEAD_INIT(q->tasks);
    x.no_congestion_control = 1;  // nothing waits to be granted
    x.cwnd = 256;
    xprt_update_cwnd(&x, -ETIMEDOUT);
    KT_EXPECT_EQ(x.cwnd, 256);
    // A reply while the window is full grows it by about one request per window.
    x.congestion = 256;
    xprt_update_cwnd(&x, 100);
    KT_EXPECT_EQ(x.cwnd, 256 + (65536 + 128) / 256);
    for (int i = 0; i < 2000; i++) {
        x.congestion = x.cwnd;
        xprt_update_cwnd(&x, 100);
    }
    KT_EXPECT_EQ(x.cwnd, 4096);
    xprt_update_cwnd(&x, -ETIMEDOUT);
    KT_EXPECT_EQ(x.cwnd, 2048);
    // A reply while the window has room leaves it alone.
    x.congestion = 256;
    xprt_update_cwnd(&x, 100);
    KT_EXPECT_EQ(x.cwnd, 2048);
}

KTEST(rpc, rtt_estimator) {
    rpc_rtt_state rtt;
    rpc_rtt_init(&rtt, 110);
    for (unsigned c = 0; c <= 5; c++) KT_EXPECT_EQ(rpc_rtt_timeout(&rtt, c), 110);
    // Short round trips bring the estimate down to the mean (31 / 8) plus a deviation of 3.
    for (int i = 0; i < 200; i++) rpc_rtt_update(&rtt, 1, 3);
    KT_EXPECT_EQ(rpc_rtt_timeout(&rtt, 1), 3 + 3);
    KT_EXPECT_EQ(rpc_rtt_timeout(&rtt, 2), 110);
    rpc_rtt_update(&rtt, 0, 1000);
    KT_EXPECT_EQ(rpc_rtt_timeout(&rtt, 0), 110);
    for (int i = 0; i < 200; i++) rpc_rtt_update(&rtt, 3, 100000);
    KT_EXPECT_EQ(rpc_rtt_timeout(&rtt, 3), 6000);
    // The deviation never drops below 2.
    rtt.sdrtt[3] = 0;
    rpc_rtt_update(&rtt, 4, long(rtt.srtt[3] >> 3));
    KT_EXPECT_EQ(rtt.sdrtt[3], 2);
    // A base below 20 ticks starts with a zero mean.
    rpc_rtt_init(&rtt, 10);
    KT_EXPECT_EQ(rtt.srtt[0], 0);
    KT_EXPECT_EQ(rpc_rtt_timeout(&rtt, 1), 20);
}
