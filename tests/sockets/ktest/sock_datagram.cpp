// Taking packets off a receive queue, copying them out with and without checksum
// verification, and the checksum of a copy gathered from a vector of odd-sized pieces.
#include "sock_fixture.h"
#include <tavek/errno.h>
#include <tavek/string.h>
#include <asm/checksum.h>

using namespace sock_fixture;

KTEST(sock, recv_datagram_empty_queue_cases) {
    test_socket t;
    SOCK_REQUIRE(t.sk);
    sock* sk = t.sk;
    int error = 1;
    KT_EXPECT(skb_recv_datagram(sk, 0, 1, &error) == nullptr);
    KT_EXPECT_EQ(error, -EAGAIN);

    // shut down: end of file even for a blocking receive
    sk->shutdown_mask = RCV_SHUTDOWN;
    error = 1;
    KT_EXPECT(skb_recv_datagram(sk, 0, 0, &error) == nullptr);
    KT_EXPECT_EQ(error, 0);
    sk->shutdown_mask = 0;

    // an unconnected stream sock has nothing to wait for
    sk->sock_type = SOCK_STREAM;
    KT_EXPECT(skb_recv_datagram(sk, 0, 0, &error) == nullptr);
    KT_EXPECT_EQ(error, -ENOTCONN);
    sk->sock_type = SOCK_DGRAM;

    // a pending error is reported first, once
    sk->error = EPIPE;
    KT_EXPECT(skb_recv_datagram(sk, 0, 1, &error) == nullptr);
    KT_EXPECT_EQ(error, -EPIPE);
    KT_EXPECT(skb_recv_datagram(sk, 0, 1, &error) == nullptr);
    KT_EXPECT_EQ(error, -EAGAIN);
}

KTEST(sock, recv_datagram_peek_leaves_the_buffer_queued) {
    test_socket t;
    SOCK_REQUIRE(t.sk);
    sock* sk = t.sk;
    sk_buff* skb = data_buffer(20);
    SOCK_REQUIRE(skb);
    KT_EXPECT_EQ(sock_queue_rcv(sk, skb), 0);
    int error = 0;
    sk_buff* peeked = skb_recv_datagram(sk, MSG_PEEK, 1, &error);
    KT_EXPECT(peeked == skb);
    KT_EXPECT_EQ(skb->users, 2);
    KT_EXPECT(skb_queue_first(&sk->rcv_queue) == skb);
    skb_free_datagram(sk, peeked);
    sk_buff* taken = skb_recv_datagram(sk, 0, 1, &error);
    KT_EXPECT(taken == skb);
    KT_EXPECT(skb_queue_empty(&sk->rcv_queue));
    KT_EXPECT_EQ(skb->users, 1);
    skb_free_datagram(sk, taken);
    KT_EXPECT_EQ(sk->rmem_alloc, 0);
}

// Pieces of 3, 1 and 5 bytes sum as the 9 bytes would in one piece.
KTEST(sock, csum_copy_from_split_vector_equals_flat_sum) {
    u8 source[9];
    for (int i = 0; i < 9; ++i) source[i] = u8(0x31 * i + 0x0f);
    iovec pieces[3] = {{source, 3}, {source + 3, 1}, {source + 4, 5}};
    iovec flat[1] = {{source, 9}};
    u8 out_split[9] = {}, out_flat[9] = {};
    u32 sum_split = 0x1234, sum_flat = 0x1234;
    KT_EXPECT_EQ(csum_partial_copy_fromiovecend(out_split, pieces, 0, 9, &sum_split), 0);
    KT_EXPECT_EQ(csum_partial_copy_fromiovecend(out_flat, flat, 0, 9, &sum_flat), 0);
    KT_EXPECT_EQ(checksum_fold(sum_split), checksum_fold(sum_flat));
    KT_EXPECT_EQ(checksum_fold(sum_flat), checksum_fold(csum_partial(source, 9, 0x1234)));
    KT_EXPECT_EQ(memcmp(out_split, source, 9), 0);
    // from an offset inside the second entry on
    u32 sum_offset = 0;
    u8 out_offset[5] = {};
    KT_EXPECT_EQ(csum_partial_copy_fromiovecend(out_offset, pieces, 4, 5, &sum_offset), 0);
    KT_EXPECT_EQ(checksum_fold(sum_offset), checksum_fold(csum_partial(source + 4, 5, 0)));
    KT_EXPECT_EQ(memcmp(out_offset, source + 4, 5), 0);
}

// A buffer whose checksum field makes the whole sum fold to 0, copied after an 8-byte header.
KTEST(sock, copy_and_csum_datagram_refuses_a_corrupted_byte) {
    constexpr int size = 40, header = 8;
    static constexpr bool cases[] = {false, true};
    for (bool corrupt : cases) {
        sk_buff* skb = data_buffer(size);
        SOCK_REQUIRE(skb);
        skb->data[6] = skb->data[7] = 0;
        u16 check = checksum_fold(csum_partial(skb->data, size, 0));
        skb->data[6] = u8(check >> 8);
        skb->data[7] = u8(check);
        if (corrupt) skb->data[20] ^= 0x40;
        skb->csum = 0;
        u8 out[64] = {};
        // one entry that takes the whole chunk: copied while summed
        iovec one[1] = {{out, sizeof out}};
        int r = skb_copy_and_csum_datagram_iovec(skb, header, one);
        KT_EXPECT_EQ(r, corrupt ? -EINVAL : 0);
        KT_EXPECT_EQ(memcmp(out, skb->data + header, size - header), 0);
        KT_EXPECT_EQ(one[0].iov_len, corrupt ? sizeof out : sizeof out - (size - header));
        // entries shorter than the chunk: summed first, copied only when good
        u8 a[10] = {}, b[40] = {};
        iovec two[2] = {{a, sizeof a}, {b, sizeof b}};
        r = skb_copy_and_csum_datagram_iovec(skb, header, two);
        KT_EXPECT_EQ(r, corrupt ? -EINVAL : 0);
        if (!corrupt) KT_EXPECT_EQ(memcmp(b, skb->data + header + 10, 22), 0);
        kfree_skb(skb);
    }
}
