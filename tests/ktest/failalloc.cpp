// Allocation-failure injection of the test image. "failalloc=POINTS[,KIND][,MODE]" on the
// command line names the allocations a workload wants failed: POINTS is N, or A-B, or A-B/S
// (every S-th from A to B); KIND is page, slab, vmalloc or all (the default: one count over
// the three); MODE is "once" (the default: only the N-th allocation fails) or "from" (the
// N-th and every one after it). N = 0 only counts.
//
// Nothing is counted until the workload writes "start N" to /proc/failalloc; "stop" ends the
// count, "reclaim" gives back every idle dentry, inode and free slab so that two readings can
// be compared. Reading the file gives the sweep, the counts, the point that failed and the
// free pages; /proc/slabinfo has the objects of each cache.
#include <tavek/failalloc.h>
#include <tavek/proc_fs.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/sched.h>
#include <tavek/interrupt.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>
#include <tavek/mm.h>
#include <asm/setup.h>
#include <asm/system.h>
#include <asm/uaccess.h>
#include "memory/slab_internal.h"
#include "fs/buffer_internal.h"
#include <tavek/file_table.h>
#include <tavek/slab.h>

namespace {

constexpr const char* kind_names[] = {"page", "slab", "vmalloc", "all"};
constexpr u32 most_points = 100000000;

struct failalloc_state {
    // From the command line.
    int kind;
    bool from_on;
    u32 first, last, step;
    char error[96];
    // Set by "start".
    bool counting;
    u32 point;
    u32 seen[failalloc_kinds];
    u32 counted;  // allocations of the chosen kind
    u32 failed;
    u32 failed_at;
};

constinit failalloc_state state = {.kind = failalloc_all, .step = 1};

// Where the first failed allocation was asked for, for the host to look up in the map; one
// line, so that nothing comes between its parts.
void report_failure(int kind, u32 n) {
    char trace[12 * 9 + 1];
    int len = 0;
    unsigned long sp;
    asm volatile("mr %0,1" : "=r"(sp));
    // This routine's own word for its return address is not written yet: start one up.
    auto* frame = *reinterpret_cast<unsigned long**>(sp);
    for (int i = 0; i < 12 && frame; ++i) {
        if ((unsigned long)frame < 0xc0000000 || ((unsigned long)frame & 3)) break;
        len += snprintf(trace + len, sizeof trace - len, " %08lx", frame[1]);
        frame = reinterpret_cast<unsigned long*>(frame[0]);
    }
    trace[len] = 0;
    if (in_interrupt())
        printk(KERN_ERR "failalloc: failing %s allocation %u at interrupt time:%s\n",
               kind_names[kind], n, trace);
    else
        printk(KERN_ERR "failalloc: failing %s allocation %u in %s (pid %d):%s\n",
               kind_names[kind], n, current->command_name, current->pid, trace);
}

// A decimal number of at most nine digits, up to end or a character in stops.
bool parse_number(const char*& p, const char* end, u32* value) {
    u32 v = 0;
    int digits = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        if (++digits > 9) return false;
        v = v * 10 + u32(*p - '0');
    }
    *value = v;
    return digits > 0;
}

bool word_is(const char* p, const char* end, const char* word) {
    unsigned n = strlen(word);
    return unsigned(end - p) == n && !strncmp(p, word, n);
}

// The sweep "N", "A-B" or "A-B/S" and the optional kind and mode; false with state.error set.
bool parse_option(const char* p, const char* end) {
    const char* comma = p;
    while (comma < end && *comma != ',') ++comma;
    u32 first, last, step = 1;
    if (!parse_number(p, comma, &first)) goto bad_points;
    last = first;
    if (p < comma && *p == '-') {
        ++p;
        if (!parse_number(p, comma, &last) || last < first) goto bad_points;
        if (p < comma && *p == '/') {
            ++p;
            if (!parse_number(p, comma, &step) || step == 0) goto bad_points;
        }
    }
    if (p != comma) goto bad_points;
    if (first == 0 && last != 0) goto bad_points;
    state.first = first;
    state.last = last;
    state.step = step;
    for (p = comma; p < end;) {
        const char* w = ++p;
        while (p < end && *p != ',') ++p;
        bool known = false;
        for (int k = 0; k <= failalloc_all; ++k)
            if (word_is(w, p, kind_names[k])) {
                state.kind = k;
                known = true;
            }
        if (word_is(w, p, "once")) {
            state.from_on = false;
            known = true;
        } else if (word_is(w, p, "from")) {
            state.from_on = true;
            known = true;
        }
        if (!known) {
            snprintf(state.error, sizeof state.error, "\"%.*s\" is no kind or mode", int(p - w), w);
            return false;
        }
    }
    return true;
bad_points:
    snprintf(state.error, sizeof state.error,
             "the points are N, A-B or A-B/S with 0 < A <= B < 10^9, or 0 to count");
    return false;
}

