// Route changes asked for from user space: the old route ioctls with their 84-byte record,
// and routing-netlink route requests and dumps.
#include <tavek/fib.h>
#include <tavek/inetdevice.h>
#include <tavek/netdevice.h>
#include <tavek/netlink.h>
#include <tavek/rtnetlink.h>
#include <tavek/capability.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

// Turns route changes requested by user space into calls on the main or local routing table. The
// ioctl path checks the capability, copies the record in, takes the rtnl lock and rewrites the
// record as the same rtmsg and attribute pointers that a netlink request carries. Netlink requests
// arrive with parsed attributes, which are length-checked and turned into the same pointer set
// before the table's insert or remove runs. The dump walks the main and then the local table,
// keeping its place in the callback's cursor so that a later call can resume.
constexpr int network_administration = 12;

u16 sa_family(const u8* sa) { return u16(sa[0] << 8 | sa[1]); }
u32 sa_addr(const u8* sa) { return u32(sa[4]) << 24 | u32(sa[5]) << 16 | u32(sa[6]) << 8 | sa[7]; }
u32* sa_addr_ptr(u8* sa) { return reinterpret_cast<u32*>(sa + 4); }

// For a contiguous mask the inverse is a run of low ones, so adding one shares no bit with it:
// 0xffffff00 inverts to 0xff, and 0xff & 0x100 is 0. Mask 0xff00ff00 fails, and mask 0 passes as
// prefix 0.
bool mask_contiguous(u32 mask) { return (~mask & (~mask + 1)) == 0; }
int leading_ones(u32 mask) { return mask ? __builtin_clz(~mask) : 0; }
// The full mask is handled here because its inverse is 0, for which __builtin_clz is undefined.
// For 0xffffff00 the inverse has 24 leading zeros, giving prefix 24.
int prefix_of(u32 mask) { return mask == 0xffffffff ? 32 : leading_ones(mask); }

// The state a converted ioctl record leaves behind: what the attributes point at.
struct converted_route {
    netlink_header n;
    rtmsg r;
    // These pointers lead into the ioctl record, into oif and prefsrc below, and to metrics, so
    // both the record and this struct must outlive the table call that uses them.
    fib_route_attrs rta;
    s32 oif;
    u32 prefsrc;
    rtattr* metrics;  // from kmalloc, freed by the caller
};

