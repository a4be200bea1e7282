// Interface requests on a test device: each get and set, the alias suffix, the rights, and
// the refusals of bad requests. The suite runs as the kernel, so its buffers stand in for
// user memory.
#include "netdev_fixture.h"
#include <tavek/sched.h>
#include <tavek/errno.h>

using namespace netdev_fixture;

namespace {

int mtu_calls, mtu_events;
int counting_change_mtu(netdevice* dev, int mtu) {
    ++mtu_calls;
    dev->mtu = u32(mtu);
    return 0;
}
int count_mtu_event(notifier_block*, unsigned long event, void*) {
    if (event == NETDEV_CHANGEMTU) ++mtu_events;
    return NOTIFY_DONE;
}
notifier_block mtu_watch = {count_mtu_event, nullptr, 0};

interface_request named(const char* name) {
    interface_request ifr = {};
    strncpy(ifr.name, name, IFNAMSIZ);
    return ifr;
}

int ask(unsigned code, interface_request& ifr) { return dev_ioctl(code, &ifr); }

// Four bytes per device: its index.
int index_lister(netdevice* dev, void* buffer, int room) {
    if (!buffer) return 4;
    if (room < 4) return 0;
    memcpy(buffer, &dev->if_index, 4);
    return 4;
}

}  // namespace

KTEST(netdev, ioctl_gets_and_sets) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "tsti0", 10), 0);
    t.dev.change_mtu = counting_change_mtu;
    interface_request ifr = named("tsti0:1");
    KT_EXPECT_EQ(ask(0x8913, ifr), 0);  // flags, through an alias
    KT_EXPECT_STREQ(ifr.name, "tsti0:1");
    KT_EXPECT_EQ(ifr.flags, IFF_BROADCAST | IFF_MULTICAST);
    ifr = named("tsti0");
    ifr.flags = s16(IFF_UP | IFF_BROADCAST | IFF_MULTICAST);
    KT_EXPECT_EQ(ask(0x8914, ifr), 0);
    KT_EXPECT(t.dev.flags & IFF_UP);
    KT_EXPECT_EQ(ask(0x8913, ifr), 0);
    KT_EXPECT(ifr.flags & IFF_RUNNING);

    register_netdevice_notifier(&mtu_watch);
    mtu_calls = mtu_events = 0;
    struct row {
        s32 mtu;
        int result;
        int calls, events;
    } rows[] = {{1500, 0, 0, 0}, {576, 0, 1, 1}, {67, -EINVAL, 1, 1}, {0, -EINVAL, 1, 1},
                {-1, -EINVAL, 1, 1}};
    for (const row& r : rows) {
        ifr = named("tsti0");
        ifr.value = r.mtu;
        KT_EXPECT_EQ(ask(0x8922, ifr), r.result);
        KT_EXPECT_EQ(mtu_calls, r.calls);
        KT_EXPECT_EQ(mtu_events, r.events);
    }
    unregister_netdevice_notifier(&mtu_watch);
    KT_EXPECT_EQ(t.dev.mtu, 576);
    ask(0x8921, ifr);
    KT_EXPECT_EQ(ifr.value, 576);

    ifr = named("tsti0");
    KT_EXPECT_EQ(ask(0x8933, ifr), 0);
    KT_EXPECT_EQ(ifr.value, t.dev.if_index);
    interface_request by_index = {};
    by_index.value = t.dev.if_index;
    KT_EXPECT_EQ(ask(0x8910, by_index), 0);
    KT_EXPECT_STREQ(by_index.name, "tsti0");

    ifr = named("tsti0");
    ifr.value = 7;
    KT_EXPECT_EQ(ask(0x8943, ifr), 0);
    KT_EXPECT_EQ(t.dev.tx_qlen, 7);
    ifr.value = -1;
    KT_EXPECT_EQ(ask(0x8943, ifr), -EINVAL);
    KT_EXPECT_EQ(ask(0x8942, ifr), 0);
    KT_EXPECT_EQ(ifr.value, 7);

    ifr = named("tsti0");
    KT_EXPECT_EQ(ask(0x8927, ifr), 0);
    KT_EXPECT_EQ(ifr.address.family, 1);
    KT_EXPECT_EQ(ifr.address.data[5], 0x11);
    ifr.address.family = 772;  // not this device's hardware type
    KT_EXPECT_EQ(ask(0x8924, ifr), -EINVAL);
    ifr.address.family = 1;
    KT_EXPECT_EQ(ask(0x8924, ifr), -EBUSY);  // Ethernet takes no new address while running

    // The map carries the low bits of the I/O base and interrupt; the record's padding
    // keeps the caller's bytes.
    t.dev.io_base = 0x12345;
    t.dev.irq = 0x105;
    ifr = named("tsti0");
    memset(&ifr.map, 0xaa, sizeof ifr.map);
    KT_EXPECT_EQ(ask(0x8970, ifr), 0);
    KT_EXPECT_EQ(ifr.map.io_base, 0x2345);
    KT_EXPECT_EQ(ifr.map.irq, 0x05);
    const u8* raw = reinterpret_cast<const u8*>(&ifr.map);
    KT_EXPECT_EQ(raw[13] & raw[14] & raw[15], 0xaa);

    // A multicast address comes with family 0, and needs a filter to load.
    ifr = named("tsti0");
    KT_EXPECT_EQ(ask(0x8931, ifr), -EINVAL);
    remove(&t);
}