// The value of the "failalloc=" word of the command line, up to its blank.
void read_command_line() {
    for (const char* p = command_line_copy; *p; ++p) {
        if ((p != command_line_copy && p[-1] != ' ') || strncmp(p, "failalloc=", 10)) continue;
        p += 10;
        const char* end = p;
        while (*end && *end != ' ') ++end;
        if (!parse_option(p, end)) {
            printk(KERN_ERR "failalloc: bad option \"failalloc=%.*s\": %s\n", int(end - p), p,
                   state.error);
            state.first = state.last = 0;
        }
        return;
    }
}

int failalloc_read_proc(char* page, char**, long, int, int* eof, void*) {
    failalloc_state s;
    {
        irq_save_guard masked;
        s = state;
    }
    int n = 0;
    if (s.error[0]) n += sprintf(page + n, "error %s\n", s.error);
    n += sprintf(page + n,
                 "kind %s\nmode %s\nsweep %u %u %u\ncounting %d\npoint %u\n"
                 "seen_page %u\nseen_slab %u\nseen_vmalloc %u\ncounted %u\nfailed %u\nfailed_at %u\n"
                 "free_pages %u\n",
                 kind_names[s.kind], s.from_on ? "from" : "once", s.first, s.last, s.step,
                 int(s.counting), s.point, s.seen[failalloc_page], s.seen[failalloc_slab],
                 s.seen[failalloc_vmalloc], s.counted, s.failed, s.failed_at, count_free_pages());
    *eof = 1;
    return n;
}

// Every idle dentry and inode, the buffer heads kept in reserve, the open-file records kept
// for reuse, then every free slab: what is left is in use. The reserve and the free files
// fill again as buffers and files are given back.
void reclaim_all() {
    dcache_reclaim(0, gfp_kernel);
    icache_reclaim(0, gfp_kernel);
    {
        irq_save_guard masked;
        while (buffer_head* bh = buffer_head_reserve) {
            buffer_head_reserve = bh->b_lru_next;
            --buffer_head_reserve_count;
            kmem_cache_free(bh_cachep, bh);
        }
        while (!list_empty(&free_file_list)) {
            file* f = list_entry(free_file_list.next, file, f_link);
            list_del(&f->f_link);
            files_stat.nr_free_files--;
            files_stat.nr_files--;
            kmem_cache_free(filp_cache, f);
        }
    }
    down(&cache_chain_sem);
    for (kmem_cache* c = &cache_of_caches;;) {
        slab_destroy_free(c, -1);
        c = slab_cache_next(c);
        if (c == &cache_of_caches) break;
    }
    up(&cache_chain_sem);
}

int failalloc_write_proc(file*, const char* buffer, unsigned long count, void*) {
    char text[32];
    if (count == 0 || count >= sizeof text) return -EINVAL;
    if (user_read_block(text, buffer, count)) return -EFAULT;
    const char* end = text + count;
    if (end[-1] == '\n') --end;
    if (end - text > 6 && !strncmp(text, "start ", 6)) {
        const char* p = text + 6;
        u32 point;
        if (!parse_number(p, end, &point) || p != end || point > most_points) return -EINVAL;
        irq_save_guard masked;
        state.point = point;
        memset(state.seen, 0, sizeof state.seen);
        state.counted = state.failed = state.failed_at = 0;
        state.counting = true;
    } else if (word_is(text, end, "stop")) {
        irq_save_guard masked;
        state.counting = false;
    } else if (word_is(text, end, "reclaim")) {
        reclaim_all();
    } else {
        return -EINVAL;
    }
    return int(count);
}

}  // namespace

extern "C" {

bool failalloc_should_fail(int kind) {
    u32 n;
    {
        irq_save_guard masked;
        if (!state.counting) return false;
        state.seen[kind]++;
        if (state.kind != failalloc_all && state.kind != kind) return false;
        n = ++state.counted;
        if (!state.point || n < state.point || (n > state.point && !state.from_on)) return false;
        if (state.failed++) return true;
        state.failed_at = n;
    }
    report_failure(kind, n);
    return true;
}

void failalloc_setup() {
    read_command_line();
    if (proc_entry* e = create_proc_entry("failalloc", 0600, nullptr)) {
        e->read_proc = failalloc_read_proc;
        e->write_proc = failalloc_write_proc;
    }
}

}  // extern "C"
