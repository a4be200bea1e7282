// The receive road: the backlog with its congestion levels and overload hysteresis, the two
// network softirqs, and the delivery to taps and protocol handlers.
#include <tavek/netdevice.h>
#include <tavek/pkt_sched.h>
#include <tavek/interrupt.h>
#include <tavek/time.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/system.h>
#include "dev_internal.h"

using namespace dev_internal;

extern "C" {

// Moves received packets from drivers to taps and protocol handlers. netif_rx queues a packet on
// the backlog and schedules backlog_dev; net_rx_softirq then polls scheduled devices in turn, and
// backlog_poll hands packets to netif_receive_skb. A second softirq frees finished buffers and
// restarts output queues. softnet_init must run first, as it sets up the lists and the backlog's
// poll. The lists are shared with interrupt handlers, so they are changed with interrupts masked.
alignas(32) constinit softnet_queue softnet_data[1] = {};
constinit rx_stats netdev_rx_stats[1] = {};

// Serves twice: as the length beyond which netif_rx drops, and as the packet budget of one
// net_rx_softirq run.
constinit int netdev_max_backlog = 300;
constinit int weight_p = 64;
// Thresholds for the averaged backlog, which must stay in rising order because update_congestion
// tests from the highest down.
constinit int no_cong = 20;
constinit int lo_cong = 100;
constinit int mod_cong = 290;

}  // extern "C"

