// Bringing devices up and down, their flags, promiscuity and all-multicast counts, and the
// master link.
#include <tavek/netdevice.h>
#include <tavek/pkt_sched.h>
#include <tavek/dev_mcast.h>
#include <tavek/rtnetlink.h>
#include <tavek/interrupt.h>
#include <tavek/capability.h>
#include <tavek/module.h>
#include <tavek/kmod.h>
#include <tavek/sched.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>

namespace {

// Switches devices on and off and keeps the flags and counts that go with that state.
// dev_apply_flags is the way in for a caller's flag word: it calls dev_open or dev_close when
// IFF_UP changes, and the two counting setters for promiscuous and all-multicast mode. Changes are
// told to the kernel through netdev_chain and to user space through rtnetlink. A successful
// dev_open keeps a use of the owner module, which dev_close gives back.
void module_release(netdevice* dev) {
    if (dev->owner) module_ref_drop(dev->owner);
}

}  // namespace

extern "C" {

int dev_open(netdevice* dev) {
    if (dev->flags & IFF_UP) return 0;
    if (!netif_device_present(dev)) return -ENODEV;
    if (dev->owner && !try_inc_mod_count(dev->owner)) return -ENODEV;
    // Set before the driver's open runs and taken back, with the module use, if it fails. IFF_UP
    // follows only on success, since dev_mc_upload skips a device without it.
    dev->link_state |= LINK_START;
    if (dev->open) {
        int error = dev->open(dev);
        if (error) {
            dev->link_state &= ~u32(LINK_START);
            module_release(dev);
            return error;
        }
    }
    dev->flags |= IFF_UP;
    dev_mc_upload(dev);
    netdev_activate(dev);
    notifier_call_chain(&netdev_chain, NETDEV_UP, dev);
    return 0;
}

// Listeners hear NETDEV_GOING_DOWN while the device still works and NETDEV_DOWN after it has
// stopped. The wait below sleeps, so the caller must be able to.
int dev_close(netdevice* dev) {
    if (!(dev->flags & IFF_UP)) return 0;
    notifier_call_chain(&netdev_chain, NETDEV_GOING_DOWN, dev);
    netdev_deactivate(dev);
    // Must come before the wait: netif_rx_schedule refuses a device that is not running, so no new
    // poll can begin while the last one drains.
    dev->link_state &= ~u32(LINK_START);
    while (dev->link_state & LINK_RX_SCHED) {
        current->state = TASK_INTERRUPTIBLE;
        schedule_timeout(1);
    }
    if (dev->stop) dev->stop(dev);
    dev->flags &= u16(~IFF_UP);
    notifier_call_chain(&netdev_chain, NETDEV_DOWN, dev);
    module_release(dev);
    return 0;
}

// Reports the promiscuous and all-multicast bits as the user asked for them, not as other holders
// of the counts have made them.
unsigned dev_get_flags(const netdevice* dev) {
    unsigned flags = dev->flags & ~unsigned(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING);
    flags |= dev->user_flags & (IFF_PROMISC | IFF_ALLMULTI);
    if (netif_running(dev) && netif_carrier_ok(dev)) flags |= IFF_RUNNING;
    return flags;
}

// The mode lasts while the count is not zero. Going from 0 to 1 and on to 2 reloads the filter
// once; it takes two calls with -1 to leave.
void dev_set_promiscuity(netdevice* dev, int inc) {
    u16 old = dev->flags;
    dev->flags |= IFF_PROMISC;
    if ((dev->promisc_count += inc) == 0) dev->flags &= u16(~IFF_PROMISC);
    if (dev->flags != old) {
        dev_mc_upload(dev);
        printk("<6>device %s %s promiscuous mode\n", dev->name,
               (dev->flags & IFF_PROMISC) ? "entered" : "left");
    }
}

void dev_set_allmulti(netdevice* dev, int inc) {
    u16 old = dev->flags;
    dev->flags |= IFF_ALLMULTI;
    if ((dev->allmulti_count += inc) == 0) dev->flags &= u16(~IFF_ALLMULTI);
    if (dev->flags != old) dev_mc_upload(dev);
}

int dev_apply_flags(netdevice* dev, unsigned flags) {
    // The masks are complements over 16 bits: a flag comes either from the caller or from the old
    // value. With old 0x1043 and a request of 0, the result is 0x0043.
    constexpr unsigned user_bits = 0xf0a4, kept_bits = 0x0f5b;
    u16 old = dev->flags;
    dev->flags = u16((flags & user_bits) | (old & kept_bits));
    dev_mc_upload(dev);
    int result = 0;
    if ((old ^ flags) & IFF_UP) {
        result = (old & IFF_UP) ? dev_close(dev) : dev_open(dev);
        if (!result) dev_mc_upload(dev);
    }
    // Going up or down has its own notices, so this one is for a device that is up with other user
    // bits changed.
    if ((dev->flags & IFF_UP) && ((old ^ dev->flags) & user_bits))
        notifier_call_chain(&netdev_chain, NETDEV_CHANGE, dev);
    // user_flags remembers the user's single vote, so asking twice for the same mode moves the
    // count once.
    if ((flags ^ dev->user_flags) & IFF_PROMISC) {
        dev->user_flags ^= IFF_PROMISC;
        dev_set_promiscuity(dev, (flags & IFF_PROMISC) ? 1 : -1);
    }
    if ((flags ^ dev->user_flags) & IFF_ALLMULTI) {
        dev->user_flags ^= IFF_ALLMULTI;
        dev_set_allmulti(dev, (flags & IFF_ALLMULTI) ? 1 : -1);
    }
    if (dev->flags != old) rtnetlink_announce_link(RTM_NEWLINK, dev, old ^ dev->flags);
    return result;
}

void netdev_state_change(netdevice* dev) {
    if (!(dev->flags & IFF_UP)) return;
    notifier_call_chain(&netdev_chain, NETDEV_CHANGE, dev);
    rtnetlink_announce_link(RTM_NEWLINK, dev, 0);
}

int netdev_set_master(netdevice* slave, netdevice* master) {
    if (!rtnl_is_locked()) printk("RTNL: assertion failed at dev(%d)\n", __LINE__);
    netdevice* old = slave->master;
    // A null master releases the slave. A slave that has a master must be released before it can
    // get another, or the call gives -EBUSY.
    if (master) {
        if (old) return -EBUSY;
        dev_hold(master);
    }
    // netif_receive_skb reads this pointer, so it changes with bottom halves held off, and the old
    // master's reference is dropped only afterwards.
    local_bh_disable();
    slave->master = master;
    local_bh_enable();
    if (old) dev_put(old);
    if (master)
        slave->flags |= IFF_SLAVE;
    else
        slave->flags &= u16(~IFF_SLAVE);
    rtnetlink_announce_link(RTM_NEWLINK, slave, IFF_SLAVE);
    return 0;
}

// Asks for a module only when no device has the name and the caller holds the right; it reports
// nothing, so callers look the name up again.
void dev_load(const char* name) {
    if (!__dev_get_by_name(name) && capable(CAP_SYS_MODULE)) request_module(name);
}

}  // extern "C"

EXPORT_SYMBOL(dev_open);
EXPORT_SYMBOL(dev_close);
EXPORT_SYMBOL(dev_set_promiscuity);
EXPORT_SYMBOL(dev_set_allmulti);
EXPORT_SYMBOL(netdev_state_change);
EXPORT_SYMBOL(netdev_set_master);
