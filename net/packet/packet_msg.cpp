// Sending frames through a packet socket (with the link header from the caller or built from
// the destination address) and receiving them from its queue with their address.
#include "packet_internal.h"
#include <tavek/byteorder.h>
#include <tavek/errno.h>
#include <tavek/scm.h>
#include <tavek/string.h>

namespace {

// Head room for the link header, kept on a 16-byte boundary.
unsigned link_reserve(const netdevice* dev) { return (dev->header_len + 15u) & ~15u; }

// The last steps of both sends: the frame's identity, the device's state, and the transmit.
int finish_and_send(sock* sk, sk_buff* skb, netdevice* dev, u16 protocol, int len) {
    skb->protocol = protocol;
    skb->device = dev;
    skb->priority = sk->priority;
    if (!(dev->flags & IFF_UP)) {
        kfree_skb(skb);
        return -ENETDOWN;
    }
    int err = dev_queue_xmit(skb);
    // A device that refused the frame must not be reported as having sent it.
    if (err < 0) return err;
    if (err > 0 && err != NET_XMIT_CN) return -ENOBUFS;
    return len;
}

}  // namespace

extern "C" {

int pkt_sendmsg(socket* s, msghdr* m, int len, scm_cookie*) {
    sock* sk = s->sk;
    int ifindex;
    u16 protocol;
    const u8* link_address = nullptr;
    if (!m->msg_name) {
        ifindex = pkt_part(sk)->ifindex;
        protocol = sk->num;
    } else {
        if (m->msg_namelen < int(sizeof(packet_address))) return -EINVAL;
        auto* a = static_cast<const packet_address*>(m->msg_name);
        ifindex = a->ifindex;
        protocol = a->protocol;
        link_address = a->addr;
    }
    netdevice* dev = dev_get_by_index(ifindex);
    if (!dev) return -ENXIO;
    bool raw = s->type == SOCK_RAW;
    int err = -EMSGSIZE;
    unsigned reserve = raw ? dev->header_len : 0;
    sk_buff* skb = nullptr;
    if (unsigned(len) > dev->mtu + reserve) goto out;
    // A frame without its whole link header would leave the driver reading past it.
    err = -EINVAL;
    if (raw && dev->push_header && unsigned(len) < dev->header_len) goto out;
    skb = sock_alloc_send_skb(sk, unsigned(len) + dev->header_len + 15,
                              m->msg_flags & MSG_DONTWAIT, &err);
    if (!skb) goto out;
    skb_reserve_room(skb, link_reserve(dev));
    skb->network_hdr = skb->data;
    if (dev->push_header) {
        int built = dev->push_header(skb, dev, ntohs(protocol), link_address, nullptr, unsigned(len));
        if (raw) {
            skb->tail = skb->data;
            skb->length = 0;
        } else if (built < 0) {
            err = -EINVAL;
            goto out_free;
        }
    }
    err = -EFAULT;
    if (memcpy_fromiovec(skb_grow_tail(skb, unsigned(len)), m->msg_iov, len)) goto out_free;
    err = finish_and_send(sk, skb, dev, protocol, len);
    dev_put(dev);
    return err;
out_free:
    kfree_skb(skb);
out:
    dev_put(dev);
    return err;
}

int pkt_sendmsg_old(socket* s, msghdr* m, int len, scm_cookie*) {
    sock* sk = s->sk;
    if (!m->msg_name) return -ENOTCONN;
    if (m->msg_namelen < int(sizeof(sockaddr))) return -EINVAL;
    auto* a = static_cast<packet_address_old*>(m->msg_name);
    u16 protocol = m->msg_namelen == int(sizeof(packet_address_old)) ? a->protocol : 0;
    a->device[13] = 0;
    netdevice* dev = dev_get_by_name(a->device);
    if (!dev) return -ENODEV;
    int err = -EMSGSIZE;
    sk_buff* skb = nullptr;
    if (unsigned(len) > dev->mtu + dev->header_len) goto out;
    err = -ENOBUFS;
    skb = sock_wmalloc(sk, unsigned(len) + dev->header_len + 15, 0, gfp_kernel);
    if (!skb) goto out;
    skb_reserve_room(skb, link_reserve(dev));
    skb->network_hdr = skb->data;
    if (dev->push_header) {
        skb->data -= dev->header_len;
        skb->tail -= dev->header_len;
        if (unsigned(len) < dev->header_len) skb->network_hdr = skb->data;
    }
    if (memcpy_fromiovec(skb_grow_tail(skb, unsigned(len)), m->msg_iov, len)) {
        kfree_skb(skb);
        err = -EFAULT;
        goto out;
    }
    err = finish_and_send(sk, skb, dev, protocol, len);
out:
    dev_put(dev);
    return err;
}

int pkt_recvmsg(socket* s, msghdr* m, int len, int flags, scm_cookie*) {
    sock* sk = s->sk;
    if (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC)) return -EINVAL;
    m->msg_namelen = s->type == SOCK_PACKET ? int(sizeof(packet_address_old))
                                            : int(sizeof(packet_address));
    int err;
    sk_buff* skb = skb_recv_datagram(sk, unsigned(flags), flags & MSG_DONTWAIT, &err);
    if (!skb) return err;
    int copied = int(skb->length);
    if (copied > len) {
        copied = len;
        m->msg_flags |= MSG_TRUNC;
    }
    err = skb_copy_datagram_iovec(skb, 0, m->msg_iov, copied);
    if (!err) {
        if (sk->want_stamp) {
            put_cmsg(m, SOL_SOCKET, SO_TIMESTAMP, sizeof skb->stamp_time, &skb->stamp_time);
        } else {
            sk->last_stamp[0] = u32(skb->stamp_time.tv_sec);
            sk->last_stamp[1] = u32(skb->stamp_time.tv_usec);
        }
        if (m->msg_name) memcpy(m->msg_name, skb->control, size_t(m->msg_namelen));
        err = flags & MSG_TRUNC ? int(skb->length) : copied;
    }
    skb_free_datagram(sk, skb);
    return err;
}

}  // extern "C"
