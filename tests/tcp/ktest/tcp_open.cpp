// A TCP sock's IPv4 set-up, the refusals of an active open, the outgoing checksum, and the
// rows of /proc/net/tcp.
#include <tavek/ktest.h>
#include <tavek/tcp.h>
#include <tavek/tcp_ipv4.h>
#include <tavek/af_inet.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/skbuff.h>
#include <asm/checksum.h>
#include "net/core/socket_internal.h"
#include "tests/route/ktest/route_fixture.h"

namespace {

// Works on bare TCP socks without the rig and checks their starting values, the refusals of
// connect, the checksum with its pseudo header, and the text of the proc table. A case takes its
// sock from tcp_sock, which sees to it that the tables and caches exist and returns null when a
// step fails, and gives it back to free_tcp_sock. The hash and port tables are global, so a sock
// left hashed or bound would show up in later cases.
sock* tcp_sock() {
    if (!tcp_hashinfo.ehash_size) tcp_init();
    sk_boot_init();
    skb_boot_init();
    sock* sk = sk_alloc(2, gfp_kernel, 1);
    if (!sk) return nullptr;
    sock_init_data(nullptr, sk);
    sk->on_destruct = nullptr;
    if (tcp_sock_setup(sk)) {
        sk_free(sk);
        return nullptr;
    }
    return sk;
}

// The sock leaves the hash tables first, so no lookup can find it half torn down. The teardown
// then releases what the protocol holds, the bound port included, before the sock itself is freed.
void free_tcp_sock(sock* sk) {
    tcp_unhash(sk);
    sk->state = TCP_CLOSE;
    tcp_sock_teardown(sk);
    sk->dead = 1;
    sk_free(sk);
}

}  // namespace

KTEST(tcp_open, setup_and_teardown) {
    // Compared as a difference, since other socks may already be counted.
    int allocated = tcp_sockets_allocated;
    sock* sk = tcp_sock();
    if (!sk) {
        KT_EXPECT(false);
        return;
    }
    tcp_conn* tp = tcp_sk(sk);
    KT_EXPECT(tp != nullptr);
    KT_EXPECT_EQ(tcp_sockets_allocated, allocated + 1);
    KT_EXPECT_EQ(sk->state, TCP_CLOSE);
    KT_EXPECT_EQ(tp->rto, 300u);
    KT_EXPECT_EQ(tp->cwnd, 2u);
    // A threshold this high is as good as none, so the connection begins in slow start from a
    // window of 2.
    KT_EXPECT_EQ(tp->ssthresh, 0x7fffffffu);
    KT_EXPECT_EQ(tp->cwnd_clamp, 0xffff);
    KT_EXPECT_EQ(tp->cur_mss, 536);
    KT_EXPECT(tp->af_ops == &ipv4_specific);
    KT_EXPECT_EQ(sk->snd_limit, sysctl_tcp_wmem[1]);
    KT_EXPECT_EQ(sk->rcv_limit, sysctl_tcp_rmem[1]);
    KT_EXPECT(tp->retransmit_timer.function && tp->delayed_ack_timer.function && sk->timer.function);
    // A bound port goes back with the teardown.
    KT_EXPECT_EQ(tcp_bind_port(sk, 6600), 0);
    free_tcp_sock(sk);
    KT_EXPECT_EQ(tcp_sockets_allocated, allocated);
    sock* again = tcp_sock();
    KT_EXPECT(again != nullptr);
    if (again) {
        // This bind succeeds only if the first sock really let go of the port.
        KT_EXPECT_EQ(tcp_bind_port(again, 6600), 0);
        free_tcp_sock(again);
    }
}

KTEST(tcp_open, connect_refusals_leave_the_sock_closed) {
    sock* sk = tcp_sock();
    if (!sk) {
        KT_EXPECT(false);
        return;
    }
    sockaddr_in to = {};
    to.sin_family = 2;
    to.sin_port = 80;
    to.sin_addr.s_addr = 0xc6336401;  // 198.51.100.1: no route to it here
    // One byte short of a sockaddr_in. The family is right here, so the length alone causes the
    // refusal.
    KT_EXPECT_EQ(tcp_v4_connect(sk, reinterpret_cast<sockaddr*>(&to), 15), -EINVAL);
    to.sin_family = 0;
    KT_EXPECT_EQ(tcp_v4_connect(sk, reinterpret_cast<sockaddr*>(&to), sizeof to), -EAFNOSUPPORT);
    to.sin_family = 2;
    // With the route tables set up, the third attempt passes the argument checks and fails at the
    // route lookup.
    route_suite_boot();
    int err = tcp_v4_connect(sk, reinterpret_cast<sockaddr*>(&to), sizeof to);
    KT_EXPECT(err < 0);
    // A failed connect must leave no trace: no state change, no cached route, no place in a hash
    // chain and no peer port, so the sock can be used again.
    KT_EXPECT_EQ(sk->state, TCP_CLOSE);
    KT_EXPECT(sk->dst_cached == nullptr);
    KT_EXPECT(sk->pprev == nullptr);
    KT_EXPECT(sk->prev == nullptr);
    KT_EXPECT_EQ(sk->peer_port, 0);
    free_tcp_sock(sk);
}

