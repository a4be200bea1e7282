// The Ariadne driver's private record and methods.
#pragma once
#include <tavek/netdevice.h>

struct ariadne_private {
    u32 tx_ring[5];     // kernel addresses of the descriptors and buffers in board RAM
    u32 rx_ring[16];
    u32 tx_buff[5];
    u32 rx_buff[16];
    s32 cur_tx, cur_rx, dirty_tx;
    netdev_stats stats;
    u8 tx_full;
    netdevice* dev;
};

extern "C" {
int ariadne_open(netdevice* dev);
int ariadne_dev_close(netdevice* dev);
int ariadne_transmit(sk_buff* skb, netdevice* dev);
void ariadne_transmit_timeout(netdevice* dev);
netdev_stats* ariadne_stats(netdevice* dev);
void ariadne_set_multicast(netdevice* dev);
void ariadne_copy_words(u32 destination, const u8* source, unsigned count);
}
