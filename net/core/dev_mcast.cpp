// Device multicast lists: use counts per address, the one global use the administrator's
// requests make, reloading the driver's filter, and /proc/net/dev_mcast.
#include <tavek/dev_mcast.h>
#include <tavek/interrupt.h>
#include <tavek/proc_fs.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include "net_proc_text.h"

namespace {

// Bottom halves held off; entries of another length are other addresses.
dev_mc_entry** entry_link(netdevice* dev, const u8* address, int length) {
    // Returns the pointer that leads to the entry rather than the entry, so dev_mc_delete can
    // unlink the first or a later one in the same way.
    for (dev_mc_entry** link = &dev->mc_list; *link; link = &(*link)->next)
        if ((*link)->address_length == length && !memcmp((*link)->address, address, size_t(length)))
            return link;
    return nullptr;
}

// For callers that already hold bottom halves off. A device that is down is skipped; dev_open
// uploads the list once it is up.
void dev_mc_upload_locked(netdevice* dev) {
    if ((dev->flags & IFF_UP) && dev->set_multicast_list && netif_device_present(dev))
        dev->set_multicast_list(dev);
}

int dev_mcast_read(char* page, char** start, long offset, int count, int* eof, void*) {
    netdevice* dev = dev_base;
    dev_mc_entry* entry = dev ? dev->mc_list : nullptr;
    // Held off for the whole read, because entry points into a live list between one line and the
    // next.
    local_bh_disable();
    int n = net_proc_lines(page, start, offset, count, eof, [&](char* out) {
        // Passes over devices with empty lists, and also moves on when the last entry of a device
        // has been printed.
        while (dev && !entry) {
            dev = dev->next;
            entry = dev ? dev->mc_list : nullptr;
        }
        if (!dev) return -1;
        int len = sprintf(out, "%-4d %-15s %-5d %-5d ", dev->if_index, dev->name,
                          int(entry->dmi_users), int(entry->dmi_global));
        for (int i = 0; i < entry->address_length; ++i) len += sprintf(out + len, "%02x", entry->address[i]);
        out[len++] = '\n';
        out[len] = 0;
        entry = entry->next;
        return len;
    });
    local_bh_enable();
    return n;
}

}  // namespace

extern "C" {

void dev_mc_upload(netdevice* dev) {
    local_bh_disable();
    dev_mc_upload_locked(dev);
    local_bh_enable();
}

// Adds one use of an address. Plain uses all count, but global uses count once between them: two
// plain and two global adds give dmi_users 3 and dmi_global 1.
int dev_mc_add(netdevice* dev, const u8* address, int length, int global) {
    if (length < 0 || length > int(MAX_ADDR_LEN)) return -EINVAL;
    // Allocated before the lookup, so the list work runs without a break. If the address is
    // already there the spare is freed, and a failed allocation matters only for a new address.
    auto* spare = static_cast<dev_mc_entry*>(kmalloc(sizeof(dev_mc_entry), gfp_atomic));
    local_bh_disable();
    if (dev_mc_entry** link = entry_link(dev, address, length)) {
        dev_mc_entry* e = *link;
        if (!global)
            e->dmi_users++;
        else if (!e->dmi_global) {
            e->dmi_global = 1;
            e->dmi_users++;
        }
        local_bh_enable();
        kfree(spare);
        return 0;
    }
    if (!spare) {
        local_bh_enable();
        return -ENOMEM;
    }
    memset(spare, 0, sizeof(*spare));
    memcpy(spare->address, address, size_t(length));
    spare->address_length = u8(length);
    spare->dmi_users = 1;
    spare->dmi_global = global ? 1 : 0;
    spare->next = dev->mc_list;
    dev->mc_list = spare;
    dev->mc_count++;
    // The driver's filter is reloaded when the set of addresses changes, not when a count does.
    dev_mc_upload_locked(dev);
    local_bh_enable();
    return 0;
}

// Takes back one use and frees the entry with the last. A global delete without a global use gives
// -ENOENT and leaves the plain uses alone.
int dev_mc_delete(netdevice* dev, const u8* address, int length, int global) {
    int result = 0;
    local_bh_disable();
    dev_mc_entry** link = length >= 0 ? entry_link(dev, address, length) : nullptr;
    if (!link) {
        result = -ENOENT;
    } else if (global && !(*link)->dmi_global) {
        result = -ENOENT;
    } else {
        dev_mc_entry* e = *link;
        if (global) e->dmi_global = 0;
        if (--e->dmi_users <= 0) {
            *link = e->next;
            dev->mc_count--;
            kfree(e);
            dev_mc_upload_locked(dev);
        }
    }
    local_bh_enable();
    return result;
}

// Empties the list whatever the counts say, without reloading the driver's filter.
void dev_mc_discard(netdevice* dev) {
    local_bh_disable();
    while (dev_mc_entry* e = dev->mc_list) {
        dev->mc_list = e->next;
        // A global use has no owner to give it back, so it is not a leak: users 1 with global 1
        // stays quiet, while users 2 with global 1 is reported.
        if (e->dmi_users > e->dmi_global)
            printk("dev_mc_discard: multicast leakage! dmi_users=%d\n", int(e->dmi_users));
        kfree(e);
    }
    dev->mc_count = 0;
    local_bh_enable();
}

void dev_mcast_proc_init() { create_proc_read_entry("dev_mcast", 0, proc_net, dev_mcast_read, nullptr); }

}  // extern "C"

EXPORT_SYMBOL(dev_mc_add);
EXPORT_SYMBOL(dev_mc_delete);
EXPORT_SYMBOL(dev_mc_upload);