int fib_rtentry_convert(unsigned cmd, converted_route* c, rtentry* rt) {
    memset(&c->r, 0, sizeof c->r);
    memset(&c->rta, 0, sizeof c->rta);
    // Cleared before the first return, because the caller frees metrics whether or not the
    // conversion succeeded.
    c->metrics = nullptr;
    if (sa_family(rt->rt_dst) != 2) return -EAFNOSUPPORT;
    int plen = 32;
    if (!(rt->rt_flags & RTF_HOST)) {
        u32 mask = sa_addr(rt->rt_genmask);
        // A genmask left entirely zero, family included, is accepted and yields prefix 0, the
        // default route; any other family that is not 2 is refused.
        if (sa_family(rt->rt_genmask) != 2 && (sa_family(rt->rt_genmask) || mask)) return -EAFNOSUPPORT;
        if (!mask_contiguous(mask)) return -EINVAL;
        if (sa_addr(rt->rt_dst) & ~mask) return -EINVAL;
        plen = prefix_of(mask);
    }
    c->n.msg_len = NETLINK_HDRLEN + sizeof(rtmsg);
    c->n.msg_seq = 0;
    c->n.msg_port = 0;
    if (cmd == SIOCDELRT) {
        c->n.msg_type = RTM_DELROUTE;
        c->n.msg_flags = 0;
    } else {
        c->n.msg_type = RTM_NEWROUTE;
        c->n.msg_flags = NETLINK_F_REQUEST | NETLINK_F_CREATE;
        c->r.protocol = RTPROT_BOOT;
    }
    c->r.dst_len = u8(plen);
    c->rta.dst = sa_addr_ptr(rt->rt_dst);
    if (rt->rt_metric) {
        // The ioctl metric is one higher than the priority, so that 0 can mean "not given": metric
        // 1 becomes priority 0. The padding field serves as storage for the pointer below.
        rt->rt_pad3 = u32(rt->rt_metric - 1);
        c->rta.priority = &rt->rt_pad3;
    }
    if (rt->rt_flags & RTF_REJECT) {
        c->r.scope = RT_SCOPE_HOST;
        c->r.type = RTN_UNREACHABLE;
        return 0;
    }
    c->r.scope = RT_SCOPE_NOWHERE;
    c->r.type = RTN_UNICAST;
    if (rt->rt_dev) {
        char name[IFNAMSIZ];
        long got = user_string_copy(name, reinterpret_cast<const char*>(uintptr_t(rt->rt_dev)), IFNAMSIZ - 1);
        if (got < 0) return -EFAULT;
        name[got] = 0;
        // An alias such as "eth0:1" is cut at the colon to find the device, then restored, since
        // address labels are compared with the full name. The matching address becomes the
        // preferred source.
        char* colon = strchr(name, ':');
        if (colon) *colon = 0;
        netdevice* dev = __dev_get_by_name(name);
        if (!dev) return -ENODEV;
        c->oif = dev->if_index;
        c->rta.oif = &c->oif;
        if (colon) {
            *colon = ':';
            in_device* in_dev = __in_dev_get(dev);
            if (!in_dev) return -ENODEV;
            inet_ifaddr* ifa = in_dev->ifa_list;
            while (ifa && strcmp(ifa->label, name) != 0) ifa = ifa->next;
            if (!ifa) return -ENODEV;
            c->prefsrc = ifa->local;
            c->rta.prefsrc = &c->prefsrc;
        }
    }
    u32 gw = sa_addr(rt->rt_gateway);
    if (sa_family(rt->rt_gateway) == 2 && gw) {
        c->rta.gateway = sa_addr_ptr(rt->rt_gateway);
        if ((rt->rt_flags & RTF_GATEWAY) && inet_addr_type(gw) == RTN_UNICAST) c->r.scope = RT_SCOPE_UNIVERSE;
    }
    // A deletion leaves here with scope RT_SCOPE_NOWHERE unless a unicast gateway or a reject
    // route set another one; only additions get the link default and metrics.
    if (cmd == SIOCDELRT) return 0;
    if ((rt->rt_flags & RTF_GATEWAY) && !c->rta.gateway) return -EINVAL;
    if (c->r.scope == RT_SCOPE_NOWHERE) c->r.scope = RT_SCOPE_LINK;
    // The MSS is derived by taking off the 40 header bytes; less would wrap.
    if ((rt->rt_flags & RTF_MSS) && rt->rt_mtu < 40) return -EINVAL;
    if (rt->rt_flags & (RTF_MSS | RTF_WINDOW | RTF_IRTT)) {
        // Room for the outer header and three 4-byte values, the most the flags can ask for. put
        // appends at rta_len and then advances it, so the outer length stays right after each
        // value.
        auto* mx = static_cast<rtattr*>(kmalloc(sizeof(rtattr) + 3 * rta_length(4), gfp_kernel));
        if (!mx) return -ENOMEM;
        c->metrics = mx;
        mx->rta_type = RTA_METRICS;
        mx->rta_len = sizeof(rtattr);
        auto put = [mx](int type, u32 value) {
            auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<u8*>(mx) + mx->rta_len);
            a->rta_type = u16(type);
            a->rta_len = u16(rta_length(4));
            memcpy(rta_data(a), &value, 4);
            mx->rta_len = u16(mx->rta_len + rta_length(4));
        };
        if (rt->rt_flags & RTF_MSS) put(RTAX_ADVMSS, rt->rt_mtu - 40);
        if (rt->rt_flags & RTF_WINDOW) put(RTAX_WINDOW, rt->rt_window);
        if (rt->rt_flags & RTF_IRTT) put(RTAX_RTT, u32(rt->rt_irtt) * 8);
        c->rta.metrics = mx;
    }
    return 0;
}

fib_route_table* table_for(u8 id) { return id == RT_TABLE_LOCAL ? fib_table_local : fib_table_main; }

}  // namespace

