// Tunables that are shift counts, and compaction of a buffer with no room left for data:
// out-of-range values must give bounded work and the results of the nearest sane value.
#include "tcp_fixture.h"
#include <tavek/string.h>

using namespace tcp_fixture;

// Sets tunables used as shift counts to values outside their sane range and compares the results
// with those of the nearest good value, then runs compaction on a buffer that it can't copy. The
// tunables are globals, so each case saves its own first and writes it back at the end, also when
// the rig fails to open and the loop breaks off.
KTEST(tcp_memory, window_scale_tunable_out_of_range) {
    int saved = sysctl_tcp_adv_win_scale;
    struct {
        int scale;
        int window_of_1000;
    } cases[] = {
        {2, 750},
        {-2, 250},
        {-31, 0},  // the receive-buffer fit must still end
        {-64, 0},  // a shift count the processor would reduce to 0
        {40, 1000},
        {64, 1000},
    };
    for (auto& c : cases) {
        sysctl_tcp_adv_win_scale = c.scale;
        // A positive scale holds back space >> scale: 1000 - 250 = 750. A negative one leaves just
        // space >> -scale: 250. Far out of range the shifted part is 0, which gives 1000 and 0.
        KT_EXPECT_EQ(tcp_space_to_window(1000), c.window_of_1000);
        rig& r = shared_rig();
        if (!rig_open(r)) break;
        r.tp->advertised_mss = 1460;
        // Starts from nothing, so the fit has to grow the buffer. At scale -31 the window stays 0
        // however large the buffer gets, so growth must stop at a bound and not wait for the
        // window.
        r.sk->rcv_limit = 0;
        tcp_fit_receive_buffer(r.sk);
        KT_EXPECT_EQ(r.sk->rcv_limit > 0 && r.sk->rcv_limit <= sysctl_tcp_rmem[2], true);
        rig_close(kt, r);
    }
    sysctl_tcp_adv_win_scale = saved;
}

KTEST(tcp_memory, application_window_tunable_out_of_range) {
    int saved = sysctl_tcp_app_win;
    auto scale_for = [](int app_win) {
        sysctl_tcp_app_win = app_win;
        u32 rcv_wnd = 0, clamp = 0;
        u8 wscale = 0;
        tcp_initial_window(262144, 1460, &rcv_wnd, &clamp, 1, &wscale);
        return int(wscale);
    };
    int normal = scale_for(31), off = scale_for(0);
    // Scale 2 can offer up to 65535 << 2 = 262140 bytes, just about the space asked for.
    KT_EXPECT_EQ(normal, 2);
    KT_EXPECT_EQ(scale_for(32), normal);
    KT_EXPECT_EQ(scale_for(64), normal);
    // Negative values act like 0, and those above 31 like 31.
    KT_EXPECT_EQ(scale_for(-1), off);

    auto ceiling_for = [&kt](int app_win) {
        sysctl_tcp_app_win = app_win;
        rig& r = shared_rig();
        if (!rig_open(r)) return 0u;
        r.tp->advertised_mss = 536;
        r.sk->rcv_limit = 65536;
        // With both sizes locked as if by the user, the buffer stays at 65536 and the ceiling
        // depends on the tunable alone.
        r.sk->user_set |= SOCK_RCVBUF_LOCK | SOCK_SNDBUF_LOCK;
        r.tp->window_ceiling = 0xffffffff;
        tcp_setup_buffer_space(r.sk);
        u32 ceiling = r.tp->window_ceiling;
        rig_close(kt, r);
        return ceiling;
    };
    u32 ceiling = ceiling_for(31);
    KT_EXPECT_EQ(ceiling_for(64), ceiling);
    KT_EXPECT_EQ(ceiling_for(-5), ceiling_for(0));
    sysctl_tcp_app_win = saved;
}

KTEST(tcp_memory, compaction_of_a_buffer_without_data_room_ends) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    sock* sk = r.sk;
    tcp_conn* tp = r.tp;
    // Head room so deep that a page-sized copy would hold no data.
    const u32 headroom = 3840, len = 100;
    sk_buff* skb = alloc_skb(headroom + len, gfp_kernel);
    TCP_REQUIRE(skb);
    skb_reserve_room(skb, headroom);
    memset(skb->data - 20, 0, 20);
    skb->transport_hdr = skb->data - 20;
    memset(skb_grow_tail(skb, len), 0x5a, len);
    tcp_cb* tcb = TCP_SKB_CB(skb);
    memset(tcb, 0, sizeof *tcb);
    // Starts 1000 bytes past what is expected next, so it belongs in the out-of-order queue.
    tcb->seq = tp->rcv_nxt + 1000;
    tcb->end_seq = tcb->seq + len;
    // The grant comes first, so that the charge is taken from bytes the sock already holds.
    tcp_memory_grant(sk, int(skb->truesize_charge), 1);
    tcp_charge_received(sk, skb);
    __skb_queue_append(&tp->ofo_queue, skb);
    int rmem = sk->rmem_alloc;

    tcp_compact_range(sk, &tp->ofo_queue, skb, skb_queue_end(&tp->ofo_queue), tcb->seq, tcb->end_seq);
    KT_EXPECT_EQ(skb_queue_len(&tp->ofo_queue), 1u);
    // The same buffer must still be queued, not a copy, and its charge must be unchanged.
    KT_EXPECT_EQ(skb_queue_first(&tp->ofo_queue) == skb, true);
    KT_EXPECT_EQ(skb->length, len);
    KT_EXPECT_EQ(sk->rmem_alloc, rmem);
    rig_close(kt, r);
}
