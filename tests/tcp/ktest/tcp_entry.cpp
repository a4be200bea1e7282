// TCP's entry from IPv4: checksum preparation, refusals of malformed headers, the hand-off to
// a sock (directly, by the prequeue, by the backlog), and ICMP errors quoting a segment.
#include "tcp_fixture.h"
#include "tcp_wire.h"
#include <tavek/tcp_ipv4.h>
#include <tavek/tcp_timer.h>
#include <tavek/inet_sock.h>
#include <tavek/ip.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <asm/checksum.h>
#include "net/core/socket_internal.h"

using namespace tcp_fixture;

namespace {

// The rig's sock in the tables, so that the entry finds it.
bool open_hashed(rig& r) {
    if (!tcp_hashinfo.ehash_size) tcp_init();
    if (!open_sending(r)) return false;
    // The family's tables and timers in place of the rig's doubles.
    tcp_clear_xmit_timers(r.sk);
    tcp_doubles = nullptr;
    tcp_init_xmit_timers(r.sk);
    tcp_sock_hash(r.sk);
    r.sk->on_backlog_rcv = tcp_v4_do_rcv;
    return r.sk->pprev != nullptr;
}

// As IPv4 input calls it, in bottom-half context.
void receive(sk_buff* skb) {
    if (!skb) return;
    local_bh_disable();
    tcp_receive(skb);
    local_bh_enable();
}

// The sock's own reference and one for each armed timer.
int expected_refs(const rig& r) {
    return 1 + (timer_pending(&r.tp->delayed_ack_timer) ? 1 : 0) + (timer_pending(&r.tp->retransmit_timer) ? 1 : 0) +
           (timer_pending(&r.sk->timer) ? 1 : 0);
}

void close_hashed(ktest_context* kt, rig& r) {
    tcp_unhash(r.sk);
    rig_close(kt, r);
}

}  // namespace

KTEST(tcp_entry, checksum_setup_verifies_short_segments_at_once) {
    struct {
        int data_len;
        bool bad;
        int result;
        u8 state;
    } const cases[] = {
        {56, false, 0, CHECKSUM_UNNECESSARY},  // 76 bytes: summed now
        {56, true, -1, CHECKSUM_NONE},
        {57, false, 0, CHECKSUM_NONE},  // 77 bytes: left for later, seeded
        {57, true, 0, CHECKSUM_NONE},
    };
    for (const auto& c : cases) {
        wire_segment w;
        w.data_len = c.data_len;
        w.bad_checksum = c.bad;
        sk_buff* skb = wire(w);
        TCP_REQUIRE(skb);
        KT_EXPECT_EQ(tcp_csum_setup(skb), c.result);
        KT_EXPECT_EQ(skb->csum_state, c.state);
        if (c.state == CHECKSUM_NONE && c.result == 0) {
            // The seed makes the later check come out right or wrong as the segment is.
            bool ok = checksum_fold(skb_checksum(skb, 0, int(skb->length), skb->csum)) == 0;
            KT_EXPECT_EQ(ok, !c.bad);
        }
        kfree_skb(skb);
    }
}