namespace {

// Zero seconds means not stamped yet, so a packet that came through the backlog keeps its time of
// arrival.
void stamp(sk_buff* skb) {
    if (!skb->stamp_time.tv_sec) do_gettimeofday(&skb->stamp_time);
}

void update_congestion(softnet_queue& q) {
    // Half the old average plus half the present length. From 10 with 300 waiting it becomes 5 +
    // 150 = 155, which is above lo_cong and gives NET_RX_CN_MOD.
    int average = (q.avg_backlog >> 1) + (int(skb_queue_len(&q.rx_backlog)) >> 1);
    q.avg_backlog = average;
    q.congestion = average > mod_cong   ? NET_RX_CN_HIGH
                   : average > lo_cong  ? NET_RX_CN_MOD
                   : average > no_cong  ? NET_RX_CN_LOW
                                        : NET_RX_SUCCESS;
}

// Interrupts masked.
void refill_quota(netdevice* dev) {
    // An overdrawn device pays its debt from the next share: with weight 64, a quota of -10
    // becomes 54. Unused quota is not saved up.
    if (dev->rx_quota < 0)
        dev->rx_quota += dev->rx_weight;
    else
        dev->rx_quota = dev->rx_weight;
}

// Handlers of this kind get a buffer of their own, in one piece, so any but the last receives a
// clone. The timer bottom half is kept from running during the call.
int deliver_to_old_handler(packet_handler* pt, sk_buff* skb, bool last) {
    if (!last && !(skb = skb_clone(skb, gfp_atomic))) return NET_RX_DROP;
    if (skb->paged_length && skb_linearize(skb, gfp_atomic)) {
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    tasklet_disable(&bh_task_vec[TIMER_BH]);
    int result = pt->receive(skb, skb->device, pt);
    tasklet_enable(&bh_task_vec[TIMER_BH]);
    return result;
}

// A null priv marks the old kind of handler. The others share the buffer, each with its own
// reference, and the last takes over the caller's.
int deliver(packet_handler* pt, sk_buff* skb, bool last) {
    if (!pt->priv) return deliver_to_old_handler(pt, skb, last);
    if (!last) skb_hold(skb);
    return pt->receive(skb, skb->device, pt);
}

int backlog_poll(netdevice* backlog, int* budget) {
    softnet_queue& q = softnet_data[0];
    int quota = backlog->rx_quota < *budget ? backlog->rx_quota : *budget;
    unsigned long start = jiffies;
    int work = 0;
    for (;;) {
        sk_buff* skb;
        {
            // Finding the queue empty and clearing LINK_RX_SCHED happen under one mask. Otherwise
            // a packet queued in between would find the device still marked as scheduled, and no
            // poll would come for it.
            irq_save_guard masked;
            skb = __skb_queue_take(&q.rx_backlog);
            if (!skb) {
                backlog->rx_quota -= work;
                *budget -= work;
                list_del(&backlog->poll_link);
                backlog->link_state &= ~u32(LINK_RX_SCHED);
                q.throttled = 0;
                return 0;
            }
        }
        // Saved first, since netif_receive_skb gives the packet away and may switch it to the
        // master. The reference dropped is the one netif_rx took on this device.
        netdevice* dev = skb->device;
        netif_receive_skb(skb);
        dev_put(dev);
        ++work;
        // Stops at the quota or after more than one tick, and returns -1 with the device still on
        // the poll list.
        if (work >= quota || long(jiffies - start) > 1) {
            backlog->rx_quota -= work;
            *budget -= work;
            return -1;
        }
    }
}

void net_rx_softirq(softirq_handler*) {
    softnet_queue& q = softnet_data[0];
    int budget = netdev_max_backlog;
    unsigned long start = jiffies;
    irq_save_guard masked;
    while (!list_empty(&q.poll_list)) {
        // Out of budget or time: the softirq is raised again and the rest of the list waits for
        // that run.
        if (budget <= 0 || long(jiffies - start) > 1) {
            netdev_rx_stats[0].time_squeeze++;
            cpu_raise_softirq(0, NET_RX_SOFTIRQ);
            break;
        }
        netdevice* dev = container_of(q.poll_list.next, netdevice, poll_link);
        bool more;
        {
            irq_save_guard::unmasked open;
            // A device without quota is not polled this round; it goes to the tail with a fresh
            // share. Polling itself runs with interrupts open.
            more = dev->rx_quota <= 0 || dev->poll(dev, &budget) != 0;
        }
        if (more) {
            list_del(&dev->poll_link);
            list_add_tail(&dev->poll_link, &q.poll_list);
            refill_quota(dev);
        } else {
            // A poll that returns 0 must have taken its device off the list, as backlog_poll does.
            // This drops the reference netif_rx_schedule took.
            irq_save_guard::unmasked open;
            dev_put(dev);
        }
    }
}

// Interrupt handlers add to these chains: they are taken whole with interrupts masked.
template <typename T> T* take_chain(T*& chain) {
    irq_save_guard masked;
    T* taken = chain;
    chain = nullptr;
    return taken;
}

void net_tx_softirq(softirq_handler*) {
    softnet_queue& q = softnet_data[0];
    if (q.completion_queue) {
        sk_buff* chain = take_chain(q.completion_queue);
        while (chain) {
            sk_buff* skb = chain;
            // Read before the buffer is freed, as the link lies inside it.
            chain = chain->next;
            skb->next = nullptr;
            if (skb->users != 0)
                printk("KERNEL: assertion (atomic_read(&skb->users) == 0) failed at dev(%d)\n",
                       __LINE__);
            __kfree_skb(skb);
        }
    }
    if (q.output_queue) {
        netdevice* head = take_chain(q.output_queue);
        while (head) {
            netdevice* dev = head;
            head = head->next_on_output;
            // Cleared before qdisc_run, so a request for output made during the run can queue the
            // device again.
            __atomic_and_fetch(&dev->link_state, ~u32(LINK_SCHED), __ATOMIC_SEQ_CST);
            qdisc_run(dev);
        }
    }
}

}  // namespace

namespace dev_internal {

void softnet_init() {
    softnet_queue& q = softnet_data[0];
    skb_queue_init(&q.rx_backlog);
    q.throttled = 0;
    q.congestion = 0;
    q.avg_backlog = 10;
    q.completion_queue = nullptr;
    q.output_queue = nullptr;
    list_init(&q.poll_list);
    // backlog_dev is not a registered device, but netif_rx_schedule accepts only a running one, so
    // it is marked started by hand.
    q.backlog_dev.link_state |= LINK_START;
    q.backlog_dev.rx_weight = weight_p;
    q.backlog_dev.poll = backlog_poll;
    q.backlog_dev.refcount = 1;
    softirq_set_handler(NET_TX_SOFTIRQ, net_tx_softirq, nullptr);
    softirq_set_handler(NET_RX_SOFTIRQ, net_rx_softirq, nullptr);
}

}  // namespace dev_internal

extern "C" {

void netif_rx_schedule(netdevice* dev) {
    irq_save_guard masked;
    // LINK_RX_SCHED keeps a device from being put on the poll list twice, which would corrupt the
    // links.
    if (!netif_running(dev) || (dev->link_state & LINK_RX_SCHED)) return;
    dev->link_state |= LINK_RX_SCHED;
    dev_hold(dev);
    list_add_tail(&dev->poll_link, &softnet_data[0].poll_list);
    refill_quota(dev);
    irq_stat[0].softirq_pending |= 1u << NET_RX_SOFTIRQ;
}

// Takes over the packet whether it is queued or dropped, and returns the congestion level so a
// driver can slow down.
int netif_rx(sk_buff* skb) {
    softnet_queue& q = softnet_data[0];
    stamp(skb);
    {
        irq_save_guard masked;
        netdev_rx_stats[0].total++;
        u32 queued = skb_queue_len(&q.rx_backlog);
        bool drop = false;
        // With the limit at 300, a packet that finds 300 waiting is still queued and the next is
        // dropped. From then on everything is dropped until the queue is empty, which gives the
        // softirq time to catch up.
        if (queued > u32(netdev_max_backlog)) {
            if (!q.throttled) {
                q.throttled = 1;
                netdev_rx_stats[0].throttled++;
            }
            drop = true;
        } else if (queued == 0) {
            q.throttled = 0;
            netif_rx_schedule(&q.backlog_dev);
        } else if (q.throttled) {
            drop = true;
        }
        if (!drop) {
            // Keeps the device alive while the packet waits; backlog_poll drops the reference
            // after delivery.
            dev_hold(skb->device);
            __skb_queue_append(&q.rx_backlog, skb);
        } else {
            netdev_rx_stats[0].dropped++;
        }
        if (drop) {
            irq_save_guard::unmasked open;
            kfree_skb(skb);
            return NET_RX_DROP;
        }
    }
    update_congestion(q);
    return q.congestion;
}

int netif_receive_skb(sk_buff* skb) {
    stamp(skb);
    // Packets from a slave count as the master's, so handlers bound to a device are matched
    // against the master.
    if (skb->device->master) skb->device = skb->device->master;
    netdev_rx_stats[0].total++;
    skb->transport_hdr = skb->network_hdr = skb->data;
    packet_handler* pending = nullptr;
    int result = NET_RX_DROP;
    // Delivery runs one handler behind. With A and B matching, A is served as not last when B
    // turns up, and B gets the original at the end, which saves a copy or reference.
    auto offer = [&](packet_handler* pt) {
        if (pt->device && pt->device != skb->device) return;
        if (pending) result = deliver(pending, skb, false);
        pending = pt;
    };
    for (packet_handler* pt = tap_list; pt; pt = pt->next) offer(pt);
    // The low four bits pick the list, so different protocols can share one and the full type is
    // compared as well.
    for (packet_handler* pt = handler_lists[skb->protocol & 15]; pt; pt = pt->next)
        if (pt->type == skb->protocol) offer(pt);
    if (pending) return deliver(pending, skb, true);
    // Reached when no tap or handler matched: the packet is freed and the result is NET_RX_DROP.
    kfree_skb(skb);
    return result;
}

}  // extern "C"

EXPORT_SYMBOL(softnet_data);
EXPORT_SYMBOL(netif_rx);
EXPORT_SYMBOL(netif_receive_skb);
EXPORT_SYMBOL(netif_rx_schedule);
