// The FIB suites' world: the two tables, an up test device with IPv4 state made by hand
// (the sysctl tree does not exist yet when the suites run), and route requests built the
// way routing netlink hands them over.
#pragma once
#include <tavek/ktest.h>
#include <tavek/fib.h>
#include <tavek/inetdevice.h>
#include <tavek/netlink.h>
#include <tavek/rtnetlink.h>
#include <tavek/timer.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include "tests/netdev/ktest/netdev_fixture.h"

namespace fib_fixture {

inline int cache_flushes;

inline void give_ipv4_state(netdevice* dev, in_device* in_dev) {
    memset(in_dev, 0, sizeof *in_dev);
    in_dev->dev = dev;
    dev_hold(dev);
    in_dev->refcount = 1;
    in_dev->cnf = inet_devconf_default;
    dev->ip_ptr = in_dev;
}
inline void count_flush(unsigned long) { ++cache_flushes; }

struct world {
    netdev_fixture::test_device dev;
    in_device in_dev;
    netdev_fixture::test_device other;
    in_device other_in_dev;
};
inline world the_world;
inline bool made;
inline netdevice* other_device();

constexpr u32 ip(u32 a, u32 b, u32 c, u32 d) { return a << 24 | b << 16 | c << 8 | d; }

// One test device, "fibt0", up, with IPv4 state and no address; the tables are emptied of
// everything earlier cases left by flushing dead records.
inline netdevice* device() {
    if (!made) {
        made = true;
        init_timer(&rt_flush_timer);
        rt_flush_timer.function = count_flush;
        fib_boot_init();
        netdev_fixture::add(&the_world.dev, "fibt0", 10);
        rtnl_lock();
        dev_open(&the_world.dev.dev);
        rtnl_unlock();
        give_ipv4_state(&the_world.dev.dev, &the_world.in_dev);
        netdev_fixture::add(&the_world.other, "fibt1", 10);
        rtnl_lock();
        dev_open(&the_world.other.dev);
        rtnl_unlock();
        give_ipv4_state(&the_world.other.dev, &the_world.other_in_dev);
    }
    return &the_world.dev.dev;
}

// A second up device with IPv4 state, "fibt1".
inline netdevice* other_device() {
    device();
    return &the_world.other.dev;
}

inline in_device* in_dev() { return &the_world.in_dev; }

// Removes every address of the test device and every route left in the tables.
inline void reset() {
    netdevice* dev = device();
    rtnl_lock();
    while (in_dev()->ifa_list) inet_ifaddr_delete(in_dev(), &in_dev()->ifa_list, 0);
    fib_sync_dead(0, dev, 2);
    fib_sync_dead(0, other_device(), 2);
    for (fib_info* fi = fib_info_chain; fi; fi = fi->next) fi->flags |= RTNH_F_DEAD;
    fib_flush_tables();
    rtnl_unlock();
}

inline int add_address(u32 local, int prefixlen, u32 broadcast = 0) {
    inet_ifaddr* ifa = inet_ifaddr_alloc();
    if (!ifa) return -ENOBUFS;
    ifa->local = ifa->address = local;
    ifa->prefixlen = u8(prefixlen);
    ifa->mask = prefixlen ? ~0u << (32 - prefixlen) : 0;
    ifa->broadcast = broadcast;
    strcpy(ifa->label, device()->name);
    rtnl_lock();
    int err = inet_ifaddr_attach(device(), ifa);
    rtnl_unlock();
    return err;
}

// A route request: header fields, then attributes held here.
struct request {
    netlink_header n{};
    rtmsg r{};
    fib_route_attrs rta{};
    u32 dst = 0, gw = 0, priority = 0, prefsrc = 0;
    s32 oif = 0;
    alignas(4) u8 metrics[4 + 10 * 8]{};

    request(int type, u32 d, int len, u16 flags = NETLINK_F_REQUEST | NETLINK_F_CREATE) {
        n.msg_len = NETLINK_HDRLEN + sizeof(rtmsg);
        n.msg_type = RTM_NEWROUTE;
        n.msg_flags = flags;
        r.family = 2;
        r.dst_len = u8(len);
        r.table = RT_TABLE_MAIN;
        r.protocol = RTPROT_BOOT;
        r.type = u8(type);
        r.scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_UNIVERSE;
        dst = d;
        rta.dst = &dst;
    }
    request& via(u32 g, bool onlink = true) {
        gw = g;
        rta.gateway = &gw;
        if (onlink) r.flags |= RTNH_F_ONLINK;
        return dev();
    }
    request& dev() {
        oif = device()->if_index;
        rta.oif = &oif;
        return *this;
    }
    request& metric(u32 p) {
        priority = p;
        rta.priority = &priority;
        return *this;
    }
    request& source(u32 s) {
        prefsrc = s;
        rta.prefsrc = &prefsrc;
        return *this;
    }
    request& scope(u8 s) {
        r.scope = s;
        return *this;
    }
    request& table(u8 t) {
        r.table = t;
        return *this;
    }
    request& with_metric(int number, u32 value) {
        auto* mx = reinterpret_cast<rtattr*>(metrics);
        if (!mx->rta_len) mx->rta_len = sizeof(rtattr);
        mx->rta_type = RTA_METRICS;
        auto* a = reinterpret_cast<rtattr*>(metrics + mx->rta_len);
        a->rta_type = u16(number);
        a->rta_len = u16(rta_length(4));
        memcpy(rta_data(a), &value, 4);
        mx->rta_len = u16(mx->rta_len + 8);
        rta.metrics = mx;
        return *this;
    }
    fib_route_table* tb() { return r.table == RT_TABLE_LOCAL ? fib_table_local : fib_table_main; }
    int insert() {
        rtnl_lock();
        int err = tb()->insert(tb(), &r, &rta, &n, nullptr);
        rtnl_unlock();
        return err;
    }
    int remove() {
        n.msg_type = RTM_DELROUTE;
        rtnl_lock();
        int err = tb()->remove(tb(), &r, &rta, &n, nullptr);
        rtnl_unlock();
        return err;
    }
};

// A two-table lookup of an address; the result's reference is dropped before returning.
struct answer {
    int err;
    int type, prefixlen;
    u32 gw;
    fib_info* fi;
};
inline answer lookup(u32 addr, u8 scope = 0) {
    route_key key{};
    key.dest = addr;
    key.scope = scope;
    fib_result res{};
    answer a{};
    a.err = fib_route_lookup(&key, &res);
    if (a.err == 0) {
        a.type = res.type;
        a.prefixlen = res.prefixlen;
        a.gw = res.fi->nh.gw;
        a.fi = res.fi;
        fib_res_put(&res);
    }
    return a;
}

}  // namespace fib_fixture
