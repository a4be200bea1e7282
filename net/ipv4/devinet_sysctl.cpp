// net.ipv4.conf: one directory of switches per device, plus "all" and "default", and the
// forwarding switch that every directory shares the meaning of.
#include <tavek/inetdevice.h>
#include <tavek/netdevice.h>
#include <tavek/route.h>
#include <tavek/sysctl.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

// Publishes the integer fields of an inet_devconf as entries under net/ipv4/conf, and the
// forwarding field of inet_devconf_all a second time as net/ipv4/ip_forward. Each inet_devconf
// gets a heap copy of a constant template; devinet_sysctl_add fills in its pointers and keeps its
// address in p->sysctl until devinet_sysctl_remove frees it. Writes to the forwarding entries pass
// through handlers that compare the value before and after. A change to the "all" value is copied
// to the default and to the devices by inet_forwarding_push, while a change to one device only
// flushes the route cache.
constexpr int switches = 14;
constexpr int dir_all = -2;
constexpr int dir_default = -3;

// One allocation holds the switches and the whole directory path above them, because the levels
// point at each other by address. Each array has one slot more than it uses, and the zeroed last
// entry ends that table.
struct devinet_sysctl_block {
    sysctl_table_header* header;
    sysctl_entry variables[switches + 1];
    sysctl_entry device_dir[2];
    sysctl_entry conf_dir[2];
    sysctl_entry proto_dir[2];
    sysctl_entry net_dir[2];
};

int devinet_forwarding_proc(sysctl_entry* entry, int write, file* filp, void* buffer, size_t* length);

