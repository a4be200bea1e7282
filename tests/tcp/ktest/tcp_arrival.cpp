// TCP segment arrival: the handshake and its failures, PAWS, sequence checks, resets and FINs
// in every state, the close-down states, and the predicted paths.
#include "tcp_fixture.h"
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/timer.h>

using namespace tcp_fixture;

namespace {

// The peer's next data or ACK segment on an established rig, timestamps as negotiated.
peer_segment from_peer(rig& r, u8 flags, int data_len, u8* opt_space, u32 tsval = 2000) {
    // Builds the segment the connection expects next: its sequence number is rcv_nxt and it
    // acknowledges up to snd_nxt. Tests that need another window, an urgent pointer or a bad
    // checksum alter the result before delivering it. The options are written into opt_space and
    // the segment keeps a pointer to it, so the caller's buffer must outlive the delivery.
    peer_segment p;
    p.flags = flags;
    p.seq = r.tp->rcv_nxt;
    p.ack = r.tp->snd_nxt;
    p.window = 1000;
    p.data_len = data_len;
    // The default tsval of 2000 lies above the 1000 that ts_recent holds after an option-carrying
    // handshake, so a segment is not old by timestamp unless the test asks for it.
    if (r.tp->timestamps_on) {
        p.options = opt_space;
        p.options_len = timestamp_option(opt_space, tsval, r.tp->ts_recent);
    }
    return p;
}

// A multiple of four bytes, as a TCP header needs. Bytes 16 to 19 are patched by the SYN-SENT
// test, so any change of layout must keep that position or move the patch with it.
const u8 synack_opts_ts[] = {2, 4, 5, 0xb4, 1, 1, 4, 2, 1, 1, 8, 10, 0, 0, 3, 0xe8, 0, 0, 0, 0, 1, 3, 3, 7};

}  // namespace

KTEST(tcp_arrival, active_open_takes_the_options) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    // The counters are shared with other connections, so the test notes the value beforehand and
    // checks the difference, not an absolute number.
    u32 estab = tcp_count(&tcp_mib::CurrEstab);
    TCP_REQUIRE(establish(r, true, true, 7, 1400));
    tcp_conn* tp = r.tp;
    KT_EXPECT_EQ(r.sk->state, TCP_ESTABLISHED);
    KT_EXPECT_EQ(tp->timestamps_on, 1);
    // The plain 20 byte header plus 12 bytes of timestamp option, which every later segment of
    // this connection must make room for.
    KT_EXPECT_EQ(tp->hdr_bytes, 32);
    KT_EXPECT_EQ(tp->wscale_on, 1);
    KT_EXPECT_EQ(tp->snd_wscale, 7);
    KT_EXPECT_EQ(tp->sack_flags, TCP_SACK_ON | TCP_SACK_FACK);
    KT_EXPECT_EQ(tp->mss_ceiling, 1400);
    // The peer's limit of 1400 less the 12 timestamp bytes. The next value is our own
    // announcement, which the peer's 1400 does not lower.
    KT_EXPECT_EQ(tp->cur_mss, 1388);
    KT_EXPECT_EQ(tp->advertised_mss, 1448);
    // A SYN takes one sequence number, so both directions stand one past their initial number once
    // the handshake is over.
    KT_EXPECT_EQ(tp->rcv_nxt, PEER_ISN + 1);
    KT_EXPECT_EQ(tp->snd_una, OUR_ISN + 1);
    KT_EXPECT_EQ(tp->packets_out, 0u);
    KT_EXPECT_EQ(tp->ts_recent, 1000u);
    KT_EXPECT(skb_queue_empty(&r.sk->write_queue));
    KT_EXPECT_EQ(tcp_count(&tcp_mib::CurrEstab), estab + 1);
    // A scaled window during establishment keeps prediction off.
    KT_EXPECT_EQ(tp->prediction_word, 0u);
    const sent_segment* ack = last_sent(r);
    TCP_REQUIRE(ack != nullptr);
    KT_EXPECT_EQ(ack->flags, TCPF_ACK);
    KT_EXPECT_EQ(ack->ack, PEER_ISN + 1);
    KT_EXPECT_EQ(ack->header_len, 32);
    KT_EXPECT(ack->checksum_ok);
    rig_close(kt, r);
}

