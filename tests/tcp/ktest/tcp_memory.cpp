// TCP memory accounting, poll, the ioctls, and the start and end of listening.
#include "tcp_fixture.h"
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/poll.h>
#include <tavek/slab.h>
#include <tavek/net.h>

using namespace tcp_fixture;

namespace {

// Drives the accounting, poll, ioctl and listen calls directly on the shared rig's sock and checks
// their results along with the counters they move. The cases reach most states by setting fields
// by hand, then put back what rig_close needs to find balanced. The marks and the page total are
// globals, so mem_saved copies them when it is built and writes them back when its scope ends; the
// pressure flag is simply cleared.
struct mem_saved {
    int mem[3] = {sysctl_tcp_mem[0], sysctl_tcp_mem[1], sysctl_tcp_mem[2]};
    int pages = tcp_pages_allocated;
    ~mem_saved() {
        memcpy(sysctl_tcp_mem, mem, sizeof mem);
        tcp_pages_allocated = pages;
        tcp_memory_pressure_on = 0;
    }
};

// Gives the grant back so that the rig closes balanced.
void give_back(sock* sk, int pages) {
    // Undoes both halves of a grant: the sock's unused bytes and the global page total. After a
    // grant of 100 bytes forward_alloc is 4096 and the total is up by one, and give_back(sk, 1)
    // takes both down again.
    sk->forward_alloc -= pages * TCP_MEM_QUANTUM;
    tcp_pages_allocated -= pages;
}

}  // namespace

KTEST(tcp_memory, grants_follow_the_marks) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    mem_saved saved;
    sock* sk = r.sk;
    int base = tcp_pages_allocated;
    // The marks are set relative to the pages already in use, so the case doesn't depend on what
    // other socks hold.
    sysctl_tcp_mem[0] = base + 10;
    sysctl_tcp_mem[1] = base + 20;
    sysctl_tcp_mem[2] = base + 30;

    // Below the low mark: granted, pressure cleared.
    tcp_memory_pressure_on = 1;
    // 100 bytes are rounded up to one whole quantum, hence the 4096 bytes in forward_alloc.
    KT_EXPECT_EQ(tcp_memory_grant(sk, 100, 0), 1);
    KT_EXPECT_EQ(tcp_memory_pressure_on, 0);
    KT_EXPECT_EQ(sk->forward_alloc, 4096);
    give_back(sk, 1);

    // Between pressure and high: pressure set; a sock under the minimum still gets it.
    tcp_pages_allocated = base + 24;
    u32 pressures = net_count(&net_mib::TCPMemoryPressures);
    sk->wmem_queued = 100;
    // 5000 bytes take two pages, which brings the total to base + 26: past the pressure mark at
    // base + 20, still under the high mark at base + 30.
    KT_EXPECT_EQ(tcp_memory_grant(sk, 5000, 0), 1);
    KT_EXPECT_EQ(tcp_memory_pressure_on, 1);
    // The counter counts entries into pressure, and the flag was clear before this grant.
    KT_EXPECT_EQ(net_count(&net_mib::TCPMemoryPressures), pressures + 1);
    give_back(sk, 2);

    // Above the high mark: refused and undone, unless the sock is at its (shrunk) limit.
    tcp_pages_allocated = base + 40;
    sk->wmem_queued = 1000;
    sk->snd_limit = 100000;
    int before_fwd = sk->forward_alloc;
    // With 1000 bytes queued, the limit drops from 100000 to the floor of 2048. The 1000 queued
    // and 1000 wanted stay below that, so the sock can wait and the grant is refused.
    KT_EXPECT_EQ(tcp_memory_grant(sk, 1000, 0), 0);
    KT_EXPECT_EQ(sk->forward_alloc, before_fwd);
    KT_EXPECT_EQ(tcp_pages_allocated, base + 40);
    KT_EXPECT_EQ(sk->snd_limit, 2048);
    sk->wmem_queued = 8000;
    sk->snd_limit = 100000;
    // With 8000 bytes queued the limit shrinks to half of them, 4000. The sock is already past it,
    // so the page is granted even above the high mark.
    KT_EXPECT_EQ(tcp_memory_grant(sk, 1000, 0), 1);
    KT_EXPECT_EQ(sk->snd_limit, 4000);
    give_back(sk, 1);
    KT_EXPECT_EQ(tcp_memory_grant(sk, 1000, 1), 0);  // never for receiving
    KT_EXPECT_EQ(tcp_pages_allocated, base + 40);
    sk->wmem_queued = 0;

    // Reclaim returns whole pages and clears the pressure below the low mark.
    tcp_pages_allocated = base + 5;
    tcp_memory_pressure_on = 1;
    sk->forward_alloc = 3 * 4096 + 100;
    tcp_pages_allocated += 3;
    // Of the 12388 bytes three whole pages go back and 100 bytes, less than a page, stay with the
    // sock. The total falls from base + 8 to base + 5, under the low mark at base + 10.
    __tcp_mem_reclaim(sk);
    KT_EXPECT_EQ(sk->forward_alloc, 100);
    KT_EXPECT_EQ(tcp_pages_allocated, base + 5);
    KT_EXPECT_EQ(tcp_memory_pressure_on, 0);
    // The leftover bytes and the invented total are wiped before the rig is closed.
    sk->forward_alloc = 0;
    tcp_pages_allocated = base;
    rig_close(kt, r);
}

