// The simple system files of /proc: each text is written whole into the page and the reader
// takes the slice its position asks for; most texts come from the subsystem that owns them.
#include "proc_internal.h"
#include <tavek/sched.h>
#include <tavek/fork.h>
#include <tavek/time.h>
#include <tavek/timer.h>
#include <tavek/sysinfo.h>
#include <tavek/swap.h>
#include <tavek/pagemap.h>
#include <tavek/fs.h>
#include <tavek/version.h>
#include <tavek/chrdev.h>
#include <tavek/irq.h>
#include <tavek/super.h>
#include <tavek/dma.h>
#include <tavek/ioport.h>
#include <tavek/personality.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/mm.h>
#include <ruze/ruze.h>
#include <asm/setup.h>

// Produces each text anew on every call, from offset 0 of the page, and then reports only the part
// the reader asked for. Producers that format their own text end in proc_calc_metrics, while those
// that call another subsystem go through whole_text, which lets errors pass. Because start is set
// even for offset 0, proc_file_read takes the returned length as already cut and does not slice
// again. A text can change between two chunks of one read, since nothing is kept from call to
// call.
int proc_calc_metrics(char* page, char** start, off_t off, int count, int* eof, int len) {
    // A text of 100 bytes read at 90 with a count of 50 sets eof and returns 10; at 20 it returns
    // 50 and leaves eof alone.
    if (len <= off + count) *eof = 1;
    *start = page + off;
    // Past the end of the text this goes negative, and the last test turns it into 0, which the
    // reader takes as the end.
    len -= int(off);
    if (len > count) len = count;
    if (len < 0) len = 0;
    return len;
}

namespace {

// A text another subsystem writes into the page; its error is passed on.
int whole_text(int len, char* page, char** start, off_t off, int count, int* eof) {
    // A negative length must not reach proc_calc_metrics, which would turn it into an empty text
    // with eof set.
    if (len < 0) return len;
    return proc_calc_metrics(page, start, off, count, eof, len);
}

// Fixed point with 11 fraction bits, rounded to two decimals.
unsigned load_int(unsigned long x) { return unsigned((x + 10) >> 11); }
// One is 2048 here, and 10 is about half of a hundredth. Both functions add it, so rounding
// carries into the whole part: 2040 becomes 2050 and prints as 1.00, and 3000 prints as 1.46.
unsigned load_frac(unsigned long x) { return unsigned((((x + 10) & 2047) * 100) >> 11); }

}  // namespace

int loadavg_read_proc(char* page, char** start, off_t off, int count, int* eof, void*) {
    unsigned long a = load_average[0], b = load_average[1], c = load_average[2];
    int len = sprintf(page, "%d.%02d %d.%02d %d.%02d %d/%d %d\n", load_int(a), load_frac(a),
                      load_int(b), load_frac(b), load_int(c), load_frac(c), nr_running,
                      task_count, pid_cursor);
    return proc_calc_metrics(page, start, off, count, eof, len);
}

int uptime_read_proc(char* page, char** start, off_t off, int count, int* eof, void*) {
    unsigned long uptime = jiffies;
    const task_struct& idle_task = init_task_union.task;
    // Idle time is the processor time charged to the initial task, user and system ticks together.
    unsigned long idle = (unsigned long)(idle_task.user_ticks + idle_task.system_ticks);
    // The remainders are ticks printed as they are, which read as hundredths of a second with HZ
    // at 100.
    int len = sprintf(page, "%lu.%02lu %lu.%02lu\n", uptime / HZ, uptime % HZ, idle / HZ, idle % HZ);
    return proc_calc_metrics(page, start, off, count, eof, len);
}

