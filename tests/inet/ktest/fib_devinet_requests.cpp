// The interface address ioctls: classful masks and broadcasts, refused addresses and masks,
// aliases found by their label and address, and the secondary that follows its primary out.
#include "fib_fixture.h"
#include <tavek/errno.h>

using namespace fib_fixture;

namespace {

interface_request req(const char* name, u32 addr) {
    interface_request r{};
    strcpy(r.name, name);
    r.address.family = 2;
    u8* d = r.address.data + 2;
    d[0] = u8(addr >> 24), d[1] = u8(addr >> 16), d[2] = u8(addr >> 8), d[3] = u8(addr);
    return r;
}
u32 addr_of(const interface_request& r) {
    const u8* d = r.address.data + 2;
    return u32(d[0]) << 24 | u32(d[1]) << 16 | u32(d[2]) << 8 | d[3];
}
u32 get(unsigned cmd, const char* name, u32 given = 0) {
    interface_request r = req(name, given);
    int err = devinet_ioctl(cmd, &r);
    return err ? u32(err) : addr_of(r);
}

}  // namespace

KTEST(fib, address_ioctls) {
    reset();
    interface_request r = req("fibt0", ip(224, 0, 0, 1));
    KT_EXPECT_EQ(devinet_ioctl(0x8916, &r), -EINVAL);
    KT_EXPECT_EQ(get(0x8915, "fibt0"), u32(-EADDRNOTAVAIL));
    r = req("fibt0", ip(10, 1, 2, 3));
    KT_EXPECT_EQ(devinet_ioctl(0x8916, &r), 0);
    KT_EXPECT_EQ(get(0x8915, "fibt0"), ip(10, 1, 2, 3));
    KT_EXPECT_EQ(get(0x891b, "fibt0"), ip(255, 0, 0, 0));
    KT_EXPECT_EQ(get(0x8919, "fibt0"), ip(10, 255, 255, 255));
    r = req("fibt0", ip(255, 0, 255, 0));
    KT_EXPECT_EQ(devinet_ioctl(0x891c, &r), -EINVAL);
    r = req("fibt0", ip(255, 255, 0, 0));
    KT_EXPECT_EQ(devinet_ioctl(0x891c, &r), 0);
    KT_EXPECT_EQ(get(0x891b, "fibt0"), ip(255, 255, 0, 0));
    KT_EXPECT_EQ(get(0x8919, "fibt0"), ip(10, 255, 255, 255));  // not recomputed
    KT_EXPECT_EQ(in_dev()->ifa_list ? in_dev()->ifa_list->prefixlen : 0, 16);
    r = req("fibt0", 0);
    r.address.family = 1;
    KT_EXPECT_EQ(devinet_ioctl(0x8916, &r), -EINVAL);
    KT_EXPECT_EQ(devinet_ioctl(0x8999, &r), -EINVAL);
    r = req("nosuch0", ip(10, 0, 0, 1));
    KT_EXPECT_EQ(devinet_ioctl(0x8916, &r), -ENODEV);

    // An alias: its own label; found by label and address even beside another of that label.
    r = req("fibt0:1", ip(192, 168, 5, 1));
    KT_EXPECT_EQ(devinet_ioctl(0x8916, &r), 0);
    r = req("fibt0:1", ip(192, 168, 5, 2));
    inet_ifaddr* second = inet_ifaddr_alloc();
    second->local = second->address = ip(192, 168, 5, 2);
    second->prefixlen = 24;
    second->mask = ip(255, 255, 255, 0);
    strcpy(second->label, "fibt0:1");
    rtnl_lock();
    KT_EXPECT_EQ(inet_ifaddr_attach(device(), second), 0);
    rtnl_unlock();
    KT_EXPECT_EQ(get(0x8915, "fibt0:1", ip(192, 168, 5, 2)), ip(192, 168, 5, 2));
    KT_EXPECT_EQ(get(0x8915, "fibt0:1"), ip(192, 168, 5, 1));
    KT_EXPECT_EQ(inet_addr_type(ip(192, 168, 5, 2)), RTN_LOCAL);
    // Taking the alias down deletes its primary, and the secondary with it.
    r = req("fibt0:1", 0);
    r.flags = 0;
    KT_EXPECT_EQ(devinet_ioctl(0x8914, &r), 0);
    KT_EXPECT_EQ(inet_addr_type(ip(192, 168, 5, 1)), RTN_UNICAST);
    KT_EXPECT_EQ(inet_addr_type(ip(192, 168, 5, 2)), RTN_UNICAST);
    KT_EXPECT_EQ(get(0x8915, "fibt0"), ip(10, 1, 2, 3));
    reset();
}
