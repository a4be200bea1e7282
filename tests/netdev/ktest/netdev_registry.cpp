// The device registry: names and units, indexes, registration errors, events, the
// disciplines a device gets as it goes up and down, and the wait for the last reference.
#include "netdev_fixture.h"
#include <tavek/errno.h>
#include <tavek/sched.h>
#include "tests/sched/ktest/sched_fixture.h"

using namespace netdev_fixture;

namespace {

unsigned long events[16];
int event_count;
netdevice* watched;

int record_event(notifier_block*, unsigned long event, void* data) {
    if (data == watched && event_count < 16) events[event_count++] = event;
    return NOTIFY_DONE;
}

notifier_block recorder = {record_event, nullptr, 0};

}  // namespace

KTEST(netdev, names_units_and_indexes) {
    static test_device a, b, c;
    KT_EXPECT_EQ(add(&a, "tst0", 10), 0);
    KT_EXPECT_EQ(add(&b, "tst2", 10), 0);
    netdevice probe = {};
    KT_EXPECT_EQ(dev_alloc_name(&probe, "tst%d"), 1);
    KT_EXPECT_STREQ(probe.name, "tst1");
    const char* bad[] = {"tst%s", "t%d%d", "tst%"};
    for (const char* pattern : bad) KT_EXPECT_EQ(dev_alloc_name(&probe, pattern), -EINVAL);
    KT_EXPECT_EQ(dev_alloc_name(&probe, "tst0"), -ENFILE);
    KT_EXPECT(__dev_get_by_name("tst2") == &b.dev);
    KT_EXPECT(__dev_get_by_index(a.dev.if_index) == &a.dev);
    KT_EXPECT_EQ(b.dev.if_index, a.dev.if_index + 1);
    KT_EXPECT_EQ(b.dev.if_link, b.dev.if_index);
    KT_EXPECT(netif_device_present(&b.dev));

    // A taken name: refused, and the index it was given is not handed out again.
    make(&c, "tst0", 10);
    rtnl_lock();
    KT_EXPECT_EQ(register_netdevice(&c.dev), -EEXIST);
    rtnl_unlock();
    int lost = b.dev.if_index + 1;
    // A pattern takes the first free unit.
    KT_EXPECT_EQ(add(&c, "tst%d", 10), 0);
    KT_EXPECT_STREQ(c.dev.name, "tst1");
    KT_EXPECT_EQ(c.dev.if_index, lost + 1);

    remove(&c);
    remove(&b);
    remove(&a);
    KT_EXPECT(!__dev_get_by_name("tst0"));
    KT_EXPECT_EQ(a.dev.deadbeaf, 1);
    KT_EXPECT_EQ(a.dev.refcount, 0);
    rtnl_lock();
    KT_EXPECT_EQ(unregister_netdevice(&a.dev), -ENODEV);
    rtnl_unlock();
}

KTEST(netdev, events_and_disciplines_through_up_and_down) {
    static test_device t, quiet;
    make(&t, "tst%d", 5);
    watched = &t.dev;
    event_count = 0;
    register_netdevice_notifier(&recorder);
    KT_EXPECT_EQ(register_netdev(&t.dev), 0);
    KT_EXPECT(t.dev.qdisc == &noop_qdisc);
    KT_EXPECT_EQ(dev_open(&t.dev), 0);
    KT_EXPECT(t.dev.flags & IFF_UP);
    KT_EXPECT_STREQ(t.dev.qdisc->ops->id, "pfifo_fast");
    qdisc* own = t.dev.qdisc;
    KT_EXPECT(timer_pending(&t.dev.watchdog_timer));
    KT_EXPECT_EQ(dev_close(&t.dev), 0);
    KT_EXPECT(t.dev.qdisc == &noop_qdisc);
    KT_EXPECT(!timer_pending(&t.dev.watchdog_timer));
    KT_EXPECT_EQ(dev_open(&t.dev), 0);
    KT_EXPECT(t.dev.qdisc == own);  // the parked discipline is used again
    unregister_netdev(&t.dev);
    unregister_netdevice_notifier(&recorder);
    const unsigned long want[] = {NETDEV_REGISTER, NETDEV_UP,   NETDEV_GOING_DOWN, NETDEV_DOWN,
                                  NETDEV_UP,       NETDEV_GOING_DOWN, NETDEV_DOWN, NETDEV_UNREGISTER};
    KT_EXPECT_EQ(event_count, 8);
    for (int i = 0; i < 8 && i < event_count; ++i) KT_EXPECT_EQ(events[i], want[i]);
    KT_EXPECT_EQ(t.dev.refcount, 0);

    // Without a queue: "noqueue" and no watchdog.
    KT_EXPECT_EQ(add(&quiet, "tst%d", 0), 0);
    KT_EXPECT_EQ(dev_open(&quiet.dev), 0);
    KT_EXPECT(quiet.dev.qdisc == &noqueue_qdisc);
    KT_EXPECT(!timer_pending(&quiet.dev.watchdog_timer));
    remove(&quiet);
}