// An answer in SYN-SENT can fail in several ways, and each must leave the attempt running except a
// reset that acknowledges our SYN. The result column is what deliver returns: 1 is the value that
// the orphan test further down expects where a reset is due, 0 means the segment is dropped or
// consumed.
KTEST(tcp_arrival, syn_sent_refuses_what_is_not_its_answer) {
    enum kind { wrong_ack, old_echo, rst_no_ack, rst_with_ack, no_syn };
    struct {
        kind what;
        int result;
        int error;
    } cases[] = {{wrong_ack, 1, 0}, {old_echo, 1, 0}, {rst_no_ack, 0, 0}, {rst_with_ack, 0, ECONNREFUSED}, {no_syn, 0, 0}};
    for (auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(rig_open(r));
        r.quiet = true;
        r.sk->state = TCP_SYN_SENT;
        // A marker that differs from what the answer's options would set. Finding it unchanged
        // afterwards shows that a refused segment did not write its options into the connection.
        r.tp->mss_ceiling = 999;
        TCP_REQUIRE(tcp_connect(r.sk) == 0);
        u32 paws = net_count(&net_mib::PAWSActive);
        u8 opts[24];
        // Each case works on a copy, because the echo field is patched below and the table is
        // shared.
        memcpy(opts, synack_opts_ts, sizeof opts);
        // An echo 100000 ticks in the past predates the SYN just sent, so the answer must belong
        // to an earlier connection. The unsigned subtraction may wrap without harm, since
        // timestamps are compared modulo 2^32.
        u32 echo = c.what == old_echo ? u32(jiffies) - 100000 : u32(jiffies);
        // The option carries the echo in network byte order, so the most significant byte goes
        // first.
        opts[16] = u8(echo >> 24), opts[17] = u8(echo >> 16), opts[18] = u8(echo >> 8), opts[19] = u8(echo);
        peer_segment p;
        p.flags = TCPF_SYN | TCPF_ACK;
        if (c.what == rst_no_ack) p.flags = TCPF_RST;
        if (c.what == rst_with_ack) p.flags = TCPF_RST | TCPF_ACK;
        if (c.what == no_syn) p.flags = TCPF_ACK;
        p.seq = PEER_ISN;
        // Our SYN used up OUR_ISN, so OUR_ISN + 1 is the one valid acknowledgment; + 7 covers data
        // that was never sent. The no_syn case keeps the valid number, so the absent SYN alone
        // makes it fail.
        p.ack = c.what == wrong_ack ? OUR_ISN + 7 : OUR_ISN + 1;
        p.options = opts;
        p.options_len = 24;
        KT_EXPECT_EQ(deliver(r, p), c.result);
        if (c.what == rst_with_ack) {
            KT_EXPECT_EQ(r.sk->error, ECONNREFUSED);
            KT_EXPECT_EQ(r.sk->state, TCP_CLOSE);
        } else {
            KT_EXPECT_EQ(r.sk->state, TCP_SYN_SENT);
            // The options of a refused answer are not kept.
            KT_EXPECT_EQ(r.tp->wscale_on, 0);
            KT_EXPECT_EQ(r.tp->sack_flags, 0);
            KT_EXPECT_EQ(r.tp->mss_ceiling, 999);
        }
        // A wrong acknowledgment and an old echo both return 1. This counter tells the two
        // refusals apart, as it moves for the old echo alone.
        KT_EXPECT_EQ(net_count(&net_mib::PAWSActive), paws + (c.what == old_echo ? 1 : 0));
        rig_close(kt, r);
    }
}

