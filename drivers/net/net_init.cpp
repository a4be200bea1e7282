// What drivers use to make and register network devices: zeroed records with an aligned
// private area, the Ethernet defaults, and the registration wrappers that take rtnl_sem.
#include <tavek/etherdevice.h>
#include <tavek/rtnetlink.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>

namespace {

bool name_unset(const netdevice* dev) { return dev->name[0] == 0 || dev->name[0] == ' '; }

netdevice* netdev_init_named(netdevice* dev, int priv_size, const char* pattern,
                             void (*setup)(netdevice*)) {
    bool fresh = false;
    if (!dev) {
        if (!(dev = alloc_dev(priv_size))) return nullptr;
        fresh = true;
    }
    if (name_unset(dev)) {
        strcpy(dev->name, pattern);
        if (dev_alloc_name(dev, pattern) < 0) {
            if (fresh) kfree(dev);
            return nullptr;
        }
    }
    netdev_apply_boot_setup(dev);
    setup(dev);
    if (fresh) {
        rtnl_lock();
        int error = register_netdevice(dev);
        rtnl_unlock();
        if (error) {
            kfree(dev);
            return nullptr;
        }
    }
    return dev;
}

}  // namespace

extern "C" {

void ether_setup(netdevice* dev) {
    dev->push_header = eth_push_header;
    dev->resolve_header = eth_resolve_header;
    dev->parse_header = eth_source_addr;
    dev->fill_header_cache = eth_hh_fill;
    dev->update_header_cache = eth_hh_refresh;
    dev->set_hw_address = eth_set_hw_address;
    dev->change_mtu = eth_set_mtu;
    dev->mtu = 1500;
    dev->hw_type = 1;
    dev->header_len = ETH_HLEN;
    dev->hw_addr_len = ETH_ALEN;
    dev->tx_qlen = 100;
    memset(dev->broadcast_addr, 0xff, ETH_ALEN);
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
}

int eth_set_hw_address(netdevice* dev, void* address) {
    if (netif_running(dev)) return -EBUSY;
    // The socket address: a 16-bit family, then the address bytes.
    memcpy(dev->hw_addr, static_cast<const u8*>(address) + 2, dev->hw_addr_len);
    return 0;
}

int eth_set_mtu(netdevice* dev, int mtu) {
    if (mtu < 68 || mtu > 1500) return -EINVAL;
    dev->mtu = u32(mtu);
    return 0;
}

netdevice* alloc_dev(int priv_size) {
    if (priv_size < 0) return nullptr;
    size_t size = sizeof(netdevice) + (priv_size ? 31 + size_t(priv_size) : 0);
    auto* dev = static_cast<netdevice*>(kmalloc(size, gfp_kernel));
    if (!dev) {
        printk("<3>alloc_dev: Unable to allocate device memory.\n");
        return nullptr;
    }
    memset(dev, 0, size);
    if (priv_size)
        dev->priv = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(dev + 1) + 31) & ~uintptr_t(31));
    return dev;
}

netdevice* netdev_alloc_setup(int priv_size, const char* pattern, void (*setup)(netdevice*)) {
    netdevice* dev = alloc_dev(priv_size);
    if (!dev) return nullptr;
    setup(dev);
    strcpy(dev->name, pattern);
    return dev;
}

netdevice* alloc_etherdev(int priv_size) { return netdev_alloc_setup(priv_size, "eth%d", ether_setup); }

netdevice* init_etherdev(netdevice* dev, int priv_size) {
    return netdev_init_named(dev, priv_size, "eth%d", ether_setup);
}

int register_netdev(netdevice* dev) {
    rtnl_lock();
    int error = 0;
    if (strchr(dev->name, '%')) error = dev_alloc_name(dev, dev->name);
    if (error >= 0 && name_unset(dev)) error = dev_alloc_name(dev, "eth%d");
    if (error >= 0) error = register_netdevice(dev);
    rtnl_unlock();
    return error < 0 ? error : 0;
}

void unregister_netdev(netdevice* dev) {
    rtnl_lock();
    unregister_netdevice(dev);
    rtnl_unlock();
}

}  // extern "C"

EXPORT_SYMBOL(ether_setup);
EXPORT_SYMBOL(alloc_etherdev);
EXPORT_SYMBOL(init_etherdev);
EXPORT_SYMBOL(register_netdev);
EXPORT_SYMBOL(unregister_netdev);
