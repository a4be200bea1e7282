// The IPv4 state of each device: its address list with the primary/secondary rules, the
// address notifiers the FIB follows, the source-address choice, and the device events.
#include <tavek/inetdevice.h>
#include <tavek/igmp.h>
#include <tavek/fib.h>
#include <tavek/arp.h>
#include <tavek/neighbour.h>
#include <tavek/netdevice.h>
#include <tavek/netlink.h>
#include <tavek/notifier.h>
#include <tavek/rtnetlink.h>
#include <tavek/interrupt.h>
#include <tavek/skbuff.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

extern "C" {

constinit inet_devconf inet_devconf_all = {
    .accept_redirects = 1, .send_redirects = 1, .secure_redirects = 1, .shared_media = 1,
};
constinit inet_devconf inet_devconf_default = {
    .accept_redirects = 1, .send_redirects = 1, .secure_redirects = 1, .shared_media = 1,
    .accept_source_route = 1,
};
constinit notifier_block* inet_addr_notifiers = nullptr;
constinit u32 inet_ifaddr_count = 0;
constinit u32 inet_device_count = 0;

}

namespace {
// Changes of addresses are serialised by rtnl_sem; a caller without it is reported, and the
// work goes on.
void devinet_assert_rtnl(int line) {
    if (!down_trylock(&rtnl_sem)) return;
    up(&rtnl_sem);
    printk("RTNL: assertion failed at devinet(%d)\n", line);
}
#define ASSERT_RTNL() devinet_assert_rtnl(__LINE__)

constexpr u32 loopback_addr = 0x7f000001;

void ifaddr_free(inet_ifaddr* ifa) {
    if (ifa->ifa_dev) in_dev_put(ifa->ifa_dev);
    --inet_ifaddr_count;
    kfree(ifa);
}

void unlink_at(inet_ifaddr** link, inet_ifaddr* ifa) {
    local_bh_disable();
    *link = ifa->next;
    local_bh_enable();
}

void announce_gone(inet_ifaddr* ifa) {
    inet_ifaddr_announce(RTM_DELADDR, ifa);
    notifier_call_chain(&inet_addr_notifiers, NETDEV_ADDR_DOWN, ifa);
}

int inetdev_device_event(notifier_block*, unsigned long event, void* data) {
    auto* dev = static_cast<netdevice*>(data);
    in_device* in_dev = __in_dev_get(dev);
    ASSERT_RTNL();
    if (!in_dev) return NOTIFY_DONE;
    switch (event) {
    case NETDEV_REGISTER:
        printk("<7>inetdev_event: bug\n");
        dev->ip_ptr = nullptr;
        break;
    case NETDEV_UP:
        if (dev->mtu < 68) break;
        if (dev->flags & IFF_LOOPBACK) {
            if (inet_ifaddr* ifa = inet_ifaddr_alloc()) {
                ifa->local = ifa->address = loopback_addr;
                ifa->prefixlen = 8;
                ifa->mask = 0xff000000;
                ifa->scope = RT_SCOPE_HOST;
                ifa->ifa_dev = in_dev;
                __atomic_add_fetch(&in_dev->refcount, 1, __ATOMIC_SEQ_CST);
                memcpy(ifa->label, dev->name, IFNAMSIZ);
                inet_ifaddr_insert(ifa);
            }
        }
        ip_mc_device_up(in_dev);
        break;
    case NETDEV_DOWN:
        ip_mc_device_down(in_dev);
        break;
    case NETDEV_CHANGEMTU:
        if (dev->mtu >= 68) break;
        inetdev_teardown(in_dev);
        break;
    case NETDEV_UNREGISTER:
        inetdev_teardown(in_dev);
        break;
    case NETDEV_CHANGENAME:
        for (inet_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->next) memcpy(ifa->label, dev->name, IFNAMSIZ);
        break;
    }
    return NOTIFY_DONE;
}

}  // namespace

extern "C" constinit notifier_block inetdev_notifier = {inetdev_device_event, nullptr, 0};