// Both ends send a SYN before seeing the other's, so the connection goes from SYN-SENT through
// SYN-RECV to ESTABLISHED instead of straight there.
KTEST(tcp_arrival, crossed_syns_answer_with_a_synack) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    r.sk->state = TCP_SYN_SENT;
    // Room enough that our SYN offers a scale.
    r.sk->rcv_limit = 4 * 87380;
    TCP_REQUIRE(tcp_connect(r.sk) == 0);
    // Makes sure that a scale really was offered; otherwise the later check that it is withdrawn
    // would pass without proving anything.
    KT_EXPECT(r.tp->rcv_wscale != 0);
    forget_sent(r);
    peer_segment p;
    p.flags = TCPF_SYN;
    p.seq = PEER_ISN;
    p.window = 8000;
    KT_EXPECT_EQ(deliver(r, p), 0);
    KT_EXPECT_EQ(r.sk->state, TCP_SYN_RECV);
    KT_EXPECT_EQ(r.tp->rcv_nxt, PEER_ISN + 1);
    KT_EXPECT_EQ(r.tp->snd_wnd, 8000u);
    // The peer's SYN offered no scaling, so neither side scales.
    KT_EXPECT_EQ(r.tp->rcv_wscale, 0);
    // Without scaling the 16 bit window field is all there is, so a ceiling above 65535 could not
    // be announced.
    KT_EXPECT(r.tp->window_ceiling <= 65535u);
    const sent_segment* s = last_sent(r);
    TCP_REQUIRE(s != nullptr);
    KT_EXPECT_EQ(s->flags, TCPF_SYN | TCPF_ACK);
    // The SYN-ACK repeats our original SYN with an acknowledgment added, so it must carry the same
    // sequence number and not a new one.
    KT_EXPECT_EQ(s->seq, OUR_ISN);
    KT_EXPECT_EQ(s->ack, PEER_ISN + 1);
    // The peer's ACK of our SYN completes it.
    peer_segment a;
    a.seq = PEER_ISN + 1;
    a.ack = OUR_ISN + 1;
    a.window = 9000;
    KT_EXPECT_EQ(deliver(r, a), 0);
    KT_EXPECT_EQ(r.sk->state, TCP_ESTABLISHED);
    KT_EXPECT_EQ(r.tp->snd_wnd, 9000u);
    KT_EXPECT(r.tp->prediction_word != 0);
    // An ACK now offers the window unscaled.
    forget_sent(r);
    tcp_ack_now(r.sk);
    s = last_sent(r);
    TCP_REQUIRE(s != nullptr);
    // The raw header field equals rcv_wnd only if no shift is applied. A leftover scale would
    // announce a window too small by that shift.
    KT_EXPECT_EQ(u32(s->window), r.tp->rcv_wnd);
    rig_close(kt, r);
}

// With a writer waiting, the ACK that ends the handshake is held back so that the first data can
// carry it. The delayed-ACK timer must be armed then, or a writer that stays silent would leave
// the peer without an answer.
KTEST(tcp_arrival, handshake_ack_waits_for_a_writer) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    r.tp->writer_waiting = 1;
    r.sk->state = TCP_SYN_SENT;
    TCP_REQUIRE(tcp_connect(r.sk) == 0);
    forget_sent(r);
    peer_segment p;
    p.flags = TCPF_SYN | TCPF_ACK;
    p.seq = PEER_ISN;
    p.ack = OUR_ISN + 1;
    KT_EXPECT_EQ(deliver(r, p), 0);
    KT_EXPECT_EQ(r.sk->state, TCP_ESTABLISHED);
    KT_EXPECT_EQ(r.sent_count, 0);
    KT_EXPECT(r.tp->delack.state_bits & TCP_ACK_TIMER);
    // The subtraction is unsigned, so a due time already past wraps to a huge value and fails too.
    // One comparison thus checks both ends of the range.
    KT_EXPECT_EQ(r.tp->delack.due_time - u32(jiffies) <= TCP_DELACK_MAX, true);
    fire_delack_timer(r);
    const sent_segment* s = last_sent(r);
    KT_EXPECT(s && s->flags == TCPF_ACK && s->ack == PEER_ISN + 1);
    rig_close(kt, r);
}

