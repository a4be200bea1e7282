// Small services of the whole network stack: a cheap pseudo-random generator (never for
// secrets), the rate limiter of network warnings, and the "netdev=" and "ether=" settings.
#include <tavek/netdevice.h>
#include <tavek/boot_options.h>
#include <tavek/timer.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/init.h>
#include <tavek/export.h>
#include <asm/system.h>

namespace {

constinit unsigned long random_seed = 152;

struct rate_state {
    int tokens;
    unsigned long last;
    int missed;
};
constinit masked<rate_state> rate{5000, 0ul, 0};
constinit bool rate_started = false;

constexpr int boot_settings = 8;
constinit netdev_boot_setting boot_table[boot_settings] = {};

bool setting_free(const netdev_boot_setting& s) { return s.name[0] == 0 || s.name[0] == ' '; }

}  // namespace

extern "C" {

constinit int net_msg_cost = 5 * HZ;
constinit int net_msg_burst = 10 * 5 * HZ;

unsigned long net_random() {
    random_seed = random_seed * 69069 + 1;
    return random_seed ^ jiffies;
}

void net_srandom(unsigned long entropy) {
    random_seed ^= entropy;
    net_random();
}

int net_ratelimit() {
    int missed = 0;
    bool allowed = rate.with([&missed](rate_state& r) {
        unsigned long now = jiffies;
        if (!rate_started) {
            rate_started = true;
            r.last = now;
        }
        long gained = long(now - r.last);
        r.last = now;
        // Both figures come from writable sysctls; a negative or huge gap must not wrap.
        if (gained < 0 || gained > net_msg_burst) gained = net_msg_burst;
        r.tokens += int(gained);
        if (r.tokens > net_msg_burst) r.tokens = net_msg_burst;
        if (r.tokens >= net_msg_cost) {
            missed = r.missed;
            r.missed = 0;
            r.tokens -= net_msg_cost;
            return true;
        }
        r.missed++;
        return false;
    });
    if (missed) printk("<4>NET: %d messages suppressed.\n", missed);
    return allowed;
}

int netdev_add_boot_setting(const char* name, const interface_map* map) {
    for (netdev_boot_setting& s : boot_table) {
        if (!setting_free(s)) continue;
        memset(s.name, 0, sizeof s.name);
        strncpy(s.name, name, IFNAMSIZ - 1);
        s.map = *map;
        return 1;
    }
    return 0;
}

int netdev_apply_boot_setup(netdevice* dev) {
    for (const netdev_boot_setting& s : boot_table) {
        if (setting_free(s) || strncmp(dev->name, s.name, strlen(s.name))) continue;
        dev->irq = s.map.irq;
        dev->io_base = s.map.io_base;
        dev->shm_start = s.map.shm_start;
        dev->shm_end = s.map.shm_end;
        return 1;
    }
    return 0;
}

// "netdev=" and "ether=": up to four numbers (interrupt, I/O base, memory start and end),
// then the device name.
int __init netdev_option(char* rest) {
    int numbers[5] = {};
    char* name = get_options(rest, 5, numbers);
    if (!name || !*name) return 0;
    interface_map map = {};
    if (numbers[0] >= 1) map.irq = u8(numbers[1]);
    if (numbers[0] >= 2) map.io_base = u16(numbers[2]);
    if (numbers[0] >= 3) map.shm_start = u32(numbers[3]);
    if (numbers[0] >= 4) map.shm_end = u32(numbers[4]);
    return netdev_add_boot_setting(name, &map);
}

}  // extern "C"

EXPORT_SYMBOL(net_random);
EXPORT_SYMBOL(net_srandom);
EXPORT_SYMBOL(net_ratelimit);
