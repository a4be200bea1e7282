// The receive call: reads, peeking and discarding, end of stream, the urgent byte inline and
// out of band, the errors of an empty or listening sock, faults, the in-kernel reader, and when
// a read sends its ACK at once.
#include "tcp_calls_fixture.h"
#include "tests/exec/ktest/exec_fixture.h"
#include <tavek/errno.h>

using namespace tcp_fixture;

namespace {

bool bytes_follow_sequence(const u8* buf, int len, u32 first_seq) {
    for (int i = 0; i < len; i++)
        if (buf[i] != u8(first_seq + u32(i))) return false;
    return true;
}

bool open_receiving(rig& r) {
    if (!rig_open(r)) return false;
    r.quiet = true;
    return establish(r, false, false, -1);
}

}  // namespace

KTEST(tcpcalls_recv, reads_peeks_and_end_of_stream) {
    user_limit_scope kernel_buffers(0);
    rig& r = shared_rig();
    TCP_REQUIRE(open_receiving(r));
    static u8 buf[400];
    KT_EXPECT_EQ(recv_bytes(r, buf, 100), -EAGAIN);
    KT_EXPECT_EQ(peer_data(r, 0, 150), 0);
    KT_EXPECT_EQ(peer_data(r, 150, 50, TCPF_ACK | TCPF_FIN), 0);
    u32 start = r.tp->copied_seq;
    // A peek copies and leaves everything in place.
    KT_EXPECT_EQ(recv_bytes(r, buf, 120, MSG_PEEK), 120);
    KT_EXPECT_EQ(r.tp->copied_seq, start);
    KT_EXPECT(bytes_follow_sequence(buf, 120, start));
    // A read crosses buffers; one that meets FIN returns what it has.
    KT_EXPECT_EQ(recv_bytes(r, buf, 120), 120);
    KT_EXPECT(bytes_follow_sequence(buf, 120, start));
    memset(buf, 0, sizeof buf);
    KT_EXPECT_EQ(recv_bytes(r, buf, 10, MSG_TRUNC), 10);  // discarded, not copied
    KT_EXPECT_EQ(buf[0], 0);
    KT_EXPECT_EQ(recv_bytes(r, buf, 400), 70);
    KT_EXPECT(bytes_follow_sequence(buf, 70, start + 130));
    // The FIN is read once as the end, then the stream stays at its end.
    KT_EXPECT_EQ(r.tp->copied_seq, r.tp->rcv_nxt);
    KT_EXPECT(skb_queue_empty(&r.sk->rcv_queue));
    KT_EXPECT_EQ(recv_bytes(r, buf, 400), 0);
    KT_EXPECT_EQ(r.sk->rmem_alloc, 0);
    rig_close(kt, r);
}

KTEST(tcpcalls_recv, low_water_and_wait_all_without_waiting) {
    user_limit_scope kernel_buffers(0);
    rig& r = shared_rig();
    TCP_REQUIRE(open_receiving(r));
    static u8 buf[400];
    KT_EXPECT_EQ(peer_data(r, 0, 30), 0);
    r.sk->rcv_lowat = 100;
    // Non-blocking: what is there, even below the mark or the wait-all length.
    KT_EXPECT_EQ(recv_bytes(r, buf, 200, MSG_WAITALL), 30);
    KT_EXPECT_EQ(recv_bytes(r, buf, 200), -EAGAIN);
    rig_close(kt, r);
}

KTEST(tcpcalls_recv, errors_of_empty_and_listening_socks) {
    user_limit_scope kernel_buffers(0);
    static u8 buf[16];
    struct {
        u8 state;
        int error;
        u8 shutdown;
        u8 done;
        int expect;
    } cases[] = {
        {TCP_LISTEN, 0, 0, 0, -ENOTCONN},
        {TCP_CLOSE, 0, 0, 0, -ENOTCONN},  // never connected
        {TCP_CLOSE, 0, 0, 1, 0},           // finished: end of stream
        {TCP_ESTABLISHED, ECONNRESET, 0, 0, -ECONNRESET},
        {TCP_CLOSE_WAIT, 0, RCV_SHUTDOWN, 0, 0},
        {TCP_ESTABLISHED, 0, 0, 0, -EAGAIN},
    };
    for (auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(open_receiving(r));
        r.sk->state = c.state;
        r.sk->error = c.error;
        r.sk->shutdown_mask = c.shutdown;
        r.sk->done = c.done;
        KT_EXPECT_EQ(recv_bytes(r, buf, 16), c.expect);
        KT_EXPECT_EQ(r.sk->error, 0);
        r.sk->state = TCP_ESTABLISHED;
        rig_close(kt, r);
    }
}

