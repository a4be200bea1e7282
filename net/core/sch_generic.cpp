// The three queueing disciplines ("noop", "noqueue", "pfifo_fast"), running a device's
// queue, attaching disciplines as devices go up, down and away, and the transmit watchdog.
#include <tavek/pkt_sched.h>
#include <tavek/interrupt.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/export.h>
#include <asm/system.h>
#include "dev_internal.h"

namespace {

int noop_enqueue(sk_buff* skb, qdisc*) {
    kfree_skb(skb);
    return NET_XMIT_CN;
}
sk_buff* noop_dequeue(qdisc*) { return nullptr; }
int noop_requeue(sk_buff* skb, qdisc* q) {
    if (net_ratelimit()) printk("<7>%s deferred output. It is buggy.\n", q->device ? q->device->name : "?");
    kfree_skb(skb);
    return NET_XMIT_CN;
}

// Bands by the low four bits of the priority; band 0 goes first.
constexpr u8 prio_to_band[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};

sk_buff_queue* bands(qdisc* q) { return static_cast<sk_buff_queue*>(qdisc_priv(q)); }

int pfifo_fast_enqueue(sk_buff* skb, qdisc* q) {
    sk_buff_queue* band = bands(q) + prio_to_band[skb->priority & 15];
    if (skb_queue_len(band) <= q->device->tx_qlen) {
        skb_queue_append(band, skb);
        q->queue.count++;
        return NET_XMIT_SUCCESS;
    }
    q->stats.drops++;
    kfree_skb(skb);
    return NET_XMIT_DROP;
}

sk_buff* pfifo_fast_dequeue(qdisc* q) {
    sk_buff_queue* b = bands(q);
    for (int i = 0; i < 3; ++i) {
        if (sk_buff* skb = skb_queue_take(b + i)) {
            q->queue.count--;
            return skb;
        }
    }
    return nullptr;
}

int pfifo_fast_requeue(sk_buff* skb, qdisc* q) {
    skb_queue_prepend(bands(q) + prio_to_band[skb->priority & 15], skb);
    q->queue.count++;
    return NET_XMIT_SUCCESS;
}

void pfifo_fast_reset(qdisc* q) {
    for (int i = 0; i < 3; ++i) skb_queue_drain(bands(q) + i);
    q->queue.count = 0;
}

int pfifo_fast_init(qdisc* q, void*) {
    for (int i = 0; i < 3; ++i) skb_queue_init(bands(q) + i);
    return 0;
}

void netdev_watchdog_timer(unsigned long data) {
    auto* dev = reinterpret_cast<netdevice*>(data);
    if (dev->qdisc != &noop_qdisc && netif_device_present(dev) && netif_running(dev) &&
        netif_carrier_ok(dev)) {
        if (netif_queue_stopped(dev) &&
            (unsigned long)(jiffies - dev->last_tx_time) > (unsigned long)dev->watchdog_ticks) {
            printk("<6>NETDEV WATCHDOG: %s: transmit timed out\n", dev->name);
            dev->tx_timeout(dev);
        }
        if (!mod_timer(&dev->watchdog_timer, jiffies + dev->watchdog_ticks)) dev_hold(dev);
    }
    dev_put(dev);
}

}  // namespace