KTEST(tcp_arrival, paws_rejects_old_timestamps_but_not_a_replayed_ack) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    TCP_REQUIRE(establish(r, true, true, 0));
    u8 o[12];
    // Bring ts_recent up to 5000.
    KT_EXPECT_EQ(deliver(r, from_peer(r, TCPF_ACK, 0, o, 5000)), 0);
    KT_EXPECT_EQ(r.tp->ts_recent, 5000u);
    u32 paws = net_count(&net_mib::PAWSEstab);
    forget_sent(r);
    // Data with an old timestamp: a duplicate ACK, PAWSEstab.
    KT_EXPECT_EQ(deliver(r, from_peer(r, TCPF_ACK | TCPF_PSH, 10, o, 4000)), 0);
    // The data's timestamp of 4000 lies 1000 behind ts_recent. The segment is in sequence
    // otherwise, so the timestamp alone causes the refusal, and the unchanged rcv_nxt below shows
    // that its ten bytes were not taken.
    KT_EXPECT_EQ(net_count(&net_mib::PAWSEstab), paws + 1);
    KT_EXPECT_EQ(r.tp->rcv_nxt, PEER_ISN + 1);
    KT_EXPECT(last_sent(r) && last_sent(r)->ack == PEER_ISN + 1);
    // A reordered pure ACK, same window, within rto x 1024/100: not counted.
    peer_segment ack = from_peer(r, TCPF_ACK, 0, o, 5000 - 2);
    // from_peer fills in a window of 1000. Repeating the current one makes this a replay that
    // changes nothing, which is a condition of the exemption.
    ack.window = u16(r.tp->snd_wnd);
    KT_EXPECT_EQ(deliver(r, ack), 0);
    KT_EXPECT_EQ(net_count(&net_mib::PAWSEstab), paws + 1);
    // Too old even for that.
    ack = from_peer(r, TCPF_ACK, 0, o, 5000 - 4000);
    // The window matches again, so only the age of 4000 ticks, against 2 before, can account for
    // the different outcome.
    ack.window = u16(r.tp->snd_wnd);
    KT_EXPECT_EQ(deliver(r, ack), 0);
    KT_EXPECT_EQ(net_count(&net_mib::PAWSEstab), paws + 2);
    rig_close(kt, r);
}

KTEST(tcp_arrival, syn_inside_the_window_resets_below_it_is_acked) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    TCP_REQUIRE(establish(r, false, false, -1));
    u32 abort = net_count(&net_mib::TCPAbortOnSyn), inerrs = tcp_count(&tcp_mib::InErrs);
    forget_sent(r);
    peer_segment old;
    old.flags = TCPF_SYN;
    // This is the peer's original SYN, one below rcv_nxt and so left of the window. It may be a
    // late duplicate, and the connection must survive it with no more than an ACK.
    old.seq = PEER_ISN;
    old.ack = r.tp->snd_nxt;
    KT_EXPECT_EQ(deliver(r, old), 0);
    KT_EXPECT_EQ(r.sk->state, TCP_ESTABLISHED);
    KT_EXPECT(last_sent(r) && last_sent(r)->flags == TCPF_ACK);
    peer_segment in;
    in.flags = TCPF_SYN | TCPF_ACK;
    // Ten past rcv_nxt falls inside the window, where no duplicate of the first SYN can lie, so
    // the connection is torn down and deliver returns 1.
    in.seq = r.tp->rcv_nxt + 10;
    in.ack = r.tp->snd_nxt;
    KT_EXPECT_EQ(deliver(r, in), 1);
    KT_EXPECT_EQ(r.sk->state, TCP_CLOSE);
    KT_EXPECT_EQ(r.sk->error, ECONNRESET);
    KT_EXPECT_EQ(net_count(&net_mib::TCPAbortOnSyn), abort + 1);
    KT_EXPECT_EQ(tcp_count(&tcp_mib::InErrs), inerrs + 1);
    rig_close(kt, r);
}

KTEST(tcp_arrival, reset_in_each_state) {
    struct {
        u8 state;
        int error;
    } cases[] = {{TCP_ESTABLISHED, ECONNRESET}, {TCP_CLOSE_WAIT, EPIPE},  {TCP_FIN_WAIT1, ECONNRESET},
                 {TCP_FIN_WAIT2, ECONNRESET},   {TCP_CLOSING, ECONNRESET}, {TCP_LAST_ACK, ECONNRESET},
                 {TCP_SYN_RECV, ECONNRESET}};
    for (auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(rig_open(r));
        r.quiet = true;
        TCP_REQUIRE(establish(r, false, false, -1));
        // The state is set by hand after a real handshake, so sequence numbers and windows are the
        // same in every case and the state alone decides the error.
        r.sk->state = c.state;
        peer_segment p;
        p.flags = TCPF_RST;
        p.seq = r.tp->rcv_nxt;
        KT_EXPECT_EQ(deliver(r, p), 0);
        KT_EXPECT_EQ(r.sk->state, TCP_CLOSE);
        // In CLOSE-WAIT the peer has already finished sending, so the reset shows up as a broken
        // pipe; the other states listed report a reset connection.
        KT_EXPECT_EQ(r.sk->error, c.error);
        KT_EXPECT_EQ(r.errors_reported, 1);
        // Out of the window a reset is ignored.
        rig_close(kt, r);
    }
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    TCP_REQUIRE(establish(r, false, false, -1));
    peer_segment p;
    p.flags = TCPF_RST;
    // A million past rcv_nxt is beyond a window that can reach at most 65535 bytes without
    // scaling.
    p.seq = r.tp->rcv_nxt + 1000000;
    KT_EXPECT_EQ(deliver(r, p), 0);
    KT_EXPECT_EQ(r.sk->state, TCP_ESTABLISHED);
    rig_close(kt, r);
}

