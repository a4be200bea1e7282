// The packet family's options (memberships, the ring, the copy threshold, the statistics)
// and its ioctls.
#include "packet_internal.h"
#include <tavek/capability.h>
#include <tavek/dev_mcast.h>
#include <tavek/errno.h>
#include <tavek/inet.h>
#include <tavek/rtnetlink.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <asm/uaccess.h>

namespace {

void mc_apply(netdevice* dev, const packet_mclist* i, int what) {
    switch (i->type) {
    case PACKET_MR_MULTICAST:
        if (what > 0)
            dev_mc_add(dev, i->addr, i->alen, 0);
        else
            dev_mc_delete(dev, i->addr, i->alen, 0);
        break;
    case PACKET_MR_PROMISC: dev_set_promiscuity(dev, what); break;
    case PACKET_MR_ALLMULTI: dev_set_allmulti(dev, what); break;
    }
}

// A membership counts on its device only while the device is up: the device events withdraw
// and restore it, so a change made while it is down must not touch the device's counts.
void mc_apply_if_up(netdevice* dev, const packet_mclist* i, int what) {
    if (dev && (dev->flags & IFF_UP)) mc_apply(dev, i, what);
}

bool same_entry(const packet_mclist* i, const packet_membership* mreq) {
    return i->ifindex == mreq->ifindex && i->type == mreq->type && i->alen == mreq->alen &&
           !memcmp(i->addr, mreq->address, i->alen);
}

int mc_add(sock* sk, const packet_membership* mreq) {
    rtnl_lock();
    int err = -ENODEV;
    packet_sock_part* po = pkt_part(sk);
    netdevice* dev = __dev_get_by_index(mreq->ifindex);
    packet_mclist* entry = nullptr;
    if (!dev) goto done;
    err = -EINVAL;
    if (mreq->alen > dev->hw_addr_len || mreq->alen > sizeof entry->addr) goto done;
    err = -ENOBUFS;
    entry = static_cast<packet_mclist*>(kmalloc(sizeof(packet_mclist), gfp_kernel));
    if (!entry) goto done;
    err = 0;
    for (packet_mclist* i = po->mclist; i; i = i->next)
        if (same_entry(i, mreq)) {
            i->count++;
            kfree(entry);
            goto done;
        }
    memset(entry, 0, sizeof *entry);
    entry->ifindex = mreq->ifindex;
    entry->type = mreq->type;
    entry->alen = mreq->alen;
    memcpy(entry->addr, mreq->address, mreq->alen);
    entry->count = 1;
    entry->next = po->mclist;
    po->mclist = entry;
    mc_apply_if_up(dev, entry, +1);
done:
    rtnl_unlock();
    return err;
}

int mc_drop(sock* sk, const packet_membership* mreq) {
    rtnl_lock();
    int err = -EADDRNOTAVAIL;
    for (packet_mclist** link = &pkt_part(sk)->mclist; *link; link = &(*link)->next) {
        packet_mclist* i = *link;
        if (!same_entry(i, mreq)) continue;
        err = 0;
        if (--i->count == 0) {
            *link = i->next;
            mc_apply_if_up(__dev_get_by_index(i->ifindex), i, -1);
            kfree(i);
        }
        break;
    }
    rtnl_unlock();
    return err;
}

bool inet_request(unsigned cmd) {
    return cmd == 0x890B || cmd == 0x890C || (cmd >= 0x8914 && cmd <= 0x891C) ||
           (cmd >= 0x8953 && cmd <= 0x8955) || cmd == 0x8980 || cmd == 0x8981;
}

bool device_request(unsigned cmd) {
    return (cmd >= 0x8910 && cmd <= 0x8913) || (cmd >= 0x891D && cmd <= 0x8922) ||
           cmd == 0x8924 || cmd == 0x8927 || cmd == 0x8929 || cmd == 0x8930 || cmd == 0x8933 ||
           cmd == 0x8937 || cmd == 0x8938 || cmd == 0x8970 || cmd == 0x8971 ||
           (cmd >= 0x89F0 && cmd <= 0x89FF);
}

}  // namespace