KTEST(tcp_open, send_check_sums_header_and_data) {
    sock* sk = tcp_sock();
    if (!sk) {
        KT_EXPECT(false);
        return;
    }
    sk->saddr = 0xc0000201;
    sk->peer_addr = 0xc0000202;
    sk_buff* skb = alloc_skb(64, gfp_kernel);
    if (!skb) {
        free_tcp_sock(sk);
        KT_EXPECT(false);
        return;
    }
    u8* bytes = skb_grow_tail(skb, 24);
    memset(bytes, 0, 24);
    auto* th = reinterpret_cast<tcp_header*>(bytes);
    th->source = 1000;
    th->dest = 2000;
    // The header length is counted in 32-bit words in the upper four bits: 5 words are 20 bytes,
    // and 4 bytes of data make up the 24.
    th->doff_res = 5 << 4;
    th->flags = TCPF_ACK;
    th->check = 0x1234;  // whatever was there is not summed
    memcpy(bytes + 20, "data", 4);
    // In this mode skb->csum already holds the sum of the data, and the call only adds the header
    // and pseudo header.
    skb->csum = csum_partial(bytes + 20, 4, 0);
    skb->csum_state = CHECKSUM_NONE;
    tcp_v4_send_check(sk, th, 24, skb);
    // The segment with its checksum in place sums to zero with the pseudo header.
    KT_EXPECT_EQ(csum_tcpudp_magic(sk->saddr, sk->peer_addr, 24, 6, csum_partial(bytes, 24, 0)), 0);

    skb->csum_state = CHECKSUM_HW;
    tcp_v4_send_check(sk, th, 24, skb);
    // When the device does the sum, csum tells it where to store the result: the check field is 16
    // bytes into the header.
    KT_EXPECT_EQ(skb->csum, 16u);
    // The field is preset with the plain pseudo-header sum. csum_tcpudp_magic returns the
    // complement, so it is inverted back.
    KT_EXPECT_EQ(th->check, u16(~csum_tcpudp_magic(sk->saddr, sk->peer_addr, 24, 6, 0)));
    kfree_skb(skb);
    free_tcp_sock(sk);
}

KTEST(tcp_open, proc_rows_are_fixed_width) {
    sock* lst = tcp_sock();
    sock* est = tcp_sock();
    char* page = reinterpret_cast<char*>(__get_free_page(gfp_kernel));
    if (!lst || !est || !page) {
        KT_EXPECT(false);
        return;
    }
    lst->state = TCP_LISTEN;
    lst->num = lst->src_port = 0x1f90;
    lst->bound_addr = 0x7f000001;
    // Hashed after the state is set, because the state decides whether a sock goes among the
    // listeners or the connections.
    tcp_sock_hash(lst);
    est->state = TCP_ESTABLISHED;
    est->num = est->src_port = 0x1f91;
    est->bound_addr = 0x7f000001;
    est->peer_addr = 0x7f000001;
    est->peer_port = 0x0400;
    tcp_conn* tp = tcp_sk(est);
    // Chosen for the queue columns: 1000 - 900 = 100 bytes to send, printed as 64 in hex, and 50 -
    // 20 = 30 bytes to read, printed as 1E.
    tp->queued_end_seq = 1000;
    tp->snd_una = 900;
    tp->rcv_nxt = 50;
    tp->copied_seq = 20;
    tp->ssthresh = 0xffff;  // shown as -1
    tcp_sock_hash(est);

    char* start = nullptr;
    int n = tcp_proc_info(page, &start, 0, int(PAGE_SIZE));
    // At least the heading and the two rows, each 149 characters and a newline.
    KT_EXPECT(n >= 3 * 150 && n % 150 == 0);
    KT_EXPECT(start == page);
    KT_EXPECT(memcmp(page, "  sl  local_address", 19) == 0);
    KT_EXPECT_EQ(page[149], '\n');
    // Find the two rows among whatever else the boot left in the tables.
    const char* lrow = nullptr;
    const char* erow = nullptr;
    for (int off = 150; off + 150 <= n; off += 150) {
        KT_EXPECT_EQ(page[off + 149], '\n');
        // The comparison skips the first six characters, the row number, which depends on what
        // else is listed. 0A is the listening state, 01 the established one.
        if (!memcmp(page + off + 6, "7F000001:1F90 00000000:0000 0A", 30)) lrow = page + off;
        if (!memcmp(page + off + 6, "7F000001:1F91 7F000001:0400 01 00000064:0000001E", 48)) erow = page + off;
    }
    KT_EXPECT(lrow != nullptr);
    KT_EXPECT(erow != nullptr);
    if (erow) {
        // The row ends with cwnd 2 and the threshold shown as -1, then the padding.
        char tail[8] = {};
        // Offset 148 is the last character before the newline; from there the search goes back
        // over the padding.
        const char* end = erow + 148;
        while (end > erow && *end == ' ') end--;
        memcpy(tail, end - 4, 5);
        KT_EXPECT_STREQ(tail, " 2 -1");
    }

    // A read from the middle of a row starts there.
    n = tcp_proc_info(page, &start, 160, 100);
    KT_EXPECT_EQ(n, 100);
    // Offset 160 is one whole row of 150 and 10 bytes more. The page then begins with the second
    // row, so the answer starts 10 bytes into it.
    KT_EXPECT(start == page + 10);

    tcp_unhash(lst);
    tcp_unhash(est);
    free_page(reinterpret_cast<unsigned long>(page));
    free_tcp_sock(lst);
    free_tcp_sock(est);
}
