/* Swap on a small machine: swapon refuses files without the signature or with a header in the
   wrong byte order; with a swap file made by the host's mkswap, a program touches more than
   the free memory and reads every page back, children forked over swapped pages see them and
   change their own copies, and swapoff brings the pages still out back in. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/swap.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

#define PAGE 4096
/* The 2 MB file less its header and its last page, which mkswap counts as the last page and
   the header format as the end. */
#define SWAP_PAGES 510

static struct sysinfo info(void) {
    struct sysinfo s;
    memset(&s, 0, sizeof s);
    sysinfo(&s);
    if (!s.mem_unit) s.mem_unit = 1;
    return s;
}

static unsigned char pattern(unsigned long page, int salt) {
    return (unsigned char)(page * 13 + salt * 101 + 1);
}

static void fill(unsigned char* p, unsigned long pages, int salt) {
    for (unsigned long i = 0; i < pages; i++) memset(p + i * PAGE, pattern(i, salt), PAGE);
}

/* The number of pages of [first, end) whose bytes are not all their pattern. */
static unsigned long wrong_pages(const unsigned char* p, unsigned long first, unsigned long end,
                                 int salt) {
    unsigned long wrong = 0;
    for (unsigned long i = first; i < end; i++) {
        unsigned char want = pattern(i, salt);
        for (unsigned long k = 0; k < PAGE; k += 256)
            if (p[i * PAGE + k] != want) {
                wrong++;
                break;
            }
    }
    return wrong;
}

