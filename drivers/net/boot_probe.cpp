// The boot list of network devices ("lo", then eight "eth%d" records to probe) and the
// probing of the built-in drivers.
#include <tavek/etherdevice.h>
#include <tavek/errno.h>
#include <tavek/slip.h>
#include <tavek/export.h>
#include <tavek/irq.h>
#include <tavek/timer.h>
#include "drivers/net/probe_lists.h"

namespace {

int eth_boot_probe(netdevice* dev);

constexpr u32 not_given = 0xffe0;

#define ETH_RECORD(next_record, base)                                                        \
    netdevice { .name = "eth%d", .io_base = (base), .next = (next_record), .init = eth_boot_probe }

extern netdevice eth_records[8];
constinit netdevice eth_records[8] = {
    ETH_RECORD(&eth_records[1], 0),         ETH_RECORD(&eth_records[2], not_given),
    ETH_RECORD(&eth_records[3], not_given), ETH_RECORD(&eth_records[4], not_given),
    ETH_RECORD(&eth_records[5], not_given), ETH_RECORD(&eth_records[6], not_given),
    ETH_RECORD(&eth_records[7], not_given), ETH_RECORD(nullptr, not_given),
};

// The probe lists in the order they are consulted; only the first holds a board.
constinit netdev_probe_entry pcmcia_probes[] = {{apne_probe_entry, 0}, {nullptr, 0}};
constinit netdev_probe_entry empty_probes[] = {{nullptr, 0}};

int netdev_probe_list(netdevice* dev, netdev_probe_entry* list) {
    for (; list->probe; ++list) {
        if (dev->io_base && !list->probe(dev)) return 0;
        if (list->status == 0 && !(list->status = list->probe(dev))) return 0;
    }
    return -ENODEV;
}

int eth_boot_probe(netdevice* dev) {
    if (dev->io_base == 1) return 1;
    if (!netdev_probe_list(dev, pcmcia_probes)) return 0;
    for (int i = 0; i < 4; ++i)
        if (!netdev_probe_list(dev, empty_probes)) return 0;
    if (dev->io_base != not_given && !netdev_probe_list(dev, empty_probes)) return 0;
    return netdev_probe_list(dev, empty_probes) ? -ENODEV : 0;
}

// A built-in probe and what it returned.
struct netdev_builtin_probe {
    int (*probe)();
    int status;
};

}  // namespace

extern "C" {

constinit netdevice loopback_dev = {.name = "lo", .next = &eth_records[0], .init = loopback_setup};
constinit netdevice* netdev_boot_list = &loopback_dev;

// Built-in drivers that probe without a boot record: none on this platform.
static constinit netdev_builtin_probe builtin_probes[] = {{nullptr, 0}};

static void netdev_builtin_probes() {
    for (netdev_builtin_probe* p = builtin_probes; p->probe; ++p) p->status = p->probe();
}

static void netdev_slip_hook() { slip_boot_init(); }

static void netdev_late_hook() {}

void netdev_driver_setup() {
    netdev_builtin_probes();
    netdev_slip_hook();
    netdev_late_hook();
}

static unsigned long autoirq_mask;

void autoirq_setup(int) { autoirq_mask = probe_irq_on(); }

int autoirq_report(int waittime) {
    unsigned long until = jiffies + unsigned(waittime);
    while (long(jiffies - until) < 0) {}
    return probe_irq_off(autoirq_mask);
}

}  // extern "C"

EXPORT_SYMBOL(autoirq_setup);
EXPORT_SYMBOL(autoirq_report);
