// Address changes asked for from user space: the interface address ioctls, family 2's part
// of the interface list, routing-netlink address messages, and the set-up that installs
// them with the FIB's route messages.
#include <tavek/inetdevice.h>
#include <tavek/fib.h>
#include <tavek/route.h>
#include <tavek/netdevice.h>
#include <tavek/netlink.h>
#include <tavek/rtnetlink.h>
#include <tavek/capability.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

constexpr int network_administration = 12;

enum : unsigned {
    SIOCGIFADDR = 0x8915,
    SIOCSIFADDR = 0x8916,
    SIOCGIFDSTADDR = 0x8917,
    SIOCSIFDSTADDR = 0x8918,
    SIOCGIFBRDADDR = 0x8919,
    SIOCSIFBRDADDR = 0x891a,
    SIOCGIFNETMASK = 0x891b,
    SIOCSIFNETMASK = 0x891c,
    SIOCSIFFLAGS = 0x8914,
};

u32 request_addr(const interface_request& r) {
    const u8* d = r.address.data + 2;
    return u32(d[0]) << 24 | u32(d[1]) << 16 | u32(d[2]) << 8 | d[3];
}
void set_request_addr(interface_request& r, u32 a) {
    memset(&r.address, 0, sizeof r.address);
    r.address.family = 2;
    u8* d = r.address.data + 2;
    d[0] = u8(a >> 24), d[1] = u8(a >> 16), d[2] = u8(a >> 8), d[3] = u8(a);
}

// The prefix length of an address class: 0 for 0.x.x.x, 8, 16 or 24 for A, B, C; else -1.
int class_length(u32 a) {
    if (a == 0) return 0;
    if (!(a & 0x80000000)) return 8;
    if ((a & 0xc0000000) == 0x80000000) return 16;
    if ((a & 0xe0000000) == 0xc0000000) return 24;
    return -1;
}

constexpr u32 mask_of(int len) { return len ? ~0u << (32 - len) : 0; }
bool mask_contiguous(u32 mask) { return (~mask & (~mask + 1)) == 0; }
int mask_length(u32 mask) { return mask == ~0u ? 32 : (mask ? __builtin_clz(~mask) : 0); }

// Takes the record off its list without freeing it, so that a changed copy can go back in.
void unlink_for_change(in_device* in_dev, inet_ifaddr* ifa) {
    for (inet_ifaddr** p = &in_dev->ifa_list; *p; p = &(*p)->next)
        if (*p == ifa) {
            inet_ifaddr_delete(in_dev, p, 0);
            return;
        }
}

int set_address(netdevice* dev, in_device* in_dev, inet_ifaddr* ifa, const char* full_name, bool alias, u32 addr) {
    if (class_length(addr) < 0) return -EINVAL;
    if (!ifa) {
        ifa = inet_ifaddr_alloc();
        if (!ifa) return -ENOBUFS;
        memcpy(ifa->label, alias ? full_name : dev->name, IFNAMSIZ);
    } else {
        if (ifa->local == addr) return 0;
        unlink_for_change(in_dev, ifa);
        ifa->broadcast = 0;
        ifa->anycast = 0;
    }
    ifa->address = ifa->local = addr;
    if (dev->flags & IFF_POINTOPOINT) {
        ifa->prefixlen = 32;
        ifa->mask = ~0u;
    } else {
        ifa->prefixlen = u8(class_length(addr));
        ifa->mask = mask_of(ifa->prefixlen);
        if ((dev->flags & IFF_BROADCAST) && ifa->prefixlen < 31) ifa->broadcast = addr | ~ifa->mask;
    }
    return inet_ifaddr_attach(dev, ifa);
}

