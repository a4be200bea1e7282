// Allocation-failure injection of the test image. "failalloc=POINTS[,KIND][,MODE]" on the
// command line names the allocations a workload wants failed: POINTS is N, or A-B, or A-B/S
// (every S-th from A to B); KIND is page, slab, vmalloc or all (the default: one count over
// the three); MODE is "once" (the default: only the N-th allocation fails) or "from" (the
// N-th and every one after it). N = 0 only counts.
//
// Nothing is counted until the workload writes "start N" to /proc/failalloc ("start N,KIND,MODE"
// chooses for itself); "stop" ends the count, "reclaim" gives back every idle dentry, inode and free slab so that two readings can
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
#include "fs/buffer/buffer_internal.h"
#include <tavek/file_table.h>
#include <tavek/pagemap.h>
#include <tavek/slab.h>

namespace {

constexpr const char* kind_names[] = {"page", "slab", "vmalloc", "all"};
constexpr u32 most_points = 100000000;

// What to fail: the kind counted, the mode, and the points (first to last by step).
struct failalloc_choice {
    int kind;
    bool from_on;
    u32 first, last, step;
};

struct failalloc_state {
    failalloc_choice boot;  // from the command line
    char error[96];
    // Set by "start".
    failalloc_choice now;
    bool counting;
    failalloc_counts counts;
};

constinit failalloc_state state = {.boot = {.kind = failalloc_all, .step = 1},
                                   .now = {.kind = failalloc_all, .step = 1}};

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

// The points "N", "A-B" or "A-B/S" and the optional kind and mode into c, which holds the
// defaults; false with error set.
bool parse_choice(const char* p, const char* end, failalloc_choice* c, char* error, unsigned size) {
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
    if (p != comma || (first == 0 && last != 0)) goto bad_points;
    c->first = first;
    c->last = last;
    c->step = step;
    for (p = comma; p < end;) {
        const char* w = ++p;
        while (p < end && *p != ',') ++p;
        bool known = false;
        for (int k = 0; k <= failalloc_all; ++k)
            if (word_is(w, p, kind_names[k])) {
                c->kind = k;
                known = true;
            }
        if (word_is(w, p, "once") || word_is(w, p, "from")) {
            c->from_on = *w == 'f';
            known = true;
        }
        if (!known) {
            snprintf(error, size, "\"%.*s\" is no kind or mode", int(p - w), w);
            return false;
        }
    }
    return true;
bad_points:
    snprintf(error, size, "the points are N, A-B or A-B/S with 0 < A <= B < 10^9, or 0 to count");
    return false;
}

// The value of the "failalloc=" word of the command line, up to its blank.
void read_command_line() {
    for (const char* p = command_line_copy; *p; ++p) {
        if ((p != command_line_copy && p[-1] != ' ') || strncmp(p, "failalloc=", 10)) continue;
        p += 10;
        const char* end = p;
        while (*end && *end != ' ') ++end;
        failalloc_choice c = state.boot;
        if (parse_choice(p, end, &c, state.error, sizeof state.error))
            state.boot = state.now = c;
        else
            printk(KERN_ERR "failalloc: bad option \"failalloc=%.*s\": %s\n", int(end - p), p,
                   state.error);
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
    const failalloc_counts& k = s.counts;
    n += sprintf(page + n,
                 "kind %s\nmode %s\nsweep %u %u %u\ncounting %d\npoint %u\n"
                 "seen_page %u\nseen_slab %u\nseen_vmalloc %u\ncounted %u\nfailed %u\nfailed_at %u\n"
                 "free_pages %u\n",
                 kind_names[s.boot.kind], s.boot.from_on ? "from" : "once", s.boot.first,
                 s.boot.last, s.boot.step, int(s.counting), s.now.first, k.seen[failalloc_page],
                 k.seen[failalloc_slab], k.seen[failalloc_vmalloc], k.counted, k.failed,
                 k.failed_at, count_free_pages());
    *eof = 1;
    return n;
}

// Every idle dentry and inode (with its clean pages), the buffer heads kept in reserve, the open-file records kept
// for reuse, then every free slab: what is left is in use. The reserve and the free files
// fill again as buffers and files are given back.
void reclaim_all() {
    dcache_reclaim(0, gfp_kernel);
    // An idle inode with cached pages stays cached: its clean pages go first. No file lives
    // on only in an idle inode's pages, for a name would hold the inode.
    for (list_link* l = inode_idle.next; l != &inode_idle; l = l->next)
        invalidate_inode_pages(list_entry(l, inode, i_list_link));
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
    char text[40];
    if (count == 0 || count >= sizeof text) return -EINVAL;
    if (user_read_block(text, buffer, count)) return -EFAULT;
    unsigned len = unsigned(count);
    if (text[len - 1] == '\n') --len;
    int error = failalloc_control(text, len);
    return error ? error : int(count);
}

}  // namespace

extern "C" {

bool failalloc_should_fail(int kind) {
    u32 n;
    {
        irq_save_guard masked;
        if (!state.counting) return false;
        failalloc_counts& k = state.counts;
        k.seen[kind]++;
        if (state.now.kind != failalloc_all && state.now.kind != kind) return false;
        n = ++k.counted;
        u32 point = state.now.first;
        if (!point || n < point || (n > point && !state.now.from_on)) return false;
        if (k.failed++) return true;
        k.failed_at = n;
    }
    report_failure(kind, n);
    return true;
}

int failalloc_control(const char* text, unsigned len) {
    const char* end = text + len;
    if (len > 6 && !strncmp(text, "start ", 6)) {
        // One point, with the command line's kind and mode unless it names its own.
        failalloc_choice c = state.boot;
        char error[96];
        if (!parse_choice(text + 6, end, &c, error, sizeof error) || c.last != c.first ||
            c.first > most_points)
            return -EINVAL;
        irq_save_guard masked;
        state.now = c;
        state.counts = {};
        state.counting = true;
    } else if (word_is(text, end, "stop")) {
        irq_save_guard masked;
        state.counting = false;
    } else if (word_is(text, end, "reclaim")) {
        reclaim_all();
    } else {
        return -EINVAL;
    }
    return 0;
}

void failalloc_read_counts(failalloc_counts* counts) {
    irq_save_guard masked;
    *counts = state.counts;
}

void failalloc_setup() {
    read_command_line();
    if (proc_entry* e = create_proc_entry("failalloc", 0600, nullptr)) {
        e->read_proc = failalloc_read_proc;
        e->write_proc = failalloc_write_proc;
    }
}

}  // extern "C"
