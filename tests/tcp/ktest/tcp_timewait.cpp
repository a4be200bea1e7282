// TIME-WAIT buckets: the hand-over from a closing sock, the wheels' timeouts, late segments
// and new SYNs, and an active open that takes a bucket's place.
#include "tcp_fixture.h"
#include <tavek/tcp_ipv4.h>
#include <tavek/tcp_timer.h>
#include <tavek/errno.h>
#include <tavek/string.h>

using namespace tcp_fixture;

namespace {

// An established rig in the tables with the family's services, on its own port.
bool open_in_tables(rig& r) {
    // Tables are built once, by whichever test gets here first; a size of zero means they do not
    // exist yet.
    if (!tcp_hashinfo.ehash_size) tcp_init();
    if (!open_sending(r)) return false;
    // The timers are cleared while `tcp_doubles` still points at the services that armed them;
    // only then do the family's own timers take over.
    tcp_clear_xmit_timers(r.sk);
    tcp_doubles = nullptr;
    tcp_init_xmit_timers(r.sk);
    r.sk->num = 0;
    // `tcp_bind_port` returns 0 on success, so any other value fails the open. The bind comes
    // before the hashing, and a set `pprev` then shows that the sock is linked in.
    if (tcp_bind_port(r.sk, LOCAL_PORT)) return false;
    tcp_sock_hash(r.sk);
    return r.sk->pprev != nullptr;
}

// Finds whatever holds the connection's four values and returns it only if it is a bucket. A live
// sock there counts as none, and its lookup reference is given back. The pointer returned is
// borrowed: it is good only while the hash or the wheel still holds the bucket.
tcp_tw_bucket* find_bucket() {
    local_bh_disable();
    sock* s = __tcp_v4_lookup_established(PEER_ADDR, PEER_PORT, LOCAL_ADDR, LOCAL_PORT, 0);
    local_bh_enable();
    if (!s) return nullptr;
    if (s->state != TCP_TIME_WAIT) {
        sock_unref(s);
        return nullptr;
    }
    tcp_tw_bucket* tw = tcp_as_tw(s);
    tcp_tw_put(tw);  // the caller keeps the tables' references only
    return tw;
}

// Takes a bucket off its wheel, then out of the tables. The usual count of 2 becomes 3 here, and
// the last put drops the reference added, so `tw` must not be used afterwards.
void retire(tcp_tw_bucket* tw) {
    // Our own reference, so that the kill cannot free it under us.
    __atomic_add_fetch(&tw->refs, 1, __ATOMIC_RELAXED);
    tcp_tw_deschedule(tw);
    tcp_timewait_kill(tw);
    tcp_tw_put(tw);
}

// Closes the rig's connection into TIME-WAIT; the bucket that replaced it.
tcp_tw_bucket* into_time_wait(rig& r, int substate) {
    // Both directions stand one past their initial numbers, as if only the SYNs had been used. The
    // tests count from these values, and 777 is a mark to follow into the bucket and out again.
    r.tp->snd_nxt = OUR_ISN + 1;
    r.tp->rcv_nxt = PEER_ISN + 1;
    r.tp->ts_recent = 777;
    r.tp->ts_recent_time = tcp_seconds_now();
    tcp_enter_time_wait(r.sk, substate, 0);
    return find_bucket();
}

}  // namespace