int address_request(unsigned cmd, interface_request& r, bool given_family) {
    char full[IFNAMSIZ];
    memcpy(full, r.name, IFNAMSIZ);
    char* colon = strchr(r.name, ':');
    if (colon) *colon = 0;
    netdevice* dev = __dev_get_by_name(r.name);
    if (!dev) return -ENODEV;
    if (colon) *colon = ':';
    in_device* in_dev = __in_dev_get(dev);
    inet_ifaddr* ifa = nullptr;
    u32 want = request_addr(r);
    if (in_dev) {
        if (given_family)
            for (ifa = in_dev->ifa_list; ifa; ifa = ifa->next)
                if (!strcmp(full, ifa->label) && want == ifa->local) break;
        if (!ifa)
            for (ifa = in_dev->ifa_list; ifa; ifa = ifa->next)
                if (!strcmp(full, ifa->label)) break;
    }
    if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS) return -EADDRNOTAVAIL;
    switch (cmd) {
    case SIOCGIFADDR: set_request_addr(r, ifa->local); return 0;
    case SIOCGIFBRDADDR: set_request_addr(r, ifa->broadcast); return 0;
    case SIOCGIFDSTADDR: set_request_addr(r, ifa->address); return 0;
    case SIOCGIFNETMASK: set_request_addr(r, ifa->mask); return 0;
    case SIOCSIFFLAGS:
        if (colon) {
            if (!ifa) return -EADDRNOTAVAIL;
            if (!(r.flags & IFF_UP)) {
                for (inet_ifaddr** p = &in_dev->ifa_list; *p; p = &(*p)->next)
                    if (*p == ifa) {
                        inet_ifaddr_delete(in_dev, p, 1);
                        break;
                    }
            }
            return 0;
        }
        return dev_apply_flags(dev, u16(r.flags));
    case SIOCSIFADDR: return set_address(dev, in_dev, ifa, full, colon != nullptr, want);
    case SIOCSIFBRDADDR:
        if (ifa->broadcast != want) {
            unlink_for_change(in_dev, ifa);
            ifa->broadcast = want;
            return inet_ifaddr_insert(ifa);
        }
        return 0;
    case SIOCSIFDSTADDR:
        if (ifa->address != want) {
            if (class_length(want) < 0) return -EINVAL;
            unlink_for_change(in_dev, ifa);
            ifa->address = want;
            return inet_ifaddr_insert(ifa);
        }
        return 0;
    case SIOCSIFNETMASK:
        if (!mask_contiguous(want)) return -EINVAL;
        if (ifa->mask != want) {
            unlink_for_change(in_dev, ifa);
            ifa->mask = want;
            ifa->prefixlen = u8(mask_length(want));
            return inet_ifaddr_insert(ifa);
        }
        return 0;
    }
    return -EINVAL;
}

u32 attr_u32(rtattr* a) {
    u32 v;
    memcpy(&v, rta_data(a), 4);
    return v;
}
bool attr_has(rtattr* a, u32 n) { return a && a->rta_len >= rta_length(n); }

constinit rtnetlink_link ipv4_rtnetlink_handlers[32] = {
    {}, {}, {}, {},                                           // 16-19 links
    {inet_rtm_addr_new, nullptr}, {inet_rtm_addr_delete, nullptr},
    {nullptr, inet_ifaddr_dump}, {},                          // 20-23 addresses
    {fib_rtm_route_new, nullptr}, {fib_rtm_route_delete, nullptr},
    {rt_netlink_getroute, fib_rtm_route_dump}, {},             // 24-27 routes
};

}  // namespace