KTEST(tcp_memory, poll_reports_the_state) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    static socket s;
    memset(&s, 0, sizeof s);
    s.sk = r.sk;
    // Linked both ways: tcp_poll starts from the socket, while tcp_write_space gets the sock and
    // clears the flag through this pointer.
    r.sk->socket = &s;
    // Never connected: hung up, yet writable.
    KT_EXPECT_EQ(tcp_poll(nullptr, &s, nullptr), POLLHUP | POLLOUT | POLLWRNORM);
    r.quiet = true;
    TCP_REQUIRE(establish(r, false, false, -1));
    KT_EXPECT_EQ(tcp_poll(nullptr, &s, nullptr), POLLOUT | POLLWRNORM);
    peer_segment d;
    d.seq = r.tp->rcv_nxt;
    d.ack = r.tp->snd_nxt;
    d.data_len = 10;
    d.flags = TCPF_ACK | TCPF_URG;
    // The urgent byte lies within the ten bytes delivered, so normal data and POLLPRI are reported
    // together.
    d.urg = 3;
    deliver(r, d);
    KT_EXPECT_EQ(tcp_poll(nullptr, &s, nullptr), POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM | POLLPRI);
    r.sk->error = 104;
    KT_EXPECT(tcp_poll(nullptr, &s, nullptr) & POLLERR);
    r.sk->error = 0;
    // Short of send room: not writable, and the socket learns it.
    r.sk->wmem_queued = 60000;
    // 60000 of 65536 bytes queued leave 5536, which tcp_poll takes as too little room to report
    // the socket writable.
    r.sk->snd_limit = 65536;
    KT_EXPECT_EQ(tcp_poll(nullptr, &s, nullptr) & POLLOUT, 0u);
    KT_EXPECT(s.sflags & SOCK_NOSPACE);
    r.sk->wmem_queued = 0;
    // Emptying the queue alone leaves the flag set; it is this call, made once there is room, that
    // clears it.
    tcp_write_space(r.sk);
    KT_EXPECT_EQ(s.sflags & SOCK_NOSPACE, 0u);
    // Unlinked before the rig is handed on, so a later case can't reach this socket through the
    // shared sock.
    r.sk->socket = nullptr;
    rig_close(kt, r);
}

