// Interface requests: the 32-byte request by name, its rights and locks, each request, and
// the interface list built by the families' handlers.
#include <tavek/netdevice.h>
#include <tavek/dev_mcast.h>
#include <tavek/rtnetlink.h>
#include <tavek/capability.h>
#include <tavek/kmod.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/uaccess.h>

namespace {

// Answers interface requests from user space. dev_ioctl sorts the code with kind_of, copies the
// request in, checks rights, and lets dev_ioctl_request do the work on the named device, under
// both locks unless it is a plain query. The list request and the index-to-name request go their
// own ways before that sorting. Results are copied back except after an error or a setting
// request.
constexpr int network_administration = 12;
// Below this no IPv4 packet fits, whatever a driver would accept.
constexpr int smallest_mtu = 68;

// Indexed by address family. An empty slot is skipped when the list is built.
constinit gifconf_fn gifconf_table[32] = {};

enum : unsigned {
    SIOCGIFNAME = 0x8910, SIOCGIFCONF = 0x8912, SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914,
    SIOCGIFMETRIC = 0x891d, SIOCSIFMETRIC = 0x891e, SIOCGIFMTU = 0x8921, SIOCSIFMTU = 0x8922,
    SIOCSIFNAME = 0x8923, SIOCSIFHWADDR = 0x8924, SIOCGIFHWADDR = 0x8927, SIOCADDMULTI = 0x8931,
    SIOCDELMULTI = 0x8932, SIOCGIFINDEX = 0x8933, SIOCSIFBRDADDR_LINK = 0x8937,
    SIOCGIFTXQLEN = 0x8942, SIOCSIFTXQLEN = 0x8943, SIOCGIFMAP = 0x8970, SIOCSIFMAP = 0x8971,
};

// Codes passed on to the driver's own ioctl. kind_of sorts the same ranges by the rights they
// need, so a code added here must be added there too.
bool device_private(unsigned code) {
    return (code >= 0x89f0 && code <= 0x89ff) || (code >= 0x8946 && code <= 0x8949) ||
           (code >= 0x8990 && code <= 0x8995);
}

// Expects a terminated name with any alias suffix cut off. Rights and locks are the caller's
// business, and answers are left in ifr for it to copy out.
int dev_ioctl_request(interface_request* ifr, unsigned code) {
    netdevice* dev = __dev_get_by_name(ifr->name);
    if (!dev) return -ENODEV;
    switch (code) {
    case SIOCGIFFLAGS:
        ifr->flags = s16(dev_get_flags(dev));
        return 0;
    case SIOCSIFFLAGS:
        // The cast through u16 stops sign extension: a field holding 0x9000 arrives as 0x9000, not
        // 0xffff9000.
        return dev_apply_flags(dev, u16(ifr->flags));
    case SIOCGIFMETRIC:
        ifr->value = 0;
        return 0;
    case SIOCSIFMETRIC:
        return -EOPNOTSUPP;
    case SIOCGIFMTU:
        ifr->value = s32(dev->mtu);
        return 0;
    case SIOCSIFMTU: {
        // Asking for the present value succeeds before the range and presence checks, and sends no
        // notice.
        if (ifr->value == s32(dev->mtu)) return 0;
        if (ifr->value < smallest_mtu) return -EINVAL;
        if (!netif_device_present(dev)) return -ENODEV;
        int error = 0;
        // A driver with change_mtu is left to store the value itself; without one it is stored
        // here.
        if (dev->change_mtu)
            error = dev->change_mtu(dev, ifr->value);
        else
            dev->mtu = u32(ifr->value);
        // Listeners are told only of a change that worked on a device that is up.
        if (!error && (dev->flags & IFF_UP))
            notifier_call_chain(&netdev_chain, NETDEV_CHANGEMTU, dev);
        return error;
    }
    case SIOCSIFNAME: {
        // The name can change only while the device is down. The new one is terminated before the
        // lookup, and a name in use, the device's own included, gives -EEXIST.
        if (dev->flags & IFF_UP) return -EBUSY;
        ifr->new_name[IFNAMSIZ - 1] = 0;
        if (__dev_get_by_name(ifr->new_name)) return -EEXIST;
        memcpy(dev->name, ifr->new_name, IFNAMSIZ);
        dev->name[IFNAMSIZ - 1] = 0;
        notifier_call_chain(&netdev_chain, NETDEV_CHANGENAME, dev);
        return 0;
    }
    case SIOCSIFHWADDR: {
        if (!dev->set_hw_address) return -EOPNOTSUPP;
        // The address family must match the device's hardware type, as the bytes mean nothing
        // without it.
        if (ifr->address.family != dev->hw_type) return -EINVAL;
        if (!netif_device_present(dev)) return -ENODEV;
        int error = dev->set_hw_address(dev, &ifr->address);
        if (!error) notifier_call_chain(&netdev_chain, NETDEV_CHANGEADDR, dev);
        return error;
    }
    case SIOCGIFHWADDR:
        memcpy(ifr->address.data, dev->hw_addr, MAX_ADDR_LEN);
        ifr->address.family = dev->hw_type;
        return 0;
    // No driver hook is involved: the address is stored directly and announced with the same
    // notice as a new hardware address.
    case SIOCSIFBRDADDR_LINK:
        if (ifr->address.family != dev->hw_type) return -EINVAL;
        memcpy(dev->broadcast_addr, ifr->address.data, MAX_ADDR_LEN);
        notifier_call_chain(&netdev_chain, NETDEV_CHANGEADDR, dev);
        return 0;
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        if (!dev->set_multicast_list || ifr->address.family != 0) return -EINVAL;
        if (!netif_device_present(dev)) return -ENODEV;
        // The final 1 marks the use as global: adding the same address repeatedly here counts
        // once, and one delete removes it.
        if (code == SIOCADDMULTI)
            return dev_mc_add(dev, ifr->address.data, dev->hw_addr_len, 1);
        dev_mc_delete(dev, ifr->address.data, dev->hw_addr_len, 1);
        return 0;
    case SIOCGIFINDEX:
        ifr->value = dev->if_index;
        return 0;
    case SIOCGIFTXQLEN:
        ifr->value = s32(dev->tx_qlen);
        return 0;
    case SIOCSIFTXQLEN:
        // Checked while still signed, because -1 would become 4294967295 in the unsigned field.
        if (ifr->value < 0) return -EINVAL;
        dev->tx_qlen = u32(ifr->value);
        return 0;
    case SIOCGIFMAP:
        // Field by field: the record's padding keeps the caller's own bytes, not the stack's.
        ifr->map.shm_start = dev->shm_start;
        ifr->map.shm_end = dev->shm_end;
        ifr->map.io_base = u16(dev->io_base);
        ifr->map.irq = u8(dev->irq);
        ifr->map.dma = dev->dma;
        ifr->map.port_select = dev->port_select;
        return 0;
    case SIOCSIFMAP:
        if (!dev->set_config) return -EOPNOTSUPP;
        if (!netif_device_present(dev)) return -ENODEV;
        return dev->set_config(dev, &ifr->map);
    default:
        // Private codes need both a driver ioctl and a present device; the driver gets the request
        // itself and may fill it in.
        if (device_private(code)) {
            if (!dev->ioctl) return -EOPNOTSUPP;
            if (!netif_device_present(dev)) return -ENODEV;
            return dev->ioctl(dev, ifr, int(code));
        }
        return -EINVAL;
    }
}

// Runs under the rtnl lock taken by dev_ioctl. Each handler is called for each device and appends
// after what is already written.
int dev_ioctl_ifconf(void* user) {
    interface_list_request list;
    if (user_read_block(&list, user, sizeof list)) return -EFAULT;
    int total = 0;
    for (netdevice* dev = dev_base; dev; dev = dev->next) {
        for (gifconf_fn handler : gifconf_table) {
            if (!handler) continue;
            // Without a buffer the handlers only report sizes, so a caller can learn the length
            // first. With a 100-byte buffer and 64 bytes written, the next handler gets buffer +
            // 64 and 36 bytes of room.
            int done = list.buffer ? handler(dev, static_cast<char*>(list.buffer) + total,
                                             list.length - total)
                                   : handler(dev, nullptr, 0);
            if (done < 0) return -EFAULT;
            total += done;
        }
    }
    list.length = total;
    if (user_write_block(user, &list, sizeof list)) return -EFAULT;
    return 0;
}

// The kind decides three things: whether the administrator's right is needed, whether the locks
// are taken, and whether the request is copied back.
enum class kind { get, admin_get, admin_set, device_private, invalid };

// Works from the code alone, so dev_ioctl can refuse an unknown one before it reads user memory.
kind kind_of(unsigned code) {
    switch (code) {
    case 0x8913: case 0x891d: case 0x8921: case 0x8927: case 0x8929: case 0x8933: case 0x8942:
    case 0x8970:
        return kind::get;
    case 0x8946: case 0x8947: case 0x8948:
        return kind::admin_get;
    case 0x8914: case 0x891e: case 0x8922: case 0x8923: case 0x8924: case 0x8930: case 0x8931:
    case 0x8932: case 0x8937: case 0x8943: case 0x8949: case 0x8971:
        return kind::admin_set;
    default:
        if (code >= 0x8990 && code <= 0x8995) return kind::admin_set;
        if (code >= 0x89f0 && code <= 0x89ff) return kind::device_private;
        return kind::invalid;
    }
}

}  // namespace

