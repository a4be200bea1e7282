/* Raw devices over RAM disk 1: binding through the control minor, sector-aligned reads and
   writes that bypass the buffer cache, the end of the device, and the block driver's ioctl
   reached through a raw minor. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

/* Takes one raw minor through its whole life: unbound, bound to RAM disk 1, open, closed and
   unbound again. Data written through the block device is read through the raw one and the other
   way round, so each path checks the other. Failed calls are mostly turned into negative errno
   values, which lets one integer check cover both success and a particular error. The steps depend
   on their order, since a minor cannot be bound anew while it is open. */
#define RAW_BIND 0x2000ac00
#define RAW_QUERY_BIND 0x2000ac01
#define BLKGETSIZE 0x20001260
#define BLKSSZGET 0x20001268
/* Must equal the size the RAM disk is booted with, as the checks at the end of the device are
   computed from it. */
#define DISK_BYTES (4096 * 1024)

/* The explicit padding puts the 64-bit fields at byte 8 on every ABI. */
struct raw_request {
    int raw_minor;
    int padding;
    unsigned long long block_major, block_minor;
};

static int bind(int ctl, int raw, unsigned long long major, unsigned long long minor) {
    struct raw_request r = {raw, 0, major, minor};
    return ioctl(ctl, RAW_BIND, &r) < 0 ? -errno : 0;
}

/* User buffers on the sector grid, which raw transfers need. */
static char area[2 * 600 * 1024 + 65536 + 4096 + 4 * 4096];
static size_t area_used;

/* Hands out page-aligned pieces of area in order and never takes one back. After a 1024-byte
   request the next piece starts at the following page boundary. The requests made in main must fit
   in area together with this rounding. */
static char* aligned(size_t size) {
    char* p = (char*)(((uintptr_t)(area + area_used) + 4095) & ~(uintptr_t)4095);
    area_used = (size_t)(p - area) + size;
    return p;
}

/* The i * 7 part repeats every 256 bytes, so i >> 9 is added to tell neighbouring 512-byte blocks
   apart. With seed 3, byte 0 is 3 and byte 512 is 4. */
static void pattern(char* p, size_t size, unsigned seed) {
    for (size_t i = 0; i < size; i++) p[i] = (char)(i * 7 + seed + (i >> 9));
}

/* A failed seek gives -1000, which no errno value used here can be mistaken for. */
static long pread_at(int fd, char* buffer, size_t size, off_t at) {
    if (lseek(fd, at, SEEK_SET) != at) return -1000;
    long n = read(fd, buffer, size);
    return n < 0 ? -errno : n;
}

