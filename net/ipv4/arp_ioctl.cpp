// The ARP ioctls: get, set and delete an entry with the 68-byte record, published (proxy)
// entries and the proxy switches.
#include <tavek/arp.h>
#include <tavek/neighbour.h>
#include <tavek/netdevice.h>
#include <tavek/inetdevice.h>
#include <tavek/rtnetlink.h>
#include <tavek/capability.h>
#include <tavek/route.h>
#include <tavek/interrupt.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

constexpr u32 host_mask = 0xffffffff;
// The administrator's updates may change permanent entries, which packets never can.
constexpr int by_admin = 0;

bool entry_present(const neighbour* n) { return n->nud_state & ~NUD_NOARP; }

s32 arp_state_flags(const neighbour* n) {
    if (n->nud_state & NUD_PERMANENT) return ATF_PERM | ATF_COM;
    if (n->nud_state & NUD_VALID) return ATF_COM;
    return 0;
}

// The device an entry without a named one goes on: where the on-link route leaves.
int device_by_route(u32 addr, netdevice** dev) {
    route_key key = {};
    key.dest = addr;
    key.tos = 1;  // on-link
    rt_cache_entry* rt;
    if (int err = ip_route_output_key(&rt, &key)) return err;
    *dev = rt->dst.device;
    dst_release(&rt->dst);
    return *dev ? 0 : -EINVAL;
}

// The proxy switch of one device, or of every device.
int set_proxy_switch(netdevice* dev, int on) {
    if (!dev) {
        inet_devconf_all.proxy_arp = on;
        return 0;
    }
    in_device* in_dev = __in_dev_get(dev);
    if (!in_dev) return -ENXIO;
    in_dev->cnf.proxy_arp = on;
    return 0;
}

int arp_req_get_entry(arp_request_record* r, netdevice* dev) {
    neighbour* n = neigh_lookup(&arp_tbl, &r->pa_addr, dev);
    if (!n) return -ENXIO;
    int err = -ENXIO;
    local_bh_disable();
    if (entry_present(n)) {
        memcpy(r->ha_data, n->hw_addr, dev->hw_addr_len);
        r->flags = arp_state_flags(n);
        err = 0;
    }
    local_bh_enable();
    neigh_release(n);
    if (err) return err;
    r->ha_family = dev->hw_type;
    memset(r->device, 0, sizeof r->device);
    strncpy(r->device, dev->name, sizeof r->device - 1);
    return 0;
}

int arp_req_set_entry(arp_request_record* r, netdevice* dev) {
    const u32 ip = r->pa_addr;
    if (r->flags & ATF_PUBL) {
        const u32 mask = r->mask_addr;
        if (mask && mask != host_mask) return -EINVAL;
        if (!dev && (r->flags & ATF_COM)) {
            dev = dev_find_by_hwaddr(r->ha_family, r->ha_data);
            if (!dev) return -ENODEV;
        }
        if (mask) return pneigh_lookup(&arp_tbl, &ip, dev, 1) ? 0 : -ENOBUFS;
        return set_proxy_switch(dev, 1);
    }
    if (r->flags & ATF_PERM) r->flags |= ATF_COM;
    if (!dev) {
        if (int err = device_by_route(ip, &dev)) return err;
    }
    if (r->ha_family != dev->hw_type) return -EINVAL;
    neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
    if (!n) n = neigh_create(&arp_tbl, &ip, dev);
    if (IS_ERR(n)) return int(PTR_ERR(n));
    const u8 state = (r->flags & ATF_PERM) ? NUD_PERMANENT : NUD_STALE;
    int err = neigh_update(n, (r->flags & ATF_COM) ? r->ha_data : nullptr, state, 1, by_admin);
    neigh_release(n);
    return err;
}

int arp_req_delete_entry(arp_request_record* r, netdevice* dev) {
    const u32 ip = r->pa_addr;
    if (r->flags & ATF_PUBL) {
        if (r->mask_addr == host_mask) return pneigh_remove(&arp_tbl, &ip, dev);
        if (r->mask_addr == 0) return set_proxy_switch(dev, 0);
        return -EINVAL;
    }
    if (!dev) {
        if (int err = device_by_route(ip, &dev)) return err;
    }
    neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
    if (!n) return -ENXIO;
    int err = -ENXIO;
    if (entry_present(n)) err = neigh_update(n, nullptr, NUD_FAILED, 1, by_admin);
    neigh_release(n);
    return err;
}

}  // namespace

extern "C" int arp_ioctl_handler(unsigned cmd, void* user) {
    arp_request_record r;
    switch (cmd) {
    case SIOCDARP:
    case SIOCSARP:
        if (!capable(CAP_NET_ADMIN)) return -EPERM;
        [[fallthrough]];
    case SIOCGARP:
        if (user_read_block(&r, user, sizeof r)) return -EFAULT;
        break;
    default:
        return -EINVAL;
    }
    if (r.pa_family != 2) return -EPFNOSUPPORT;
    if (!(r.flags & ATF_PUBL) && (r.flags & (ATF_NETMASK | ATF_DONTPUB))) return -EINVAL;
    if (!(r.flags & ATF_NETMASK)) {
        r.mask_family = 2;
        r.mask_addr = host_mask;
    }
    int err = 0;
    netdevice* dev = nullptr;
    rtnl_lock();
    if (r.device[0]) {
        r.device[sizeof r.device - 1] = 0;
        dev = __dev_get_by_name(r.device);
        if (!dev)
            err = -ENODEV;
        else if (!r.ha_family)
            r.ha_family = dev->hw_type;
        if (dev && (r.flags & ATF_COM) && r.ha_family != dev->hw_type) err = -EINVAL;
    } else if (cmd == SIOCGARP) {
        err = -ENODEV;
    }
    if (!err) {
        switch (cmd) {
        case SIOCDARP:
            err = arp_req_delete_entry(&r, dev);
            break;
        case SIOCSARP:
            err = arp_req_set_entry(&r, dev);
            break;
        case SIOCGARP:
            err = arp_req_get_entry(&r, dev);
            break;
        }
    }
    rtnl_unlock();
    if (!err && cmd == SIOCGARP && user_write_block(user, &r, sizeof r)) err = -EFAULT;
    return err;
}
