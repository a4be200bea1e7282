// Registering and unregistering network devices, the wait for the last reference, and the
// notifier chain that follows device events.
#include <tavek/netdevice.h>
#include <tavek/pkt_sched.h>
#include <tavek/dev_mcast.h>
#include <tavek/interrupt.h>
#include <tavek/sched.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/export.h>

extern "C" {

constinit notifier_block* netdev_chain = nullptr;

int register_netdevice_notifier(notifier_block* nb) {
    return notifier_chain_register(&netdev_chain, nb);
}
int unregister_netdevice_notifier(notifier_block* nb) {
    return notifier_chain_unregister(&netdev_chain, nb);
}

int register_netdevice(netdevice* dev) {
    if (netdev_boot_phase) netdev_boot_init();
    dev->tx_lock_owner = -1;
    dev->if_link = -1;
    if (dev->init && dev->init(dev)) return -EIO;
    dev->if_index = dev_new_index();
    if (dev->if_link == -1) dev->if_link = dev->if_index;
    for (netdevice* d = dev_base; d; d = d->next)
        if (d == dev || !strcmp(d->name, dev->name)) return -EEXIST;
    if (!dev->resolve_header) dev->resolve_header = default_rebuild_header;
    dev->link_state |= LINK_PRESENT;
    dev->next = nullptr;
    netdev_init_scheduler(dev);
    local_bh_disable();
    netdevice** link = &dev_base;
    while (*link) link = &(*link)->next;
    *link = dev;
    dev_hold(dev);
    dev->deadbeaf = 0;
    local_bh_enable();
    notifier_call_chain(&netdev_chain, NETDEV_REGISTER, dev);
    return 0;
}

int unregister_netdevice(netdevice* dev) {
    if (dev->flags & IFF_UP) dev_close(dev);
    if (dev->deadbeaf) printk("KERNEL: assertion (dev->deadbeaf==0) failed at dev(%d)\n", __LINE__);
    dev->deadbeaf = 1;
    bool found = false;
    local_bh_disable();
    for (netdevice** link = &dev_base; *link; link = &(*link)->next) {
        if (*link == dev) {
            *link = dev->next;
            found = true;
            break;
        }
    }
    local_bh_enable();
    if (!found) {
        printk("<7>unregister_netdevice: device %s/%p never was registered\n", dev->name, dev);
        return -ENODEV;
    }
    if (!netdev_boot_phase) {
        netdev_shutdown_qdisc(dev);
        notifier_call_chain(&netdev_chain, NETDEV_UNREGISTER, dev);
        dev_mc_discard(dev);
    }
    if (dev->uninit) dev->uninit(dev);
    if (dev->master) printk("KERNEL: assertion (dev->master==NULL) failed at dev(%d)\n", __LINE__);
    if ((dev->features & NETIF_F_DYNALLOC) || dev->refcount == 1) {
        dev_put(dev);
        return 0;
    }
    unsigned long start = jiffies, warned = jiffies;
    while (__atomic_load_n(&dev->refcount, __ATOMIC_SEQ_CST) != 1) {
        if (long(jiffies - start) > 100) notifier_call_chain(&netdev_chain, NETDEV_UNREGISTER, dev);
        current->state = TASK_INTERRUPTIBLE;
        schedule_timeout(25);
        if (long(jiffies - warned) > 1000) {
            printk("<0>unregister_netdevice: waiting for %s to become free. Usage count = %d\n",
                   dev->name, int(dev->refcount));
            warned = jiffies;
        }
    }
    dev_put(dev);
    return 0;
}

void netdev_finish_unregister(netdevice* dev) {
    if (dev->ip_ptr) printk("KERNEL: assertion (dev->ip_ptr==NULL) failed at dev(%d)\n", __LINE__);
    if (dev->ip6_ptr) printk("KERNEL: assertion (dev->ip6_ptr==NULL) failed at dev(%d)\n", __LINE__);
    if (dev->dn_ptr) printk("KERNEL: assertion (dev->dn_ptr==NULL) failed at dev(%d)\n", __LINE__);
    if (!dev->deadbeaf) {
        printk("<3>Freeing alive device %p, %s\n", dev, dev->name);
        return;
    }
    if (dev->destructor) dev->destructor(dev);
    if (dev->features & NETIF_F_DYNALLOC) kfree(dev);
}

}  // extern "C"

EXPORT_SYMBOL(register_netdevice);
EXPORT_SYMBOL(unregister_netdevice);
EXPORT_SYMBOL(register_netdevice_notifier);
EXPORT_SYMBOL(unregister_netdevice_notifier);
