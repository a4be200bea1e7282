// The per-protocol socket lists: the list lock, binding port ids and looking them up.
#include "netlink_internal.h"
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/notifier.h>
#include <tavek/interrupt.h>
#include <tavek/net.h>
#include <tavek/sched.h>

sock* netlink_sock_lists[NETLINK_UNITS];
int netlink_open_rights[NETLINK_UNITS];
notifier_block* netlink_chain;

namespace {
int netlink_walkers;
wait_queue_head netlink_walkers_wait = WAIT_QUEUE_HEAD_INIT(netlink_walkers_wait);
}  // namespace

void netlink_table_lock() {
    local_bh_disable();
    while (netlink_walkers) {
        wait_queue_entry wait;
        init_waitqueue_entry(&wait, current);
        add_wait_queue_exclusive(&netlink_walkers_wait, &wait);
        for (;;) {
            current->state = TASK_UNINTERRUPTIBLE;
            if (!netlink_walkers) break;
            local_bh_enable();
            schedule();
            local_bh_disable();
        }
        current->state = TASK_RUNNING;
        remove_wait_queue(&netlink_walkers_wait, &wait);
    }
}

void netlink_table_unlock() {
    local_bh_enable();
    __wake_up(&netlink_walkers_wait, TASK_UNINTERRUPTIBLE, 1);
}

void netlink_walk_begin() { ++netlink_walkers; }

void netlink_walk_end() {
    if (--netlink_walkers == 0) __wake_up(&netlink_walkers_wait, TASK_UNINTERRUPTIBLE, 1);
}

sock* netlink_lookup(int protocol, u32 port_id) {
    for (sock* sk = netlink_sock_lists[protocol]; sk; sk = sk->hash_next)
        if (nl_info(sk)->port_id == port_id) {
            sock_ref(sk);
            return sk;
        }
    return nullptr;
}

int netlink_table_add(sock* sk, u32 port_id) {
    int protocol = sk->proto;
    int err = 0;
    netlink_table_lock();
    for (sock* other = netlink_sock_lists[protocol]; other; other = other->hash_next)
        if (nl_info(other)->port_id == port_id) {
            err = -EADDRINUSE;
            break;
        }
    if (!err && nl_info(sk)->port_id) err = -EBUSY;
    if (!err) {
        nl_info(sk)->port_id = port_id;
        sock_ref(sk);
        sk->hash_next = netlink_sock_lists[protocol];
        netlink_sock_lists[protocol] = sk;
    }
    netlink_table_unlock();
    return err;
}

void netlink_table_remove(sock* sk) {
    netlink_table_lock();
    for (sock** link = &netlink_sock_lists[sk->proto]; *link; link = &(*link)->hash_next)
        if (*link == sk) {
            *link = sk->hash_next;
            sk->hash_next = nullptr;
            sock_unref(sk);
            break;
        }
    netlink_table_unlock();
}

int netlink_autobind(socket* sock) {
    struct sock* sk = sock->sk;
    int protocol = sk->proto;
    s32 candidate = current->pid;
    for (;;) {
        bool taken = false;
        for (struct sock* other = netlink_sock_lists[protocol]; other; other = other->hash_next)
            if (nl_info(other)->port_id == u32(candidate)) {
                taken = true;
                break;
            }
        if (taken) {
            candidate = candidate > 0 ? -4097 : candidate - 1;
            continue;
        }
        // A sleeping insert may have lost the race for the candidate; anything else (the
        // sock bound meanwhile) leaves it as it is.
        if (netlink_table_add(sk, u32(candidate)) != -EADDRINUSE) break;
    }
    nl_info(sk)->listen_groups = 0;
    return 0;
}

bool netlink_may(socket* sock, int bit) {
    return (netlink_open_rights[sock->sk->proto] & bit) || capable(NETLINK_ADMIN_CAP);
}

extern "C" void netlink_set_nonroot(int unit, int flags) {
    if (unit >= 0 && unit < NETLINK_UNITS) netlink_open_rights[unit] = flags;
}

extern "C" int netlink_register_notifier(notifier_block* nb) {
    return notifier_chain_register(&netlink_chain, nb);
}

extern "C" int netlink_unregister_notifier(notifier_block* nb) {
    return notifier_chain_unregister(&netlink_chain, nb);
}