extern "C" {

constinit u32 qdisc_tree_lock = 0;

constinit qdisc_ops noop_qdisc_ops = {.id = "noop", .enqueue = noop_enqueue,
                                      .dequeue = noop_dequeue, .requeue = noop_requeue};
constinit qdisc_ops noqueue_qdisc_ops = {.id = "noqueue", .enqueue = noop_enqueue,
                                         .dequeue = noop_dequeue, .requeue = noop_requeue};
constinit qdisc_ops pfifo_fast_ops = {.id = "pfifo_fast", .priv_size = 3 * sizeof(sk_buff_queue),
                                      .enqueue = pfifo_fast_enqueue, .dequeue = pfifo_fast_dequeue,
                                      .requeue = pfifo_fast_requeue, .init = pfifo_fast_init,
                                      .reset = pfifo_fast_reset};
static_assert(3 * sizeof(sk_buff_queue) == 48);

constinit qdisc noop_qdisc = {.enqueue = noop_enqueue, .dequeue = noop_dequeue,
                              .flags = TCQ_F_BUILTIN, .ops = &noop_qdisc_ops, .refcount = 1};
// No enqueue: dev_queue_xmit goes straight to the driver.
constinit qdisc noqueue_qdisc = {.enqueue = nullptr, .dequeue = noop_dequeue,
                                 .flags = TCQ_F_BUILTIN, .ops = &noqueue_qdisc_ops, .refcount = 1};

int qdisc_restart(netdevice* dev) {
    qdisc* q = dev->qdisc;
    sk_buff* skb = q->dequeue(q);
    if (!skb) return int(q->queue.count);
    dev->tx_lock_owner = 0;
    if (!netif_queue_stopped(dev)) {
        if (dev_internal::tap_count) dev_queue_xmit_taps(skb, dev);
        if (dev->transmit(skb, dev) == 0) {
            dev->tx_lock_owner = -1;
            return -1;
        }
    }
    dev->tx_lock_owner = -1;
    q = dev->qdisc;
    q->ops->requeue(skb, q);
    if (!netif_queue_stopped(dev)) netif_schedule(dev);
    return 1;
}

qdisc* qdisc_create_dflt(netdevice* dev, qdisc_ops* ops) {
    size_t size = sizeof(qdisc) + size_t(ops->priv_size);
    auto* q = static_cast<qdisc*>(kmalloc(size, gfp_kernel));
    if (!q) return nullptr;
    memset(q, 0, size);
    skb_queue_init(&q->queue);
    q->ops = ops;
    q->enqueue = ops->enqueue;
    q->dequeue = ops->dequeue;
    q->device = dev;
    q->stats.lock = &dev->queue_lock;
    q->refcount = 1;
    if (ops->init && ops->init(q, nullptr)) {
        kfree(q);
        return nullptr;
    }
    return q;
}

void qdisc_reset(qdisc* q) {
    if (q->ops->reset) q->ops->reset(q);
}

void qdisc_destroy(qdisc* q) {
    if (--q->refcount) return;
    if (q->ops->reset) q->ops->reset(q);
    if (q->ops->destroy) q->ops->destroy(q);
    if (!(q->flags & TCQ_F_BUILTIN)) kfree(q);
}

void netdev_watchdog_init(netdevice* dev) {
    init_timer(&dev->watchdog_timer);
    dev->watchdog_timer.data = reinterpret_cast<unsigned long>(dev);
    dev->watchdog_timer.function = netdev_watchdog_timer;
}

void __netdev_watchdog_up(netdevice* dev) {
    if (!dev->tx_timeout) return;
    if (dev->watchdog_ticks <= 0) dev->watchdog_ticks = 5 * HZ;
    if (!mod_timer(&dev->watchdog_timer, jiffies + dev->watchdog_ticks)) dev_hold(dev);
}

void netdev_watchdog_up(netdevice* dev) {
    local_bh_disable();
    __netdev_watchdog_up(dev);
    local_bh_enable();
}

void netdev_watchdog_down(netdevice* dev) {
    local_bh_disable();
    if (del_timer(&dev->watchdog_timer)) __atomic_sub_fetch(&dev->refcount, 1, __ATOMIC_SEQ_CST);
    local_bh_enable();
}

void netdev_init_scheduler(netdevice* dev) {
    local_bh_disable();
    dev->qdisc = &noop_qdisc;
    local_bh_enable();
    dev->qdisc_parked = &noop_qdisc;
    dev->qdisc_list = nullptr;
    netdev_watchdog_init(dev);
}

void netdev_activate(netdevice* dev) {
    if (dev->qdisc_parked == &noop_qdisc) {
        qdisc* q;
        if (dev->tx_qlen) {
            q = qdisc_create_dflt(dev, &pfifo_fast_ops);
            if (!q) {
                printk("<6>%s: activation failed\n", dev->name);
                return;
            }
        } else {
            q = &noqueue_qdisc;
        }
        dev->qdisc_parked = q;
    }
    local_bh_disable();
    dev->qdisc = dev->qdisc_parked;
    if (dev->qdisc != &noqueue_qdisc) {
        dev->last_tx_time = jiffies;
        __netdev_watchdog_up(dev);
    }
    local_bh_enable();
}

void netdev_deactivate(netdevice* dev) {
    local_bh_disable();
    qdisc* q = dev->qdisc;
    dev->qdisc = &noop_qdisc;
    qdisc_reset(q);
    local_bh_enable();
    netdev_watchdog_down(dev);
    while (dev->link_state & LINK_SCHED) yield();
}

void netdev_shutdown_qdisc(netdevice* dev) {
    local_bh_disable();
    qdisc* q = dev->qdisc_parked;
    dev->qdisc = dev->qdisc_parked = &noop_qdisc;
    qdisc_destroy(q);
    if (dev->qdisc_list)
        printk("KERNEL: assertion (dev->qdisc_list == NULL) failed at sch_generic(%d)\n", __LINE__);
    if (timer_pending(&dev->watchdog_timer))
        printk("KERNEL: assertion (!timer_pending(&dev->watchdog_timer)) failed at sch_generic(%d)\n",
               __LINE__);
    dev->qdisc_list = nullptr;
    local_bh_enable();
}

}  // extern "C"

EXPORT_SYMBOL(noop_qdisc);
EXPORT_SYMBOL(qdisc_restart);
EXPORT_SYMBOL(qdisc_create_dflt);
EXPORT_SYMBOL(qdisc_reset);
EXPORT_SYMBOL(qdisc_destroy);
EXPORT_SYMBOL(__netdev_watchdog_up);
