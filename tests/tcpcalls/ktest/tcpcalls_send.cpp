// The send call: coalescing and the push rules, the linear head and page fragments on
// scatter-gather routes, faults part-way, the errors of a dead or unconnected sock, attached
// pages, and urgent data.
#include "tcp_calls_fixture.h"
#include "tests/exec/ktest/exec_fixture.h"
#include <tavek/errno.h>
#include <tavek/netdevice.h>
#include <tavek/mm.h>

using namespace tcp_fixture;

namespace {

u8 pattern[3 * 4096 + 200];

void fill_pattern() {
    for (size_t i = 0; i < sizeof pattern; i++) pattern[i] = u8(i * 7 + 3);
}

void peer_acks_all(rig& r) {
    peer_segment p;
    p.seq = r.tp->rcv_nxt;
    p.ack = r.tp->snd_nxt;
    p.window = 60000;
    deliver(r, p);
}

// Whether the bytes queued from `first` on are the pattern from `at` on.
bool queue_holds_pattern(rig& r, u32 at) {
    static u8 buf[4096 * 4];  // kernel stacks are small
    for (sk_buff* skb = skb_queue_first(&r.sk->write_queue); skb && skb != skb_queue_end(&r.sk->write_queue);
         skb = skb->next) {
        if (skb->length > sizeof buf || skb_copy_bits(skb, 0, buf, int(skb->length))) return false;
        if (memcmp(buf, pattern + at, skb->length)) return false;
        at += skb->length;
    }
    return true;
}

}  // namespace

KTEST(tcpcalls_send, coalescing_and_push_rules) {
    user_limit_scope kernel_buffers(0);
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    fill_pattern();
    unsigned mss = r.tp->cur_mss;
    // Nothing in flight: a small write leaves at once, pushed.
    KT_EXPECT_EQ(send_bytes(r, pattern, 100), 100);
    KT_EXPECT_EQ(r.sent_count, 1);
    KT_EXPECT_EQ(r.sent[0].data_len, 100u);
    KT_EXPECT(r.sent[0].flags & TCPF_PSH);
    // A small one is unacknowledged: the next small writes wait, coalesced in one buffer.
    KT_EXPECT_EQ(send_bytes(r, pattern + 100, 100), 100);
    KT_EXPECT_EQ(send_bytes(r, pattern + 200, 200), 200);
    KT_EXPECT_EQ(r.sent_count, 1);
    KT_EXPECT_EQ(skb_queue_len(&r.sk->write_queue), 2u);
    KT_EXPECT_EQ(r.tp->first_unsent->length, 300u);
    KT_EXPECT(queue_holds_pattern(r, 0));
    // The ACK of the small one releases them.
    peer_acks_all(r);
    KT_EXPECT_EQ(r.sent_count, 2);
    KT_EXPECT_EQ(r.sent[1].data_len, 300u);
    peer_acks_all(r);
    forget_sent(r);
    // Two full segments and a tail: the full ones at once, and the tail (no small one out).
    KT_EXPECT_EQ(send_bytes(r, pattern, 2 * mss + 10), int(2 * mss + 10));
    KT_EXPECT_EQ(r.sent_count, 3);
    KT_EXPECT_EQ(r.sent[0].data_len, mss);
    KT_EXPECT_EQ(r.sent[2].data_len, 10u);
    KT_EXPECT(!(r.sent[0].flags & TCPF_PSH));
    KT_EXPECT(r.sent[2].flags & TCPF_PSH);
    peer_acks_all(r);
    forget_sent(r);
    // The more flag holds even a write with nothing in flight; the next plain one pushes both.
    KT_EXPECT_EQ(send_bytes(r, pattern, 100, MSG_DONTWAIT | MSG_MORE), 100);
    KT_EXPECT_EQ(r.sent_count, 0);
    KT_EXPECT_EQ(send_bytes(r, pattern + 100, 50), 50);
    KT_EXPECT_EQ(r.sent_count, 1);
    KT_EXPECT_EQ(r.sent[0].data_len, 150u);
    rig_close(kt, r);
}