constexpr sysctl_entry variable(int number, const char* name, u32 mode = 0644,
                                sysctl_text_handler handler = proc_dointvec) {
    return {number, name, nullptr, 4, mode, nullptr, handler, nullptr, nullptr, nullptr, nullptr};
}
constexpr sysctl_entry directory(int number, const char* name) {
    return {number, name, nullptr, 0, 0555, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

// Data and child pointers are null here because they must point into each copy, not into the
// template. The order of entries must match field_for, which goes by position. The leading numbers
// follow a different order: proxy_arp has number 3 but sits at index 8.
constinit const devinet_sysctl_block block_template = {
    nullptr,
    {
        variable(1, "forwarding", 0644, devinet_forwarding_proc),
        variable(2, "mc_forwarding", 0444),
        variable(4, "accept_redirects"),
        variable(5, "secure_redirects"),
        variable(7, "shared_media"),
        variable(8, "rp_filter"),
        variable(6, "send_redirects"),
        variable(9, "accept_source_route"),
        variable(3, "proxy_arp"),
        variable(14, "medium_id"),
        variable(10, "bootp_relay"),
        variable(11, "log_martians"),
        variable(12, "tag"),
        variable(13, "arp_filter"),
        {},
    },
    {directory(dir_all, "all"), {}},
    {directory(16, "conf"), {}},
    {directory(5, "ipv4"), {}},
    {directory(CTL_NET, "net"), {}},
};

// Index i must name the same switch as variables[i] in the template, or a file would show and
// change another field.
int* field_for(inet_devconf* p, int i) {
    int* fields[switches] = {
        &p->forwarding,  &p->mc_forwarding, &p->accept_redirects, &p->secure_redirects, &p->shared_media,
        &p->rp_filter,   &p->send_redirects, &p->accept_source_route, &p->proxy_arp, &p->medium_id,
        &p->bootp_relay, &p->log_martians,  &p->tag,              &p->arp_filter,
    };
    return fields[i];
}

int devinet_forwarding_proc(sysctl_entry* entry, int write, file* filp, void* buffer, size_t* length) {
    int* value = static_cast<int*>(entry->data);
    int old = *value;
    int err = proc_dointvec(entry, write, filp, buffer, length);
    // The stored value decides, not err, so writing the same number again costs no flush. A
    // changed default has no further effect here.
    if (write && *value != old) {
        if (value == &inet_devconf_all.forwarding) inet_forwarding_push();
        else if (value != &inet_devconf_default.forwarding) rt_cache_schedule_flush(0);
    }
    return err;
}

int ip_forward_proc(sysctl_entry* entry, int write, file* filp, void* buffer, size_t* length) {
    int old = inet_devconf_all.forwarding;
    int err = proc_dointvec(entry, write, filp, buffer, length);
    if (write && inet_devconf_all.forwarding != old) inet_forwarding_push();
    return err;
}

// Returns 0 to leave the work to the generic code, 1 once the new value has been stored here, or a
// negative error.
int ip_forward_strategy(sysctl_entry*, int*, int, void* oldval, size_t* oldlenp, void* newval, size_t newlen,
                        void**) {
    if (!newval) return 0;  // a plain read: the generic copy
    if (newlen != sizeof(int)) return -EINVAL;
    int value;
    if (user_read_value(value, static_cast<int*>(newval))) return -EFAULT;
    int old = inet_devconf_all.forwarding;
    // The old value goes out before the new one is stored, so a bad user pointer fails with
    // forwarding unchanged. A caller offering 16 bytes gets 4 and is told 4; one offering 2 gets
    // 2.
    if (oldval && oldlenp) {
        size_t length;
        if (user_read_value(length, oldlenp)) return -EFAULT;
        if (length) {
            if (length > sizeof(int)) length = sizeof(int);
            if (user_write_block(oldval, &old, length) || user_write_value(length, oldlenp)) return -EFAULT;
        }
    }
    inet_devconf_all.forwarding = value;
    if (value != old) inet_forwarding_push();
    return 1;
}

struct ip_forward_block {
    sysctl_entry variables[2];
    sysctl_entry proto_dir[2];
    sysctl_entry net_dir[2];
};

// There is a single static instance, so its child links can be constant addresses and need no
// filling in at run time.
constinit ip_forward_block ip_forward_table = {
    {{8, "ip_forward", &inet_devconf_all.forwarding, 4, 0644, nullptr, ip_forward_proc, ip_forward_strategy,
      nullptr, nullptr, nullptr},
     {}},
    {{5, "ipv4", nullptr, 0, 0555, ip_forward_table.variables, nullptr, nullptr, nullptr, nullptr, nullptr}, {}},
    {{CTL_NET, "net", nullptr, 0, 0555, ip_forward_table.proto_dir, nullptr, nullptr, nullptr, nullptr, nullptr},
     {}},
};

}  // namespace

extern "C" {

void ip_forward_sysctl_register() { register_sysctl_table(ip_forward_table.net_dir, 0); }

void devinet_sysctl_add(in_device* in_dev, inet_devconf* p) {
    auto* block = static_cast<devinet_sysctl_block*>(kmalloc(sizeof(devinet_sysctl_block), gfp_kernel));
    if (!block) return;
    memcpy(block, &block_template, sizeof *block);
    for (int i = 0; i < switches; ++i) block->variables[i].data = field_for(p, i);
    // When p is neither a device's nor the default, the name "all" from the template stays.
    if (in_dev) {
        // The entry keeps a pointer to the device's name, not a copy, so the block must be removed
        // before the device goes away.
        block->device_dir[0].name = in_dev->dev->name;
        block->device_dir[0].number = in_dev->dev->if_index;
    } else if (p == &inet_devconf_default) {
        block->device_dir[0].name = "default";
        block->device_dir[0].number = dir_default;
    }
    block->device_dir[0].child = block->variables;
    block->conf_dir[0].child = block->device_dir;
    block->proto_dir[0].child = block->conf_dir;
    block->net_dir[0].child = block->proto_dir;
    block->header = register_sysctl_table(block->net_dir, 0);
    if (!block->header) {
        kfree(block);
        return;
    }
    // Set only after registration succeeds; on failure p->sysctl is left alone.
    p->sysctl = block;
}

void devinet_sysctl_remove(inet_devconf* p) {
    auto* block = static_cast<devinet_sysctl_block*>(p->sysctl);
    if (!block) return;
    p->sysctl = nullptr;
    // The registered tables lie inside the block, so they must be unregistered before it is freed.
    unregister_sysctl_table(block->header);
    kfree(block);
}

void inet_forwarding_push() {
    int on = inet_devconf_all.forwarding;
    // Forwarding 1 stores 0 here and forwarding 0 stores 1: a router does not take redirects, a
    // host does.
    inet_devconf_all.accept_redirects = !on;
    inet_devconf_default.forwarding = on;
    for (netdevice* dev = dev_base; dev; dev = dev->next)
        if (in_device* in_dev = __in_dev_get(dev)) in_dev->cnf.forwarding = on;
    rt_cache_schedule_flush(0);
}

}
