// /proc/net/arp: every entry that holds more than a no-ARP mark, then the published ones.
#include <tavek/arp.h>
#include <tavek/neighbour.h>
#include <tavek/netdevice.h>
#include <tavek/interrupt.h>
#include <tavek/kernel.h>
#include "../core/net_proc_text.h"

namespace {

constexpr unsigned hw_text_bytes = 9;

int format_line(char* out, u32 addr, unsigned hw_type, unsigned flags, const char* hw, const char* dev) {
    char ip[16];
    sprintf(ip, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff, addr & 0xff);
    return sprintf(out, "%-16s 0x%-10x0x%-10x%s     *        %s\n", ip, hw_type, flags, hw, dev);
}

int entry_line(char* out, const neighbour* n) {
    const netdevice* dev = n->device;
    char hw[3 * hw_text_bytes + 1] = "";
    unsigned len = dev->hw_addr_len < MAX_ADDR_LEN ? dev->hw_addr_len : MAX_ADDR_LEN;
    int at = 0;
    for (unsigned i = 0; i < len; ++i) at += sprintf(hw + at, i ? ":%02X" : "%02X", n->hw_addr[i]);
    const unsigned flags = (n->nud_state & NUD_PERMANENT) ? ATF_PERM | ATF_COM
                           : (n->nud_state & NUD_VALID)   ? ATF_COM
                                                          : 0;
    u32 addr;
    __builtin_memcpy(&addr, n->key, 4);
    return format_line(out, addr, dev->hw_type, flags, hw, dev->name);
}

int proxy_line(char* out, const proxy_entry* p) {
    u32 addr;
    __builtin_memcpy(&addr, p->key, 4);
    return format_line(out, addr, p->device ? p->device->hw_type : 0, ATF_PUBL | ATF_PERM, "00:00:00:00:00:00",
                       p->device ? p->device->name : "*");
}

}  // namespace

extern "C" int arp_proc_info(char* buffer, char** start, long offset, int length) {
    int eof = 0;
    bool header = true;
    int bucket = 0, proxy_bucket = 0;
    // The chains' heads too are read with bottom halves held off: the collector may free
    // an entry between the read and the walk.
    local_bh_disable();
    const neighbour* n = arp_tbl.hash_buckets[0];
    const proxy_entry* p = arp_tbl.proxy_buckets[0];
    int result = net_proc_lines(buffer, start, offset, length, &eof, [&](char* out) -> int {
        if (header) {
            header = false;
            return sprintf(out, "IP address       HW type     Flags       HW address            Mask     Device\n");
        }
        for (;;) {
            while (!n && ++bucket < NEIGH_HASH_BUCKETS) n = arp_tbl.hash_buckets[bucket];
            if (!n) break;
            const neighbour* e = n;
            n = n->next;
            if (e->nud_state & ~NUD_NOARP) return entry_line(out, e);
        }
        while (!p && ++proxy_bucket < PNEIGH_HASH_BUCKETS) p = arp_tbl.proxy_buckets[proxy_bucket];
        if (!p) return -1;
        const proxy_entry* e = p;
        p = p->next;
        return proxy_line(out, e);
    });
    local_bh_enable();
    return result;
}