int meminfo_read_proc(char* page, char** start, off_t off, int count, int* eof, void*) {
    sysinfo i;
    // Cleared first, because two separate calls fill the structure.
    memset(&i, 0, sizeof i);
    si_meminfo(&i);
    get_swap_totals(&i);
    // Widened before the shift: with 4096-byte pages, 1048576 pages are 4 GB, which no longer fits
    // in 32 bits.
    auto bytes = [](u32 pages) { return (unsigned long long)pages << PAGE_SHIFT; };
    // Shifting by 10 less gives kilobytes directly; with a PAGE_SHIFT of 12, 3 pages are 12 kB.
    auto kb = [](u32 pages) { return (unsigned long)pages << (PAGE_SHIFT - 10); };
    // Buffer pages are taken out of the page cache count because they have a column of their own.
    u32 cached = page_cache_pages - buffer_mem_pages;
    u32 swap_cached = swap_cache_space.nr_pages;
    int len = sprintf(page,
                      "        total:    used:    free:  shared: buffers:  cached:\n"
                      "Mem:  %8Lu %8Lu %8Lu %8Lu %8Lu %8Lu\n"
                      "Swap: %8Lu %8Lu %8Lu\n",
                      bytes(i.totalram), bytes(i.totalram - i.freeram), bytes(i.freeram),
                      bytes(i.sharedram), bytes(i.bufferram), bytes(cached), bytes(i.totalswap),
                      bytes(i.totalswap - i.freeswap), bytes(i.freeswap));
    // The second part is appended at the first one's length. Its Cached line leaves out the swap
    // cache, which has its own line, so Cached and SwapCached together match the cached column
    // above. The low figures are the totals less high memory.
    len += sprintf(page + len,
                   "MemTotal:     %8lu kB\n"
                   "MemFree:      %8lu kB\n"
                   "MemShared:    %8lu kB\n"
                   "Buffers:      %8lu kB\n"
                   "Cached:       %8lu kB\n"
                   "SwapCached:   %8lu kB\n"
                   "Active:       %8u kB\n"
                   "Inactive:     %8u kB\n"
                   "HighTotal:    %8lu kB\n"
                   "HighFree:     %8lu kB\n"
                   "LowTotal:     %8lu kB\n"
                   "LowFree:      %8lu kB\n"
                   "SwapTotal:    %8lu kB\n"
                   "SwapFree:     %8lu kB\n",
                   kb(i.totalram), kb(i.freeram), kb(i.sharedram), kb(i.bufferram),
                   kb(cached - swap_cached), kb(swap_cached), unsigned(kb(nr_active_pages)),
                   unsigned(kb(nr_inactive_pages)), kb(i.totalhigh), kb(i.freehigh),
                   kb(i.totalram - i.totalhigh), kb(i.freeram - i.freehigh), kb(i.totalswap),
                   kb(i.freeswap));
    return proc_calc_metrics(page, start, off, count, eof, len);
}

int version_read_proc(char* page, char** start, off_t off, int count, int* eof, void*) {
    int len = snprintf(page, PAGE_SIZE, "%s", tavek_banner);
    return proc_calc_metrics(page, start, off, count, eof, len);
}

// The list is written into the page while the arguments are evaluated, so whole_text sees the
// finished text. The callee gets no size, so its text has to fit in the page.
int hardware_read_proc(char* page, char** start, off_t off, int count, int* eof, void*) {
    return whole_text(proc_hardware_list(page), page, start, off, count, eof);
}


int devices_read_proc(char* page, char** start, off_t off, int count, int* eof, void*) {
    return whole_text(get_device_list(page), page, start, off, count, eof);
}

int interrupts_read_proc(char* page, char** start, off_t off, int count, int* eof, void*) {
    return whole_text(irq_list_text(page), page, start, off, count, eof);
}

int filesystems_read_proc(char* page, char** start, off_t off, int count, int* eof, void*) {
    return whole_text(filesystem_list_text(page), page, start, off, count, eof);
}

int dma_read_proc(char* page, char** start, off_t off, int count, int* eof, void*) {
    return whole_text(dma_list_text(page), page, start, off, count, eof);
}

// The same listing routine serves memory_read_proc; only the resource tree it starts from differs,
// and here the page size is passed as the limit.
int ioports_read_proc(char* page, char** start, off_t off, int count, int* eof, void*) {
    return whole_text(resource_list_text(&ioport_resource, page, PAGE_SIZE), page, start, off,
                      count, eof);
}

int memory_read_proc(char* page, char** start, off_t off, int count, int* eof, void*) {
    return whole_text(resource_list_text(&iomem_resource, page, PAGE_SIZE), page, start, off,
                      count, eof);
}

int cmdline_read_proc(char* page, char** start, off_t off, int count, int* eof, void*) {
    // Formatted whole, not cut to the count: a small read still sees the text's own bytes.
    int len = snprintf(page, PAGE_SIZE, "%s\n", command_line_copy);
    return proc_calc_metrics(page, start, off, count, eof, len);
}



// A negative result from the list reaches proc_file_read as the error of the read, unless earlier
// chunks were already delivered.
int execdomains_read_proc(char* page, char** start, off_t off, int count, int* eof, void*) {
    return whole_text(exec_domain_list_text(page), page, start, off, count, eof);
}