extern "C" {

int devinet_ioctl(unsigned cmd, void* user_request) {
    interface_request r;
    if (user_read_block(&r, user_request, sizeof r)) return -EFAULT;
    r.name[IFNAMSIZ - 1] = 0;
    bool given_family = false;
    switch (cmd) {
    case SIOCGIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCGIFDSTADDR:
    case SIOCGIFNETMASK: {
        given_family = r.address.family == 2;
        u32 keep = request_addr(r);
        set_request_addr(r, keep);  // the caller's address stays for the alias match
        break;
    }
    case SIOCSIFFLAGS:
        if (!capable(network_administration)) return -EACCES;
        break;
    case SIOCSIFADDR:
    case SIOCSIFBRDADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFNETMASK:
        if (!capable(network_administration)) return -EACCES;
        if (r.address.family != 2) return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    {
        char name[IFNAMSIZ];
        memcpy(name, r.name, IFNAMSIZ);
        if (char* colon = strchr(name, ':')) *colon = 0;
        dev_load(name);
    }
    rtnl_lock();
    interface_request saved = r;
    int err = address_request(cmd, r, given_family);
    rtnl_unlock();
    bool get = cmd == SIOCGIFADDR || cmd == SIOCGIFBRDADDR || cmd == SIOCGIFDSTADDR || cmd == SIOCGIFNETMASK;
    if (err == 0 && get) {
        memcpy(r.name, saved.name, IFNAMSIZ);
        if (user_write_block(user_request, &r, sizeof r)) return -EFAULT;
    }
    return err;
}

int inet_ifconf_list(netdevice* dev, void* user_buffer, int space) {
    in_device* in_dev = __in_dev_get(dev);
    if (!in_dev) return 0;
    int done = 0;
    for (inet_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->next) {
        if (!user_buffer) {
            done += int(sizeof(interface_request));
            continue;
        }
        if (space - done < int(sizeof(interface_request))) break;
        interface_request r;
        memset(&r, 0, sizeof r);
        memcpy(r.name, ifa->label, IFNAMSIZ);
        set_request_addr(r, ifa->local);
        if (user_write_block(static_cast<char*>(user_buffer) + done, &r, sizeof r)) return -EFAULT;
        done += int(sizeof(interface_request));
    }
    return done;
}

int inet_rtm_addr_new(sk_buff*, netlink_header* n, rtattr** attrs) {
    auto* m = static_cast<ifaddrmsg*>(netlink_payload(n));
    rtattr* local = attrs[IFA_LOCAL - 1];
    if (m->prefixlen > 32 || !attr_has(local, 4)) return -EINVAL;
    const int four_byte[] = {IFA_ADDRESS, IFA_BROADCAST, IFA_ANYCAST};
    for (int t : four_byte)
        if (attrs[t - 1] && !attr_has(attrs[t - 1], 4)) return -EINVAL;
    netdevice* dev = __dev_get_by_index(m->index);
    if (!dev) return -ENODEV;
    in_device* in_dev = __in_dev_get(dev);
    if (!in_dev && !(in_dev = inetdev_create(dev))) return -ENOBUFS;
    inet_ifaddr* ifa = inet_ifaddr_alloc();
    if (!ifa) return -ENOBUFS;
    ifa->local = attr_u32(local);
    ifa->address = attrs[IFA_ADDRESS - 1] ? attr_u32(attrs[IFA_ADDRESS - 1]) : ifa->local;
    ifa->prefixlen = m->prefixlen;
    ifa->mask = mask_of(m->prefixlen);
    if (rtattr* b = attrs[IFA_BROADCAST - 1]) ifa->broadcast = attr_u32(b);
    if (rtattr* a = attrs[IFA_ANYCAST - 1]) ifa->anycast = attr_u32(a);
    ifa->flags = m->flags;
    ifa->scope = m->scope;
    __atomic_add_fetch(&in_dev->refcount, 1, __ATOMIC_SEQ_CST);
    ifa->ifa_dev = in_dev;
    if (rtattr* l = attrs[IFA_LABEL - 1]) {
        u32 len = l->rta_len - sizeof(rtattr);
        memcpy(ifa->label, rta_data(l), len < IFNAMSIZ ? len : IFNAMSIZ);
        ifa->label[IFNAMSIZ - 1] = 0;
    } else {
        memcpy(ifa->label, dev->name, IFNAMSIZ);
    }
    return inet_ifaddr_insert(ifa);
}

int inet_rtm_addr_delete(sk_buff*, netlink_header* n, rtattr** attrs) {
    auto* m = static_cast<ifaddrmsg*>(netlink_payload(n));
    in_device* in_dev = inetdev_by_index(m->index);
    if (!in_dev) return -EADDRNOTAVAIL;
    rtattr* local = attrs[IFA_LOCAL - 1];
    rtattr* label = attrs[IFA_LABEL - 1];
    rtattr* address = attrs[IFA_ADDRESS - 1];
    rtattr* sized[] = {local, address};
    for (rtattr* a : sized)
        if (a && !attr_has(a, 4)) {
            in_dev_put(in_dev);
            return -EINVAL;
        }
    int err = -EADDRNOTAVAIL;
    for (inet_ifaddr** p = &in_dev->ifa_list; *p; p = &(*p)->next) {
        inet_ifaddr* ifa = *p;
        if (local && attr_u32(local) != ifa->local) continue;
        if (label) {
            char want[IFNAMSIZ] = {};
            u32 len = label->rta_len - sizeof(rtattr);
            memcpy(want, rta_data(label), len < IFNAMSIZ - 1 ? len : IFNAMSIZ - 1);
            if (strcmp(want, ifa->label)) continue;
        }
        if (address && (m->prefixlen != ifa->prefixlen || !inet_ifa_match(attr_u32(address), ifa))) continue;
        inet_ifaddr_delete(in_dev, p, 1);
        err = 0;
        break;
    }
    in_dev_put(in_dev);
    return err;
}

int inet_ifaddr_dump(sk_buff* skb, netlink_dump_state* cb) {
    long idx = 0;
    u32 port = netlink_cb(cb->request)->sender_port;
    u32 seq = cb->request_header.msg_seq;
    for (netdevice* dev = dev_base; dev; dev = dev->next, ++idx) {
        if (idx < cb->cursor[0]) continue;
        if (idx > cb->cursor[0]) cb->cursor[1] = 0;
        in_device* in_dev = __in_dev_get(dev);
        if (!in_dev) continue;
        long a = 0;
        for (inet_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->next, ++a) {
            if (a < cb->cursor[1]) continue;
            if (inet_ifaddr_fill(skb, ifa, port, seq, RTM_NEWADDR) <= 0) {
                cb->cursor[0] = idx;
                cb->cursor[1] = a;
                return int(skb->length);
            }
        }
    }
    cb->cursor[0] = idx;
    cb->cursor[1] = 0;
    return int(skb->length);
}

void devinet_boot_init() {
    register_gifconf(2, inet_ifconf_list);
    register_netdevice_notifier(&inetdev_notifier);
    rtnetlink_links[2] = ipv4_rtnetlink_handlers;
    devinet_sysctl_add(nullptr, &inet_devconf_all);
    devinet_sysctl_add(nullptr, &inet_devconf_default);
    ip_forward_sysctl_register();
}

}