KTEST(tcpcalls_recv, urgent_byte_inline_and_out_of_band) {
    user_limit_scope kernel_buffers(0);
    static u8 buf[64];
    for (int inline_oob = 0; inline_oob < 2; inline_oob++) {
        rig& r = shared_rig();
        TCP_REQUIRE(open_receiving(r));
        r.sk->oob_inline = u8(inline_oob);
        u32 start = r.tp->copied_seq;
        // Twenty bytes, the urgent one at offset 9.
        KT_EXPECT_EQ(peer_data(r, 0, 20, TCPF_ACK | TCPF_URG, 10), 0);
        TCP_REQUIRE(r.tp->urgent_seq == start + 9);
        message oob(buf, 1, 0);
        int address_length = 0;
        if (!inline_oob) {
            // A length past 2^31 arrives negative: truncated, never an error number.
            KT_EXPECT_EQ(tcp_recvmsg(r.sk, &oob.m, -5, 1, MSG_OOB | MSG_PEEK, &address_length), 0);
            KT_EXPECT(oob.m.msg_flags & MSG_TRUNC);
            oob.m.msg_flags = 0;
            // The read stops just before the urgent byte, the next skips it.
            KT_EXPECT_EQ(recv_bytes(r, buf, 64), 9);
            KT_EXPECT(bytes_follow_sequence(buf, 9, start));
            KT_EXPECT_EQ(tcp_recvmsg(r.sk, &oob.m, 1, 1, MSG_OOB, &address_length), 1);
            KT_EXPECT_EQ(buf[0], u8(start + 9));
            KT_EXPECT(oob.m.msg_flags & MSG_OOB);
            KT_EXPECT_EQ(tcp_recvmsg(r.sk, &oob.m, 1, 1, MSG_OOB, &address_length), -EINVAL);
            KT_EXPECT_EQ(recv_bytes(r, buf, 64), 10);
            KT_EXPECT(bytes_follow_sequence(buf, 10, start + 10));
        } else {
            // Inline: no out-of-band read; the byte comes in the stream, starting a read.
            KT_EXPECT_EQ(tcp_recvmsg(r.sk, &oob.m, 1, 1, MSG_OOB, &address_length), -EINVAL);
            KT_EXPECT_EQ(recv_bytes(r, buf, 64), 9);
            KT_EXPECT_EQ(recv_bytes(r, buf, 64), 11);
            KT_EXPECT(bytes_follow_sequence(buf, 11, start + 9));
        }
        KT_EXPECT_EQ(r.tp->urgent_state, 0);  // passed: the fast path may come back
        rig_close(kt, r);
    }
}

KTEST(tcpcalls_recv, fault_keeps_the_data) {
    user_limit_scope kernel_buffers(0);
    rig& r = shared_rig();
    TCP_REQUIRE(open_receiving(r));
    KT_EXPECT_EQ(peer_data(r, 0, 40), 0);
    u32 start = r.tp->copied_seq;
    {
        user_limit_scope user(1);  // a kernel address is no user buffer
        KT_EXPECT_EQ(recv_bytes(r, reinterpret_cast<void*>(0xc0001000), 40), -EFAULT);
    }
    KT_EXPECT_EQ(r.tp->copied_seq, start);
    static u8 buf[40];
    KT_EXPECT_EQ(recv_bytes(r, buf, 40), 40);
    KT_EXPECT(bytes_follow_sequence(buf, 40, start));
    rig_close(kt, r);
}

KTEST(tcpcalls_recv, out_of_band_fault_keeps_the_byte) {
    user_limit_scope kernel_buffers(0);
    rig& r = shared_rig();
    TCP_REQUIRE(open_receiving(r));
    u32 start = r.tp->copied_seq;
    KT_EXPECT_EQ(peer_data(r, 0, 5, TCPF_ACK | TCPF_URG, 5), 0);
    TCP_REQUIRE(r.tp->urgent_state & TCP_URG_VALID);
    int address_length = 0;
    {
        // A buffer the byte cannot be written to: an error, and the byte is still there.
        user_limit_scope user(1);
        message bad(reinterpret_cast<void*>(0xc0001000), 1, 0);
        KT_EXPECT_EQ(tcp_recvmsg(r.sk, &bad.m, 1, 1, MSG_OOB, &address_length), -EFAULT);
    }
    static u8 buf[8];
    message oob(buf, 1, 0);
    KT_EXPECT_EQ(tcp_recvmsg(r.sk, &oob.m, 1, 1, MSG_OOB, &address_length), 1);
    KT_EXPECT_EQ(buf[0], u8(start + 4));
    KT_EXPECT_EQ(tcp_recvmsg(r.sk, &oob.m, 1, 1, MSG_OOB, &address_length), -EINVAL);
    rig_close(kt, r);
}