KTEST(tcpcalls_send, head_and_pages_on_scatter_gather_routes) {
    user_limit_scope kernel_buffers(0);
    struct {
        s32 features;
        u16 mss;
        u32 linear, frags;
    } cases[] = {
        {NETIF_F_SG | NETIF_F_IP_CSUM, 4000, 3872, 1},  // the head fills first, then a page
        {0, 4000, 4000, 0},                             // no scatter-gather: all linear
        {NETIF_F_SG | NETIF_F_IP_CSUM, 1460, 1460, 0},  // small MSS: all linear
        {NETIF_F_SG | NETIF_F_IP_CSUM, 16000, 3872, 3}, // large: pages follow the head
    };
    fill_pattern();
    for (auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(open_sending(r));
        r.sk->route_features = c.features;
        r.tp->cur_mss = c.mss;
        r.tp->path_mtu_seen = 1500;
        r.tp->snd_wnd = 0;  // nothing leaves: the queue is looked at whole
        r.sk->snd_limit = 1 << 20;
        u32 len = c.mss < sizeof pattern ? c.mss : u32(sizeof pattern);
        KT_EXPECT_EQ(send_bytes(r, pattern, len), int(len));
        sk_buff* skb = skb_queue_first(&r.sk->write_queue);
        TCP_REQUIRE(skb != nullptr);
        KT_EXPECT_EQ(skb_linear_len(skb), c.linear < len ? c.linear : len);
        KT_EXPECT_EQ(skb_trailer(skb)->frag_count, c.frags);
        KT_EXPECT(queue_holds_pattern(r, 0));
        KT_EXPECT_EQ(TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq, len);
        rig_close(kt, r);
    }
}

KTEST(tcpcalls_send, kept_page_is_shared_at_aligned_offsets) {
    user_limit_scope kernel_buffers(0);
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    fill_pattern();
    r.sk->route_features = NETIF_F_SG | NETIF_F_IP_CSUM;
    r.tp->cur_mss = 4000;
    r.tp->path_mtu_seen = 1500;
    r.tp->snd_wnd = 0;
    r.sk->snd_limit = 1 << 20;
    // 128 page bytes after the first head, then a second head and 50 more page bytes.
    KT_EXPECT_EQ(send_bytes(r, pattern, 4000 + 3872 + 50), 4000 + 3872 + 50);
    sk_buff* first = skb_queue_first(&r.sk->write_queue);
    TCP_REQUIRE(first && first->next != skb_queue_end(&r.sk->write_queue));
    sk_buff* second = first->next;
    skb_frag& a = skb_trailer(first)->frags[0];
    skb_frag& b = skb_trailer(second)->frags[0];
    KT_EXPECT_EQ(a.page_offset, 0);
    KT_EXPECT_EQ(a.size, 128);
    KT_EXPECT(a.page_ref == b.page_ref);
    KT_EXPECT_EQ(b.page_offset, 128);  // already on a 32-byte boundary
    KT_EXPECT_EQ(b.size, 50);
    KT_EXPECT(r.tp->send_page == a.page_ref);
    KT_EXPECT_EQ(r.tp->send_page_off, 178u);
    KT_EXPECT(queue_holds_pattern(r, 0));
    // Two fragments and the kept page: three users.
    KT_EXPECT_EQ(a.page_ref->use_count, 3);
    // A third write continues the fragment that ends at the kept offset.
    KT_EXPECT_EQ(send_bytes(r, pattern + 7922, 10), 10);
    KT_EXPECT_EQ(skb_trailer(second)->frags[0].size, 60);  // the fragment simply grows
    __free_page(r.tp->send_page);
    r.tp->send_page = nullptr;
    rig_close(kt, r);
}

KTEST(tcpcalls_send, faults_return_what_was_copied) {
    user_limit_scope kernel_buffers(0);
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    fill_pattern();
    u32 queued_before = r.tp->queued_end_seq;
    {
        user_limit_scope user(1);
        // The first vector faults: the empty segment is undone.
        message bad(reinterpret_cast<void*>(0xc0000000), 100);
        KT_EXPECT_EQ(tcp_sendmsg(r.sk, &bad.m, 100), -EFAULT);
        KT_EXPECT(skb_queue_empty(&r.sk->write_queue));
        KT_EXPECT_EQ(r.sk->wmem_queued, 0);
        KT_EXPECT_EQ(r.tp->queued_end_seq, queued_before);
    }
    r.tp->snd_wnd = 0;
    {
        // Good bytes, then a vector over nothing mapped: the good ones are queued and counted.
        message m(pattern, 300);
        m.add(reinterpret_cast<void*>(0x1000), 100);
        KT_EXPECT_EQ(tcp_sendmsg(r.sk, &m.m, 400), 300);
        KT_EXPECT_EQ(r.tp->queued_end_seq, queued_before + 300);
        KT_EXPECT(queue_holds_pattern(r, 0));
    }
    rig_close(kt, r);
}