extern "C" {

int register_inetaddr_notifier(notifier_block* nb) { return notifier_chain_register(&inet_addr_notifiers, nb); }
int unregister_inetaddr_notifier(notifier_block* nb) { return notifier_chain_unregister(&inet_addr_notifiers, nb); }

in_device* inetdev_create(netdevice* dev) {
    ASSERT_RTNL();
    auto* in_dev = static_cast<in_device*>(kmalloc(sizeof(in_device), gfp_kernel));
    if (!in_dev) return nullptr;
    memset(in_dev, 0, sizeof *in_dev);
    in_dev->cnf = inet_devconf_default;
    in_dev->cnf.sysctl = nullptr;
    in_dev->dev = dev;
    in_dev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
    if (!in_dev->arp_parms) {
        kfree(in_dev);
        return nullptr;
    }
    ++inet_device_count;
    dev_hold(dev);
    neigh_sysctl_register(dev, in_dev->arp_parms, 5, 17, "ipv4");
    local_bh_disable();
    dev->ip_ptr = in_dev;
    in_dev->refcount = 1;
    local_bh_enable();
    devinet_sysctl_add(in_dev, &in_dev->cnf);
    if (dev->flags & IFF_UP) ip_mc_device_up(in_dev);
    return in_dev;
}

void inetdev_teardown(in_device* in_dev) {
    ASSERT_RTNL();
    in_dev->dead = 1;
    ip_mc_device_destroy(in_dev);
    while (inet_ifaddr* ifa = in_dev->ifa_list) {
        inet_ifaddr_delete(in_dev, &in_dev->ifa_list, 0);
        ifaddr_free(ifa);
    }
    devinet_sysctl_remove(&in_dev->cnf);
    local_bh_disable();
    in_dev->dev->ip_ptr = nullptr;
    local_bh_enable();
    neigh_parms_release(&arp_tbl, in_dev->arp_parms);
    in_dev_put(in_dev);
}

void in_dev_finish_destroy(in_device* in_dev) {
    if (in_dev->ifa_list) printk("KERNEL: assertion (idev->ifa_list==NULL) failed at devinet(%d)\n", __LINE__);
    if (in_dev->mc_list) printk("KERNEL: assertion (idev->mc_list==NULL) failed at devinet(%d)\n", __LINE__);
    dev_put(in_dev->dev);
    if (!in_dev->dead) {
        printk("Freeing alive in_device %p\n", static_cast<void*>(in_dev));
        return;
    }
    --inet_device_count;
    kfree(in_dev);
}

in_device* inetdev_by_index(int ifindex) {
    netdevice* dev = __dev_get_by_index(ifindex);
    return dev ? in_dev_get(dev) : nullptr;
}

inet_ifaddr* inet_ifaddr_alloc() {
    auto* ifa = static_cast<inet_ifaddr*>(kmalloc(sizeof(inet_ifaddr), gfp_kernel));
    if (!ifa) return nullptr;
    memset(ifa, 0, sizeof *ifa);
    ++inet_ifaddr_count;
    return ifa;
}

int inet_ifaddr_insert(inet_ifaddr* ifa) {
    ASSERT_RTNL();
    in_device* in_dev = ifa->ifa_dev;
    if (!ifa->local) {
        ifaddr_free(ifa);
        return 0;
    }
    ifa->flags &= u8(~IFA_F_SECONDARY);
    inet_ifaddr** last_primary = &in_dev->ifa_list;
    inet_ifaddr** ifap = &in_dev->ifa_list;
    for (inet_ifaddr* i; (i = *ifap) != nullptr; ifap = &i->next) {
        if (!(i->flags & IFA_F_SECONDARY) && ifa->scope <= i->scope) last_primary = &i->next;
        if (ifa->mask == i->mask && inet_ifa_match(ifa->address, i)) {
            if (i->local == ifa->local) {
                ifaddr_free(ifa);
                return -EEXIST;
            }
            if (i->scope != ifa->scope) {
                ifaddr_free(ifa);
                return -EINVAL;
            }
            ifa->flags |= IFA_F_SECONDARY;
        }
    }
    if (!(ifa->flags & IFA_F_SECONDARY)) {
        net_srandom(ifa->local);
        ifap = last_primary;
    }
    ifa->next = *ifap;
    local_bh_disable();
    *ifap = ifa;
    local_bh_enable();
    inet_ifaddr_announce(RTM_NEWADDR, ifa);
    notifier_call_chain(&inet_addr_notifiers, NETDEV_ADDR_UP, ifa);
    return 0;
}

void inet_ifaddr_delete(in_device* in_dev, inet_ifaddr** link, int destroy) {
    ASSERT_RTNL();
    inet_ifaddr* ifa = *link;
    if (!(ifa->flags & IFA_F_SECONDARY)) {
        inet_ifaddr** p = &ifa->next;
        while (inet_ifaddr* i = *p) {
            if ((i->flags & IFA_F_SECONDARY) && i->mask == ifa->mask && inet_ifa_match(i->address, ifa)) {
                unlink_at(p, i);
                announce_gone(i);
                ifaddr_free(i);
            } else {
                p = &i->next;
            }
        }
    }
    unlink_at(link, ifa);
    announce_gone(ifa);
    if (destroy) {
        ifaddr_free(ifa);
        if (!in_dev->ifa_list) inetdev_teardown(in_dev);
    }
}

int inet_ifaddr_attach(netdevice* dev, inet_ifaddr* ifa) {
    ASSERT_RTNL();
    in_device* in_dev = __in_dev_get(dev);
    if (!in_dev && !(in_dev = inetdev_create(dev))) {
        ifaddr_free(ifa);
        return -ENOBUFS;
    }
    if (ifa->ifa_dev != in_dev) {
        if (ifa->ifa_dev) printk("KERNEL: assertion (ifa->ifa_dev==NULL) failed at devinet(%d)\n", __LINE__);
        __atomic_add_fetch(&in_dev->refcount, 1, __ATOMIC_SEQ_CST);
        ifa->ifa_dev = in_dev;
    }
    if ((ifa->local >> 24) == 127) ifa->scope = RT_SCOPE_HOST;
    return inet_ifaddr_insert(ifa);
}

int inet_addr_on_link(in_device* in_dev, u32 a, u32 b) {
    for (inet_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->next) {
        if (ifa->flags & IFA_F_SECONDARY) continue;
        if (inet_ifa_match(a, ifa) && (!b || inet_ifa_match(b, ifa))) return 1;
    }
    return 0;
}

inet_ifaddr* inet_ifaddr_by_prefix(in_device* in_dev, u32 prefix, u32 mask) {
    for (inet_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->next)
        if (!(ifa->flags & IFA_F_SECONDARY) && ifa->mask == mask && inet_ifa_match(prefix, ifa)) return ifa;
    return nullptr;
}

u32 inet_select_addr(const netdevice* dev, u32 dst, int scope) {
    u32 addr = 0;
    if (in_device* in_dev = __in_dev_get(dev)) {
        for (inet_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->next) {
            if (ifa->flags & IFA_F_SECONDARY) continue;
            if (ifa->scope > scope) continue;
            if (!dst || inet_ifa_match(dst, ifa)) return ifa->local;
            if (!addr) addr = ifa->local;
        }
    }
    if (addr) return addr;
    for (netdevice* d = dev_base; d; d = d->next) {
        in_device* in_dev = __in_dev_get(d);
        if (!in_dev) continue;
        for (inet_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->next) {
            if (ifa->flags & IFA_F_SECONDARY) continue;
            if (ifa->scope != RT_SCOPE_LINK && ifa->scope <= scope) return ifa->local;
        }
    }
    return 0;
}

int inet_ifaddr_fill(sk_buff* skb, inet_ifaddr* ifa, u32 port, u32 seq, int type) {
    u32 start = skb->length;
    if (rtnetlink_tail_room(skb) < NETLINK_HDRLEN + sizeof(ifaddrmsg)) return -1;
    auto* h = reinterpret_cast<netlink_header*>(skb_grow_tail(skb, NETLINK_HDRLEN));
    h->msg_type = u16(type);
    h->msg_flags = port ? NETLINK_F_MULTI : 0;
    h->msg_seq = seq;
    h->msg_port = port;
    auto* m = reinterpret_cast<ifaddrmsg*>(skb_grow_tail(skb, sizeof(ifaddrmsg)));
    m->family = 2;
    m->prefixlen = ifa->prefixlen;
    m->flags = u8(ifa->flags | IFA_F_PERMANENT);
    m->scope = ifa->scope;
    m->index = ifa->ifa_dev->dev->if_index;
    bool fits = true;
    if (ifa->address) fits = rta_put(skb, IFA_ADDRESS, 4, &ifa->address);
    if (fits && ifa->local) fits = rta_put(skb, IFA_LOCAL, 4, &ifa->local);
    if (fits && ifa->broadcast) fits = rta_put(skb, IFA_BROADCAST, 4, &ifa->broadcast);
    if (fits && ifa->anycast) fits = rta_put(skb, IFA_ANYCAST, 4, &ifa->anycast);
    if (fits && ifa->label[0]) fits = rta_put(skb, IFA_LABEL, IFNAMSIZ, ifa->label);
    if (!fits) {
        skb_cut(skb, start);
        return -1;
    }
    h->msg_len = skb->length - start;
    return int(skb->length);
}

void inet_ifaddr_announce(int type, inet_ifaddr* ifa) {
    if (!rtnl) return;
    sk_buff* skb = alloc_skb(152, gfp_kernel);
    if (!skb) {
        netlink_set_err(rtnl, 0, RTMGRP_IPV4_IFADDR, ENOBUFS);
        return;
    }
    if (inet_ifaddr_fill(skb, ifa, 0, 0, type) < 0) {
        kfree_skb(skb);
        netlink_set_err(rtnl, 0, RTMGRP_IPV4_IFADDR, EINVAL);
        return;
    }
    netlink_cb(skb)->dest_groups = RTMGRP_IPV4_IFADDR;
    netlink_broadcast(rtnl, skb, 0, RTMGRP_IPV4_IFADDR, gfp_kernel);
}

}
