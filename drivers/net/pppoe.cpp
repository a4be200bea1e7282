// PPP over Ethernet sockets: creation and release, connecting to a session (which registers
// the session's PPP channel), names, the ioctls, and sending and receiving outside PPP.
#include "drivers/net/pppoe_internal.h"
#include <tavek/byteorder.h>
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/initcalls.h>
#include <tavek/kernel.h>
#include <tavek/notifier.h>
#include <tavek/proc_fs.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <asm/uaccess.h>

namespace {

int pppoe_chan_xmit(ppp_channel* chan, sk_buff* skb) {
    return pppoe_send_frame(static_cast<sock*>(chan->priv), skb);
}

void pppoe_sock_free(sock* sk) {
    kfree(sk->protinfo.destruct_hook);
    sk->protinfo.destruct_hook = nullptr;
}

// Drops the session a socket is connected to: channel, hash entry and device.
void disconnect(sock* sk, pppox_sock_info* po) {
    pppox_unbind_sock(sk);
    pppoe_remove(po->pppoe_pa.sid, po->pppoe_pa.remote);
    if (po->dev) dev_put(po->dev);
    po->dev = nullptr;
}

int pppoe_sock_release(socket* sock) {
    ::sock* sk = sock->sk;
    if (!sk) return 0;
    if (sk->dead) return -EBADF;
    pppox_sock_info* po = pppox_info(sk);
    pppox_unbind_sock(sk);
    sk->state = PX_CLOSED;
    if (po->pppoe_pa.sid) pppoe_remove(po->pppoe_pa.sid, po->pppoe_pa.remote);
    if (po->dev) dev_put(po->dev);
    po->dev = nullptr;
    local_bh_disable();
    sock_detach(sk);
    sock->sk = nullptr;
    local_bh_enable();
    skb_queue_drain(&sk->rcv_queue);
    sock_unref(sk);
    return 0;
}

int pppoe_sock_connect(socket* sock, sockaddr* address, int length, int) {
    ::sock* sk = sock->sk;
    // Shorter, the address would be read past what the caller gave.
    if (length < int(sizeof(pppox_sockaddr))) return -EINVAL;
    pppox_sockaddr sp;
    memcpy(&sp, address, sizeof sp);
    sp.sa_addr.dev[sizeof sp.sa_addr.dev - 1] = 0;
    pppox_sock_info* po = pppox_info(sk);
    int err = -EINVAL;
    sock_lock_user(sk);
    if (sp.sa_protocol != PX_PROTO_OE) goto out;
    err = -EBUSY;
    if ((sk->state & PX_CONNECTED) && sp.sa_addr.sid) goto out;
    err = -EALREADY;
    if ((sk->state & PX_CLOSED) && !sp.sa_addr.sid) goto out;
    // A session carries raw frames to and from the wire, as a packet socket does.
    err = -EPERM;
    if (sp.sa_addr.sid && !capable(CAP_NET_RAW)) goto out;
    err = 0;
    if (po->pppoe_pa.sid) {
        disconnect(sk, po);
        memset(po, 0, sizeof *po);
        po->sk = sk;
        sk->state = PX_IDLE;
    }
    if (sp.sa_addr.sid) {
        netdevice* dev = dev_get_by_name(sp.sa_addr.dev);
        err = -ENODEV;
        if (!dev) goto out;
        po->dev = dev;
        if (!(dev->flags & IFF_UP)) goto fail;
        memcpy(&po->pppoe_pa, &sp.sa_addr, sizeof po->pppoe_pa);
        err = pppoe_insert(po);
        if (err) goto fail_unhashed;
        po->chan.hdrlen = 6 + dev->header_len;
        po->chan.priv = sk;
        po->chan.ops = &pppoe_chan_ops;
        err = ppp_register_channel(&po->chan);
        if (err) {
            pppoe_remove(po->pppoe_pa.sid, po->pppoe_pa.remote);
            goto fail_unhashed;
        }
        sk->state = PX_CONNECTED;
    }
    sk->num = sp.sa_addr.sid;
    goto out;
fail_unhashed:
    // The session stays the one another socket holds; this one is left unconnected.
    memset(&po->pppoe_pa, 0, sizeof po->pppoe_pa);
fail:
    dev_put(po->dev);
    po->dev = nullptr;
out:
    sock_unlock_user(sk);
    return err;
}

int pppoe_sock_getname(socket* sock, sockaddr* address, int* length, int) {
    pppox_sockaddr sp;
    sp.sa_family = AF_PPPOX;
    sp.sa_protocol = PX_PROTO_OE;
    memcpy(&sp.sa_addr, &pppox_info(sock->sk)->pppoe_pa, sizeof sp.sa_addr);
    memcpy(address, &sp, sizeof sp);
    *length = sizeof sp;
    return 0;
}

int pppoe_sock_ioctl(socket* sock, unsigned cmd, unsigned long arg) {
    ::sock* sk = sock->sk;
    pppox_sock_info* po = pppox_info(sk);
    switch (cmd) {
    case PPPIOCRDMRU: {
        if (!(sk->state & PX_CONNECTED) || !po->dev) return -ENXIO;
        int mru = int(po->dev->mtu) - 6 - 4;
        return user_write_value(mru, reinterpret_cast<int*>(arg)) ? -EFAULT : 0;
    }
    case PPPIOCWRMRU: {
        if (!(sk->state & PX_CONNECTED) || !po->dev) return -ENXIO;
        int v;
        if (user_read_value(v, reinterpret_cast<const int*>(arg))) return -EFAULT;
        return unsigned(v) < po->dev->mtu - 10 ? 0 : -EINVAL;
    }
    case PPPIOCWRFLAGS: {
        int v;
        return user_read_value(v, reinterpret_cast<const int*>(arg)) ? -EFAULT : 0;
    }
    case PPPOEIOCRELAY: {
        if (sk->state & (PX_BOUND | PX_STALE | PX_CLOSED)) return -EBUSY;
        if (!(sk->state & PX_CONNECTED)) return -ENOTCONN;
        pppox_sockaddr target;
        if (user_read_block(&target, reinterpret_cast<const void*>(arg), sizeof target))
            return -EFAULT;
        if (target.sa_family != AF_PPPOX || target.sa_protocol != PX_PROTO_OE) return -EINVAL;
        ::sock* other = pppoe_get_sock(target.sa_addr.sid, target.sa_addr.remote);
        if (!other) return -EINVAL;
        sock_unref(other);
        memcpy(&po->relay, &target, sizeof target);
        sk->state |= PX_RELAYING;
        return 0;
    }
    case PPPOEIOCNORELAY:
        if (!(sk->state & PX_RELAYING)) return -EALREADY;
        sk->state &= u8(~PX_RELAYING);
        return 0;
    }
    return 0;
}

int pppoe_sock_sendmsg(socket* sock, msghdr* m, int length, scm_cookie*) {
    ::sock* sk = sock->sk;
    if (sk->dead || !(sk->state & PX_CONNECTED)) return -ENOTCONN;
    pppox_sock_info* po = pppox_info(sk);
    sock_lock_user(sk);
    int err = -ENOTCONN;
    netdevice* dev = po->dev;
    sk_buff* skb = nullptr;
    if (!dev) goto out;
    err = -EMSGSIZE;
    if (length < 0 || unsigned(length) > dev->mtu + dev->header_len) goto out;
    err = -ENOMEM;
    skb = sock_wmalloc(sk, unsigned(length) + dev->header_len + 32, 0, gfp_kernel);
    if (!skb) goto out;
    skb_reserve_room(skb, dev->header_len);
    skb->network_hdr = skb->data;
    skb->device = dev;
    skb->priority = sk->priority;
    skb->protocol = htons(ETH_P_PPP_SES);
    {
        u8* start = skb_grow_tail(skb, unsigned(length) + 6);
        err = memcpy_fromiovec(start + 6, m->msg_iov, length);
        if (err) {
            kfree_skb(skb);
            goto out;
        }
        if (dev->push_header)
            dev->push_header(skb, dev, ETH_P_PPP_SES, po->pppoe_pa.remote, nullptr,
                             unsigned(length));
        auto* ph = reinterpret_cast<pppoe_hdr*>(start);
        ph->ver_type = 0x11;
        ph->code = 0;
        ph->sid = sk->num;
        ph->length = htons(u16(length));
    }
    dev_queue_xmit(skb);
    err = length;
out:
    sock_unlock_user(sk);
    return err;
}

int pppoe_sock_recvmsg(socket* sock, msghdr* m, int length, int flags, scm_cookie*) {
    ::sock* sk = sock->sk;
    if (sk->state & PX_BOUND) return -EIO;
    int err;
    sk_buff* skb = skb_recv_datagram(sk, unsigned(flags & ~MSG_DONTWAIT), flags & MSG_DONTWAIT,
                                     &err);
    m->msg_namelen = 0;
    if (!skb) return err;
    // The header's count, bounded by what the frame holds and what the caller can take.
    const auto* ph = reinterpret_cast<const pppoe_hdr*>(skb->data);
    int copied = skb->length >= 6 ? int(ntohs(ph->length)) : 0;
    if (copied > int(skb->length) - 6) copied = skb->length >= 6 ? int(skb->length) - 6 : 0;
    if (copied > length) {
        copied = length < 0 ? 0 : length;
        m->msg_flags |= MSG_TRUNC;
    }
    err = skb_copy_datagram_iovec(skb, 6, m->msg_iov, copied);
    skb_free_datagram(sk, skb);
    return err ? err : copied;
}

int pppoe_sock_create(socket* sock);

socket_ops pppoe_ops = {
    AF_PPPOX,           pppoe_sock_release, sock_no_bind,       pppoe_sock_connect,
    sock_no_socketpair, sock_no_accept,     pppoe_sock_getname, datagram_poll,
    pppoe_sock_ioctl,   sock_no_listen,     sock_no_shutdown,   sock_no_setsockopt,
    sock_no_getsockopt, pppoe_sock_sendmsg, pppoe_sock_recvmsg, sock_no_mmap,
    nullptr,
};

int pppoe_sock_create(socket* sock) {
    ::sock* sk = sk_alloc(AF_PPPOX, gfp_kernel, 1);
    if (!sk) return -ENOMEM;
    sock_init_data(sock, sk);
    auto* po = static_cast<pppox_sock_info*>(kmalloc(sizeof(pppox_sock_info), gfp_kernel));
    if (!po) {
        sock->sk = nullptr;
        sk_free(sk);
        return -ENOMEM;
    }
    memset(po, 0, sizeof *po);
    po->sk = sk;
    sk->protinfo.destruct_hook = po;
    sock->sstate = SS_UNCONNECTED;
    sock->ops = &pppoe_ops;
    sk->on_backlog_rcv = pppoe_deliver;
    sk->on_destruct = pppoe_sock_free;
    sk->family = AF_PPPOX;
    sk->proto = PX_PROTO_OE;
    sk->sock_type = SOCK_STREAM;
    sk->state = PX_IDLE;
    return 0;
}

packet_handler pppoes_ptype = {ETH_P_PPP_SES, nullptr, pppoe_session_rcv, nullptr, nullptr};
packet_handler pppoed_ptype = {ETH_P_PPP_DISC, nullptr, pppoe_discovery_rcv, nullptr, nullptr};
notifier_block pppoe_notifier = {pppoe_netdev_event, nullptr, 0};

}  // namespace

extern "C" {

const ppp_channel_ops pppoe_chan_ops = {pppoe_chan_xmit, nullptr};
const pppox_proto_ops pppoe_proto = {pppoe_sock_create, pppoe_sock_ioctl};

int pppoe_boot_init() {
    int err = register_pppox_proto(PX_PROTO_OE, &pppoe_proto);
    if (err) return err;
    dev_add_pack(&pppoes_ptype);
    dev_add_pack(&pppoed_ptype);
    register_netdevice_notifier(&pppoe_notifier);
    create_proc_info_entry("net/pppoe", 0, nullptr, pppoe_proc_read);
    return 0;
}

void pppoe_module_exit() {
    unregister_pppox_proto(PX_PROTO_OE);
    dev_remove_pack(&pppoes_ptype);
    dev_remove_pack(&pppoed_ptype);
    unregister_netdevice_notifier(&pppoe_notifier);
    remove_proc_entry("net/pppoe", nullptr);
}

}  // extern "C"
