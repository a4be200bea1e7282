// The A2065 driver's private record and methods.
#pragma once
#include <tavek/netdevice.h>
#include <tavek/timer.h>

struct a2065_private {
    u32 ports;              // kernel address of RDP; RAP follows
    u32 init_block;         // kernel address of board RAM
    u32 init_block_lance;   // the same RAM as the chip addresses it
    s32 rx_new, tx_new, rx_old, tx_old;
    int lance_log_rx_bufs, lance_log_tx_bufs;
    int rx_ring_mod_mask, tx_ring_mod_mask;
    netdev_stats stats;
    u16 busmaster_regval;
    kernel_timer multicast_timer;
    netdevice* dev;
};

extern "C" {
int a2065_open(netdevice* dev);
int a2065_close(netdevice* dev);
int a2065_transmit(sk_buff* skb, netdevice* dev);
void a2065_tx_timeout(netdevice* dev);
netdev_stats* a2065_get_stats(netdevice* dev);
void a2065_set_multicast(netdevice* dev);
}
