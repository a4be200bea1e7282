// Delivery: unicast to one port id, broadcast to the listeners of groups, errors to groups,
// and the overrun marking that tells a receiver it lost messages.
#include "netlink_internal.h"
#include <tavek/errno.h>
#include <tavek/sched.h>
#include <asm/system.h>

namespace {


bool netlink_full(sock* sk) {
    return __atomic_load_n(&sk->rmem_alloc, __ATOMIC_RELAXED) > sk->rcv_limit ||
           (nl_info(sk)->status & NETLINK_CONGESTED);
}

// The buffer becomes the receiver's: charged to it, queued, and the receiver told.
void netlink_deliver(sock* sk, sk_buff* skb, int len) {
    skb_disown(skb);
    skb_charge_recv(skb, sk);
    skb_queue_append(&sk->rcv_queue, skb);
    sk->on_data_ready(sk, len);
}

// A listener of the groups other than the sender and the port the message went to already.
bool netlink_group_target(sock* sk, sock* ssk, u32 port_id, u32 groups) {
    netlink_sock_info* nl = nl_info(sk);
    return sk != ssk && nl->port_id != port_id && (nl->listen_groups & groups);
}

}  // namespace

void netlink_mark_overrun(sock* sk) {
    u32 was = __atomic_fetch_or(&nl_info(sk)->status, NETLINK_CONGESTED, __ATOMIC_RELAXED);
    if (!(was & NETLINK_CONGESTED)) {
        sk->error = ENOBUFS;
        sk->on_error_report(sk);
    }
}

void netlink_recv_wakeup(sock* sk) {
    netlink_sock_info* nl = nl_info(sk);
    if (skb_queue_len(&sk->rcv_queue) > u32(sk->rcv_limit) / 2) return;
    if (skb_queue_empty(&sk->rcv_queue)) __atomic_fetch_and(&nl->status, ~NETLINK_CONGESTED, __ATOMIC_RELAXED);
    if (!(nl->status & NETLINK_CONGESTED)) __wake_up(&nl->senders_wait, TASK_INTERRUPTIBLE, 1);
}

extern "C" int netlink_unicast(sock* ssk, sk_buff* skb, u32 port_id, int nonblock) {
    int len = int(skb->length);
    long timeo = nonblock ? 0 : ssk->snd_timeout;
    int protocol = ssk->proto;
    for (;;) {
        sock* sk = netlink_lookup(protocol, port_id);
        if (!sk) {
            kfree_skb(skb);
            return -ECONNREFUSED;
        }
        netlink_sock_info* nl = nl_info(sk);
        if (nl->direct_handler) {
            skb_disown(skb);
            int ret = nl->direct_handler(protocol, skb);
            sock_unref(sk);
            return ret;
        }
        if (!netlink_full(sk)) {
            netlink_deliver(sk, skb, len);
            sock_unref(sk);
            return len;
        }
        if (!timeo) {
            if (!nl_info(ssk)->port_id) netlink_mark_overrun(sk);
            sock_unref(sk);
            kfree_skb(skb);
            return -EAGAIN;
        }
        wait_queue_entry wait;
        init_waitqueue_entry(&wait, current);
        current->state = TASK_INTERRUPTIBLE;
        add_wait_queue(&nl->senders_wait, &wait);
        if (netlink_full(sk) && !sk->dead) timeo = schedule_timeout(timeo);
        current->state = TASK_RUNNING;
        remove_wait_queue(&nl->senders_wait, &wait);
        sock_unref(sk);
        if (current->signal_pending) {
            kfree_skb(skb);
            return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR;
        }
    }
}

extern "C" void netlink_broadcast(sock* ssk, sk_buff* skb, u32 port_id, u32 groups, u32 allocation) {
    int protocol = ssk->proto;
    sk_buff* spare = nullptr;
    bool failure = false;
    netlink_walk_begin();
    for (sock* sk = netlink_sock_lists[protocol]; sk; sk = sk->hash_next) {
        netlink_sock_info* nl = nl_info(sk);
        if (!netlink_group_target(sk, ssk, port_id, groups)) continue;
        if (failure) {
            netlink_mark_overrun(sk);
            continue;
        }
        sock_ref(sk);
        if (!spare) {
            if (__atomic_load_n(&skb->users, __ATOMIC_RELAXED) == 1) {
                spare = skb_hold(skb);
            } else {
                spare = skb_clone(skb, allocation);
                if (!spare) {
                    netlink_mark_overrun(sk);
                    failure = true;
                    sock_unref(sk);
                    continue;
                }
            }
        }
        if (nl->direct_handler) {
            sk_buff* copy = spare;
            spare = nullptr;
            skb_disown(copy);
            nl->direct_handler(protocol, copy);
        } else if (!netlink_full(sk)) {
            sk_buff* copy = spare;
            spare = nullptr;
            netlink_deliver(sk, copy, int(copy->length));
        } else {
            netlink_mark_overrun(sk);
        }
        sock_unref(sk);
    }
    netlink_walk_end();
    if (spare) kfree_skb(spare);
    kfree_skb(skb);
}

extern "C" void netlink_set_err(sock* ssk, u32 port_id, u32 groups, int code) {
    for (sock* sk = netlink_sock_lists[ssk->proto]; sk; sk = sk->hash_next) {
        if (!netlink_group_target(sk, ssk, port_id, groups)) continue;
        sk->error = code;
        sk->on_error_report(sk);
    }
}
