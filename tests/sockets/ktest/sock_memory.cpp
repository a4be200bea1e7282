// The byte accounting of a sock: send and receive buffers charged against their limits, option
// memory against optmem_max, and send-buffer allocation when the limit is used up.
#include "sock_fixture.h"
#include <tavek/errno.h>

using namespace sock_fixture;

namespace {

// Allocates with `alloc` until it refuses; the buffers taken are freed and counted.
template <typename Alloc> int fill_until_refused(Alloc alloc, int* charged_at_refusal) {
    sk_buff* taken[64];
    int n = 0;
    while (n < 64) {
        sk_buff* skb = alloc();
        if (!skb) break;
        taken[n++] = skb;
    }
    *charged_at_refusal = n;
    for (int i = 0; i < n; ++i) kfree_skb(taken[i]);
    return n;
}

}  // namespace

// Each charge counts the buffer's true size; the refusal comes once the charge reaches the
// limit, a forced allocation passes it, and freeing gives every byte back.
KTEST(sock, wmalloc_and_rmalloc_stop_at_their_limits) {
    test_socket t;
    SOCK_REQUIRE(t.sk);
    sock* sk = t.sk;
    sk->snd_limit = 3000;
    sk->rcv_limit = 3000;

    int seen = 0;
    int refs_before = sk->refs;
    int n = fill_until_refused(
        [&]() -> sk_buff* {
            sk_buff* skb = sock_wmalloc(sk, 1000, 0, gfp_kernel);
            if (!skb) KT_EXPECT(sk->wmem_alloc >= sk->snd_limit);
            return skb;
        },
        &seen);
    // 1000 bytes round to 1024 plus the head: three fit under 3000 only when charged below it
    KT_EXPECT(n >= 2 && n <= 3);
    KT_EXPECT_EQ(sk->wmem_alloc, 0);
    KT_EXPECT_EQ(sk->refs, refs_before);

    n = fill_until_refused(
        [&]() -> sk_buff* {
            sk_buff* skb = sock_rmalloc(sk, 1000, 0, gfp_kernel);
            if (!skb) KT_EXPECT(sk->rmem_alloc >= sk->rcv_limit);
            return skb;
        },
        &seen);
    KT_EXPECT(n >= 2 && n <= 3);
    KT_EXPECT_EQ(sk->rmem_alloc, 0);

    sk->snd_limit = 0;
    KT_EXPECT(sock_wmalloc(sk, 100, 0, gfp_kernel) == nullptr);
    sk_buff* forced = sock_wmalloc(sk, 100, 1, gfp_kernel);
    KT_EXPECT(forced != nullptr);
    if (forced) {
        KT_EXPECT_EQ(sk->wmem_alloc, int(forced->truesize_charge));
        KT_EXPECT(forced->owner == sk);
        KT_EXPECT_EQ(sk->refs, refs_before + 1);
        kfree_skb(forced);
    }
    KT_EXPECT_EQ(sk->wmem_alloc, 0);
    KT_EXPECT_EQ(sk->refs, refs_before);
}

KTEST(sock, option_memory_stays_below_optmem_max) {
    test_socket t;
    SOCK_REQUIRE(t.sk);
    sock* sk = t.sk;
    KT_EXPECT(sock_kmalloc(sk, sysctl_optmem_max + 1, gfp_kernel) == nullptr);
    KT_EXPECT(sock_kmalloc(sk, -1, gfp_kernel) == nullptr);
    // the sum must stay strictly below the limit
    KT_EXPECT(sock_kmalloc(sk, sysctl_optmem_max, gfp_kernel) == nullptr);
    void* a = sock_kmalloc(sk, sysctl_optmem_max / 2, gfp_kernel);
    KT_EXPECT(a != nullptr);
    KT_EXPECT_EQ(sk->opt_mem, sysctl_optmem_max / 2);
    KT_EXPECT(sock_kmalloc(sk, sysctl_optmem_max / 2, gfp_kernel) == nullptr);
    KT_EXPECT_EQ(sk->opt_mem, sysctl_optmem_max / 2);
    void* b = sock_kmalloc(sk, sysctl_optmem_max / 2 - 1, gfp_kernel);
    KT_EXPECT(b != nullptr);
    sock_kfree_s(sk, a, sysctl_optmem_max / 2);
    sock_kfree_s(sk, b, sysctl_optmem_max / 2 - 1);
    KT_EXPECT_EQ(sk->opt_mem, 0);
}

