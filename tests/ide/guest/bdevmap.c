/* Mapping a disk and its last partition through their device files: the pages hold what
   read(2) returns, stores through a shared map reach the disk with msync, a private map keeps
   its stores, and a touch past the device's end is SIGBUS. The host made the disk (a pattern
   near its start, past 4 GiB and in its last kilobytes) and says where things are in the
   environment: xmap_part_start and xmap_part_sectors (hda1, ending at the disk's end) and
   xmap_high (a sector past 4 GiB). It checks the disk afterwards. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <time.h>
#include <unistd.h>

#define PAGE 4096
#define BLKGETSIZE 0x20001260
#define MS_SYNC 4
#define MADV_WILLNEED 3

static unsigned long env_ulong(const char* name) {
    const char* v = getenv(name);
    return v ? strtoul(v, 0, 0) : 0;
}

static unsigned long long size_of(int fd) {
    unsigned long sectors = 0;
    if (ioctl(fd, BLKGETSIZE, &sectors) < 0) return 0;
    return (unsigned long long)sectors * 512;
}

/* mmap2: the offset in pages reaches past 4 GiB. */
static char* map(int fd, unsigned long len, int prot, int flags, unsigned long long offset) {
    return (char*)syscall(SYS_mmap2, 0L, (long)len, (long)prot, (long)flags, (long)fd,
                          (long)(offset / PAGE));
}

static long read_at(int fd, unsigned long long offset, char* buf, unsigned long len) {
    long long at;
    if (syscall(SYS_llseek, fd, (long)(offset >> 32), (long)offset, &at, 0) < 0) return -1;
    return read(fd, buf, len);
}