KTEST(tcpcalls_send, dead_or_unconnected_socks) {
    user_limit_scope kernel_buffers(0);
    struct {
        u8 state;
        int error;
        bool shut;
        int expect;
    } cases[] = {
        {TCP_SYN_SENT, 0, false, -EAGAIN},  // not yet connected, no waiting
        {TCP_CLOSE, 0, false, -EPIPE},
        {TCP_CLOSE, ECONNRESET, false, -ECONNRESET},  // the pending error, taken
        {TCP_SYN_SENT, ECONNREFUSED, false, -ECONNREFUSED},
        {TCP_ESTABLISHED, 0, true, -EPIPE},  // the send side is shut
    };
    fill_pattern();
    for (auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(open_sending(r));
        r.sk->state = c.state;
        r.sk->error = c.error;
        if (c.shut) r.sk->shutdown_mask |= SEND_SHUTDOWN;
        KT_EXPECT_EQ(send_bytes(r, pattern, 10, MSG_DONTWAIT | MSG_NOSIGNAL), c.expect);
        KT_EXPECT_EQ(r.sk->error, 0);
        KT_EXPECT_EQ(r.sent_count, 0);
        KT_EXPECT_EQ(r.sk->wmem_queued, 0);
        r.sk->state = TCP_ESTABLISHED;
        rig_close(kt, r);
    }
}

KTEST(tcpcalls_send, full_buffer_gives_what_fitted_then_eagain) {
    user_limit_scope kernel_buffers(0);
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    fill_pattern();
    r.tp->snd_wnd = 0;
    r.sk->snd_limit = 1;  // room for one segment buffer, no more
    unsigned mss = r.tp->cur_mss;
    KT_EXPECT_EQ(send_bytes(r, pattern, 3 * mss), int(mss));
    KT_EXPECT_EQ(send_bytes(r, pattern, 10), -EAGAIN);
    KT_EXPECT_EQ(skb_queue_len(&r.sk->write_queue), 1u);
    rig_close(kt, r);
}

KTEST(tcpcalls_send, pages_are_attached_not_copied) {
    user_limit_scope kernel_buffers(0);
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    r.tp->snd_wnd = 0;
    r.sk->route_features = NETIF_F_SG | NETIF_F_IP_CSUM;
    page* p = alloc_page(gfp_kernel);
    TCP_REQUIRE(p != nullptr);
    memset(page_address(p), 0x5a, 4096);
    unsigned mss = r.tp->cur_mss;
    sock_lock_user(r.sk);
    ssize_t n = tcp_send_pages(r.sk, &p, 100, 2000, MSG_DONTWAIT);
    sock_unlock_user(r.sk);
    KT_EXPECT_EQ(n, 2000);
    sk_buff* first = skb_queue_first(&r.sk->write_queue);
    TCP_REQUIRE(first != nullptr);
    KT_EXPECT_EQ(first->length, mss);
    KT_EXPECT_EQ(skb_linear_len(first), 0u);
    KT_EXPECT_EQ(first->csum_state, CHECKSUM_HW);
    KT_EXPECT(skb_trailer(first)->frags[0].page_ref == p);
    KT_EXPECT_EQ(skb_trailer(first)->frags[0].page_offset, 100);
    KT_EXPECT_EQ(p->use_count, 3);  // ours and one for each of the two segments
    // Charged once with the MSS added, never for the page bytes.
    KT_EXPECT_EQ(r.sk->wmem_queued, int(first->truesize_charge + first->next->truesize_charge));
    KT_EXPECT_EQ(r.tp->queued_end_seq - TCP_SKB_CB(first)->seq, 2000u);
    rig_close(kt, r);
    __free_page(p);
}

KTEST(tcpcalls_send, out_of_band_marks_the_last_byte) {
    user_limit_scope kernel_buffers(0);
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    fill_pattern();
    KT_EXPECT_EQ(send_bytes(r, pattern, 10, MSG_DONTWAIT | MSG_OOB), 10);
    KT_EXPECT_EQ(r.tp->urgent_mode, 1);
    KT_EXPECT_EQ(r.tp->snd_up, r.tp->queued_end_seq);
    TCP_REQUIRE(r.sent_count == 1);
    KT_EXPECT(r.sent[0].flags & TCPF_URG);
    KT_EXPECT_EQ(r.sent[0].urg, 10);
    rig_close(kt, r);
}