KTEST(tcp_arrival, fin_in_each_state) {
    struct {
        u8 state;
        u8 then;
        int time_wait;
        // False leaves the ACK unchecked; it does not assert that none was sent.
        bool acked_now;
    } cases[] = {{TCP_ESTABLISHED, TCP_CLOSE_WAIT, 0, false},
                 {TCP_FIN_WAIT1, TCP_CLOSING, 0, true},
                 {TCP_FIN_WAIT2, TCP_CLOSE, TCP_TIME_WAIT, true},
                 {TCP_CLOSE_WAIT, TCP_CLOSE_WAIT, 0, true}};
    for (auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(rig_open(r));
        r.quiet = true;
        TCP_REQUIRE(establish(r, false, false, -1));
        tcp_conn* tp = r.tp;
        r.sk->state = c.state;
        // Counting the earlier FIN moves rcv_nxt to PEER_ISN + 2, and the segment below is sent at
        // PEER_ISN + 1. It is thus a retransmitted FIN, which must be acknowledged again without a
        // state change.
        if (c.state == TCP_CLOSE_WAIT) tp->rcv_nxt++;  // its FIN came already
        if (c.state == TCP_FIN_WAIT1) {
            tcp_queue_fin(r.sk);  // our FIN, not yet acknowledged
        }
        forget_sent(r);
        peer_segment p;
        p.flags = TCPF_FIN | TCPF_ACK;
        p.seq = c.state == TCP_CLOSE_WAIT ? tp->rcv_nxt - 1 : tp->rcv_nxt;
        // In FIN-WAIT-1 our own FIN occupies OUR_ISN + 1, so this number leaves it outstanding.
        // That makes the close simultaneous and leads to CLOSING.
        p.ack = OUR_ISN + 1;
        KT_EXPECT_EQ(deliver(r, p), 0);
        KT_EXPECT_EQ(r.sk->state, c.then);
        KT_EXPECT_EQ(r.time_wait_state, c.time_wait);
        // The count is tested first, so the index is not -1 when nothing was sent.
        if (c.acked_now) KT_EXPECT(r.sent_count > 0 && r.sent[r.sent_count - 1].flags & TCPF_ACK);
        // CLOSE-WAIT is left out because its first FIN was only simulated through rcv_nxt, so
        // nothing has set the shutdown flag.
        if (c.state != TCP_CLOSE_WAIT) KT_EXPECT(r.sk->shutdown_mask & RCV_SHUTDOWN);
        rig_close(kt, r);
    }
}

KTEST(tcp_arrival, our_fin_acknowledged) {
    struct {
        u8 state;
        u8 then;
        int time_wait;
    } cases[] = {{TCP_FIN_WAIT1, TCP_FIN_WAIT2, 0}, {TCP_CLOSING, TCP_CLOSE, TCP_TIME_WAIT}, {TCP_LAST_ACK, TCP_CLOSE, 0}};
    for (auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(rig_open(r));
        r.quiet = true;
        TCP_REQUIRE(establish(r, false, false, -1));
        // The FIN is queued while the connection is still ESTABLISHED and the state is overwritten
        // afterwards, so each case starts with the same FIN in flight. Acknowledging snd_nxt then
        // covers it.
        tcp_queue_fin(r.sk);
        KT_EXPECT(last_sent(r) && (last_sent(r)->flags & TCPF_FIN));
        r.sk->state = c.state;
        peer_segment p;
        p.seq = r.tp->rcv_nxt;
        p.ack = r.tp->snd_nxt;
        KT_EXPECT_EQ(deliver(r, p), 0);
        // CLOSING ends in TIME-WAIT, recorded by the rig while the connection itself goes to
        // CLOSE. LAST-ACK skips it, since there the peer closed first.
        KT_EXPECT_EQ(r.sk->state, c.then);
        KT_EXPECT_EQ(r.time_wait_state, c.time_wait);
        KT_EXPECT_EQ(r.tp->packets_out, 0u);
        rig_close(kt, r);
    }
}