KTEST(tcp_timewait, a_closing_sock_leaves_a_bucket_in_its_place) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_in_tables(r));
    // The count is compared with its value at the start, not with zero.
    int live = tcp_tw_live;
    tcp_tw_bucket* tw = into_time_wait(r, TCP_TIME_WAIT);
    TCP_REQUIRE(tw);
    KT_EXPECT_EQ(r.sk->state, TCP_CLOSE);
    KT_EXPECT(r.sk->pprev == nullptr);
    KT_EXPECT(r.sk->prev == nullptr);  // the port stays with the bucket
    KT_EXPECT_EQ(tcp_tw_live, live + 1);
    KT_EXPECT_EQ(tw->substate, TCP_TIME_WAIT);
    KT_EXPECT_EQ(tw->snd_nxt, OUR_ISN + 1);
    KT_EXPECT_EQ(tw->ts_recent, 777u);
    KT_EXPECT_EQ(tw->refs, 2);  // the hash and the wheel
    KT_EXPECT_EQ(tw->death_time - u32(jiffies), TCP_TIMEWAIT_LEN);
    // The port is still taken.
    sock* other = r.sk;
    KT_EXPECT_EQ(tcp_bind_port(other, LOCAL_PORT), 1);
    retire(tw);
    KT_EXPECT_EQ(tcp_tw_live, live);
    KT_EXPECT(find_bucket() == nullptr);
    KT_EXPECT_EQ(tcp_bind_port(other, LOCAL_PORT), 0);
    tcp_put_port(other);
    rig_close(kt, r);
}

KTEST(tcp_timewait, short_waits_go_to_the_calendar_long_ones_to_the_slow_wheel) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_in_tables(r));
    tcp_tw_bucket* tw = into_time_wait(r, TCP_FIN_WAIT2);
    TCP_REQUIRE(tw);
    // Short waits round up to whole slots of 16 ticks: 100 becomes 7 x 16 = 112 and 1 becomes 16.
    // 496 is 31 x 16, the longest wait that still fits; 497 is kept exactly instead of becoming
    // 512.
    struct {
        int timeo;
        u32 lasts;
    } const cases[] = {{100, 112}, {496, 496}, {497, 497}, {6000, 6000}, {1, 16}};
    int live = tcp_tw_live;
    for (const auto& c : cases) {
        tcp_tw_arm(tw, c.timeo);
        KT_EXPECT_EQ(tw->death_time - u32(jiffies), c.lasts);
        KT_EXPECT_EQ(tcp_tw_live, live);  // moved, not added
        KT_EXPECT_EQ(tw->refs, 2);
    }
    retire(tw);
    rig_close(kt, r);
}

namespace {

struct tw_case {
    const char* what;
    int substate;
    int rfc1337;
    u8 flags;
    // Added modulo 2^32, so u32(-100) gives a sequence number 100 below `rcv_nxt`.
    u32 seq_delta;  // from rcv_nxt
    int data_len;
    int want;
    bool survives;
};

}  // namespace