KTEST(tcp_entry, malformed_headers_count_errors_and_get_no_reset) {
    if (!tcp_hashinfo.ehash_size) tcp_init();
    struct {
        int doff_words;
        int header_len;
        bool bad;
        u8 pkt_class;
        int in_segs, in_errs;
    } const cases[] = {
        {4, 20, false, PACKET_HOST, 1, 1},       // data offset below 5
        {15, 20, false, PACKET_HOST, 1, 0},      // header longer than the segment: dropped
        {5, 20, true, PACKET_HOST, 1, 1},        // bad checksum, short
        {5, 20, false, PACKET_OTHERHOST, 0, 0},  // not for this host
        {5, 20, false, PACKET_HOST, 1, 0},       // a closed port: answered, not an error
    };
    for (const auto& c : cases) {
        wire_segment w;
        w.doff_words = c.doff_words;
        w.header_len = c.header_len;
        w.bad_checksum = c.bad;
        w.pkt_class = c.pkt_class;
        w.flags = TCPF_SYN;
        sk_buff* skb = wire(w);
        TCP_REQUIRE(skb);
        u32 segs = tcp_count(&tcp_mib::InSegs), errs = tcp_count(&tcp_mib::InErrs);
        local_bh_disable();
        KT_EXPECT_EQ(tcp_receive(skb), 0);
        local_bh_enable();
        KT_EXPECT_EQ(tcp_count(&tcp_mib::InSegs) - segs, u32(c.in_segs));
        KT_EXPECT_EQ(tcp_count(&tcp_mib::InErrs) - errs, u32(c.in_errs));
    }
    // A long segment with a bad checksum is caught when no sock takes it.
    wire_segment w;
    w.data_len = 200;
    w.bad_checksum = true;
    sk_buff* skb = wire(w);
    TCP_REQUIRE(skb);
    u32 errs = tcp_count(&tcp_mib::InErrs);
    local_bh_disable();
    tcp_receive(skb);
    local_bh_enable();
    KT_EXPECT_EQ(tcp_count(&tcp_mib::InErrs), errs + 1);
}

KTEST(tcp_entry, segments_reach_the_sock_the_reader_or_the_backlog) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_hashed(r));
    sock* sk = r.sk;
    tcp_conn* tp = r.tp;

    // Straight in: the data is queued for reading.
    wire_segment w;
    w.data_len = 100;
    w.flags = TCPF_ACK | TCPF_PSH;
    receive(wire(w));
    KT_EXPECT_EQ(tp->rcv_nxt, PEER_ISN + 1 + 100);
    KT_EXPECT_EQ(sk->refs, expected_refs(r));

    // A busy owner: the segment waits on the backlog.
    sk->user_lock.users = 1;
    w.seq = PEER_ISN + 101;
    receive(wire(w));
    KT_EXPECT(sk->backlog_head != nullptr);
    KT_EXPECT_EQ(tp->rcv_nxt, PEER_ISN + 101);
    sock_unlock_user(sk);
    KT_EXPECT(sk->backlog_head == nullptr);
    KT_EXPECT_EQ(tp->rcv_nxt, PEER_ISN + 201);

    // A sleeping reader: queued for it; past the receive buffer the queue is worked at once.
    tp->reader.task = current;
    w.seq = PEER_ISN + 201;
    receive(wire(w));
    KT_EXPECT_EQ(skb_queue_len(&tp->reader.queue), 1u);
    KT_EXPECT(tp->delack.state_bits & TCP_ACK_TIMER);
    int limit = sk->rcv_limit;
    sk->rcv_limit = tp->reader.queued_bytes;  // the next one overflows
    u32 dropped = net_count(&net_mib::TCPPrequeueDropped);
    w.seq = PEER_ISN + 301;
    receive(wire(w));
    sk->rcv_limit = limit;
    KT_EXPECT_EQ(skb_queue_len(&tp->reader.queue), 0u);
    KT_EXPECT_EQ(tp->reader.queued_bytes, 0);
    KT_EXPECT_EQ(net_count(&net_mib::TCPPrequeueDropped), dropped + 2);
    KT_EXPECT_EQ(tp->rcv_nxt, PEER_ISN + 401);  // both, in order
    tp->reader.task = nullptr;
    KT_EXPECT_EQ(sk->refs, expected_refs(r));
    tcp_clear_xmit_timers(sk);
    close_hashed(kt, r);
}

