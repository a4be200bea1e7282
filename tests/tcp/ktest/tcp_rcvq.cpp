// TCP receive queueing: out-of-order data and the SACK blocks it makes, D-SACK for data had
// twice, pruning with compaction, and the urgent pointer.
#include "tcp_fixture.h"
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/sched.h>
#include <tavek/uio.h>

using namespace tcp_fixture;

namespace {

// Assembles the word byte by byte in network order, so the pointer needs no alignment.
u32 word_at(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }

// The SACK blocks of the last segment sent (D-SACK first when there is one).
int sent_blocks(const rig& r, tcp_sack_block* out) {
    // Returns -1 when nothing was sent, 0 when the segment carries no SACK option, else the number
    // of blocks. The caller's array must have room for all of them; four is enough, as TCP's 40
    // option bytes hold no more.
    const sent_segment* s = last_sent(r);
    if (!s) return -1;
    // A timestamp option led by two NOPs fills 12 bytes, so SACK starts after it; without
    // timestamps it starts at 0.
    int at = s->options[0] == 1 && s->options[2] == 8 ? 12 : 0;
    if (at + 4 > s->header_len - 20 || s->options[at + 2] != TCPOPT_SACK) return 0;
    // The option's length byte counts its own two header bytes plus 8 per block: 18 gives (18 - 2)
    // / 8 = 2 blocks.
    int n = (s->options[at + 3] - 2) / 8;
    for (int i = 0; i < n; i++) {
        // Subtracting the first data byte's sequence number turns both edges into the stream
        // offsets that the tests pass to peer_data.
        out[i].start_seq = word_at(s->options + at + 4 + 8 * i) - (PEER_ISN + 1);
        out[i].end_seq = word_at(s->options + at + 8 + 8 * i) - (PEER_ISN + 1);
    }
    return n;
}

// Every byte on the receive queue is the one its sequence number names.
bool queue_bytes_right(rig& r) {
    // The walk starts at the first unread byte and must end at rcv_nxt, with each buffer starting
    // where the one before it ended. A gap, an overlap or a missing tail therefore fails even if
    // every byte present is right.
    u32 seq = r.tp->copied_seq;
    bool ok = true;
    skb_queue_walk(&r.sk->rcv_queue, [&](sk_buff* skb) {
        tcp_cb* cb = TCP_SKB_CB(skb);
        for (u32 i = 0; i < skb->length; i++) {
            u8 b;
            // A failed copy is tested first, so b is compared only once it has been filled.
            if (skb_copy_bits(skb, int(i), &b, 1) || b != u8(cb->seq + i)) ok = false;
        }
        if (cb->seq != seq) ok = false;
        seq = cb->end_seq;
    });
    return ok && seq == r.tp->rcv_nxt;
}

}  // namespace

KTEST(tcp_rcvq, holes_give_sack_blocks_and_the_filling_ack_goes_at_once) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    TCP_REQUIRE(establish(r, false, true, -1));
    tcp_sack_block b[4];
    forget_sent(r);
    KT_EXPECT_EQ(peer_data(r, 200, 100), 0);
    KT_EXPECT_EQ(sent_blocks(r, b), 1);
    KT_EXPECT(b[0].start_seq == 200 && b[0].end_seq == 300);
    // A zero prediction word keeps segments off the fast path while there is a hole.
    KT_EXPECT_EQ(r.tp->prediction_word, 0u);
    KT_EXPECT_EQ(peer_data(r, 100, 100), 0);
    // 100-200 touches the queued 200-300, so the two are reported as one block, not as neighbours.
    KT_EXPECT_EQ(sent_blocks(r, b), 1);
    KT_EXPECT(b[0].start_seq == 100 && b[0].end_seq == 300);
    forget_sent(r);
    KT_EXPECT_EQ(peer_data(r, 0, 100), 0);
    KT_EXPECT_EQ(r.tp->rcv_nxt, PEER_ISN + 301);
    KT_EXPECT_EQ(r.tp->sack_count, 0);
    KT_EXPECT(skb_queue_empty(&r.tp->ofo_queue));
    KT_EXPECT_EQ(skb_queue_len(&r.sk->rcv_queue), 3u);
    KT_EXPECT(queue_bytes_right(r));
    // The sent list was cleared just before the filling segment, so this ACK can only be a
    // response to it, with no delayed-ACK timer involved.
    const sent_segment* ack = last_sent(r);
    KT_EXPECT(ack && ack->ack == PEER_ISN + 301);
    KT_EXPECT_EQ(sent_blocks(r, b), 0);
    rig_close(kt, r);
}