// A non-blocking send with the limit used up is refused and marks the socket as waiting for
// space; shut-down sending refuses first, and only a pending error comes before that.
KTEST(sock, alloc_send_skb_order_of_refusals) {
    test_socket t;
    SOCK_REQUIRE(t.sk);
    sock* sk = t.sk;
    int error = 0;
    sk->snd_limit = 0;
    KT_EXPECT(sock_alloc_send_skb(sk, 100, 1, &error) == nullptr);
    KT_EXPECT_EQ(error, -EAGAIN);
    KT_EXPECT_EQ(t.s->sflags & (SOCK_ASYNC_NOSPACE | SOCK_NOSPACE),
                 SOCK_ASYNC_NOSPACE | SOCK_NOSPACE);

    sk->shutdown_mask = SEND_SHUTDOWN;
    KT_EXPECT(sock_alloc_send_skb(sk, 100, 1, &error) == nullptr);
    KT_EXPECT_EQ(error, -EPIPE);
    sk->error = ECONNRESET;
    KT_EXPECT(sock_alloc_send_skb(sk, 100, 1, &error) == nullptr);
    KT_EXPECT_EQ(error, -ECONNRESET);
    KT_EXPECT_EQ(sk->error, 0);

    sk->shutdown_mask = 0;
    sk->snd_limit = 65536;
    sk_buff* skb = sock_alloc_send_skb(sk, 100, 1, &error);
    KT_EXPECT(skb != nullptr);
    if (skb) {
        KT_EXPECT(skb->destructor == sock_wfree);
        KT_EXPECT_EQ(sk->wmem_alloc, int(skb->truesize_charge));
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(sk->wmem_alloc, 0);
    // more pages than a data area holds fragments for is refused, not overrun
    KT_EXPECT(sock_alloc_send_pskb(sk, 0, 7 * PAGE_SIZE, 1, &error) == nullptr);
    KT_EXPECT_EQ(error, -EMSGSIZE);
    KT_EXPECT_EQ(sk->wmem_alloc, 0);
}

namespace {
int data_ready_bytes;
void count_data_ready(sock*, int bytes) { data_ready_bytes += bytes; }
}  // namespace

KTEST(sock, queue_rcv_refuses_what_would_reach_the_limit) {
    test_socket t;
    SOCK_REQUIRE(t.sk);
    sock* sk = t.sk;
    sk->on_data_ready = count_data_ready;
    data_ready_bytes = 0;
    sk_buff* skb = data_buffer(200);
    SOCK_REQUIRE(skb);
    sk->rcv_limit = int(skb->truesize_charge);  // equal is already too much
    KT_EXPECT_EQ(sock_queue_rcv(sk, skb), -ENOMEM);
    KT_EXPECT_EQ(sk->rmem_alloc, 0);
    sk->rcv_limit = int(skb->truesize_charge) + 1;
    KT_EXPECT_EQ(sock_queue_rcv(sk, skb), 0);
    KT_EXPECT_EQ(data_ready_bytes, 200);
    KT_EXPECT_EQ(sk->rmem_alloc, int(skb->truesize_charge));
    KT_EXPECT(skb_queue_first(&sk->rcv_queue) == skb);
    sk_buff* second = data_buffer(10);
    KT_EXPECT_EQ(sock_queue_rcv(sk, second), -ENOMEM);
    kfree_skb(second);
    skb_queue_drain(&sk->rcv_queue);
    KT_EXPECT_EQ(sk->rmem_alloc, 0);
}