KTEST(tcpcalls_recv, blocking_peek_at_a_skipped_urgent_byte_sleeps) {
    user_limit_scope kernel_buffers(0);
    rig& r = shared_rig();
    TCP_REQUIRE(open_receiving(r));
    // The only byte that came is urgent, and not inline: a peek finds nothing it may show.
    KT_EXPECT_EQ(peer_data(r, 0, 1, TCPF_ACK | TCPF_URG, 1), 0);
    TCP_REQUIRE(r.tp->urgent_state & TCP_URG_VALID);
    static wait_queue_head queue;
    init_waitqueue_head(&queue);
    r.sk->sleep_queue = &queue;
    r.sk->rcv_timeout = 3;
    static u8 buf[16];
    unsigned long before = jiffies;
    // Blocking: it waits out its time instead of turning on the spot, then gives up.
    message peek(buf, sizeof buf, 0);
    int address_length = 0;
    KT_EXPECT_EQ(tcp_recvmsg(r.sk, &peek.m, sizeof buf, 0, MSG_PEEK, &address_length), -EAGAIN);
    KT_EXPECT(jiffies - before >= 3);
    message oob(buf, 1, 0);
    KT_EXPECT_EQ(tcp_recvmsg(r.sk, &oob.m, 1, 1, MSG_OOB, &address_length), 1);
    r.sk->sleep_queue = nullptr;
    rig_close(kt, r);
}

namespace {
int take_up_to_25(tcp_read_descriptor* desc, sk_buff*, unsigned, size_t length) {
    int n = length < 25 ? int(length) : 25;
    desc->count -= size_t(n);
    return n;
}
}  // namespace

KTEST(tcpcalls_recv, in_kernel_reader_takes_what_it_uses) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_receiving(r));
    KT_EXPECT_EQ(peer_data(r, 0, 60), 0);
    u32 start = r.tp->copied_seq;
    tcp_read_descriptor desc = {1000, nullptr, 0};
    // The reader stops at 25 bytes a call: the buffer is not finished, reading stops.
    KT_EXPECT_EQ(tcp_read_sock(r.sk, &desc, take_up_to_25), 25);
    KT_EXPECT_EQ(r.tp->copied_seq, start + 25);
    KT_EXPECT_EQ(tcp_read_sock(r.sk, &desc, take_up_to_25), 25);
    KT_EXPECT_EQ(tcp_read_sock(r.sk, &desc, take_up_to_25), 10);
    KT_EXPECT(skb_queue_empty(&r.sk->rcv_queue));
    KT_EXPECT_EQ(desc.count, 940u);
    r.sk->state = TCP_LISTEN;
    KT_EXPECT_EQ(tcp_read_sock(r.sk, &desc, take_up_to_25), -ENOTCONN);
    r.sk->state = TCP_ESTABLISHED;
    rig_close(kt, r);
}

KTEST(tcpcalls_recv, read_done_acks_when_due) {
    struct {
        u8 bits;
        u8 deferred;
        u8 interactive;
        bool shrunk_window;
        int copied;
        bool ack;
    } cases[] = {
        {0, 0, 0, false, 10, false},                           // nothing scheduled, window fine
        {TCP_ACK_SCHED, 1, 0, false, 0, true},                 // the timer met the user lock
        {TCP_ACK_SCHED | TCP_ACK_PUSHED, 0, 0, false, 10, true},  // pushed, not interactive
        {TCP_ACK_SCHED | TCP_ACK_PUSHED, 0, 1, false, 10, false}, // interactive: may wait
        {TCP_ACK_SCHED, 0, 0, false, 10, false},
        {0, 0, 0, true, 10, true},  // the window had shrunk and now at least doubles
        {0, 0, 0, true, 0, false},  // nothing read: no update
    };
    for (auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(open_receiving(r));
        tcp_conn* tp = r.tp;
        tp->delack.state_bits = c.bits;
        tp->delack.deferred = c.deferred;
        tp->delack.interactive = c.interactive;
        tp->delack.peer_mss_guess = 536;
        if (c.shrunk_window) {
            tp->window_ceiling = 65535;
            tp->rcv_wnd = 1000;
            tp->window_update_seq = tp->rcv_nxt;
        }
        forget_sent(r);
        tcp_read_done(r.sk, c.copied);
        KT_EXPECT_EQ(r.sent_count, c.ack ? 1 : 0);
        rig_close(kt, r);
    }
}

KTEST(tcpcalls_recv, prequeued_segments_run_in_the_reader) {
    user_limit_scope kernel_buffers(0);
    rig& r = shared_rig();
    TCP_REQUIRE(open_receiving(r));
    r.sk->on_backlog_rcv = [](sock* sk, sk_buff* skb) {
        return tcp_rcv_established(sk, skb, reinterpret_cast<tcp_header*>(skb->transport_hdr), skb->length);
    };
    peer_segment p;
    p.seq = r.tp->rcv_nxt;
    p.ack = r.tp->snd_nxt;
    p.data_len = 30;
    p.fill = u8(p.seq);
    sk_buff* skb = build_segment(p);
    TCP_REQUIRE(skb != nullptr);
    __skb_queue_append(&r.tp->reader.queue, skb);
    u32 prequeued = net_count(&net_mib::TCPPrequeued);
    tcp_run_prequeue(r.sk);
    KT_EXPECT_EQ(net_count(&net_mib::TCPPrequeued), prequeued + 1);
    KT_EXPECT(skb_queue_empty(&r.tp->reader.queue));
    static u8 buf[64];
    KT_EXPECT_EQ(recv_bytes(r, buf, 64), 30);  // no reader was registered: it was queued
    rig_close(kt, r);
}
