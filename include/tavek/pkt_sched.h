// Queueing disciplines between dev_queue_xmit and a driver: "noop" for devices that are
// down, "noqueue" for queue-less devices, "pfifo_fast" with three priority bands.
#pragma once
#include <tavek/netdevice.h>

struct qdisc;

struct qdisc_ops {
    qdisc_ops* next;
    const void* class_ops;
    char id[16];
    int priv_size;
    int (*enqueue)(sk_buff*, qdisc*);
    sk_buff* (*dequeue)(qdisc*);
    int (*requeue)(sk_buff*, qdisc*);
    int (*drop)(qdisc*);
    int (*init)(qdisc*, void* options);
    void (*reset)(qdisc*);
    void (*destroy)(qdisc*);
    int (*change)(qdisc*, void* options);
    int (*dump)(qdisc*, sk_buff*);
};

struct qdisc_stats {
    u64 bytes;
    u32 packets;
    u32 drops;
    u32 overlimits;
    u32 bps;
    u32 pps;
    u32 qlen;
    u32 backlog;
    u32* lock;
};

constexpr u32 TCQ_F_BUILTIN = 1;

struct qdisc {
    int (*enqueue)(sk_buff*, qdisc*);
    sk_buff* (*dequeue)(qdisc*);
    u32 flags;
    qdisc_ops* ops;
    qdisc* next;
    u32 handle;
    s32 refcount;
    sk_buff_queue queue;
    netdevice* device;
    qdisc_stats stats;
    void* spare[2];
    // The discipline's private area follows.
};

inline void* qdisc_priv(qdisc* q) { return q + 1; }

extern "C" {
extern qdisc noop_qdisc;
extern qdisc noqueue_qdisc;
extern qdisc_ops noop_qdisc_ops;
extern qdisc_ops noqueue_qdisc_ops;
extern qdisc_ops pfifo_fast_ops;
extern u32 qdisc_tree_lock;

int qdisc_restart(netdevice* dev);
qdisc* qdisc_create_dflt(netdevice* dev, qdisc_ops* ops);
void qdisc_reset(qdisc* q);
void qdisc_destroy(qdisc* q);
void netdev_init_scheduler(netdevice* dev);
void netdev_activate(netdevice* dev);
void netdev_deactivate(netdevice* dev);
void netdev_shutdown_qdisc(netdevice* dev);
void __netdev_watchdog_up(netdevice* dev);
void netdev_watchdog_up(netdevice* dev);
void netdev_watchdog_down(netdevice* dev);
void netdev_watchdog_init(netdevice* dev);
}

// Runs a device's queue while the driver takes packets (callers hold bottom halves off).
inline void qdisc_run(netdevice* dev) {
    while (!netif_queue_stopped(dev) && qdisc_restart(dev) < 0) {
    }
}
