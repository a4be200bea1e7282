// The loss-recovery cases' flight, ACK builder and scoreboard check.
#include "tcp_loss_fixture.h"
#include <tavek/timer.h>

namespace tcp_loss {

namespace {
// Puts a flight of equal segments in the air on an established connection, feeds it hand-built
// ACKs, and recounts the marks on the write queue against the connection's counters. open_flight
// comes first, because it fills the flight from which a case takes its sequence numbers; send_ack
// then builds on the connection's current rcv_nxt and window. This counter is the peer's timestamp
// clock: cases share it, and it goes up by one with each stamped ACK.
u32 peer_tsval = 2000;
}

bool open_flight(rig& r, flight& f, int count, u32 len, bool sack, bool timestamps, u32 cwnd) {
    if (!open_sending(r, timestamps)) return false;
    tcp_conn* tp = r.tp;
    if (!sack) tp->sack_flags = 0;
    // The peer's next segment is no window update by its sequence number alone.
    tp->snd_wl1 = tp->rcv_nxt;
    // Set before tcp_write_xmit runs, because it bounds the flight: with count 12 and cwnd 10, at
    // most ten segments leave and the rest stay queued.
    tp->cwnd = cwnd;
    tp->ssthresh = 20;
    f.base = tp->snd_una;
    f.len = len;
    for (int i = 0; i < count; i++)
        if (!queue_data_segment(r, len)) return false;
    tcp_write_xmit(r.sk, 1);
    // The flight itself is wiped from the log, so sent_with_seq afterwards counts only what the
    // case provokes.
    forget_sent(r);
    return true;
}

int send_ack(rig& r, const peer_ack& a) {
    tcp_conn* tp = r.tp;
    u8 opts[40];
    int n = 0;
    if (tp->timestamps_on) n += timestamp_option(opts, peer_tsval++, a.tsecr ? a.tsecr : u32(jiffies));
    // The blocks go behind the timestamp, if there is one; 40 bytes is the most option space a TCP
    // header has.
    if (a.block_count) n += sack_option(opts + n, a.blocks, a.block_count);
    peer_segment p;
    p.flags = a.flags;
    p.seq = tp->rcv_nxt;
    p.ack = a.ack;
    // The header carries the window shifted down by the scale, so 64000 at scale 2 goes out as
    // 16000 and the ACK repeats the window already known.
    p.window = u16(tp->snd_wnd >> tp->snd_wscale);
    p.options = opts;
    p.options_len = n;
    return deliver(r, p);
}

int send_ack(rig& r, u32 ack, const tcp_sack_block* blocks, int block_count) {
    peer_ack a;
    a.ack = ack;
    a.blocks = blocks;
    a.block_count = block_count;
    return send_ack(r, a);
}

void expect_scoreboard(ktest_context* kt, rig& r, int line) {
    tcp_conn* tp = r.tp;
    sock* sk = r.sk;
    u32 n = 0, sacked = 0, lost = 0, retrans = 0;
    sk_buff* end = skb_queue_end(&sk->write_queue);
    // Only sent segments count, so the walk stops at first_unsent; if that is null it runs on to
    // the queue's end.
    for (sk_buff* skb = end->next; skb != end && skb != tp->first_unsent; skb = skb->next) {
        u8 bits = TCP_SKB_CB(skb)->sacked;
        n++;
        sacked += bits & TCPCB_SACKED_ACKED ? 1 : 0;
        lost += bits & TCPCB_LOST ? 1 : 0;
        retrans += bits & TCPCB_SACKED_RETRANS ? 1 : 0;
    }
    const char* file = "tcp_loss case";
    if (tp->packets_out != n) ktest_fail(kt, file, line, "packets_out", tp->packets_out, n);
    if (tp->lost_out != lost) ktest_fail(kt, file, line, "lost_out", tp->lost_out, lost);
    if (tp->retrans_out != retrans) ktest_fail(kt, file, line, "retrans_out", tp->retrans_out, retrans);
    if (tcp_sack_on(tp) && tp->sacked_out != sacked)
        ktest_fail(kt, file, line, "sacked_out", tp->sacked_out, sacked);
    if (tcp_sack_on(tp) && tp->out_sacked_or_lost != tp->sacked_out + tp->lost_out)
        ktest_fail(kt, file, line, "out_sacked_or_lost", tp->out_sacked_or_lost, tp->sacked_out + tp->lost_out);
    // Read as signed, because an unsigned count that fell below zero would look like a huge one.
    if (s32(tcp_packets_in_flight(tp)) < 0)
        ktest_fail(kt, file, line, "packets in flight", s32(tcp_packets_in_flight(tp)), 0);
    if (tp->pending == TCP_TIME_RETRANS) {
        if (!n) ktest_fail(kt, file, line, "retransmission timer with nothing in flight", tp->pending, 0);
        // The signed difference stays right when jiffies wraps; an expiry of this very tick also
        // fails.
        if (s32(tp->timer_expiry - u32(jiffies)) <= 0)
            ktest_fail(kt, file, line, "retransmission timer without a gap", s32(tp->timer_expiry - u32(jiffies)), 1);
    }
    if (n && tp->pending != TCP_TIME_RETRANS) ktest_fail(kt, file, line, "no timer with data in flight", tp->pending, 1);
}

int sent_with_seq(const rig& r, u32 seq) {
    int count = 0;
    // Pure ACKs can carry the same sequence number, so only segments with data count.
    for (int i = 0; i < r.sent_count; i++) count += r.sent[i].seq == seq && r.sent[i].data_len ? 1 : 0;
    return count;
}

}  // namespace tcp_loss
