/* Swap on an IDE disk partition the host's mkswap made: a program touches several times the
   machine's memory in anonymous pages and reads every page back, children forked over the
   swapped pages read them all and change copies of their own, swapoff brings back the pages
   still out, and sysinfo, /proc/swaps and /proc/meminfo agree all along. The host says how
   many good pages the area has (xswap_pages) and how many quarters of the machine's memory
   to touch (xswap_quarters); xswap_bench=1 only fills and reads back, for the benchmark. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/swap.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <procfile.h>
#include <tavektest.h>
#include <unistd.h>

#define PAGE 4096

static long env_long(const char* name, long fallback) {
    const char* v = getenv(name);
    return v ? strtol(v, 0, 0) : fallback;
}

static struct sysinfo info(void) {
    struct sysinfo s;
    memset(&s, 0, sizeof s);
    sysinfo(&s);
    if (!s.mem_unit) s.mem_unit = 1;
    return s;
}

static unsigned long kb(unsigned long units, const struct sysinfo* s) {
    return units * s->mem_unit / 1024;
}

static unsigned char pattern(unsigned long page, int salt) {
    return (unsigned char)(page * 29 + salt * 71 + 3);
}

/* Every 8th page of [first, end) of p, or all of them with step 1, gets the salt's pattern;
   the page number is written into its first word so that a page read back from the wrong
   slot shows. */
static void fill(unsigned char* p, unsigned long first, unsigned long end, unsigned long step,
                 int salt) {
    for (unsigned long i = first; i < end; i += step) {
        memset(p + i * PAGE, pattern(i, salt), PAGE);
        memcpy(p + i * PAGE, &i, sizeof i);
    }
}

static int page_right(const unsigned char* q, unsigned long i, int salt) {
    unsigned long n;
    memcpy(&n, q, sizeof n);
    if (n != i) return 0;
    unsigned char want = pattern(i, salt);
    for (unsigned k = sizeof n; k < PAGE; k += 64)
        if (q[k] != want) return 0;
    return q[PAGE - 1] == want;
}

/* Pages of [0, pages) not as the parent wrote them (salt 0), a child's own (salt child on
   every 8th page) excepted. */
static unsigned long wrong_pages(const unsigned char* p, unsigned long pages, int child) {
    unsigned long wrong = 0;
    for (unsigned long i = 0; i < pages; i++) {
        int salt = child && i % 8 == 0 ? child : 0;
        if (!page_right(p + i * PAGE, i, salt)) wrong++;
    }
    return wrong;
}

static char text[4096];

static long meminfo(const char* name) {
    if (proc_read_file("/proc/meminfo", text, sizeof text) <= 0) return -1;
    char* at = strstr(text, name);
    return at ? strtol(at + strlen(name), 0, 10) : -1;
}

/* /proc/meminfo's swap lines against sysinfo, read in turn: nothing else runs meanwhile, so
   they agree to the page. */
static void meminfo_agrees(const char* when) {
    struct sysinfo s = info();
    long total = meminfo("SwapTotal:"), free_kb = meminfo("SwapFree:"), mem = meminfo("MemTotal:");
    if (total != (long)kb(s.totalswap, &s) || free_kb != (long)kb(s.freeswap, &s) ||
        mem != (long)kb(s.totalram, &s))
        printf("swapdisk: %s: meminfo %ld/%ld/%ld kB, sysinfo %lu/%lu/%lu kB\n", when, total,
               free_kb, mem, kb(s.totalswap, &s), kb(s.freeswap, &s), kb(s.totalram, &s));
    CHECK_INT("SwapTotal", total, kb(s.totalswap, &s));
    CHECK_INT("SwapFree", free_kb, kb(s.freeswap, &s));
    CHECK_INT("MemTotal", mem, kb(s.totalram, &s));
}

static int status_of(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

int main(void) {
    long good = env_long("xswap_pages", 0);
    long quarters = env_long("xswap_quarters", 12);
    int bench = (int)env_long("xswap_bench", 0);

    CHECK_INT("swapon /dev/hda1", swapon("/dev/hda1", 0), 0);
    struct sysinfo s = info();
    CHECK_INT("good pages of the area", s.totalswap * s.mem_unit / PAGE, good);
    CHECK_INT("all of it free", s.freeswap, s.totalswap);
    char want[128];
    snprintf(want, sizeof want, "%-31s partition\t%ld\t0\t-1\n", "/dev/hda1", good * 4);
    CHECK("/proc/swaps", proc_read_file("/proc/swaps", text, sizeof text) > 0 && strstr(text, want));
    meminfo_agrees("after swapon");

    unsigned long pages = s.totalram * s.mem_unit / PAGE * (unsigned long)quarters / 4;
    printf("swapdisk: %lu KB of memory, touching %lu KB\n", kb(s.totalram, &s), pages * 4);
    unsigned char* p = mmap(0, pages * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                            -1, 0);
    CHECK("mmap", p != MAP_FAILED);
    if (p == MAP_FAILED) return tt_done();
    fill(p, 0, pages, 1, 0);
    s = info();
    unsigned long peak = s.totalswap - s.freeswap;
    printf("swapdisk: %lu KB of swap in use\n", kb(peak, &s));
    CHECK("most of it went to swap", peak * s.mem_unit / PAGE > pages / 2);
    CHECK_INT("every page reads back", wrong_pages(p, pages, 0), 0);
    meminfo_agrees("after the first pass");
    if (bench) return tt_done();

    /* Each child reads all of it, swapped or not, changes every 8th page (copies of its own,
       which go to swap too) and checks the lot again. */
    for (int child = 1; child <= 2; child++) {
        pid_t pid = fork();
        if (pid == 0) {
            if (wrong_pages(p, pages, 0)) _exit(1);
            fill(p, 0, pages, 8, child);
            if (wrong_pages(p, pages, child)) _exit(2);
            _exit(0);
        }
        CHECK_INT("the child saw the pages and changed its own", status_of(pid), 0);
    }
    CHECK_INT("the parent's pages are its own", wrong_pages(p, pages, 0), 0);
    meminfo_agrees("after the children");

    /* Keep what fits in memory with room to spare; most of it is out after the passes. */
    s = info();
    unsigned long keep = s.totalram * s.mem_unit / PAGE / 3;
    CHECK_INT("munmap the rest", munmap(p + keep * PAGE, (pages - keep) * PAGE), 0);
    s = info();
    unsigned long out = s.totalswap - s.freeswap;
    printf("swapdisk: %lu KB still on swap before swapoff\n", kb(out, &s));
    CHECK("pages still on swap", out > 0);
    CHECK_INT("swapoff", swapoff("/dev/hda1"), 0);
    s = info();
    CHECK_INT("no swap left", s.totalswap, 0);
    CHECK("/proc/swaps without areas", proc_read_file("/proc/swaps", text, sizeof text) > 0 &&
                                           !strstr(text, "/dev/hda1"));
    meminfo_agrees("after swapoff");
    CHECK_INT("the pages came back right", wrong_pages(p, keep, 0), 0);
    return tt_done();
}