KTEST(tcp_rcvq, four_blocks_kept_newest_first_three_with_timestamps) {
    for (int ts = 0; ts <= 1; ts++) {
        rig& r = shared_rig();
        TCP_REQUIRE(rig_open(r));
        r.quiet = true;
        TCP_REQUIRE(establish(r, ts, true, -1));
        // Five islands of 50 bytes at 200, 400, 600, 800 and 1000. The holes between them keep the
        // blocks from merging, so the fifth has to push out the oldest.
        for (u32 i = 1; i <= 5; i++) KT_EXPECT_EQ(peer_data(r, 200 * i, 50), 0);
        KT_EXPECT_EQ(r.tp->sack_count, 4);
        KT_EXPECT_EQ(r.tp->sack_ranges[0].start_seq, PEER_ISN + 1 + 1000);
        KT_EXPECT_EQ(r.tp->sack_ranges[3].start_seq, PEER_ISN + 1 + 400);  // 200 is forgotten
        tcp_sack_block b[4];
        // The option space sets the number sent: four blocks take 4 + 32 = 36 of 40 bytes, but
        // timestamps leave only 28, which is 4 + 3 * 8.
        KT_EXPECT_EQ(sent_blocks(r, b), ts ? 3 : 4);
        KT_EXPECT_EQ(b[0].start_seq, 1000u);
        rig_close(kt, r);
    }
}

KTEST(tcp_rcvq, data_had_twice_is_reported_once_as_dsack) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    TCP_REQUIRE(establish(r, false, true, -1));
    tcp_sack_block b[4];
    KT_EXPECT_EQ(peer_data(r, 0, 100), 0);
    u32 old_sent = net_count(&net_mib::TCPDSACKOldSent), ofo_sent = net_count(&net_mib::TCPDSACKOfoSent);
    u32 lost = net_count(&net_mib::DelayedACKLost);
    forget_sent(r);
    KT_EXPECT_EQ(peer_data(r, 0, 100), 0);  // again
    KT_EXPECT_EQ(net_count(&net_mib::TCPDSACKOldSent), old_sent + 1);
    KT_EXPECT_EQ(net_count(&net_mib::DelayedACKLost), lost + 1);
    KT_EXPECT_EQ(sent_blocks(r, b), 1);
    KT_EXPECT(b[0].start_seq == 0 && b[0].end_seq == 100);
    // A further ACK must not repeat the D-SACK, which reports one arrival and is then used up.
    tcp_ack_now(r.sk);
    KT_EXPECT_EQ(sent_blocks(r, b), 0);
    // Out of order twice: counted as such, the D-SACK first and the block after it.
    KT_EXPECT_EQ(peer_data(r, 300, 100), 0);
    KT_EXPECT_EQ(peer_data(r, 300, 100), 0);
    KT_EXPECT_EQ(net_count(&net_mib::TCPDSACKOfoSent), ofo_sent + 1);
    KT_EXPECT_EQ(sent_blocks(r, b), 2);
    KT_EXPECT(b[0].start_seq == 300 && b[0].end_seq == 400);
    KT_EXPECT(b[1].start_seq == 300 && b[1].end_seq == 400);
    KT_EXPECT_EQ(skb_queue_len(&r.tp->ofo_queue), 1u);
    // A segment that covers a queued one replaces it.
    KT_EXPECT_EQ(peer_data(r, 250, 200), 0);
    KT_EXPECT_EQ(skb_queue_len(&r.tp->ofo_queue), 1u);
    sk_buff* only = skb_queue_first(&r.tp->ofo_queue);
    KT_EXPECT(only && TCP_SKB_CB(only)->seq == PEER_ISN + 251 && TCP_SKB_CB(only)->end_seq == PEER_ISN + 451);
    KT_EXPECT_EQ(sent_blocks(r, b), 2);
    // The D-SACK names only the part had twice, 300-400, while the ordinary block after it shows
    // the whole of the new segment.
    KT_EXPECT(b[0].start_seq == 300 && b[0].end_seq == 400);
    KT_EXPECT(b[1].start_seq == 250 && b[1].end_seq == 450);
    rig_close(kt, r);
}