KTEST(tcp_timewait, late_segments_and_new_syns) {
    const tw_case cases[] = {
        {"in-window RST kills", TCP_TIME_WAIT, 0, TCPF_RST, 0, 0, TCP_TW_SUCCESS, false},
        {"RST under rfc1337 only restarts", TCP_TIME_WAIT, 1, TCPF_RST, 0, 0, TCP_TW_SUCCESS, true},
        {"a higher SYN is let in", TCP_TIME_WAIT, 0, TCPF_SYN, 100, 0, TCP_TW_SYN, true},
        {"a lower SYN is answered", TCP_TIME_WAIT, 0, TCPF_SYN, u32(-100), 0, TCP_TW_ACK, true},
        {"a duplicate ACK is answered", TCP_TIME_WAIT, 0, TCPF_ACK, u32(-1), 0, TCP_TW_ACK, true},
        {"the final FIN", TCP_FIN_WAIT2, 0, TCPF_FIN | TCPF_ACK, 0, 0, TCP_TW_ACK, true},
        {"data after our FIN resets", TCP_FIN_WAIT2, 0, TCPF_ACK, 0, 10, TCP_TW_RST, false},
        {"out of window is answered", TCP_FIN_WAIT2, 0, TCPF_ACK, 1u << 30, 10, TCP_TW_ACK, true},
    };
    int saved = sysctl_tcp_rfc1337;
    for (const tw_case& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(open_in_tables(r));
        tcp_tw_bucket* tw = into_time_wait(r, c.substate);
        TCP_REQUIRE(tw);
        // A known window: the 10 bytes at `rcv_nxt` fall inside it, and an offset of 1 << 30 falls
        // far outside.
        tw->rcv_wnd = 4096;
        sysctl_tcp_rfc1337 = c.rfc1337;
        peer_segment p;
        p.flags = c.flags;
        p.seq = tw->rcv_nxt + c.seq_delta;
        p.ack = tw->snd_nxt;
        p.data_len = c.data_len;
        sk_buff* skb = build_segment(p);
        TCP_REQUIRE(skb);
        __atomic_add_fetch(&tw->refs, 1, __ATOMIC_RELAXED);  // the lookup's reference
        int got = tcp_timewait_state_process(tw, skb, reinterpret_cast<tcp_header*>(skb->transport_hdr), skb->length);
        if (got != c.want) ktest_fail_str(kt, __FILE__, __LINE__, "case", c.what, "");
        KT_EXPECT_EQ(got, c.want);
        // The new connection's starting number is passed on in `when`: 65535 + 2 past the bucket's
        // `snd_nxt`, beyond any unscaled window of the old one.
        if (got == TCP_TW_SYN) KT_EXPECT_EQ(TCP_SKB_CB(skb)->when, tw->snd_nxt + 65537);
        // Only these two verdicts leave the lookup's reference with the caller; after the others
        // it has already been dropped.
        if (got == TCP_TW_ACK || got == TCP_TW_SYN) tcp_tw_put(tw);
        kfree_skb(skb);
        // The bucket may be gone by now, so it is looked up afresh instead of being read through
        // `tw`.
        tcp_tw_bucket* left = find_bucket();
        KT_EXPECT_EQ(left != nullptr, c.survives);
        if (left && c.substate == TCP_FIN_WAIT2 && (c.flags & TCPF_FIN)) {
            KT_EXPECT_EQ(left->substate, TCP_TIME_WAIT);
            // The FIN takes one sequence number, from PEER_ISN + 1 to PEER_ISN + 2.
            KT_EXPECT_EQ(left->rcv_nxt, PEER_ISN + 2);
        }
        if (left) retire(left);
        rig_close(kt, r);
    }
    sysctl_tcp_rfc1337 = saved;
}

KTEST(tcp_timewait, connect_takes_over_a_bucket_with_timestamps) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_in_tables(r));
    r.sk->reuse_addr = 1;  // the bucket inherits it, so the port may be bound again
    tcp_tw_bucket* tw = into_time_wait(r, TCP_TIME_WAIT);
    TCP_REQUIRE(tw);
    int live = tcp_tw_live;
    sock* sk = r.sk;
    tcp_conn* tp = r.tp;
    // The same four values again, from the same bound port.
    KT_EXPECT_EQ(tcp_bind_port(sk, LOCAL_PORT), 0);
    sk->state = TCP_SYN_SENT;
    tw->ts_recent_time = 0;
    KT_EXPECT_EQ(tcp_connect_hash(sk), -EADDRNOTAVAIL);  // no timestamps: it must wait
    tw->ts_recent_time = tcp_seconds_now();
    // Zeroed so that the value checked below can only come from the takeover.
    tp->queued_end_seq = 0;
    KT_EXPECT_EQ(tcp_connect_hash(sk), 0);
    KT_EXPECT_EQ(tp->queued_end_seq, OUR_ISN + 1 + 65537);
    KT_EXPECT_EQ(tp->ts_recent, 777u);
    // The takeover removed the bucket, so there is nothing to retire and `tw` is not used again.
    KT_EXPECT_EQ(tcp_tw_live, live - 1);
    local_bh_disable();
    sock* found = __tcp_v4_lookup_established(PEER_ADDR, PEER_PORT, LOCAL_ADDR, LOCAL_PORT, 0);
    local_bh_enable();
    KT_EXPECT(found == sk);
    if (found) tcp_lookup_put(found);
    tcp_change_state(sk, TCP_CLOSE);
    rig_close(kt, r);
}
