// A network device that accepts every frame handed to it, counts it and throws it away.
#include <tavek/etherdevice.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/module.h>
#include <tavek/netdevice.h>
#include <tavek/skbuff.h>
#include <tavek/slab.h>
#include <tavek/string.h>

MODULE_KERNEL_VERSION;

extern "C" {

int dummy_init(netdevice* dev);
// The entry points under their own names; init_module and cleanup_module alias them.
int dummy_init_module();
void dummy_cleanup_module();

// Static, so a reload must leave it as the first load found it.
static netdevice dev_dummy = {.init = dummy_init};

static int dummy_xmit(sk_buff* skb, netdevice* dev) {
    auto* stats = static_cast<netdev_stats*>(dev->priv);
    stats->tx_packets++;
    stats->tx_bytes += skb->length;
    kfree_skb(skb);
    return 0;
}

static netdev_stats* dummy_get_stats(netdevice* dev) { return static_cast<netdev_stats*>(dev->priv); }

// Nothing is ever received, so there is no filter to program.
static void set_multicast_list(netdevice*) {}

int dummy_init(netdevice* dev) {
    auto* stats = static_cast<netdev_stats*>(kmalloc(sizeof(netdev_stats), gfp_kernel));
    if (!stats) return -ENOMEM;
    memset(stats, 0, sizeof *stats);
    dev->priv = stats;
    dev->get_stats = dummy_get_stats;
    dev->transmit = dummy_xmit;
    dev->set_multicast_list = set_multicast_list;
    ether_setup(dev);
    dev->flags |= IFF_NOARP;
    dev->flags &= ~IFF_MULTICAST;
    // No queueing discipline holds frames for a device that drops them anyway.
    dev->tx_qlen = 0;
    return 0;
}

int dummy_init_module() {
    dev_dummy.init = dummy_init;
    dev_dummy.owner = &__this_module;
    int error = dev_alloc_name(&dev_dummy, "dummy%d");
    if (error < 0) return error;
    error = register_netdev(&dev_dummy);
    if (error) {
        // The init method may have run before the registration failed.
        kfree(dev_dummy.priv);
        dev_dummy.priv = nullptr;
        return error;
    }
    return 0;
}

void dummy_cleanup_module() {
    unregister_netdev(&dev_dummy);
    kfree(dev_dummy.priv);
    memset(&dev_dummy, 0, sizeof dev_dummy);
    dev_dummy.init = dummy_init;
}

int init_module() __attribute__((alias("dummy_init_module")));
void cleanup_module() __attribute__((alias("dummy_cleanup_module")));
}