namespace {

// An ICMP error as ICMP hands it to TCP: its header at the transport pointer, the data at the
// quoted IP header of a segment we sent.
sk_buff* icmp_about(u8 type, u8 code, u32 quoted_seq) {
    sk_buff* skb = alloc_skb(128, gfp_kernel);
    if (!skb) return nullptr;
    skb_reserve_room(skb, 32);
    u8* icmph = skb_grow_tail(skb, 8);
    memset(icmph, 0, 8);
    icmph[0] = type;
    icmph[1] = code;
    skb->transport_hdr = icmph;
    auto* iph = reinterpret_cast<ip_header*>(skb_grow_tail(skb, 20));
    memset(iph, 0, 20);
    iph->version_ihl = 0x45;
    iph->protocol = 6;
    iph->source = LOCAL_ADDR;
    iph->dest = PEER_ADDR;
    auto* th = reinterpret_cast<tcp_header*>(skb_grow_tail(skb, 8));
    th->source = LOCAL_PORT;
    th->dest = PEER_PORT;
    th->seq = quoted_seq;
    skb_shrink_front(skb, 8);
    return skb;
}

void deliver_icmp(u8 type, u8 code, u32 seq) {
    sk_buff* skb = icmp_about(type, code, seq);
    if (!skb) return;
    tcp_icmp_error(skb, 0);
    kfree_skb(skb);
}

}  // namespace

KTEST(tcp_entry, icmp_errors_set_soft_errors_or_close_an_opening) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_hashed(r));
    sock* sk = r.sk;
    tcp_conn* tp = r.tp;
    tp->snd_una = OUR_ISN + 1;
    tp->snd_nxt = OUR_ISN + 1001;

    // A quote too short to hold the ports and sequence is an ICMP input error.
    sk_buff* cut = icmp_about(3, 3, OUR_ISN + 10);
    TCP_REQUIRE(cut);
    skb_cut(cut, 20 + 4);
    u32 in_errors = snmp_sum(icmp_counters, &icmp_mib::InErrors);
    tcp_icmp_error(cut, 0);
    kfree_skb(cut);
    KT_EXPECT_EQ(snmp_sum(icmp_counters, &icmp_mib::InErrors), in_errors + 1);
    KT_EXPECT_EQ(sk->soft_error, 0);

    u32 oow = net_count(&net_mib::OutOfWindowIcmps);
    deliver_icmp(3, 1, OUR_ISN + 5000);
    KT_EXPECT_EQ(net_count(&net_mib::OutOfWindowIcmps), oow + 1);
    KT_EXPECT_EQ(sk->soft_error, 0);

    struct {
        u8 type, code;
        s32 want;
    } const soft[] = {{3, 1, EHOSTUNREACH}, {3, 3, ECONNREFUSED}, {11, 0, EHOSTUNREACH}, {12, 0, EPROTO}};
    for (const auto& c : soft) {
        sk->soft_error = 0;
        deliver_icmp(c.type, c.code, OUR_ISN + 10);
        KT_EXPECT_EQ(sk->soft_error, c.want);
        KT_EXPECT_EQ(sk->error, 0);
        KT_EXPECT_EQ(sk->state, TCP_ESTABLISHED);
    }
    sk->soft_error = 0;
    deliver_icmp(3, 20, OUR_ISN + 10);  // no such code
    deliver_icmp(5, 0, OUR_ISN + 10);   // not an error TCP acts on
    KT_EXPECT_EQ(sk->soft_error, 0);

    // While connecting, a hard error ends the attempt.
    sk->state = TCP_SYN_SENT;
    u32 fails = tcp_count(&tcp_mib::AttemptFails);
    int reports = r.errors_reported;
    deliver_icmp(3, 3, OUR_ISN + 10);
    KT_EXPECT_EQ(sk->state, TCP_CLOSE);
    KT_EXPECT_EQ(sk->error, ECONNREFUSED);
    KT_EXPECT_EQ(r.errors_reported, reports + 1);
    KT_EXPECT_EQ(tcp_count(&tcp_mib::AttemptFails), fails + 1);
    KT_EXPECT(sk->pprev == nullptr);
    KT_EXPECT_EQ(sk->refs, 1);
    sk->error = 0;
    rig_close(kt, r);
}
