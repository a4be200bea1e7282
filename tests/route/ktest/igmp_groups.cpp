// Multicast membership: the groups of a device with their use counts and the link addresses
// in its filter, all-hosts while the device is up, the memberships of a sock through the
// socket options with their limits and errors, and the link addresses of groups.
#include "tests/inet/ktest/fib_fixture.h"
#include <tavek/route.h>
#include <tavek/timer.h>
#include "tests/sockets/ktest/sock_fixture.h"
#include <tavek/igmp.h>
#include <tavek/arp.h>
#include <tavek/inet_sock.h>
#include <tavek/dev_mcast.h>
#include <tavek/ip.h>
#include <tavek/rtnetlink.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/failalloc.h>

using fib_fixture::ip;

namespace {

const u32 local_addr = ip(192, 0, 2, 1);

// The uses of a link address in the device's list, 0 when absent.
int filter_uses(netdevice* dev, u8 last3, u8 last2, u8 last1) {
    const u8 want[6] = {0x01, 0x00, 0x5e, last3, last2, last1};
    for (dev_mc_entry* e = dev->mc_list; e; e = e->next)
        if (e->address_length == 6 && !memcmp(e->address, want, 6)) return e->dmi_users;
    return 0;
}

int group_users(in_device* in_dev, u32 group) {
    for (inet_mc_group* im = in_dev->mc_list; im; im = im->next)
        if (im->multiaddr == group) return im->users;
    return 0;
}

struct inet_socket : sock_fixture::test_socket {
    inet_socket() {
        if (sk) memset(sk->protinfo.bytes, 0, sizeof(inet_sock_part));
    }
    ~inet_socket() {
        if (!sk) return;
        ip_mc_sock_drop(sk);
        memset(sk->protinfo.bytes, 0, sizeof(inet_sock_part));
    }
    int member(int option, u32 group, u32 address, s32 index) {
        inet_mc_request r = {group, address, index};
        return ip_set_option(sk, 0, option, reinterpret_cast<char*>(&r), sizeof r);
    }
    int join(u32 group, u32 address = 0, s32 index = 0) { return member(IP_ADD_MEMBERSHIP, group, address, index); }
    int leave(u32 group, u32 address = 0, s32 index = 0) { return member(IP_DROP_MEMBERSHIP, group, address, index); }
    int count(u32 group) {
        for (auto* m = static_cast<inet_mc_membership*>(inet_part(sk)->mcast_groups); m; m = m->next)
            if (m->request.multiaddr == group) return m->count;
        return 0;
    }
};

// The route cache for the joins that find their device by route. (The peer store stays as
// it is: suites later in the same boot count its records.)
netdevice* ready() {
    if (!rt_hash_table) {
        del_timer(&rt_flush_timer);
        rt_cache_boot_init();
        del_timer(&rt_expire_timer);
    }
    netdevice* dev = fib_fixture::device();
    fib_fixture::reset();
    fib_fixture::add_address(local_addr, 24);
    return dev;
}

// The suites after this one in the same boot find the device as it was.
void finish() {
    rt_cache_flush_now();
    fib_fixture::reset();
}

}  // namespace

KTEST(igmp, device_up_and_down) {
    netdevice* dev = ready();
    in_device* in_dev = fib_fixture::in_dev();
    const u32 refs = in_dev->refcount;
    rtnl_lock();
    ip_mc_device_up(in_dev);
    KT_EXPECT_EQ(ip_mc_check_group(in_dev, IGMP_ALL_HOSTS), 1);
    KT_EXPECT_EQ(filter_uses(dev, 0, 0, 1), 1);
    KT_EXPECT_EQ(in_dev->refcount, refs + 1);  // the group holds the device's IPv4 state
    ip_mc_inc_group(in_dev, ip(224, 1, 2, 3));
    ip_mc_inc_group(in_dev, ip(224, 1, 2, 3));
    KT_EXPECT_EQ(group_users(in_dev, ip(224, 1, 2, 3)), 2);
    KT_EXPECT_EQ(filter_uses(dev, 1, 2, 3), 1);  // loaded once, however many users
    // 225.129.2.3 maps to the same link address as 224.1.2.3: the list counts both.
    ip_mc_inc_group(in_dev, ip(225, 129, 2, 3));
    KT_EXPECT_EQ(filter_uses(dev, 1, 2, 3), 2);
    ip_mc_device_down(in_dev);
    KT_EXPECT_EQ(ip_mc_check_group(in_dev, IGMP_ALL_HOSTS), 0);
    KT_EXPECT_EQ(ip_mc_check_group(in_dev, ip(224, 1, 2, 3)), 1);  // still joined, not loaded
    KT_EXPECT(dev->mc_list == nullptr);
    ip_mc_device_up(in_dev);
    KT_EXPECT_EQ(filter_uses(dev, 1, 2, 3), 2);
    KT_EXPECT_EQ(filter_uses(dev, 0, 0, 1), 1);
    ip_mc_dec_group(in_dev, ip(224, 1, 2, 3));
    ip_mc_dec_group(in_dev, ip(224, 9, 9, 9));  // never joined: ignored
    KT_EXPECT_EQ(group_users(in_dev, ip(224, 1, 2, 3)), 1);
    ip_mc_device_destroy(in_dev);
    KT_EXPECT(in_dev->mc_list == nullptr);
    KT_EXPECT(dev->mc_list == nullptr);
    KT_EXPECT_EQ(in_dev->refcount, refs);
    rtnl_unlock();
    finish();
}

