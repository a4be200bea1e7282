// The netlink family: socket creation and release, binding and connecting port ids and
// groups, and the send and receive calls.
#include "netlink_internal.h"
#include <tavek/errno.h>
#include <tavek/notifier.h>
#include <tavek/kernel.h>
#include <tavek/net.h>
#include <tavek/proc_fs.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/scm.h>
#include <tavek/string.h>

namespace {

// Implements the socket calls of the netlink family. netlink_sock_create attaches a zeroed
// netlink_sock_info, which holds the port id, the groups listened to, the default peer and a
// running dump, and the other calls reach it through nl_info. A socket gets its port id from bind,
// or automatically on its first connect or send. Sending packs the message and the sender's
// credentials into one buffer; receiving hands them back and may move a dump forward. Release
// dismantles the socket, and netlink_sock_free frees the info when the sock itself is destroyed.
constexpr int SOCK_DGRAM_TYPE = 2;
constexpr int SOCK_RAW_TYPE = 3;

// A shorter address would leave stale bytes of the kernel's copy to be read as port and groups.
netlink_addr* netlink_address(void* uaddr, int len) {
    if (len < int(sizeof(netlink_addr))) return nullptr;
    return static_cast<netlink_addr*>(uaddr);
}

// An invariant that failed is reported and the code goes on.
void netlink_assert(bool ok, const char* what, int line) {
    if (!ok) printk("KERNEL: assertion (%s) failed at af_netlink(%d)\n", what, line);
}

// Installed as the sock's on_destruct. A sock not marked dead is reported and keeps its info,
// since something may still use it. The info is freed after the assertions because the one on cb
// reads it, and the hook is then cleared so that no pointer to freed memory remains.
void netlink_sock_free(sock* sk) {
    skb_queue_drain(&sk->rcv_queue);
    if (!sk->dead) {
        printk("Freeing alive netlink socket %p\n", sk);
        return;
    }
    netlink_assert(__atomic_load_n(&sk->rmem_alloc, __ATOMIC_RELAXED) == 0,
                   "atomic_read(&sk->rmem_alloc)==0", __LINE__);
    netlink_assert(__atomic_load_n(&sk->wmem_alloc, __ATOMIC_RELAXED) == 0,
                   "atomic_read(&sk->wmem_alloc)==0", __LINE__);
    netlink_assert(nl_info(sk)->cb == nullptr, "sk->protinfo.af_netlink->cb==NULL", __LINE__);
    kfree(nl_info(sk));
    sk->protinfo.destruct_hook = nullptr;
}

// Gives back the sock reference that goes with a running dump. The pointer is cleared before
// done_fn runs, so nothing called from there can find a dump that is half torn down.
void netlink_drop_dump(sock* sk) {
    netlink_sock_info* nl = nl_info(sk);
    netlink_dump_state* cb = nl->cb;
    if (!cb) return;
    nl->cb = nullptr;
    if (cb->done_fn) cb->done_fn(cb);
    netlink_dump_destroy(cb);
    sock_unref(sk);
}

int netlink_sock_release(socket* sock) {
    struct sock* sk = sock->sk;
    if (!sk) return 0;
    netlink_sock_info* nl = nl_info(sk);
    // Leaving the table comes first, so that new messages cannot find the sock while the rest is
    // dismantled. nl stays usable down to the final sock_unref, because this call holds a
    // reference until then.
    netlink_table_remove(sk);
    netlink_drop_dump(sk);

    local_bh_disable();
    sock_detach(sk);
    sock->sk = nullptr;
    local_bh_enable();

    __wake_up(&nl->senders_wait, TASK_INTERRUPTIBLE, 0);
    skb_queue_drain(&sk->write_queue);

    if (nl->port_id && !nl->listen_groups) {
        netlink_release_event event{nl->port_id, sk->proto};
        notifier_call_chain(&netlink_chain, NETLINK_EVENT_RELEASE, &event);
    }
    sock_unref(sk);
    return 0;
}

int netlink_sock_bind(socket* sock, sockaddr* uaddr, int addr_len) {
    netlink_addr* addr = netlink_address(uaddr, addr_len);
    if (!addr || addr->family != NETLINK_FAMILY) return -EINVAL;
    if (addr->groups && !netlink_may(sock, NETLINK_OPEN_LISTEN)) return -EPERM;
    netlink_sock_info* nl = nl_info(sock->sk);
    // A port id is fixed once given: a later bind must repeat it and can change just the groups.
    // After binding to 100, a bind naming 200 or 0 returns -EINVAL.
    if (nl->port_id) {
        if (addr->port_id != nl->port_id) return -EINVAL;
        nl->listen_groups = addr->groups;
        return 0;
    }
    // Port id 0 asks for an automatic one. The groups are stored after success, so a failed bind
    // does not change what the socket listens to.
    int err = addr->port_id ? netlink_table_add(sock->sk, addr->port_id) : netlink_autobind(sock);
    if (!err) nl->listen_groups = addr->groups;
    return err;
}

int netlink_sock_connect(socket* sock, sockaddr* uaddr, int addr_len, int) {
    netlink_addr* addr = netlink_address(uaddr, addr_len);
    if (!addr) return -EINVAL;
    netlink_sock_info* nl = nl_info(sock->sk);
    // Family 0 undoes an earlier connect: sends without an address then default to port id 0 and
    // no groups.
    if (addr->family == 0) {
        nl->peer_port_id = 0;
        nl->peer_groups = 0;
        return 0;
    }
    if (addr->family != NETLINK_FAMILY) return -EINVAL;
    if (addr->groups && !netlink_may(sock, NETLINK_OPEN_SEND)) return -EPERM;
    if (!nl->port_id) netlink_autobind(sock);
    nl->peer_port_id = addr->port_id;
    nl->peer_groups = addr->groups;
    return 0;
}

int netlink_sock_getname(socket* sock, sockaddr* uaddr, int* addr_len, int peer) {
    netlink_sock_info* nl = nl_info(sock->sk);
    netlink_addr* addr = reinterpret_cast<netlink_addr*>(uaddr);
    addr->family = NETLINK_FAMILY;
    addr->pad = 0;
    addr->port_id = peer ? nl->peer_port_id : nl->port_id;
    addr->groups = peer ? nl->peer_groups : nl->listen_groups;
    *addr_len = sizeof(netlink_addr);
    return 0;
}

int netlink_sock_send(socket* sock, msghdr* msg, int len, scm_cookie* scm) {
    struct sock* sk = sock->sk;
    netlink_sock_info* nl = nl_info(sk);
    if (msg->msg_flags & MSG_OOB) return -EOPNOTSUPP;
    // The connected peer is the default, and an address in the message replaces both values for
    // this send alone. Default groups passed the permission check in netlink_sock_connect, so it
    // is repeated here just for groups named in the message.
    u32 dst_port = nl->peer_port_id, dst_groups = nl->peer_groups;
    if (msg->msg_namelen) {
        netlink_addr* addr = netlink_address(msg->msg_name, msg->msg_namelen);
        if (!addr || addr->family != NETLINK_FAMILY) return -EINVAL;
        dst_port = addr->port_id;
        dst_groups = addr->groups;
        if (dst_groups && !netlink_may(sock, NETLINK_OPEN_SEND)) return -EPERM;
    }
    if (!nl->port_id) netlink_autobind(sock);
    // Compared as unsigned, a negative length turns into a huge one and is refused too. With a
    // snd_limit of 65536 the largest message is 65504 bytes.
    if (u32(len) > u32(sk->snd_limit - 32)) return -EMSGSIZE;

    sk_buff* skb = alloc_skb(len, gfp_kernel);
    if (!skb) return -ENOBUFS;
    netlink_skb_info* cb = netlink_cb(skb);
    cb->sender_port = nl->port_id;
    cb->sender_groups = nl->listen_groups;
    cb->dest_port = dst_port;
    cb->dest_groups = dst_groups;
    cb->sender_pid = scm->creds.pid;
    cb->sender_uid = scm->creds.uid;
    cb->sender_gid = scm->creds.gid;
    cb->sender_caps = current->caps_effective;
    if (memcpy_fromiovec(skb_grow_tail(skb, len), msg->msg_iov, len)) {
        kfree_skb(skb);
        return -EFAULT;
    }
    // Broadcast and unicast each consume a reference, hence the extra hold. The caller sees the
    // result of the unicast alone.
    if (dst_groups) netlink_broadcast(sk, skb_hold(skb), dst_port, dst_groups, gfp_kernel);
    return netlink_unicast(sk, skb, dst_port, msg->msg_flags & MSG_DONTWAIT);
}

int netlink_sock_recv(socket* sock, msghdr* msg, int len, int flags, scm_cookie* scm) {
    struct sock* sk = sock->sk;
    netlink_sock_info* nl = nl_info(sk);
    if (flags & MSG_OOB) return -EOPNOTSUPP;
    int err = 0;
    int copied = 0;
    sk_buff* skb = skb_recv_datagram(sk, flags, flags & MSG_DONTWAIT, &err);
    if (skb) {
        msg->msg_namelen = 0;
        copied = int(skb->length);
        if (u32(len) < skb->length) {
            msg->msg_flags |= MSG_TRUNC;
            copied = len;
        }
        skb->transport_hdr = skb->data;
        err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
        if (msg->msg_name) {
            netlink_addr* addr = static_cast<netlink_addr*>(msg->msg_name);
            addr->family = NETLINK_FAMILY;
            addr->pad = 0;
            addr->port_id = netlink_cb(skb)->sender_port;
            addr->groups = netlink_cb(skb)->dest_groups;
            msg->msg_namelen = sizeof(netlink_addr);
        }
        scm->creds.pid = netlink_cb(skb)->sender_pid;
        scm->creds.uid = netlink_cb(skb)->sender_uid;
        scm->creds.gid = netlink_cb(skb)->sender_gid;
        skb_free_datagram(sk, skb);
        // The dump continues once the queued bytes are down to half the limit or less, so reading
        // makes room for the next part. The buffer is released beforehand because its own bytes
        // count in rmem_alloc.
        if (nl->cb && __atomic_load_n(&sk->rmem_alloc, __ATOMIC_RELAXED) <= sk->rcv_limit / 2)
            netlink_dump_step(sk);
    }
    netlink_recv_wakeup(sk);
    return err ? err : copied;
}

const socket_ops netlink_ops = {
    NETLINK_FAMILY,       netlink_sock_release, netlink_sock_bind,     netlink_sock_connect,
    sock_no_socketpair,   sock_no_accept,       netlink_sock_getname,  datagram_poll,
    sock_no_ioctl,        sock_no_listen,       sock_no_shutdown,      sock_no_setsockopt,
    sock_no_getsockopt,   netlink_sock_send,    netlink_sock_recv,     sock_no_mmap,
    sock_no_sendpage,
};

const socket_family netlink_family = {NETLINK_FAMILY, netlink_sock_create, {0, 0}};

}  // namespace