int main(void) {
    /* The root is read-only: the device nodes go on a tmpfs. */
    CHECK_INT("tmpfs on /tmp", mount("none", "/tmp", "tmpfs", 0, 0), 0);
    mknod("/tmp/rawctl", S_IFCHR | 0600, (162 << 8) | 0);
    mknod("/tmp/raw1", S_IFCHR | 0600, (162 << 8) | 1);
    mknod("/tmp/ram1", S_IFBLK | 0600, (1 << 8) | 1);
    int ctl = open("/tmp/rawctl", O_RDWR);
    CHECK("the control minor opens", ctl >= 0);

    /* The 7s are there to be overwritten: zeros afterwards show that the query filled in the
       answer. */
    struct raw_request q = {1, 0, 7, 7};
    CHECK_INT("query of an unbound minor", ioctl(ctl, RAW_QUERY_BIND, &q), 0);
    CHECK("unbound reads 0, 0", q.block_major == 0 && q.block_minor == 0);
    errno = 0;
    CHECK("opening an unbound minor", open("/tmp/raw1", O_RDONLY) < 0 && errno == ENODEV);
    /* Block major 0 is refused here because the minor is not 0; the pair 0, 0 is the request to
       unbind, used near the end. */
    static const struct { const char* what; int raw; unsigned long long major, minor; } bad[] = {
        {"raw minor 0", 0, 1, 1}, {"raw minor 256", 256, 1, 1}, {"block major 0 with minor 5", 1, 0, 5},
        {"block major 256", 1, 256, 0}, {"block minor 256", 1, 1, 256},
    };
    for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++)
        CHECK_INT(bad[i].what, bind(ctl, bad[i].raw, bad[i].major, bad[i].minor), -EINVAL);
    CHECK_INT("an unknown control ioctl", ioctl(ctl, 0x2000ac07, &q) < 0 ? -errno : 0, -EINVAL);
    CHECK_INT("a request at a bad address", ioctl(ctl, RAW_BIND, (void*)8) < 0 ? -errno : 0, -EFAULT);
    /* Privilege is dropped in a child so that the parent can still bind later. The child inherits
       the open control descriptor, so the refusal comes from the ioctl and not from the open. */
    pid_t child = fork();
    if (child == 0) {
        setuid(1000);
        _exit(bind(ctl, 1, 1, 1) == -EPERM ? 0 : 1);
    }
    /* Stays non-zero if waitpid fails, so the check below fails too. */
    int status = -1;
    waitpid(child, &status, 0);
    CHECK_INT("binding needs privilege", status, 0);

    /* What the block device holds, written through it. */
    char* data = aligned(65536);
    pattern(data, 65536, 3);
    int blk = open("/tmp/ram1", O_RDWR);
    CHECK("RAM disk 1 opens", blk >= 0);
    /* The transfer unit of a raw device is its block device's sector: 1 KB on a RAM disk. */
    int ss = 0;
    CHECK_INT("BLKSSZGET", ioctl(blk, BLKSSZGET, &ss), 0);
    CHECK_INT("RAM disk sectors", ss, 1024);
    CHECK_INT("block write", write(blk, data, 65536), 65536);
    close(blk);

    CHECK_INT("bind raw1 to RAM disk 1", bind(ctl, 1, 1, 1), 0);
    q.raw_minor = 1;
    CHECK_INT("query", ioctl(ctl, RAW_QUERY_BIND, &q), 0);
    CHECK("bound to 1, 1", q.block_major == 1 && q.block_minor == 1);
    int raw = open("/tmp/raw1", O_RDWR);
    CHECK("raw1 opens", raw >= 0);
    CHECK_INT("rebinding while open", bind(ctl, 1, 1, 2), -EBUSY);

    /* Room for two 600 KB halves: the first is written out, the second receives what is read back. */
    char* buf = aligned(2 * 600 * 1024);
    CHECK_INT("a sector at 0", pread_at(raw, buf, ss, 0), ss);
    CHECK("it holds what the block device wrote", !memcmp(buf, data, ss));
    CHECK_INT("8 sectors from sector 3", pread_at(raw, buf, 8 * ss, 3 * ss), 8 * ss);
    CHECK("the same bytes", !memcmp(buf, data + 3 * ss, 8 * ss));
    CHECK_INT("position 256", pread_at(raw, buf, ss, 256), -EINVAL);
    /* 512 is a multiple of the usual sector but only half of this disk's, so it is refused. */
    CHECK_INT("512 bytes of a 1 KB sector", pread_at(raw, buf, 512, 0), -EINVAL);
    CHECK_INT("size 100", pread_at(raw, buf, 100, 0), -EINVAL);
    CHECK_INT("a user buffer off the sector grid", pread_at(raw, buf + 512, ss, 0), -EINVAL);
    CHECK_INT("size 0", pread_at(raw, buf, 0, 0), 0);

    /* A write lands on the disk where the block device then finds it. */
    char* out = aligned(1024);
    pattern(out, 1024, 99);
    lseek(raw, 4096, SEEK_SET);
    CHECK_INT("raw write of one sector", write(raw, out, 1024), 1024);
    CHECK_INT("the position moved on", lseek(raw, 0, SEEK_CUR), 5120);
    blk = open("/tmp/ram1", O_RDONLY);
    lseek(blk, 4096, SEEK_SET);
    CHECK_INT("block read", read(blk, buf, 1024), 1024);
    CHECK("the block device sees the raw write", !memcmp(buf, out, 1024));
    close(blk);

    /* More than one chunk of 1024 sectors in one call. */
    pattern(buf, 600 * 1024, 5);
    lseek(raw, 0, SEEK_SET);
    /* 600 KB is 1200 sectors of 512 bytes, so 176 remain after the first 1024. */
    CHECK_INT("a 600 KB write", write(raw, buf, 600 * 1024), 600 * 1024);
    char* back = buf + 600 * 1024;
    CHECK_INT("a 600 KB read", pread_at(raw, back, 600 * 1024, 0), 600 * 1024);
    CHECK("the 600 KB came back", !memcmp(back, buf, 600 * 1024));

    CHECK_INT("a read at the end", pread_at(raw, buf, ss, DISK_BYTES), -ENXIO);
    /* Only the last sector exists, so one of the four asked for is returned instead of an error. */
    CHECK_INT("a read across the end", pread_at(raw, buf, 4 * ss, DISK_BYTES - ss), ss);
    CHECK_INT("size 0 at the end", pread_at(raw, buf, 0, DISK_BYTES), 0);

    long sectors = 0;
    CHECK_INT("the block driver's ioctl without a file", ioctl(raw, BLKGETSIZE, &sectors), 0);
    CHECK_INT("its size in sectors", sectors, DISK_BYTES / 512);
    close(raw);
    /* Succeeds only because raw was closed just before; while it was open, a bind gave -EBUSY. */
    CHECK_INT("rebinding once closed", bind(ctl, 1, 0, 0), 0);
    errno = 0;
    CHECK("unbound again", open("/tmp/raw1", O_RDONLY) < 0 && errno == ENODEV);
    close(ctl);
    /* Comes after the last close, as an open device node would keep the tmpfs busy. */
    umount2("/tmp", 0);
    return tt_done();
}
