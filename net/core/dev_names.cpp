// The device registry's lookups: by name, index and link address; fresh indexes and unit
// numbers for name patterns.
#include <tavek/etherdevice.h>
#include <tavek/rtnetlink.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/slab.h>
#include <tavek/export.h>

extern "C" {

// Finds devices on the singly linked list at dev_base, which starts out with the loopback device,
// and picks names and indexes that are free on it. The lookups with leading underscores return a
// bare pointer, while dev_get_by_name and dev_get_by_index add a reference the caller must drop.
// Nothing here links a device into the list.
constinit netdevice* dev_base = &loopback_dev;
constinit u32 dev_base_lock = 0;

netdevice* __dev_get_by_name(const char* name) {
    for (netdevice* dev = dev_base; dev; dev = dev->next)
        if (!strncmp(dev->name, name, IFNAMSIZ)) return dev;
    return nullptr;
}

netdevice* dev_get_by_name(const char* name) {
    netdevice* dev = __dev_get_by_name(name);
    if (dev) dev_hold(dev);
    return dev;
}

// Only tells whether the name exists; no reference is taken.
int dev_get(const char* name) { return __dev_get_by_name(name) != nullptr; }

netdevice* __dev_get_by_index(int index) {
    for (netdevice* dev = dev_base; dev; dev = dev->next)
        if (dev->if_index == index) return dev;
    return nullptr;
}

netdevice* dev_get_by_index(int index) {
    netdevice* dev = __dev_get_by_index(index);
    if (dev) dev_hold(dev);
    return dev;
}

// Compares as many bytes as the listed device's own address length, so address must hold at least
// that many. No reference is taken; the caller should hold the rtnl lock.
netdevice* dev_find_by_hwaddr(u16 type, const u8* address) {
    if (!rtnl_is_locked()) printk("RTNL: assertion failed at dev(%d)\n", __LINE__);
    for (netdevice* dev = dev_base; dev; dev = dev->next)
        if (dev->hw_type == type && !memcmp(dev->hw_addr, address, dev->hw_addr_len)) return dev;
    return nullptr;
}

// Indexes start at 1, and a number still in use is passed over.
int dev_new_index() {
    static constinit int counter = 0;
    for (;;) {
        if (++counter <= 0) counter = 1;
        if (!__dev_get_by_index(counter)) return counter;
    }
}

int dev_alloc_name(netdevice* dev, const char* pattern) {
    const char* percent = strchr(pattern, '%');
    // At most one "%d" is allowed, and no other percent sign, since the rest of the pattern is
    // copied as it stands.
    if (percent && (percent[1] != 'd' || strchr(percent + 2, '%'))) return -EINVAL;
    char buf[32];
    // With "eth%d" and eth0 taken, unit 0 fails, unit 1 gives "eth1" and 1 is returned. A plain
    // name yields 0 if free and -ENFILE if not.
    for (int unit = 0; unit < 100; ++unit) {
        if (percent)
            snprintf(buf, sizeof buf, "%.*s%d%s", int(percent - pattern), pattern, unit,
                     percent + 2);
        else
            snprintf(buf, sizeof buf, "%s", pattern);
        if (!__dev_get_by_name(buf)) {
            strncpy(dev->name, buf, IFNAMSIZ - 1);
            dev->name[IFNAMSIZ - 1] = 0;
            return unit;
        }
    }
    return -ENFILE;
}

// On success *error holds the unit number, not zero, so callers test the pointer. The zeroed
// device is theirs and is not yet listed.
netdevice* dev_alloc(const char* pattern, int* error) {
    auto* dev = static_cast<netdevice*>(kmalloc(sizeof(netdevice), gfp_kernel));
    if (!dev) {
        *error = -ENOBUFS;
        return nullptr;
    }
    memset(dev, 0, sizeof(netdevice));
    *error = dev_alloc_name(dev, pattern);
    if (*error < 0) {
        kfree(dev);
        return nullptr;
    }
    return dev;
}

}  // extern "C"

EXPORT_SYMBOL(dev_base);
EXPORT_SYMBOL(__dev_get_by_name);
EXPORT_SYMBOL(dev_get_by_name);
EXPORT_SYMBOL(__dev_get_by_index);
EXPORT_SYMBOL(dev_get_by_index);
EXPORT_SYMBOL(dev_alloc_name);
EXPORT_SYMBOL(dev_alloc);