extern "C" {

int ip_rt_ioctl(unsigned cmd, void* user_record) {
    if (cmd != SIOCADDRT && cmd != SIOCDELRT) return -EINVAL;
    if (!capable(network_administration)) return -EPERM;
    rtentry rt;
    if (user_read_block(&rt, user_record, sizeof rt)) return -EFAULT;
    rtnl_lock();
    converted_route c;
    int err = fib_rtentry_convert(cmd, &c, &rt);
    if (err == 0) {
        fib_route_table* tb = table_for(c.r.table);
        if (cmd == SIOCDELRT)
            err = tb ? tb->remove(tb, &c.r, &c.rta, &c.n, nullptr) : -ESRCH;
        else
            err = tb ? tb->insert(tb, &c.r, &c.rta, &c.n, nullptr) : -ENOBUFS;
    }
    // Freed only after the table call, which reads the metrics through c.rta.
    kfree(c.metrics);
    rtnl_unlock();
    return err;
}

int fib_rtm_check_attrs(rtattr** attrs, fib_route_attrs* out) {
    // Treats the struct as an array of pointers, so its members must follow attribute numbers:
    // slot i holds attribute i + 1. Metrics and multipath keep their header because their readers
    // need the length; the others point straight at the value. After an error the later slots are
    // unset, so the result must not be used.
    void** slots = reinterpret_cast<void**>(out);
    for (int i = 0; i < RTA_MAX; ++i) {
        rtattr* a = attrs[i];
        slots[i] = nullptr;
        if (!a) continue;
        if (a->rta_len < rta_length(4)) return -EINVAL;
        slots[i] = (i + 1 == RTA_METRICS || i + 1 == RTA_MULTIPATH) ? static_cast<void*>(a) : rta_data(a);
    }
    return 0;
}

int fib_rtm_route_new(sk_buff* skb, netlink_header* n, rtattr** attrs) {
    fib_route_attrs rta;
    if (int err = fib_rtm_check_attrs(attrs, &rta)) return err;
    auto* r = static_cast<rtmsg*>(netlink_payload(n));
    fib_route_table* tb = table_for(r->table);
    return tb ? tb->insert(tb, r, &rta, n, netlink_cb(skb)) : -ENOBUFS;
}

int fib_rtm_route_delete(sk_buff* skb, netlink_header* n, rtattr** attrs) {
    fib_route_attrs rta;
    if (int err = fib_rtm_check_attrs(attrs, &rta)) return err;
    auto* r = static_cast<rtmsg*>(netlink_payload(n));
    fib_route_table* tb = table_for(r->table);
    return tb ? tb->remove(tb, r, &rta, n, netlink_cb(skb)) : -ESRCH;
}

int fib_rtm_route_dump(sk_buff* skb, netlink_dump_state* cb) {
    // The request body is only reachable while the buffer still starts with its header.
    netlink_header* req = &cb->request_header;
    sk_buff* in = cb->request;
    if (req->msg_len >= NETLINK_HDRLEN + sizeof(rtmsg) && in->length >= NETLINK_HDRLEN + sizeof(rtmsg) &&
        skb_linear_len(in) >= NETLINK_HDRLEN + sizeof(rtmsg) && memcmp(in->data, req, NETLINK_HDRLEN) == 0) {
        auto* r = reinterpret_cast<rtmsg*>(in->data + NETLINK_HDRLEN);
        if (r->flags & RTM_F_CLONED) return rt_netlink_dump(skb, cb);
    }
    long id = cb->cursor[0] ? cb->cursor[0] : RT_TABLE_MAIN;
    for (; id <= RT_TABLE_LOCAL; ++id) {
        // Moving on to the next table clears the positions left by the previous one; resuming in
        // the same table keeps them.
        if (id > cb->cursor[0] && cb->cursor[0]) cb->cursor[1] = cb->cursor[2] = cb->cursor[3] = 0;
        fib_route_table* tb = id == RT_TABLE_LOCAL ? fib_table_local : fib_table_main;
        cb->cursor[0] = id;
        if (tb && tb->dump(tb, skb, cb) < 0) break;
    }
    // After a full pass id is one past RT_TABLE_LOCAL, so the next call skips the loop and adds
    // nothing. After a break it names the table to resume.
    cb->cursor[0] = id;
    return int(skb->length);
}

}