// The ACK of our FIN moves a connection without an owner from FIN-WAIT-1 to FIN-WAIT-2, and the
// same delivery decides what becomes of it: TIME-WAIT takes over, the keepalive timer waits first,
// or it is aborted. With 9000 ticks the timer gets 3000, that is 6000 less.
KTEST(tcp_arrival, orphan_in_fin_wait2) {
    struct {
        int data;
        s32 fin_wait2_time;
        bool expect_reset;
        int time_wait;
        long keepalive;
    } cases[] = {
        {0, 0, false, TCP_FIN_WAIT2, -1},  // the default time fits TIME-WAIT
        {0, 9000, false, 0, 3000},         // longer: the keepalive timer first
        {0, -1, true, 0, -1},              // no FIN-WAIT-2 wait
        {5, 0, true, 0, -1},               // data after our close
    };
    for (auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(rig_open(r));
        r.quiet = true;
        TCP_REQUIRE(establish(r, false, false, -1));
        tcp_queue_fin(r.sk);
        r.sk->state = TCP_FIN_WAIT1;
        r.sk->dead = 1;
        r.tp->fin_wait2_time = c.fin_wait2_time;
        u32 abort = net_count(&net_mib::TCPAbortOnData);
        // Taken before the delivery, because that may destroy the connection while the checks
        // below still read it. It must be released before the rig is closed.
        orphan_hold hold(r);
        peer_segment p;
        p.seq = r.tp->rcv_nxt;
        p.ack = r.tp->snd_nxt;
        p.data_len = c.data;
        int res = deliver(r, p);
        KT_EXPECT_EQ(res, c.expect_reset ? 1 : 0);
        KT_EXPECT_EQ(r.time_wait_state, c.time_wait);
        KT_EXPECT_EQ(r.keepalive_ticks, c.keepalive);
        // Only the case with the 9000 tick wait keeps its connection alive, as the keepalive timer
        // still needs it.
        KT_EXPECT_EQ(hold.destroyed(), c.expect_reset || c.time_wait);  // TIME-WAIT takes over
        if (c.expect_reset) {
            // The counter also moves when the negative wait time causes the abort, although that
            // segment brings no data.
            KT_EXPECT_EQ(net_count(&net_mib::TCPAbortOnData), abort + 1);
            KT_EXPECT_EQ(r.sk->state, TCP_CLOSE);
        }
        hold.release();
        rig_close(kt, r);
    }
}