KTEST(tcp_memory, ioctls) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    r.quiet = true;
    int v = -1;
    auto arg = reinterpret_cast<unsigned long>(&v);
    r.sk->state = TCP_LISTEN;
    // A listener has no byte stream, so both queue sizes are refused; the state is forced here
    // just for that check.
    KT_EXPECT_EQ(tcp_ioctl(r.sk, TCP_IOC_INQ, arg), -EINVAL);
    KT_EXPECT_EQ(tcp_ioctl(r.sk, TCP_IOC_OUTQ, arg), -EINVAL);
    r.sk->state = TCP_CLOSE;
    TCP_REQUIRE(establish(r, false, false, -1));
    queue_data_segment(r, 300);
    KT_EXPECT_EQ(tcp_ioctl(r.sk, TCP_IOC_OUTQ, arg), 0);
    // Bytes count from the moment they are queued until the peer acknowledges them.
    KT_EXPECT_EQ(v, 300);
    peer_segment d;
    d.seq = r.tp->rcv_nxt;
    d.ack = r.tp->snd_una;
    d.data_len = 20;
    d.flags = TCPF_ACK | TCPF_URG;
    d.urg = 6;  // byte 5 is urgent
    deliver(r, d);
    KT_EXPECT_EQ(tcp_ioctl(r.sk, TCP_IOC_INQ, arg), 0);
    KT_EXPECT_EQ(v, 5);  // up to the urgent byte
    KT_EXPECT_EQ(tcp_ioctl(r.sk, TCP_IOC_ATMARK, arg), 0);
    // The reader still stands at byte 0, five bytes short of the mark.
    KT_EXPECT_EQ(v, 0);
    KT_EXPECT_EQ(tcp_ioctl(r.sk, 0x1234, arg), -ENOIOCTLCMD);
    // 16 is no usable address for the result, so storing it fails.
    KT_EXPECT_EQ(tcp_ioctl(r.sk, TCP_IOC_INQ, 16), -EFAULT);
    rig_close(kt, r);
}

// A backlog tunable past 2^30 still ends the search for the SYN queue's size.
KTEST(tcp_memory, a_huge_syn_backlog_still_sizes_the_queue) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    r.quiet = true;
    int saved = sysctl_tcp_max_syn_backlog;
    sysctl_tcp_max_syn_backlog = 0x7fffffff;
    int err = tcp_begin_listening(r.sk);
    // Restored before the first check, so a failing case doesn't leave the huge value behind.
    sysctl_tcp_max_syn_backlog = saved;
    KT_EXPECT_EQ(err, 0);
    TCP_REQUIRE(r.tp->listen_table != nullptr);
    // The size is the first power of two that reaches the backlog: 1 << 30 is still below
    // 0x7fffffff, so the log ends at 31. In a signed int 1 << 31 would be negative, and the search
    // would go past it.
    KT_EXPECT_EQ(r.tp->listen_table->queue_log, 31);
    tcp_end_listening(r.sk);
    r.sk->state = TCP_CLOSE;
    // Starting to listen dropped the cached route, so the rig's own is put back before closing.
    r.sk->dst_cached = &r.route;
    rig_close(kt, r);
}

namespace {
int children_destroyed;
void count_destructor(tcp_open_request*) { children_destroyed++; }
const tcp_open_request_ops test_req_ops = {2, sizeof(tcp_open_request), nullptr, nullptr, count_destructor, nullptr};
}  // namespace