KTEST(igmp, sock_joins_and_leaves) {
    netdevice* dev = ready();
    in_device* in_dev = fib_fixture::in_dev();
    inet_socket s;
    KT_EXPECT(s.sk);
    if (!s.sk) return;
    const s32 index = dev->if_index;
    const u32 group = ip(224, 1, 1, 1);
    KT_EXPECT_EQ(s.join(group, 0, index), 0);
    KT_EXPECT_EQ(s.join(group, 0, index), 0);
    KT_EXPECT_EQ(s.count(group), 2);
    KT_EXPECT_EQ(group_users(in_dev, group), 1);
    KT_EXPECT_EQ(filter_uses(dev, 1, 1, 1), 1);
    KT_EXPECT_EQ(s.leave(group, 0, index), 0);
    KT_EXPECT_EQ(s.count(group), 1);
    KT_EXPECT_EQ(ip_mc_check_group(in_dev, group), 1);
    KT_EXPECT_EQ(s.leave(group), 0);  // without an index, any
    KT_EXPECT_EQ(ip_mc_check_group(in_dev, group), 0);
    KT_EXPECT_EQ(filter_uses(dev, 1, 1, 1), 0);
    KT_EXPECT_EQ(s.leave(group), -EADDRNOTAVAIL);

    // By the device's address: found, and the same request twice is refused.
    KT_EXPECT_EQ(s.join(group, local_addr), 0);
    KT_EXPECT_EQ(s.join(group, local_addr), -EADDRINUSE);
    KT_EXPECT_EQ(s.count(group), 1);
    KT_EXPECT_EQ(s.leave(group, local_addr, index), 0);
    KT_EXPECT_EQ(s.sk->opt_mem, 0);

    static const struct {
        u32 group, address;
        s32 index;
        int err;
    } refused[] = {
        {ip(10, 0, 0, 1), 0, 0, -EINVAL},               // not a group
        {ip(239, 1, 1, 1), 0, 99, -ENODEV},             // no such device
        {ip(239, 1, 1, 1), ip(198, 51, 100, 1), 0, -ENODEV},  // not a local address
        {ip(239, 1, 1, 1), 0, 0, -ENODEV},              // no route to the group
    };
    for (auto& c : refused) KT_EXPECT_EQ(s.join(c.group, c.address, c.index), c.err);
    inet_mc_request shortened = {group, 0, 0};
    KT_EXPECT_EQ(ip_set_option(s.sk, 0, IP_ADD_MEMBERSHIP, reinterpret_cast<char*>(&shortened), 4), -EINVAL);
    KT_EXPECT_EQ(s.sk->opt_mem, 0);
    finish();
}

KTEST(igmp, membership_limit_and_drop) {
    netdevice* dev = ready();
    in_device* in_dev = fib_fixture::in_dev();
    inet_socket s;
    KT_EXPECT(s.sk);
    if (!s.sk) return;
    for (u32 i = 1; i <= 20; ++i) KT_EXPECT_EQ(s.join(ip(224, 2, 0, u8(i)), 0, dev->if_index), 0);
    KT_EXPECT_EQ(s.join(ip(224, 2, 0, 21), 0, dev->if_index), -ENOBUFS);
    KT_EXPECT_EQ(s.join(ip(224, 2, 0, 20), 0, dev->if_index), 0);  // a repeat still counts
    KT_EXPECT_EQ(ip_mc_check_group(in_dev, ip(224, 2, 0, 21)), 0);
    KT_EXPECT(s.sk->opt_mem > 0);
    ip_mc_sock_drop(s.sk);
    for (u32 i = 1; i <= 20; ++i) KT_EXPECT_EQ(ip_mc_check_group(in_dev, ip(224, 2, 0, u8(i))), 0);
    KT_EXPECT(in_dev->mc_list == nullptr);
    KT_EXPECT(dev->mc_list == nullptr);
    KT_EXPECT_EQ(s.sk->opt_mem, 0);
    finish();
}

