// /proc/stat: the kernel's counters, built line by line; text wholly before the reader's
// position is dropped as it is made, so the file may be longer than one page.
#include "proc_internal.h"
#include <tavek/sched.h>
#include <tavek/fork.h>
#include <tavek/time.h>
#include <tavek/timer.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>

namespace {

// Room kept free at the page's end, so that only whole lines are added.
constexpr int stat_line_room = 512;

struct stat_text {
    char* page;
    off_t offset;  // of the reader, less the text already dropped
    int length;
};

__printf(2, 3) void proc_sprintf(stat_text* t, const char* fmt, ...) {
    if (t->length > int(PAGE_SIZE) - stat_line_room) return;
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(t->page + t->length, PAGE_SIZE - t->length, fmt, args);
    va_end(args);
    if (n < 0) return;
    if (n > int(PAGE_SIZE) - 1 - t->length) n = int(PAGE_SIZE) - 1 - t->length;
    t->length += n;
    if (t->offset >= t->length) {
        t->offset -= t->length;
        t->length = 0;
    }
}

}  // namespace

int kstat_read_proc(char* page, char** start, off_t off, int count, int* eof, void*) {
    stat_text t = {page, off, 0};
    unsigned user = kstat.cpu_user, nice = kstat.cpu_nice, system = kstat.cpu_system;
    unsigned long now = jiffies;
    proc_sprintf(&t, "cpu  %u %u %u %lu\n", user, nice, system, now - user - nice - system);
    proc_sprintf(&t, "cpu%d %u %u %u %lu\n", 0, user, nice, system, now - (user + nice + system));
    unsigned total_irqs = 0;
    for (unsigned n : kstat.irqs) total_irqs += n;
    proc_sprintf(&t, "page %u %u\nswap %u %u\nintr %u", kstat.pages_in / 2, kstat.pages_out / 2,
                 kstat.swaps_in, kstat.swaps_out, total_irqs);
    for (unsigned n : kstat.irqs) proc_sprintf(&t, " %u", n);
    proc_sprintf(&t, "\ndisk_io: ");
    for (int major = 0; major < 16; major++)
        for (int disk = 0; disk < 16; disk++) {
            unsigned active = kstat.disk_requests[major][disk] +
                              kstat.disk_blocks_read[major][disk] +
                              kstat.disk_blocks_written[major][disk];
            if (!active) continue;
            proc_sprintf(&t, "(%u,%u):(%u,%u,%u,%u,%u) ", major, disk,
                         kstat.disk_requests[major][disk], kstat.disk_read_requests[major][disk],
                         kstat.disk_blocks_read[major][disk],
                         kstat.disk_write_requests[major][disk],
                         kstat.disk_blocks_written[major][disk]);
        }
    proc_sprintf(&t, "\nctxt %u\nbtime %lu\nprocesses %lu\n", kstat.context_switches,
                 (unsigned long)(xtime.tv_sec - long(now / HZ)), fork_total);
    return proc_calc_metrics(page, start, t.offset, count, eof, t.length);
}