KTEST(tcp_memory, listening_starts_and_ends) {
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    r.quiet = true;
    KT_EXPECT_EQ(tcp_begin_listening(r.sk), 0);
    KT_EXPECT_EQ(r.sk->state, TCP_LISTEN);
    TCP_REQUIRE(r.tp->listen_table != nullptr);
    KT_EXPECT_EQ(r.tp->listen_table->queue_log, 8);
    KT_EXPECT_EQ(r.sk->dst_cached, nullptr);

    // A pending request and two established children waiting to be accepted.
    children_destroyed = 0;
    auto* pending = static_cast<tcp_open_request*>(kmalloc(sizeof(tcp_open_request), gfp_kernel));
    TCP_REQUIRE(pending != nullptr);
    memset(pending, 0, sizeof *pending);
    pending->ops = &test_req_ops;
    // Put straight into a bucket, so qlen has to be set by hand too. An entry in the middle of the
    // table is found only if the shutdown scans the buckets.
    r.tp->listen_table->request_hash[17] = pending;
    r.tp->listen_table->qlen = 1;
    sock* kids[2];
    // The records are static and not from the allocator, so they are detached from the socks
    // before the last reference goes.
    static tcp_conn kid_records[2];
    for (int i = 0; i < 2; i++) {
        kids[i] = sk_alloc(2, gfp_kernel, 1);
        TCP_REQUIRE(kids[i] != nullptr);
        sock_init_data(nullptr, kids[i]);
        kids[i]->on_destruct = nullptr;
        memset(&kid_records[i], 0, sizeof kid_records[i]);
        skb_queue_init(&kid_records[i].ofo_queue);
        init_timer(&kid_records[i].retransmit_timer);
        init_timer(&kid_records[i].delayed_ack_timer);
        // Ending the listener resets the children, and sending a reset needs the address family's
        // calls, the header size and an MSS in the otherwise zeroed record.
        kid_records[i].af_ops = r.tp->af_ops;
        kid_records[i].hdr_bytes = 20;
        kid_records[i].cur_mss = TCP_DEFAULT_MSS;
        kids[i]->transport_area.pointer = &kid_records[i];
        kids[i]->state = TCP_ESTABLISHED;
        kids[i]->unlinked = 0;  // the passive open hashed them
        kids[i]->on_error_report = [](sock*) {};
        sock_ref(kids[i]);  // kept past their destruction to be looked at
        auto* req = static_cast<tcp_open_request*>(kmalloc(sizeof(tcp_open_request), gfp_kernel));
        TCP_REQUIRE(req != nullptr);
        memset(req, 0, sizeof *req);
        req->ops = &test_req_ops;
        req->child = kids[i];
        req->next = r.tp->accept_head;
        r.tp->accept_head = req;
        r.sk->ack_backlog++;
    }
    // Poll on a listener: readable while children wait.
    static socket s;
    memset(&s, 0, sizeof s);
    s.sk = r.sk;
    KT_EXPECT_EQ(tcp_poll(nullptr, &s, nullptr), POLLIN | POLLRDNORM);
    int orphans = tcp_orphan_total;
    // Empties the log, so that the count below holds only what the shutdown sends.
    forget_sent(r);
    tcp_end_listening(r.sk);
    // One reset for each child; the pending request has no connection to reset and goes quietly.
    KT_EXPECT_EQ(r.sent_count, 2);
    for (int i = 0; i < r.sent_count; i++) KT_EXPECT(r.sent[i].flags & TCPF_RST);
    // The pending request and the two that carried children each pass through the destructor once.
    KT_EXPECT_EQ(children_destroyed, 3);
    KT_EXPECT_EQ(r.sk->ack_backlog, 0);
    KT_EXPECT_EQ(tcp_orphan_total, orphans);  // orphaned, then destroyed
    KT_EXPECT_EQ(r.tp->listen_table, nullptr);
    for (sock* kid : kids) {
        KT_EXPECT(kid->dead);
        KT_EXPECT(kid->unlinked);
        KT_EXPECT_EQ(kid->state, TCP_CLOSE);
        KT_EXPECT_EQ(kid->error, ECONNRESET);  // reset as an established connection
        // Only the reference taken above is left, so the shutdown has dropped its own.
        KT_EXPECT_EQ(kid->refs, 1);
        kid->transport_area.pointer = nullptr;
        sock_unref(kid);
    }
    r.sk->state = TCP_CLOSE;
    r.sk->dst_cached = &r.route;
    rig_close(kt, r);
}
