// The device layer's one-time boot set-up and its two /proc/net texts: "dev" and
// "softnet_stat".
#include <tavek/netdevice.h>
#include <tavek/etherdevice.h>
#include <tavek/pkt_sched.h>
#include <tavek/dev_mcast.h>
#include <tavek/dst.h>
#include <tavek/interrupt.h>
#include <tavek/proc_fs.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/export.h>
#include "dev_internal.h"
#include "net_proc_text.h"

namespace {

// Turns the devices already linked at dev_base into usable ones at boot, and prints two proc
// texts. netdev_boot_init prepares the packet queues, then walks the list to give devices a name,
// an index and a scheduler, marking those whose init fails. A second walk unlinks the marked ones
// before the proc entries are made, so a reader of "dev" finds them already gone. Clearing
// netdev_boot_phase makes a later call return at once.
int device_line(netdevice* dev, char* out) {
    netdev_stats* s = dev->get_stats ? dev->get_stats(dev) : nullptr;
    if (!s) return sprintf(out, "%6s: No statistics available.\n", dev->name);
    return sprintf(out,
                   "%6s:%8lu %7lu %4lu %4lu %4lu %5lu %10lu %9lu %8lu %7lu %4lu %4lu %4lu %5lu "
                   "%7lu %10lu\n",
                   dev->name, (unsigned long)s->rx_bytes, (unsigned long)s->rx_packets,
                   (unsigned long)s->rx_errors,
                   (unsigned long)(s->rx_dropped + s->rx_missed_errors),
                   (unsigned long)s->rx_fifo_errors,
                   (unsigned long)(s->rx_length_errors + s->rx_over_errors + s->rx_crc_errors +
                                   s->rx_frame_errors),
                   (unsigned long)s->rx_compressed, (unsigned long)s->multicast,
                   (unsigned long)s->tx_bytes, (unsigned long)s->tx_packets,
                   (unsigned long)s->tx_errors, (unsigned long)s->tx_dropped,
                   (unsigned long)s->tx_fifo_errors, (unsigned long)s->collisions,
                   (unsigned long)(s->tx_carrier_errors + s->tx_aborted_errors +
                                   s->tx_window_errors + s->tx_heartbeat_errors),
                   (unsigned long)s->tx_compressed);
}

// The lambda keeps its place in stage and dev between calls: two heading lines, then a line per
// device, and -1 once the list has run out.
int dev_proc_read(char* page, char** start, long offset, int count, int* eof, void*) {
    int stage = 0;
    netdevice* dev = dev_base;
    return net_proc_lines(page, start, offset, count, eof, [&](char* out) {
        switch (stage) {
        case 0:
            ++stage;
            return sprintf(out, "Inter-|   Receive                                                |  Transmit\n");
        case 1:
            ++stage;
            return sprintf(out, " face |bytes    packets errs drop fifo frame compressed multicast"
                                "|bytes    packets errs drop fifo colls carrier compressed\n");
        default:
            if (!dev) return -1;
            int n = device_line(dev, out);
            dev = dev->next;
            return n;
        }
    });
}

// The text is one line of nine eight-digit fields, 81 bytes with its spaces and newline. A read at
// offset 50 for 20 bytes starts at page + 50, has 31 bytes left and returns 20.
int softnet_stat_read(char* page, char** start, long offset, int count, int* eof, void*) {
    const rx_stats& s = netdev_rx_stats[0];
    int len = sprintf(page, "%08x %08x %08x %08x %08x %08x %08x %08x %08x\n", s.total, s.dropped,
                      s.time_squeeze, s.throttled, s.fastroute[0], s.fastroute[1], s.fastroute[2],
                      s.fastroute[3], s.cpu_collision);
    *eof = 1;
    if (offset >= len) return 0;
    *start = page + offset;
    len -= int(offset);
    return len < count ? len : count;
}

}  // namespace

extern "C" {

constinit int netdev_boot_phase = 1;

int netdev_boot_init() {
    if (!netdev_boot_phase) return 0;
    dev_internal::softnet_init();
    for (netdevice* dev = dev_base; dev; dev = dev->next) {
        dev->tx_lock_owner = -1;
        // -1 stands for "not set": an init that picks its own if_link keeps it, and the others get
        // their own index below.
        dev->if_link = -1;
        // The reference for being on the list; the second walk takes it back from devices it
        // unlinks.
        dev_hold(dev);
        // Pattern and target may be the same buffer, because dev_alloc_name builds the name in its
        // own array first.
        if (strchr(dev->name, '%')) dev_alloc_name(dev, dev->name);
        netdev_apply_boot_setup(dev);
        // A failed device is only marked here, so it gets no index or scheduler, and the walk can
        // still follow its next pointer.
        if (dev->init && dev->init(dev)) {
            dev->deadbeaf = 1;
            continue;
        }
        dev->if_index = dev_new_index();
        if (dev->if_link == -1) dev->if_link = dev->if_index;
        if (!dev->resolve_header) dev->resolve_header = default_rebuild_header;
        netdev_init_scheduler(dev);
        dev->link_state |= LINK_PRESENT;
    }
    local_bh_disable();
    // link points at the pointer that leads to the device, so the head needs no special case.
    // After an unlink it stays put, since *link is already the successor.
    for (netdevice** link = &dev_base; *link;) {
        netdevice* dev = *link;
        if (dev->deadbeaf) {
            *link = dev->next;
            // A boot record that found no hardware: nothing else holds it.
            __atomic_sub_fetch(&dev->refcount, 1, __ATOMIC_SEQ_CST);
        } else {
            link = &dev->next;
        }
    }
    local_bh_enable();
    create_proc_read_entry("dev", 0, proc_net, dev_proc_read, nullptr);
    create_proc_read_entry("softnet_stat", 0, proc_net, softnet_stat_read, nullptr);
    proc_mkdir("drivers", proc_net);
    netdev_boot_phase = 0;
    dst_boot_init();
    dev_mcast_proc_init();
    netdev_driver_setup();
    return 0;
}

}  // extern "C"