extern "C" {

// A second registration replaces the first, and a null handler empties the slot.
int register_gifconf(unsigned family, gifconf_fn handler) {
    if (family >= 32) return -EINVAL;
    gifconf_table[family] = handler;
    return 0;
}

int dev_ioctl(unsigned code, void* user) {
    interface_request ifr;
    if (code == SIOCGIFCONF) {
        rtnl_lock();
        int result = dev_ioctl_ifconf(user);
        rtnl_unlock();
        return result;
    }
    // The one request that goes by index instead of name, so it is served before the name is
    // parsed or a module asked for.
    if (code == SIOCGIFNAME) {
        if (user_read_block(&ifr, user, sizeof ifr)) return -EFAULT;
        netdevice* dev = __dev_get_by_index(ifr.value);
        if (!dev) return -ENODEV;
        memcpy(ifr.name, dev->name, IFNAMSIZ);
        return user_write_block(user, &ifr, sizeof ifr) ? -EFAULT : 0;
    }
    kind k = kind_of(code);
    if (k == kind::invalid) return -EINVAL;
    if (user_read_block(&ifr, user, sizeof ifr)) return -EFAULT;
    // The name comes from user space and may fill the field; strchr and the lookups need an end.
    ifr.name[IFNAMSIZ - 1] = 0;
    // An alias suffix names the device itself; the caller gets its name back as it was.
    char* colon = strchr(ifr.name, ':');
    if (colon) *colon = 0;
    if ((k == kind::admin_get || k == kind::admin_set) && !capable(network_administration))
        return -EPERM;
    // Comes after the alias is cut, so "eth0:1" asks for "eth0", and before either lock is taken.
    dev_load(ifr.name);
    int result;
    if (k == kind::get) {
        result = dev_ioctl_request(&ifr, code);
    } else {
        // The configuration lock is the outer one and rtnl the inner; they are released in
        // reverse.
        netif_config_lock();
        rtnl_lock();
        result = dev_ioctl_request(&ifr, code);
        rtnl_unlock();
        netif_config_unlock();
    }
    // Any nonzero result, a driver's positive one included, is returned without a copy back.
    // Settings have nothing to report.
    if (result || k == kind::admin_set) return result;
    if (colon) *colon = ':';
    return user_write_block(user, &ifr, sizeof ifr) ? -EFAULT : 0;
}

}  // extern "C"

EXPORT_SYMBOL(dev_ioctl);
EXPORT_SYMBOL(register_gifconf);