/* The signal a child gets for reading p; 0 when the read works. */
static int touch_signal(volatile char* p) {
    pid_t pid = fork();
    if (pid == 0) {
        (void)*p;
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

static char want[8 * PAGE], got[8 * PAGE];

/* Each page of a map of len bytes at offset against read(2), for both kinds of map. */
static void same_as_read(int fd, unsigned long long offset, unsigned long len, const char* what) {
    CHECK_INT(what, read_at(fd, offset, want, len), (long)len);
    static const int kinds[] = {MAP_SHARED, MAP_PRIVATE};
    for (int k = 0; k < 2; k++) {
        char* p = map(fd, len, PROT_READ, kinds[k], offset);
        if (!CHECK(what, p != MAP_FAILED)) continue;
        CHECK(kinds[k] == MAP_SHARED ? "a shared map reads as read(2)" : "a private map reads as read(2)",
              memcmp(p, want, len) == 0);
        munmap(p, len);
    }
}

static void whole_disk(void) {
    int fd = open("/dev/hda", O_RDWR);
    if (!CHECK("open /dev/hda", fd >= 0)) return;
    unsigned long long size = size_of(fd);
    unsigned long long high = (unsigned long long)env_ulong("xmap_high") * 512;
    CHECK("the disk is past 4 GiB", size > (1ull << 32) && high > (1ull << 32) && high < size);

    same_as_read(fd, 0, 8 * PAGE, "the disk's first pages");
    same_as_read(fd, high, 4 * PAGE, "pages past 4 GiB");

    /* A store through a shared map of the disk's third page reaches the disk with msync. */
    char* p = map(fd, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    if (CHECK("a shared writable map", p != MAP_FAILED)) {
        memcpy(p + 2 * PAGE + 100, "stored-through-the-shared-map", 29);
        CHECK_INT("msync", syscall(SYS_msync, (long)p, 4L * PAGE, (long)MS_SYNC), 0);
        CHECK_INT("read after msync", read_at(fd, 2 * PAGE + 100, got, 29), 29);
        CHECK("read(2) sees the store", memcmp(got, "stored-through-the-shared-map", 29) == 0);
        munmap(p, 4 * PAGE);
    }
    /* A private map keeps its store to itself, past 4 GiB too. */
    p = map(fd, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, high);
    if (CHECK("a private writable map", p != MAP_FAILED)) {
        memcpy(p, "private-store", 13);
        CHECK_INT("read the same page", read_at(fd, high, got, PAGE), PAGE);
        CHECK("read(2) does not see it", memcmp(got, "private-store", 13) != 0);
        munmap(p, PAGE);
    }

    /* Pages asked for ahead come into the cache; none of them was read before. */
    p = map(fd, 4 * PAGE, PROT_READ, MAP_SHARED, high + 64 * PAGE);
    if (CHECK("a map to read ahead", p != MAP_FAILED)) {
        CHECK_INT("madvise WILLNEED", syscall(SYS_madvise, (long)p, 4L * PAGE, (long)MADV_WILLNEED), 0);
        unsigned char in_core[4] = {0};
        struct timespec pause = {0, 10000000};
        long result = 0;
        for (int tries = 0; tries < 100 && !result; tries++) {
            result = syscall(SYS_mincore, (long)p, 4L * PAGE, (long)in_core);
            if (in_core[0] & in_core[1] & in_core[2] & in_core[3] & 1) break;
            nanosleep(&pause, 0);
        }
        CHECK_INT("mincore", result, 0);
        CHECK("the pages are read in", in_core[0] & in_core[1] & in_core[2] & in_core[3] & 1);
        munmap(p, 4 * PAGE);
    }

    /* The disk's last page, with one page past the end in the same map. */
    unsigned long long last = (size - 1) & ~(unsigned long long)(PAGE - 1);
    p = map(fd, 2 * PAGE, PROT_READ, MAP_SHARED, last);
    if (CHECK("a map over the disk's end", p != MAP_FAILED)) {
        unsigned long tail = (unsigned long)(size - last);
        CHECK_INT("the disk's last bytes", read_at(fd, last, want, tail), (long)tail);
        CHECK("the last page reads as read(2)", memcmp(p, want, tail) == 0);
        CHECK_INT("a touch past the disk's end", touch_signal(p + PAGE), SIGBUS);
        munmap(p, 2 * PAGE);
    }
    close(fd);
}

static void last_partition(void) {
    int fd = open("/dev/hda1", O_RDWR);
    if (!CHECK("open /dev/hda1", fd >= 0)) return;
    unsigned long long size = size_of(fd);
    CHECK("hda1's size", size == (unsigned long long)env_ulong("xmap_part_sectors") * 512);
    CHECK("hda1 ends inside a page", size % PAGE != 0);
    unsigned long long last = size & ~(unsigned long long)(PAGE - 1);
    unsigned long tail = (unsigned long)(size - last);

    same_as_read(fd, 0, 2 * PAGE, "hda1's first pages");
    char* p = map(fd, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, last);
    if (CHECK("a shared map over hda1's end", p != MAP_FAILED)) {
        CHECK_INT("hda1's last bytes", read_at(fd, last, want, tail), (long)tail);
        CHECK("its last page reads as read(2)", memcmp(p, want, tail) == 0);
        int zero = 1;
        for (unsigned long k = tail; k < PAGE; k++) zero &= p[k] == 0;
        CHECK("the page past the partition's end reads as zero", zero);
        CHECK_INT("a touch past hda1's end", touch_signal(p + PAGE), SIGBUS);
        /* The partition's last sector, stored through the map; the bytes past the end stay
           off the disk. */
        memcpy(p + tail - 512, "the-partition's-last-sector", 27);
        memset(p + tail, 0x77, PAGE - tail);
        CHECK_INT("msync", syscall(SYS_msync, (long)p, 2L * PAGE, (long)MS_SYNC), 0);
        CHECK_INT("read back", read_at(fd, last + tail - 512, got, 512), 512);
        CHECK("the store is on hda1", memcmp(got, "the-partition's-last-sector", 27) == 0);
        munmap(p, 2 * PAGE);
    }
    close(fd);
}

/* A disk opened for reading gives no map that writes to it. */
static void read_only_open(void) {
    int fd = open("/dev/hda", O_RDONLY);
    if (!CHECK("open /dev/hda read-only", fd >= 0)) return;
    errno = 0;
    CHECK("no shared writable map", map(fd, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, 0) == MAP_FAILED);
    CHECK_INT("EACCES", errno, EACCES);
    char* p = map(fd, PAGE, PROT_READ, MAP_SHARED, 0);
    if (CHECK("a shared read-only map", p != MAP_FAILED)) {
        CHECK_INT("mprotect to writable", mprotect(p, PAGE, PROT_READ | PROT_WRITE), -1);
        munmap(p, PAGE);
    }
    close(fd);
}

int main(void) {
    read_only_open();
    whole_disk();
    last_partition();
    return tt_done();
}
