// The group memberships of a sock: joins and leaves through the socket options, counted
// against the sock's option memory, and dropped when the sock is released.
#include <tavek/igmp.h>
#include <tavek/inetdevice.h>
#include <tavek/inet_sock.h>
#include <tavek/fib.h>
#include <tavek/route.h>
#include <tavek/rtnetlink.h>
#include <tavek/sock.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

bool is_multicast(u32 a) { return (a & 0xf0000000) == 0xe0000000; }

inet_mc_membership*& memberships(sock* sk) {
    return *reinterpret_cast<inet_mc_membership**>(&inet_part(sk)->mcast_groups);
}

// Without an index: the device holding the request's interface address, or else the one the
// route to the group leaves by; the request's index is filled in. rtnl_sem held.
in_device* ip_mc_find_device(inet_mc_request* r) {
    netdevice* dev = nullptr;
    if (r->address) {
        dev = ip_dev_find(r->address);
        if (!dev) return nullptr;
        dev_put(dev);
    } else {
        route_key key = {};
        key.dest = r->multiaddr;
        rt_cache_entry* rt;
        if (ip_route_output_key(&rt, &key) == 0) {
            dev = rt->dst.device;
            dst_release(&rt->dst);
        }
    }
    if (!dev) return nullptr;
    r->ifindex = dev->if_index;
    return __in_dev_get(dev);
}

// The device a request names by index, or the one ip_mc_find_device finds.
in_device* request_device(inet_mc_request* r) {
    if (!r->ifindex) return ip_mc_find_device(r);
    in_device* in_dev = inetdev_by_index(r->ifindex);
    if (in_dev) in_dev_put(in_dev);
    return in_dev;
}

// Leaves the device's group of a membership taken off the sock's list.
void leave_device(const inet_mc_membership* m) {
    if (in_device* in_dev = inetdev_by_index(m->request.ifindex)) {
        ip_mc_dec_group(in_dev, m->request.multiaddr);
        in_dev_put(in_dev);
    }
}

}  // namespace

extern "C" {

constinit int inet_mc_max_memberships = 20;

int ip_mc_sock_join(sock* sk, const void* request) {
    inet_mc_request r;
    memcpy(&r, request, sizeof r);
    if (!is_multicast(r.multiaddr)) return -EINVAL;
    rtnl_lock();
    int err = -ENODEV;
    inet_mc_membership* spare = nullptr;
    in_device* in_dev = request_device(&r);
    if (in_dev) {
        spare = static_cast<inet_mc_membership*>(sock_kmalloc(sk, sizeof(inet_mc_membership), gfp_kernel));
        int count = 0;
        err = 1;
        for (inet_mc_membership* m = memberships(sk); m; m = m->next, ++count) {
            if (memcmp(&m->request, &r, sizeof r)) continue;
            // The same group by the same address twice is refused; by any address, counted.
            if (r.address) {
                err = -EADDRINUSE;
            } else {
                m->count++;
                err = 0;
            }
            break;
        }
        if (err == 1) {
            if (!spare || count >= inet_mc_max_memberships) {
                err = -ENOBUFS;
            } else {
                spare->request = r;
                spare->count = 1;
                spare->next = memberships(sk);
                memberships(sk) = spare;
                ip_mc_inc_group(in_dev, r.multiaddr);
                // The device's record may not have been made: a membership without it
                // would later leave a group that other socks still hold.
                if (ip_mc_check_group(in_dev, r.multiaddr)) {
                    spare = nullptr;
                    err = 0;
                } else {
                    memberships(sk) = spare->next;
                    err = -ENOBUFS;
                }
            }
        }
    }
    rtnl_unlock();
    if (spare) sock_kfree_s(sk, spare, sizeof(inet_mc_membership));
    return err;
}

int ip_mc_sock_leave(sock* sk, const void* request) {
    inet_mc_request r;
    memcpy(&r, request, sizeof r);
    rtnl_lock();
    for (inet_mc_membership** link = &memberships(sk); inet_mc_membership* m = *link; link = &m->next) {
        if (m->request.multiaddr != r.multiaddr || m->request.address != r.address ||
            (r.ifindex && m->request.ifindex != r.ifindex))
            continue;
        if (--m->count > 0) {
            rtnl_unlock();
            return 0;
        }
        *link = m->next;
        leave_device(m);
        rtnl_unlock();
        sock_kfree_s(sk, m, sizeof(inet_mc_membership));
        return 0;
    }
    rtnl_unlock();
    return -EADDRNOTAVAIL;
}

void ip_mc_sock_drop(sock* sk) {
    if (!memberships(sk)) return;
    rtnl_lock();
    while (inet_mc_membership* m = memberships(sk)) {
        memberships(sk) = m->next;
        leave_device(m);
        sock_kfree_s(sk, m, sizeof(inet_mc_membership));
    }
    rtnl_unlock();
}

}  // extern "C"