KTEST(netdev, flags_promiscuity_and_master) {
    static test_device t, m;
    KT_EXPECT_EQ(add(&t, "tst%d", 5), 0);
    KT_EXPECT_EQ(add(&m, "tst%d", 5), 0);
    rtnl_lock();
    // Up and the user's bits go through; the device's own bits stay.
    KT_EXPECT_EQ(dev_apply_flags(&t.dev, IFF_UP | IFF_DEBUG | IFF_LOOPBACK), 0);
    KT_EXPECT(t.dev.flags & IFF_UP);
    KT_EXPECT(t.dev.flags & IFF_DEBUG);
    KT_EXPECT(!(t.dev.flags & IFF_LOOPBACK));
    KT_EXPECT(t.dev.flags & IFF_BROADCAST);
    // Promiscuous twice from the user counts once.
    unsigned up = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
    dev_apply_flags(&t.dev, up | IFF_PROMISC);
    dev_apply_flags(&t.dev, up | IFF_PROMISC);
    KT_EXPECT_EQ(t.dev.promisc_count, 1);
    dev_set_promiscuity(&t.dev, 1);
    dev_apply_flags(&t.dev, up);
    KT_EXPECT_EQ(t.dev.promisc_count, 1);
    KT_EXPECT(t.dev.flags & IFF_PROMISC);
    dev_set_promiscuity(&t.dev, -1);
    KT_EXPECT(!(t.dev.flags & IFF_PROMISC));
    // Running shows only while started with carrier.
    KT_EXPECT(dev_get_flags(&t.dev) & IFF_RUNNING);
    t.dev.link_state |= LINK_NOCARRIER;
    KT_EXPECT(!(dev_get_flags(&t.dev) & IFF_RUNNING));
    t.dev.link_state &= ~u32(LINK_NOCARRIER);
    // One master at a time.
    KT_EXPECT_EQ(netdev_set_master(&t.dev, &m.dev), 0);
    KT_EXPECT(t.dev.flags & IFF_SLAVE);
    KT_EXPECT_EQ(netdev_set_master(&t.dev, &m.dev), -EBUSY);
    KT_EXPECT_EQ(netdev_set_master(&t.dev, nullptr), 0);
    KT_EXPECT(!(t.dev.flags & IFF_SLAVE));
    KT_EXPECT_EQ(dev_apply_flags(&t.dev, 0), 0);
    KT_EXPECT(!(t.dev.flags & IFF_UP));
    rtnl_unlock();
    remove(&m);
    remove(&t);
}

KTEST(netdev, loopback_is_registered_at_boot) {
    ready();
    netdevice* lo = __dev_get_by_name("lo");
    KT_EXPECT(lo == &loopback_dev);
    KT_EXPECT(lo && (lo->flags & IFF_LOOPBACK));
    KT_EXPECT_EQ(lo ? lo->mtu : 0, 16436);
    // The boot records that found no board are gone.
    KT_EXPECT(!__dev_get_by_name("eth0"));
}

namespace {

netdevice* held_device;
int drop_later(void*) {
    current->state = TASK_INTERRUPTIBLE;
    schedule_timeout(150);
    dev_put(held_device);
    return 0;
}

int unregister_events;
int count_unregister(notifier_block*, unsigned long event, void* data) {
    if (event == NETDEV_UNREGISTER && data == held_device) ++unregister_events;
    return NOTIFY_DONE;
}
notifier_block unregister_watch = {count_unregister, nullptr, 0};

}  // namespace

KTEST(netdev, unregister_waits_for_the_last_reference) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "tst%d", 10), 0);
    held_device = &t.dev;
    dev_hold(&t.dev);
    unregister_events = 0;
    register_netdevice_notifier(&unregister_watch);
    KT_EXPECT(test_thread_start(0, drop_later, nullptr));
    unsigned long start = jiffies;
    remove(&t);
    // Not before the other holder let go, and the holders were told again meanwhile.
    KT_EXPECT(long(jiffies - start) >= 150);
    KT_EXPECT(unregister_events >= 2);
    KT_EXPECT_EQ(t.dev.refcount, 0);
    unregister_netdevice_notifier(&unregister_watch);
    test_threads_reap(kt, 1);
}