// A join whose device record cannot be made fails and leaves nothing behind: otherwise
// its later leave would take the group from a sock that joined it after.
KTEST(igmp, join_without_a_device_record) {
    netdevice* dev = ready();
    in_device* in_dev = fib_fixture::in_dev();
    inet_socket first, second;
    KT_EXPECT(first.sk && second.sk);
    if (!first.sk || !second.sk) return;
    const u32 group = ip(224, 3, 3, 3);
    const s32 index = dev->if_index;
    // The membership is the first allocation of the join, the device's record the second.
    failalloc_control("start 2,slab,once", 17);
    const int err = first.join(group, 0, index);
    failalloc_counts c;
    failalloc_read_counts(&c);
    failalloc_control("stop", 4);
    KT_EXPECT_EQ(c.failed_at, 2);
    KT_EXPECT_EQ(err, -ENOBUFS);
    KT_EXPECT_EQ(first.count(group), 0);
    KT_EXPECT_EQ(first.sk->opt_mem, 0);
    KT_EXPECT_EQ(ip_mc_check_group(in_dev, group), 0);
    KT_EXPECT_EQ(second.join(group, 0, index), 0);
    KT_EXPECT_EQ(first.leave(group), -EADDRNOTAVAIL);
    KT_EXPECT_EQ(ip_mc_check_group(in_dev, group), 1);
    KT_EXPECT_EQ(filter_uses(dev, 3, 3, 3), 1);
    KT_EXPECT_EQ(second.leave(group), 0);
    KT_EXPECT_EQ(ip_mc_check_group(in_dev, group), 0);
    finish();
}

// A device that came up without recording all-hosts leaves, at down, only what it joined:
// a sock's own join of all-hosts stays.
KTEST(igmp, device_up_without_all_hosts) {
    netdevice* dev = ready();
    in_device* in_dev = fib_fixture::in_dev();
    inet_socket s;
    KT_EXPECT(s.sk);
    if (!s.sk) return;
    rtnl_lock();
    failalloc_control("start 1,slab,once", 17);
    ip_mc_device_up(in_dev);
    failalloc_counts c;
    failalloc_read_counts(&c);
    failalloc_control("stop", 4);
    rtnl_unlock();
    KT_EXPECT_EQ(c.failed_at, 1);
    KT_EXPECT_EQ(ip_mc_check_group(in_dev, IGMP_ALL_HOSTS), 0);
    KT_EXPECT_EQ(s.join(IGMP_ALL_HOSTS, 0, dev->if_index), 0);
    rtnl_lock();
    ip_mc_device_down(in_dev);
    rtnl_unlock();
    KT_EXPECT_EQ(group_users(in_dev, IGMP_ALL_HOSTS), 1);
    KT_EXPECT_EQ(s.leave(IGMP_ALL_HOSTS), 0);
    KT_EXPECT(in_dev->mc_list == nullptr);
    finish();
}

KTEST(igmp, link_addresses_of_groups) {
    netdevice dev{};
    static const u8 broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};
    memcpy(dev.broadcast_addr, broadcast, 6);
    dev.hw_addr_len = 6;
    static const struct {
        u16 type;
        int allow, err;
        u8 want[6];
    } cases[] = {
        {ARPHRD_ETHER, 0, 0, {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}},
        {ARPHRD_IEEE802, 0, 0, {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}},
        {ARPHRD_FDDI, 0, 0, {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}},
        {ARPHRD_IEEE802_TR, 0, 0, {0xc0, 0x00, 0x00, 0x04, 0x00, 0x00}},
        {512, 1, 0, {0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
        {512, 0, -EINVAL, {}},
    };
    for (auto& c : cases) {
        dev.hw_type = c.type;
        u8 got[6] = {};
        KT_EXPECT_EQ(arp_mcast_map(ip(239, 129, 2, 3), got, &dev, c.allow), c.err);
        if (!c.err) KT_EXPECT(memcmp(got, c.want, 6) == 0);
    }
}
