// The user lock and its backlog: packets that protocol input queues while a process owns the
// sock are run, in arrival order, when the owner lets go, also those that arrive meanwhile.
#include "sock_fixture.h"
#include <tavek/interrupt.h>

using namespace sock_fixture;

namespace {

constexpr int most = 8;
int order[most];
int received;
sock* softirq_target;
int softirq_extra;  // packets the simulated softirq still adds while the backlog runs

// What protocol input does in the receive softirq: a sock a process owns gets the packet on
// its backlog, any other processes it at once.
void softirq_input(sock* sk, sk_buff* skb) {
    local_bh_disable();
    if (sk->user_lock.users)
        sock_backlog_add(sk, skb);
    else
        sk->on_backlog_rcv(sk, skb);
    local_bh_enable();
}

int record_backlog(sock* sk, sk_buff* skb) {
    // the owner still holds the lock while its backlog runs
    if (!sk->user_lock.users) order[received < most ? received : most - 1] = -1;
    else if (received < most) order[received] = skb->data[0];
    ++received;
    kfree_skb(skb);
    if (softirq_extra > 0) {
        --softirq_extra;
        softirq_input(softirq_target, data_buffer(1, u8(10 + softirq_extra)));
    }
    return 0;
}

}  // namespace

KTEST(sock, backlog_runs_on_unlock_in_arrival_order) {
    test_socket t;
    SOCK_REQUIRE(t.sk);
    sock* sk = t.sk;
    sk->on_backlog_rcv = record_backlog;
    softirq_target = sk;
    received = 0;
    softirq_extra = 2;

    sock_lock_user(sk);
    KT_EXPECT_EQ(sk->user_lock.users, 1);
    for (u8 k = 1; k <= 3; ++k) softirq_input(sk, data_buffer(1, k));
    KT_EXPECT_EQ(received, 0);
    KT_EXPECT(sk->backlog_head != nullptr);
    sock_unlock_user(sk);

    // three queued, then two that arrived while the first ones ran
    KT_EXPECT_EQ(received, 5);
    static constexpr int want[5] = {1, 2, 3, 11, 10};
    for (int i = 0; i < 5; ++i) KT_EXPECT_EQ(order[i], want[i]);
    KT_EXPECT_EQ(sk->user_lock.users, 0);
    KT_EXPECT(sk->backlog_head == nullptr && sk->backlog_tail == nullptr);

    // unowned: processed straight away
    softirq_input(sk, data_buffer(1, 7));
    KT_EXPECT_EQ(received, 6);
}
