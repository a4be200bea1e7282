// A device's list of link-layer multicast addresses with their use counts.
#pragma once
#include <tavek/netdevice.h>

struct dev_mc_entry {
    dev_mc_entry* next;
    u8 address[MAX_ADDR_LEN];
    u8 address_length;
    s32 dmi_users;
    s32 dmi_global;
};

extern "C" {
int dev_mc_add(netdevice* dev, const u8* address, int length, int global);
int dev_mc_delete(netdevice* dev, const u8* address, int length, int global);
void dev_mc_upload(netdevice* dev);
void dev_mc_discard(netdevice* dev);
void dev_mcast_proc_init();
}
