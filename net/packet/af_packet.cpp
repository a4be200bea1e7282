// The packet family: socket creation and release, binding by protocol and device, names,
// the device events that stop and restart a sock's hook, and the family's set-up.
#include "packet_internal.h"
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/notifier.h>
#include <tavek/proc_fs.h>
#include <tavek/rtnetlink.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/export.h>

using namespace packet_internal;

extern "C" {
constinit sock* packet_socks = nullptr;
}

namespace {

constinit int packet_socks_nr = 0;

extern const socket_ops packet_ops;
extern const socket_ops packet_ops_old;

// An invariant that failed is reported and the code goes on.
void pkt_assert(bool ok, const char* what, int line) {
    if (!ok) printk("KERNEL: assertion (%s) failed at af_packet(%d)\n", what, line);
}

void pkt_sock_destruct(sock* sk) {
    pkt_assert(__atomic_load_n(&sk->rmem_alloc, __ATOMIC_RELAXED) == 0,
               "atomic_read(&sk->rmem_alloc)==0", __LINE__);
    pkt_assert(__atomic_load_n(&sk->wmem_alloc, __ATOMIC_RELAXED) == 0,
               "atomic_read(&sk->wmem_alloc)==0", __LINE__);
    if (!sk->dead) {
        printk("Attempt to release alive packet socket: %p\n", sk);
        return;
    }
    kfree(sk->protinfo.destruct_hook);
    sk->protinfo.destruct_hook = nullptr;
    --packet_socks_nr;
}

int pkt_create(socket* s, int protocol) {
    if (!capable(CAP_NET_RAW)) return -EPERM;
    if (s->type != SOCK_DGRAM && s->type != SOCK_RAW && s->type != SOCK_PACKET)
        return -ESOCKTNOSUPPORT;
    s->sstate = SS_UNCONNECTED;
    sock* sk = sk_alloc(AF_PACKET, gfp_kernel, 1);
    if (!sk) return -ENOBUFS;
    s->ops = s->type == SOCK_PACKET ? &packet_ops_old : &packet_ops;
    sock_init_data(s, sk);
    auto* po = static_cast<packet_sock_part*>(kmalloc(sizeof(packet_sock_part), gfp_kernel));
    if (!po) {
        s->sk = nullptr;
        sk_free(sk);
        return -ENOBUFS;
    }
    memset(po, 0, sizeof *po);
    sk->protinfo.destruct_hook = po;
    sk->family = AF_PACKET;
    sk->num = u16(protocol);
    sk->on_destruct = pkt_sock_destruct;
    ++packet_socks_nr;
    po->hook.receive = s->type == SOCK_PACKET ? pkt_rcv_old : pkt_rcv;
    po->hook.priv = sk;
    if (protocol) {
        po->hook.type = u16(protocol);
        hook_start(sk, po);
    }
    sklist_insert_socket(&packet_socks, sk);
    return 0;
}

int pkt_release(socket* s) {
    sock* sk = s->sk;
    if (!sk) return 0;
    packet_sock_part* po = pkt_part(sk);
    sklist_remove_socket(&packet_socks, sk);
    if (po->running) hook_stop(sk, po);
    pkt_mc_flush(sk);
    if (po->frame_vec) {
        ring_request none = {};
        pkt_set_ring(sk, &none, 1);
    }
    local_bh_disable();
    sock_detach(sk);
    s->sk = nullptr;
    local_bh_enable();
    skb_queue_drain(&sk->rcv_queue);
    sock_unref(sk);
    return 0;
}

int pkt_do_bind(sock* sk, netdevice* dev, u16 protocol) {
    packet_sock_part* po = pkt_part(sk);
    sock_lock_user(sk);
    if (po->running) hook_stop(sk, po);
    sk->num = protocol;
    po->hook.type = protocol;
    po->hook.device = dev;
    po->ifindex = dev ? dev->if_index : 0;
    if (protocol) {
        if (!dev || (dev->flags & IFF_UP)) {
            hook_start(sk, po);
        } else {
            sk->error = ENETDOWN;
            if (!sk->dead) sk->on_error_report(sk);
        }
    }
    sock_unlock_user(sk);
    return 0;
}

int pkt_bind(socket* s, sockaddr* address, int length) {
    auto* a = reinterpret_cast<packet_address*>(address);
    if (length < int(sizeof(packet_address)) || a->family != AF_PACKET) return -EINVAL;
    netdevice* dev = nullptr;
    if (a->ifindex && !(dev = dev_get_by_index(a->ifindex))) return -ENODEV;
    int err = pkt_do_bind(s->sk, dev, a->protocol ? a->protocol : s->sk->num);
    if (dev) dev_put(dev);
    return err;
}

int pkt_bind_old(socket* s, sockaddr* address, int length) {
    if (length != int(sizeof(sockaddr))) return -EINVAL;
    char name[15];
    memcpy(name, address->sa_data, 14);
    name[14] = 0;
    netdevice* dev = dev_get_by_name(name);
    if (!dev) return -ENODEV;
    int err = pkt_do_bind(s->sk, dev, s->sk->num);
    dev_put(dev);
    return err;
}

int pkt_getname(socket* s, sockaddr* address, int* length, int peer) {
    if (peer) return -EOPNOTSUPP;
    sock* sk = s->sk;
    packet_sock_part* po = pkt_part(sk);
    auto* a = reinterpret_cast<packet_address*>(address);
    memset(a, 0, sizeof *a);
    a->family = AF_PACKET;
    a->ifindex = po->ifindex;
    a->protocol = sk->num;
    if (netdevice* dev = dev_get_by_index(po->ifindex)) {
        a->hw_type = dev->hw_type;
        a->addr_len = dev->hw_addr_len;
        memcpy(a->addr, dev->hw_addr, dev->hw_addr_len);
        dev_put(dev);
    }
    *length = sizeof *a;
    return 0;
}

int pkt_getname_old(socket* s, sockaddr* address, int* length, int peer) {
    if (peer) return -EOPNOTSUPP;
    memset(address, 0, sizeof *address);
    address->sa_family = AF_PACKET;
    if (netdevice* dev = dev_get_by_index(pkt_part(s->sk)->ifindex)) {
        strncpy(address->sa_data, dev->name, 14);
        dev_put(dev);
    }
    *length = sizeof *address;
    return 0;
}

int pkt_device_event(notifier_block*, unsigned long event, void* data) {
    auto* dev = static_cast<netdevice*>(data);
    for (sock* sk = packet_socks; sk; sk = sk->hash_next) {
        packet_sock_part* po = pkt_part(sk);
        switch (event) {
        case NETDEV_DOWN:
        case NETDEV_UNREGISTER:
            if (dev->if_index == po->ifindex) {
                local_bh_disable();
                if (po->running) {
                    hook_stop(sk, po);
                    sk->error = ENETDOWN;
                    if (!sk->dead) sk->on_error_report(sk);
                }
                if (event == NETDEV_UNREGISTER) {
                    po->ifindex = -1;
                    po->hook.device = nullptr;
                }
                local_bh_enable();
            }
            // Going down withdrew the memberships; unregistering comes after that.
            if (event == NETDEV_DOWN) pkt_mc_apply_device(sk, dev, -1);
            break;
        case NETDEV_UP:
            if (dev->if_index == po->ifindex && sk->num && !po->running) hook_start(sk, po);
            pkt_mc_apply_device(sk, dev, +1);
            break;
        }
    }
    return NOTIFY_DONE;
}

constinit notifier_block packet_netdev_notifier = {pkt_device_event, nullptr, 0};

const socket_ops packet_ops = {
    AF_PACKET,          pkt_release,    pkt_bind,        sock_no_connect,
    sock_no_socketpair, sock_no_accept, pkt_getname,     pkt_poll,
    pkt_ioctl,          sock_no_listen, sock_no_shutdown, pkt_setsockopt,
    pkt_getsockopt,     pkt_sendmsg,    pkt_recvmsg,     packet_mmap,
    sock_no_sendpage,
};

const socket_ops packet_ops_old = {
    AF_PACKET,          pkt_release,     pkt_bind_old,      sock_no_connect,
    sock_no_socketpair, sock_no_accept,  pkt_getname_old,   datagram_poll,
    pkt_ioctl,          sock_no_listen,  sock_no_shutdown,  sock_no_setsockopt,
    sock_no_getsockopt, pkt_sendmsg_old, pkt_recvmsg,       sock_no_mmap,
    sock_no_sendpage,
};

const socket_family packet_family = {AF_PACKET, pkt_create, {0, 0}};

}  // namespace

extern "C" int pkt_init() {
    sock_register(&packet_family);
    register_netdevice_notifier(&packet_netdev_notifier);
    create_proc_read_entry("net/packet", 0, nullptr, pkt_proc_read, nullptr);
    return 0;
}

extern "C" void pkt_exit() {
    remove_proc_entry("net/packet", nullptr);
    unregister_netdevice_notifier(&packet_netdev_notifier);
    sock_unregister(AF_PACKET);
}