KTEST(tcp_rcvq, pruning_compacts_first_and_drops_last) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    r.quiet = true;
    TCP_REQUIRE(establish(r, false, true, -1));
    sock* sk = r.sk;
    sk->rcv_limit = 3000;
    sk->user_set |= SOCK_RCVBUF_LOCK;
    u32 collapsed = net_count(&net_mib::TCPRcvCollapsed), pruned = net_count(&net_mib::RcvPruned);
    u32 ofo_pruned = net_count(&net_mib::OfoPruned);
    // Some data out of order first, which the prune gives up before any in-order data.
    KT_EXPECT_EQ(peer_data(r, 5000, 10), 0);
    KT_EXPECT_EQ(peer_data(r, 5100, 10), 0);
    // Counts the one-byte segments and is also the next stream offset. The bound of 4000 in the
    // loops ends the test if a counter never moves.
    u32 off = 0;
    while (off < 4000 && net_count(&net_mib::TCPRcvCollapsed) == collapsed) KT_EXPECT_EQ(peer_data(r, off++, 1), 0);
    KT_EXPECT(net_count(&net_mib::TCPRcvCollapsed) > collapsed);
    // Fewer buffers than segments shows that payloads were merged, and the byte check after it
    // that merging kept their order and content.
    KT_EXPECT(skb_queue_len(&sk->rcv_queue) < off);
    KT_EXPECT(queue_bytes_right(r));
    // Compaction alone made enough room, so nothing in order has been refused yet.
    KT_EXPECT_EQ(net_count(&net_mib::RcvPruned), pruned);
    // Keep filling: the out-of-order data goes, then new data is dropped.
    while (off < 4000 && net_count(&net_mib::RcvPruned) == pruned) peer_data(r, off++, 1);
    KT_EXPECT(net_count(&net_mib::OfoPruned) >= ofo_pruned + 2);
    KT_EXPECT(skb_queue_empty(&r.tp->ofo_queue));
    // The blocks must go along with the data, or later ACKs would claim bytes that are no longer
    // held.
    KT_EXPECT_EQ(r.tp->sack_count, 0);
    KT_EXPECT(net_count(&net_mib::RcvPruned) > pruned);
    // off was also advanced for the refused segment, so the last byte accepted is at off - 2 and
    // the next expected at off - 1.
    KT_EXPECT_EQ(r.tp->rcv_nxt, PEER_ISN + 1 + off - 1);  // the last one was dropped
    KT_EXPECT(queue_bytes_right(r));
    rig_close(kt, r);
}

KTEST(tcp_rcvq, a_fin_segment_is_never_merged) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    r.quiet = true;
    TCP_REQUIRE(establish(r, false, true, -1));
    for (u32 i = 0; i < 40; i++) KT_EXPECT_EQ(peer_data(r, i, 1), 0);
    KT_EXPECT_EQ(peer_data(r, 40, 1, TCPF_ACK | TCPF_FIN), 0);
    KT_EXPECT_EQ(r.sk->state, TCP_CLOSE_WAIT);
    // With a limit of one byte the queue is over it whatever it holds, so the direct call has to
    // compact.
    r.sk->rcv_limit = 1;
    tcp_prune_receive_memory(r.sk);
    sk_buff* last = skb_queue_last(&r.sk->rcv_queue);
    TCP_REQUIRE(last != nullptr);
    KT_EXPECT(tcp_rcv_flags(last) & TCPF_FIN);
    KT_EXPECT_EQ(last->length, 1u);
    // The earlier one-byte buffers were merged, so the FIN segment stayed apart by rule and not
    // because nothing was compacted.
    KT_EXPECT(skb_queue_len(&r.sk->rcv_queue) < 41u);
    u32 inq = 0;
    KT_EXPECT_EQ(tcp_ioctl(r.sk, TCP_IOC_INQ, reinterpret_cast<unsigned long>(&inq)), 0);
    KT_EXPECT_EQ(inq, 41u);  // the FIN's sequence number is no byte to read
    rig_close(kt, r);
}

KTEST(tcp_rcvq, urgent_pointer_names_the_byte) {
    // With stdurg 0 the pointer names the byte after the urgent one, with 1 the urgent byte
    // itself: a pointer of 10 gives offset 9 or 10.
    struct {
        int stdurg;
        u16 ptr;
        u32 byte_offset;
    } cases[] = {{0, 1, 0}, {1, 1, 1}, {0, 10, 9}, {1, 10, 10}};
    // The setting is global, so it is put back after the last case for the tests that follow.
    int saved = sysctl_tcp_stdurg;
    for (auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(rig_open(r));
        r.quiet = true;
        TCP_REQUIRE(establish(r, false, false, -1));
        sysctl_tcp_stdurg = c.stdurg;
        KT_EXPECT_EQ(peer_data(r, 0, 20, TCPF_ACK | TCPF_URG, c.ptr), 0);
        KT_EXPECT_EQ(r.tp->urgent_seq, PEER_ISN + 1 + c.byte_offset);
        // The state holds the valid flag together with the byte itself, which in the test data is
        // the low 8 bits of its sequence number.
        KT_EXPECT_EQ(r.tp->urgent_state, TCP_URG_VALID | u8(PEER_ISN + 1 + c.byte_offset));
        // Neither of the two possible answers, so an ioctl that wrote nothing would be noticed.
        u32 mark = 2;
        KT_EXPECT_EQ(tcp_ioctl(r.sk, TCP_IOC_ATMARK, reinterpret_cast<unsigned long>(&mark)), 0);
        // Nothing has been read yet, so the reader stands at the mark only when the urgent byte is
        // at offset 0.
        KT_EXPECT_EQ(mark, c.byte_offset == 0 ? 1u : 0u);
        rig_close(kt, r);
    }
    sysctl_tcp_stdurg = saved;
}