int netlink_sock_create(socket* sock, int protocol) {
    sock->sstate = SS_UNCONNECTED;
    if (sock->type != SOCK_DGRAM_TYPE && sock->type != SOCK_RAW_TYPE) return -ESOCKTNOSUPPORT;
    if (u32(protocol) >= NETLINK_UNITS) return -EPROTONOSUPPORT;
    sock->ops = &netlink_ops;
    struct sock* sk = sk_alloc(NETLINK_FAMILY, gfp_kernel, 1);
    if (!sk) return -ENOMEM;
    sock_init_data(sock, sk);
    auto* nl = static_cast<netlink_sock_info*>(kmalloc(sizeof(netlink_sock_info), gfp_kernel));
    if (!nl) {
        // The socket must not keep a pointer to the freed sock for its release to find.
        sock->sk = nullptr;
        sk_free(sk);
        return -ENOMEM;
    }
    memset(nl, 0, sizeof *nl);
    init_waitqueue_head(&nl->senders_wait);
    // From here on nl_info finds the info and netlink_sock_free becomes responsible for it.
    // Installing the destructor after the allocation succeeded keeps the sk_free above from
    // running it without an info block.
    sk->protinfo.destruct_hook = nl;
    sk->on_destruct = netlink_sock_free;
    sk->proto = u8(protocol);
    return 0;
}

extern "C" int netlink_family_init() {
    sock_register(&netlink_family);
    create_proc_read_entry("net/netlink", 0, nullptr, netlink_proc_read, nullptr);
    return 0;
}

extern "C" void netlink_family_exit() {
    sock_unregister(NETLINK_FAMILY);
    remove_proc_entry("net/netlink", nullptr);
}
