// The groups each device has joined: use counts, the link addresses loaded into the device's
// receive filter, all-hosts while the device is up, and the check the route cache makes.
// Membership is kept locally; no group-management messages are sent or taken.
#include <tavek/igmp.h>
#include <tavek/arp.h>
#include <tavek/inetdevice.h>
#include <tavek/dev_mcast.h>
#include <tavek/netdevice.h>
#include <tavek/rtnetlink.h>
#include <tavek/route.h>
#include <tavek/interrupt.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>

namespace {

// Keeps a list of joined groups for each device, in which users counts the joins and refcount the
// references to the record itself. Changes expect rtnl to be held, though the assertion only
// prints. Links are changed with bottom halves off, because ip_mc_check_group walks the list
// without asking for rtnl. The loaded flag pairs each filter add with one delete, so a group can
// stay listed while its device is down.
void igmp_assert_rtnl(int line) {
    if (!rtnl_is_locked()) printk("RTNL: assertion failed at igmp(%d)\n", line);
}
#define ASSERT_RTNL() igmp_assert_rtnl(__LINE__)

void group_filter(inet_mc_group* im, bool add) {
    netdevice* dev = im->interface->dev;
    u8 address[MAX_ADDR_LEN];
    // A nonzero result means there is no link address to use, so the device's filter is left
    // alone.
    if (arp_mcast_map(im->multiaddr, address, dev, 0)) return;
    if (add)
        dev_mc_add(dev, address, dev->hw_addr_len, 0);
    else
        dev_mc_delete(dev, address, dev->hw_addr_len, 0);
}

void inet_mc_group_load(inet_mc_group* im) {
    // ip_mc_device_up reaches all-hosts twice, through the join and through its own walk; without
    // this test the address would be added twice and deleted once.
    if (im->loaded) return;
    im->loaded = 1;
    group_filter(im, true);
}

void inet_mc_group_unload(inet_mc_group* im) {
    if (!im->loaded) return;
    im->loaded = 0;
    group_filter(im, false);
}

void inet_mc_group_put(inet_mc_group* im) {
    if (__atomic_sub_fetch(&im->refcount, 1, __ATOMIC_SEQ_CST) == 0) {
        // Gives back the device reference taken in ip_mc_inc_group, and must come before the kfree
        // because it reads the record.
        in_dev_put(im->interface);
        kfree(im);
    }
}

void group_changed(in_device* in_dev) {
    if (in_dev->dev->flags & IFF_UP) rt_multicast_event(in_dev);
}

}  // namespace

extern "C" {

void ip_mc_inc_group(in_device* in_dev, u32 group) {
    ASSERT_RTNL();
    for (inet_mc_group* im = in_dev->mc_list; im; im = im->next) {
        if (im->multiaddr == group) {
            // A second join only raises users to 2; filter and routes stay as they are.
            im->users++;
            return;
        }
    }
    auto* im = static_cast<inet_mc_group*>(kmalloc(sizeof(inet_mc_group), gfp_kernel));
    // Failure is silent here, so a caller that needs to know asks ip_mc_check_group afterwards.
    if (!im) return;
    memset(im, 0, sizeof *im);
    im->users = 1;
    im->refcount = 1;
    im->multiaddr = group;
    im->interface = in_dev;
    __atomic_add_fetch(&in_dev->refcount, 1, __ATOMIC_SEQ_CST);
    local_bh_disable();
    // The new record gets its next link before the head points to it, so a walker never meets a
    // broken chain.
    im->next = in_dev->mc_list;
    in_dev->mc_list = im;
    local_bh_enable();
    inet_mc_group_load(im);
    group_changed(in_dev);
}

void ip_mc_dec_group(in_device* in_dev, u32 group) {
    ASSERT_RTNL();
    for (inet_mc_group** link = &in_dev->mc_list; inet_mc_group* im = *link; link = &im->next) {
        if (im->multiaddr != group) continue;
        if (--im->users == 0) {
            local_bh_disable();
            *link = im->next;
            local_bh_enable();
            // Unloading reaches the device through the record, so it has to precede the put that
            // may free it.
            inet_mc_group_unload(im);
            group_changed(in_dev);
            inet_mc_group_put(im);
        }
        return;
    }
}

void ip_mc_device_up(in_device* in_dev) {
    ASSERT_RTNL();
    ip_mc_inc_group(in_dev, IGMP_ALL_HOSTS);
    // A join that could not be recorded must not be left at down: that would take the
    // group from a sock that joined it.
    in_dev->joined_all_hosts = ip_mc_check_group(in_dev, IGMP_ALL_HOSTS);
    // Restores the filter entries of groups that stayed listed while the device was down.
    for (inet_mc_group* im = in_dev->mc_list; im; im = im->next) inet_mc_group_load(im);
}

void ip_mc_device_down(in_device* in_dev) {
    ASSERT_RTNL();
    // The records stay on the list, so the next ip_mc_device_up can load them again.
    for (inet_mc_group* im = in_dev->mc_list; im; im = im->next) inet_mc_group_unload(im);
    if (in_dev->joined_all_hosts) ip_mc_dec_group(in_dev, IGMP_ALL_HOSTS);
    in_dev->joined_all_hosts = 0;
}

void ip_mc_device_destroy(in_device* in_dev) {
    ASSERT_RTNL();
    // Removes each record whatever its users count says, since the device is going away.
    while (inet_mc_group* im = in_dev->mc_list) {
        local_bh_disable();
        in_dev->mc_list = im->next;
        local_bh_enable();
        inet_mc_group_unload(im);
        inet_mc_group_put(im);
    }
}

int ip_mc_check_group(in_device* in_dev, u32 group) {
    for (inet_mc_group* im = in_dev->mc_list; im; im = im->next)
        if (im->multiaddr == group) return 1;
    return 0;
}

}  // extern "C"