KTEST(netdev, ioctl_rename_and_bad_requests) {
    static test_device t, other;
    KT_EXPECT_EQ(add(&t, "tstr0", 10), 0);
    KT_EXPECT_EQ(add(&other, "tstr1", 10), 0);
    interface_request ifr = named("tstr0");
    strcpy(ifr.new_name, "tstr1");
    KT_EXPECT_EQ(ask(0x8923, ifr), -EEXIST);
    // A new name of 16 characters is cut to 15.
    memcpy(ifr.new_name, "tstrlongername16", 16);
    KT_EXPECT_EQ(ask(0x8923, ifr), 0);
    KT_EXPECT_STREQ(t.dev.name, "tstrlongername1");
    dev_open(&t.dev);
    ifr = named("tstrlongername1");
    strcpy(ifr.new_name, "tstr2");
    KT_EXPECT_EQ(ask(0x8923, ifr), -EBUSY);
    // An unterminated name is ended at its sixteenth byte: the 15 before it name the device.
    memcpy(ifr.name, "tstrlongername1X", 16);
    KT_EXPECT_EQ(ask(0x8913, ifr), 0);

    struct row {
        const char* name;
        unsigned code;
        int result;
    } rows[] = {
        {"nosuchdev", 0x8913, -ENODEV}, {"tstr1", 0x8911, -EINVAL}, {"tstr1", 0x8929, -EINVAL},
        {"tstr1", 0x891e, -EOPNOTSUPP}, {"tstr1", 0x8971, -EOPNOTSUPP},
        {"tstr1", 0x89f3, -EOPNOTSUPP},
    };
    for (const row& r : rows) {
        ifr = named(r.name);
        KT_EXPECT_EQ(ask(r.code, ifr), r.result);
    }
    // Without network administration: the sets are refused, the gets answered.
    unsigned long saved = current->caps_effective;
    current->caps_effective &= ~(1ul << 12);
    ifr = named("tstr1");
    ifr.value = 5;
    KT_EXPECT_EQ(ask(0x8943, ifr), -EPERM);
    KT_EXPECT_EQ(ask(0x8914, ifr), -EPERM);
    KT_EXPECT_EQ(ask(0x8942, ifr), 0);
    current->caps_effective = saved;
    // A request that cannot be read is a fault.
    KT_EXPECT_EQ(dev_ioctl(0x8913, reinterpret_cast<void*>(0x7ffffff0)), -EFAULT);
    remove(&other);
    remove(&t);
}

KTEST(netdev, ioctl_interface_list) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "tstl0", 10), 0);
    KT_EXPECT_EQ(register_gifconf(32, index_lister), -EINVAL);
    KT_EXPECT_EQ(register_gifconf(31, index_lister), 0);
    int devices = 0;
    for (netdevice* d = dev_base; d; d = d->next) ++devices;
    interface_list_request list = {0, nullptr};
    KT_EXPECT_EQ(dev_ioctl(0x8912, &list), 0);
    KT_EXPECT_EQ(list.length, 4 * devices);
    s32 indexes[8] = {};
    list = {4 * devices, indexes};
    KT_EXPECT_EQ(dev_ioctl(0x8912, &list), 0);
    KT_EXPECT_EQ(indexes[devices - 1], t.dev.if_index);
    // A short buffer holds what fits.
    list = {4, indexes};
    KT_EXPECT_EQ(dev_ioctl(0x8912, &list), 0);
    KT_EXPECT_EQ(list.length, 4);
    register_gifconf(31, nullptr);
    remove(&t);
}