static int status_of(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

#define SWAPS_HEADER "Filename\t\t\tType\t\tSize\tUsed\tPriority\n"

/* The text of /proc/swaps, or "" when it cannot be read. */
static const char* swaps_text(void) {
    static char text[512];
    text[0] = 0;
    int fd = open("/proc/swaps", O_RDONLY);
    if (fd < 0) return text;
    long n = read(fd, text, sizeof text - 1);
    close(fd);
    text[n > 0 ? n : 0] = 0;
    return text;
}

static void bad_areas_are_refused(void) {
    errno = 0;
    CHECK_INT("no signature", swapon("/swap-nosig", 0), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    errno = 0;
    CHECK_INT("little-endian header", swapon("/swap-le", 0), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    errno = 0;
    CHECK_INT("a directory", swapon("/test", 0), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    errno = 0;
    CHECK_INT("not switched on", swapoff("/swapfile"), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    CHECK_INT("no swap yet", info().totalswap, 0);
}

/* A tmpfs file larger than the free memory: its pages go to swap through the file's table of
   swap entries, come back on reads, and swapoff returns those still out to the file. */
static void tmpfs_file_pages_swap(void) {
    CHECK_INT("mount tmpfs", mount("tmpfs", "/tmp", "tmpfs", 0, "size=24m"), 0);
    CHECK_INT("swapon for the file", swapon("/swapfile", 0), 0);
    struct sysinfo s = info();
    unsigned long pages = (s.freeram * s.mem_unit) / PAGE + SWAP_PAGES / 8;
    static unsigned char page[PAGE];
    int fd = open("/tmp/big", O_RDWR | O_CREAT, 0600);
    CHECK("create", fd >= 0);
    unsigned long written = 0, wrong = 0;
    for (unsigned long i = 0; i < pages; i++) {
        memset(page, pattern(i, 7), PAGE);
        if (write(fd, page, PAGE) != PAGE) break;
        written++;
    }
    CHECK_INT("the file was written whole", written, pages);
    s = info();
    CHECK("file pages went to swap", s.freeswap < s.totalswap);
    lseek(fd, 0, SEEK_SET);
    for (unsigned long i = 0; i < written; i++)
        if (read(fd, page, PAGE) != PAGE || page[0] != pattern(i, 7) || page[PAGE - 1] != pattern(i, 7))
            wrong++;
    CHECK_INT("the file reads back", wrong, 0);
    unsigned long keep = written > SWAP_PAGES + 128 ? written - SWAP_PAGES - 128 : written / 2;
    CHECK_INT("shrink the file", ftruncate(fd, (off_t)(keep * PAGE)), 0);
    CHECK_INT("swapoff with file pages out", swapoff("/swapfile"), 0);
    lseek(fd, 0, SEEK_SET);
    wrong = 0;
    for (unsigned long i = 0; i < keep; i++)
        if (read(fd, page, PAGE) != PAGE || page[0] != pattern(i, 7) || page[PAGE - 1] != pattern(i, 7))
            wrong++;
    CHECK_INT("the file's pages came back", wrong, 0);
    close(fd);
    CHECK_INT("unlink", unlink("/tmp/big"), 0);
    CHECK_INT("umount tmpfs", umount2("/tmp", 0), 0);
}

/* A System V shared-memory segment larger than the free memory, attached by a parent and its
   child: its pages are unmapped from both, go to swap through the segment's file, and come
   back the same to each. */
static long ipc(int call, long a, long b, long c, void* ptr) {
    return syscall(SYS_ipc, call, a, b, c, ptr, 0);
}

static void shared_segment_pages_swap(void) {
    enum { SHMAT = 21, SHMDT = 22, SHMGET = 23, SHMCTL = 24, IPC_RMID = 0 };
    CHECK_INT("swapon for the segment", swapon("/swapfile", 0), 0);
    struct sysinfo s = info();
    unsigned long pages = (s.freeram * s.mem_unit) / PAGE + SWAP_PAGES / 8;
    long id = ipc(SHMGET, 0 /* IPC_PRIVATE */, (long)(pages * PAGE), 01000 | 0600, 0);
    CHECK("shmget", id >= 0);
    unsigned long address = 0;
    CHECK_INT("shmat", ipc(SHMAT, id, 0, (long)&address, 0), 0);
    unsigned char* p = (unsigned char*)address;
    fill(p, pages, 3);
    s = info();
    CHECK("segment pages went to swap", s.freeswap < s.totalswap);
    pid_t pid = fork();
    if (pid == 0) {
        if (wrong_pages(p, 0, pages, 3)) _exit(1);
        fill(p, 64, 4);
        _exit(0);
    }
    int status = status_of(pid);
    CHECK_INT("the child saw the segment", WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    CHECK_INT("the parent sees the child's pages", wrong_pages(p, 0, 64, 4), 0);
    CHECK_INT("and its own", wrong_pages(p, 64, pages, 3), 0);
    CHECK_INT("remove the segment", ipc(SHMCTL, id, IPC_RMID, 0, 0), 0);
    CHECK_INT("shmdt", ipc(SHMDT, 0, 0, 0, p), 0);
    /* Slots held only by the swap cache go when reclaim or swapoff drops those pages; one
       still counted for the gone segment would keep swapoff looking for its owner. */
    CHECK_INT("swapoff after the segment", swapoff("/swapfile"), 0);
}

int main(void) {
    /* init mounts /proc where there is a directory for it. */
    bad_areas_are_refused();
    tmpfs_file_pages_swap();
    shared_segment_pages_swap();
    CHECK_INT("swapon the host's mkswap file", swapon("/swapfile", 0), 0);
    errno = 0;
    CHECK_INT("twice", swapon("/swapfile", 0), -1);
    CHECK_INT("EBUSY", errno, EBUSY);
    /* Each swapon without a priority takes the next lower one: this is the third. */
    CHECK_STR("/proc/swaps", swaps_text(),
              SWAPS_HEADER "/swapfile                       file\t\t2040\t0\t-3\n");
    struct sysinfo s = info();
    CHECK_INT("total swap", s.totalswap * s.mem_unit, SWAP_PAGES * PAGE);
    CHECK_INT("all of it free", s.freeswap * s.mem_unit, SWAP_PAGES * PAGE);

    /* More than is free, by an eighth of the swap area. */
    unsigned long pages = (s.freeram * s.mem_unit) / PAGE + SWAP_PAGES / 8;
    printf("mem-swap: %lu KB free, touching %lu KB\n", s.freeram * s.mem_unit / 1024,
           pages * 4);
    unsigned char* p = mmap(0, pages * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                            -1, 0);
    CHECK("mmap", p != MAP_FAILED);
    if (p == MAP_FAILED) return tt_done();
    fill(p, pages, 0);
    CHECK_INT("every page reads back", wrong_pages(p, 0, pages, 0), 0);
    s = info();
    CHECK("pages went to swap", s.freeswap < s.totalswap);
    printf("mem-swap: %lu KB of swap in use\n", (s.totalswap - s.freeswap) * s.mem_unit / 1024);

    /* Children see the parent's pages, swapped or not, and change copies of their own. */
    unsigned long part = 64;
    for (int child = 1; child <= 2; child++) {
        pid_t pid = fork();
        if (pid == 0) {
            if (wrong_pages(p, 0, pages, 0)) _exit(1);
            fill(p, part, child);
            if (wrong_pages(p, 0, part, child)) _exit(2);
            if (wrong_pages(p, part, pages, 0)) _exit(3);
            _exit(0);
        }
        int status = status_of(pid);
        CHECK("child exited", WIFEXITED(status));
        CHECK_INT("child saw and changed its pages", WEXITSTATUS(status), 0);
    }
    CHECK_INT("the parent's pages are its own", wrong_pages(p, 0, pages, 0), 0);

    /* Room for what is on swap: swapoff brings it all back. */
    unsigned long keep = pages - SWAP_PAGES - 128;
    CHECK_INT("munmap the rest", munmap(p + keep * PAGE, (pages - keep) * PAGE), 0);
    s = info();
    CHECK("some pages still on swap", s.freeswap < s.totalswap);
    CHECK_INT("swapoff", swapoff("/swapfile"), 0);
    s = info();
    CHECK_INT("no swap left", s.totalswap, 0);
    CHECK_STR("/proc/swaps without areas", swaps_text(), SWAPS_HEADER);
    CHECK_INT("the pages came back right", wrong_pages(p, 0, keep, 0), 0);
    return tt_done();
}