extern "C" {

void pkt_mc_flush(sock* sk) {
    rtnl_lock();
    packet_sock_part* po = pkt_part(sk);
    while (packet_mclist* i = po->mclist) {
        po->mclist = i->next;
        mc_apply_if_up(__dev_get_by_index(i->ifindex), i, -1);
        kfree(i);
    }
    rtnl_unlock();
}

void pkt_mc_apply_device(sock* sk, netdevice* dev, int what) {
    for (packet_mclist* i = pkt_part(sk)->mclist; i; i = i->next)
        if (i->ifindex == dev->if_index) mc_apply(dev, i, what);
}

int pkt_setsockopt(socket* s, int level, int name, char* value, int length) {
    sock* sk = s->sk;
    if (level != SOL_PACKET) return -ENOPROTOOPT;
    switch (name) {
    case PACKET_ADD_MEMBERSHIP:
    case PACKET_DROP_MEMBERSHIP: {
        packet_membership mreq;
        if (length < int(sizeof mreq)) return -EINVAL;
        if (user_read_block(&mreq, value, sizeof mreq)) return -EFAULT;
        return name == PACKET_ADD_MEMBERSHIP ? mc_add(sk, &mreq) : mc_drop(sk, &mreq);
    }
    case PACKET_RX_RING: {
        ring_request req;
        if (length < int(sizeof req)) return -EINVAL;
        if (user_read_block(&req, value, sizeof req)) return -EFAULT;
        return pkt_set_ring(sk, &req, 0);
    }
    case PACKET_COPY_THRESH: {
        int v;
        if (length != int(sizeof v)) return -EINVAL;
        if (user_read_block(&v, value, sizeof v)) return -EFAULT;
        pkt_part(sk)->copy_thresh = v;
        return 0;
    }
    default:
        return -ENOPROTOOPT;
    }
}

int pkt_getsockopt(socket* s, int level, int name, char* value, int* user_length) {
    if (level != SOL_PACKET) return -ENOPROTOOPT;
    int length;
    if (user_read_value(length, user_length)) return -EFAULT;
    if (length < 0) return -EINVAL;
    if (name != PACKET_STATISTICS) return -ENOPROTOOPT;
    if (length > int(sizeof(packet_stats))) length = sizeof(packet_stats);
    packet_sock_part* po = pkt_part(s->sk);
    local_bh_disable();
    packet_stats st = po->stats;
    po->stats = {};
    local_bh_enable();
    st.packets += st.drops;
    if (user_write_block(value, &st, unsigned(length))) return -EFAULT;
    return user_write_value(length, user_length) ? -EFAULT : 0;
}

int pkt_ioctl(socket* s, unsigned int cmd, unsigned long arg) {
    sock* sk = s->sk;
    void* user = reinterpret_cast<void*>(arg);
    int err = sock_owner_stamp_ioctl(sk, cmd, user);
    if (err != -ENOIOCTLCMD) return err;
    switch (cmd) {
    case 0x4004667F: {
        local_bh_disable();
        sk_buff* skb = skb_queue_first(&sk->rcv_queue);
        int amount = skb ? int(skb->length) : 0;
        local_bh_enable();
        return user_write_value(amount, static_cast<int*>(user)) ? -EFAULT : 0;
    }
    case 0x40047473:
        return user_write_value(int(__atomic_load_n(&sk->wmem_alloc, __ATOMIC_RELAXED)),
                                static_cast<int*>(user))
                   ? -EFAULT
                   : 0;
    case 0x8940:
    case 0x8941:
    case 0x8944:
    case 0x8945:
        return -ENOPKG;
    }
    if (device_request(cmd)) return dev_ioctl(cmd, user);
    if (inet_request(cmd)) return inet_dgram_ops.ioctl(s, cmd, arg);
    return -EOPNOTSUPP;
}

}  // extern "C"