KTEST(tcp_rcvq, urgent_byte_is_never_taken_from_a_header) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    r.quiet = true;
    TCP_REQUIRE(establish(r, false, true, -1));
    // The pointer names byte 149, beyond this segment.
    KT_EXPECT_EQ(peer_data(r, 0, 100, TCPF_ACK | TCPF_URG, 150), 0);
    KT_EXPECT_EQ(r.tp->urgent_state, TCP_URG_NOTYET);
    // A later segment that starts after the urgent byte leaves the state alone.
    KT_EXPECT_EQ(peer_data(r, 150, 50), 0);
    // Counted from this segment's start the urgent byte is at 149 - 150 = -1, which would lie in
    // front of the payload.
    KT_EXPECT_EQ(r.tp->urgent_state, TCP_URG_NOTYET);
    // The segment holding it gives the right byte.
    KT_EXPECT_EQ(peer_data(r, 100, 50), 0);
    // Here the index is 149 - 100 = 49, the last byte of the segment.
    KT_EXPECT_EQ(r.tp->urgent_state, TCP_URG_VALID | u8(PEER_ISN + 1 + 149));
    // An urgent pointer of 0xFFFF far past everything only waits.
    rig& r2 = shared_rig();
    rig_close(kt, r);
    TCP_REQUIRE(rig_open(r2));
    r2.quiet = true;
    TCP_REQUIRE(establish(r2, false, true, -1));
    // The byte named is at offset 65534, while the segment holds only offsets 0 to 9.
    KT_EXPECT_EQ(peer_data(r2, 0, 10, TCPF_ACK | TCPF_URG, 0xffff), 0);
    KT_EXPECT_EQ(r2.tp->urgent_state, TCP_URG_NOTYET);
    rig_close(kt, r2);
}

KTEST(tcp_rcvq, data_goes_straight_to_a_waiting_reader) {
    for (int predicted = 0; predicted <= 1; predicted++) {
        rig& r = shared_rig();
        TCP_REQUIRE(rig_open(r));
        r.quiet = true;
        TCP_REQUIRE(establish(r, true, true, -1));
        tcp_conn* tp = r.tp;
        static u8 buffer[100];
        memset(buffer, 0, sizeof buffer);
        static iovec vec;
        vec = {buffer, sizeof buffer};
        // Sets up by hand what a blocked read would leave behind: the current task, its buffer and
        // the bytes still wanted. The user count then marks the socket as held by that reader.
        tp->reader.task = current;
        tp->reader.vector = &vec;
        tp->reader.wanted = sizeof buffer;
        r.sk->user_lock.users = 1;
        // A zero word matches no header, which sends the first pass through the slow path; the
        // second keeps the prediction.
        if (!predicted) tp->prediction_word = 0;
        u32 to_user = net_count(&net_mib::TCPHPHitsToUser);
        KT_EXPECT_EQ(peer_data(r, 0, 60), 0);
        // The counter belongs to the fast path, so it rises by 0 in the first pass and by 1 in the
        // second.
        KT_EXPECT_EQ(net_count(&net_mib::TCPHPHitsToUser), to_user + u32(predicted));
        KT_EXPECT_EQ(tp->rcv_nxt, PEER_ISN + 61);
        // The bytes are already with the reader, so copied_seq moves together with rcv_nxt and the
        // queue stays empty.
        KT_EXPECT_EQ(tp->copied_seq, PEER_ISN + 61);
        KT_EXPECT_EQ(tp->reader.wanted, 40);
        KT_EXPECT(skb_queue_empty(&r.sk->rcv_queue));
        bool same = true;
        for (u32 i = 0; i < 60; i++)
            if (buffer[i] != u8(PEER_ISN + 1 + i)) same = false;
        KT_EXPECT(same);
        // More than the reader wants is queued instead.
        KT_EXPECT_EQ(peer_data(r, 60, 50), 0);
        // 50 bytes do not fit the 40 still wanted. The segment is queued whole, and rcv_nxt still
        // advances from 61 to 111.
        KT_EXPECT_EQ(tp->rcv_nxt, PEER_ISN + 111);
        KT_EXPECT_EQ(skb_queue_len(&r.sk->rcv_queue), 1u);
        // The reader is taken down before the close, which would otherwise find the socket still
        // marked as held.
        r.sk->user_lock.users = 0;
        tp->reader.task = nullptr;
        rig_close(kt, r);
    }
}