KTEST(tcp_arrival, fast_path_predicts_acks_and_data) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    TCP_REQUIRE(establish(r, true, true, -1));
    tcp_conn* tp = r.tp;
    // With a zero prediction word every segment would take the general path, and the counters
    // below could not move.
    TCP_REQUIRE(tp->prediction_word != 0);
    u8 o[12];
    // Something of ours in flight to acknowledge.
    queue_data_segment(r, 100, TCPF_ACK | TCPF_PSH);
    KT_EXPECT_EQ(tcp_write_xmit(r.sk, 1), 0);
    KT_EXPECT_EQ(tp->packets_out, 1u);
    u32 acks = net_count(&net_mib::TCPHPAcks), hits = net_count(&net_mib::TCPHPHits);
    peer_segment a = from_peer(r, TCPF_ACK, 0, o);
    // The segment must bring no window change to be predicted, so the 1000 from from_peer is
    // replaced with the current value.
    a.window = u16(tp->snd_wnd);
    KT_EXPECT_EQ(deliver(r, a), 0);
    KT_EXPECT_EQ(net_count(&net_mib::TCPHPAcks), acks + 1);
    KT_EXPECT_EQ(tp->packets_out, 0u);
    // Data, with PSH too, is predicted and queued.
    peer_segment d = from_peer(r, TCPF_ACK | TCPF_PSH, 50, o);
    d.window = u16(tp->snd_wnd);
    KT_EXPECT_EQ(deliver(r, d), 0);
    KT_EXPECT_EQ(net_count(&net_mib::TCPHPHits), hits + 1);
    KT_EXPECT_EQ(tp->rcv_nxt, PEER_ISN + 51);
    KT_EXPECT_EQ(skb_queue_len(&r.sk->rcv_queue), 1u);
    // URG is not predicted.
    peer_segment u = from_peer(r, TCPF_ACK | TCPF_URG, 10, o);
    u.window = u16(tp->snd_wnd);
    u.urg = 5;
    KT_EXPECT_EQ(deliver(r, u), 0);
    // Still one hit: the urgent segment was accepted through the general path. The prediction word
    // must then stay zero while urgent data is pending, or a later plain segment could bypass its
    // handling.
    KT_EXPECT_EQ(net_count(&net_mib::TCPHPHits), hits + 1);
    KT_EXPECT_EQ(tp->urgent_state & TCP_URG_VALID, TCP_URG_VALID);
    KT_EXPECT_EQ(tp->prediction_word, 0u);
    // A bad checksum or a short header is dropped and counted.
    u32 inerrs = tcp_count(&tcp_mib::InErrs);
    peer_segment bad = from_peer(r, TCPF_ACK, 10, o);
    bad.bad_checksum = true;
    KT_EXPECT_EQ(deliver(r, bad), 0);
    peer_segment shortdoff = from_peer(r, TCPF_ACK, 0, o);
    // A header length of 15 words claims 60 bytes, while the segment has 32: 20 of header and 12
    // of options.
    shortdoff.doff_words = 15;
    KT_EXPECT_EQ(deliver(r, shortdoff), 0);
    // Both deliveries return 0 like an accepted segment, so the error counter is what shows the
    // two drops.
    KT_EXPECT_EQ(tcp_count(&tcp_mib::InErrs), inerrs + 2);
    rig_close(kt, r);
}

KTEST(tcp_arrival, malformed_options_leave_the_connection_sound) {
    struct {
        u8 bytes[12];
        int n;
    } cases[] = {
        {{1, 1, 8, 0, 0, 0, 0, 0}, 8},        // length 0
        {{1, 1, 8, 1, 0, 0, 0, 0}, 8},        // length 1
        {{8, 30, 0, 0, 0, 0, 0, 0}, 8},       // past the header
        {{1, 1, 5, 9, 0, 0, 0, 0, 0, 0, 0, 0}, 12},  // SACK of 9
        {{1, 1, 5, 12, 0, 0, 0, 0, 0, 0, 0, 0}, 12}, // SACK of 12
        {{1, 1, 5, 42, 0, 0, 0, 0}, 8},       // SACK of 42, past the header
        {{2, 4, 0, 1, 3, 3, 15, 0}, 8},       // SYN options on data
    };
    // One connection serves all cases, so damage done by one set of options would also show up in
    // those that follow.
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    r.quiet = true;
    TCP_REQUIRE(establish(r, true, true, 15));
    // The window scale option allows a shift of at most 14, so a larger offer is cut down and not
    // refused.
    KT_EXPECT_EQ(r.tp->snd_wscale, 14);  // cut from 15
    for (auto& c : cases) {
        u32 rcv = r.tp->rcv_nxt;
        u16 mss = r.tp->mss_ceiling;
        peer_segment p;
        p.seq = rcv;
        p.ack = r.tp->snd_nxt;
        p.data_len = 10;
        p.options = c.bytes;
        p.options_len = c.n;
        KT_EXPECT_EQ(deliver(r, p), 0);
        // The ten bytes must be taken in spite of the options: a bad option ends the parsing but
        // costs neither the data nor the connection.
        KT_EXPECT_EQ(r.tp->rcv_nxt, rcv + 10);
        // Matters most for the case with SYN options on data: limits agreed in the handshake must
        // not change afterwards.
        KT_EXPECT_EQ(r.tp->mss_ceiling, mss);
        KT_EXPECT_EQ(r.tp->snd_wscale, 14);
        KT_EXPECT_EQ(r.sk->state, TCP_ESTABLISHED);
    }
    rig_close(kt, r);
}
