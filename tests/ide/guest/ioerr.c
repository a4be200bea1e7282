/* Writes that the disk refuses must come back as I/O errors. The host marks sectors whose
   writes fail (the drive's bad-write fault) and names the case in xioerr:
     raw      /dev/hda: sectors xbad.. fail, xgood.. write; fsync, fdatasync and O_SYNC;
              then a write the device refuses once made read-only
     sector   xdev (/dev/hda): pages each over one bad sector, xmult sectors per interrupt
     ext2     /dev/hda1 as ext2: /bad's blocks fail, /good's write
     inode    ext2 whose inode-table block of /bad fails: an O_SYNC write that grows /bad
     ext3     the same on ext3, the first failure by fsync or O_SYNC (xfirst): it aborts the
              journal and nothing after it claims success
     journal  ext3 whose log blocks fail: the first commit aborts the journal
     checkpoint  ext3 whose inode-table block of /bad fails: a committed chmod cannot be
              written home, and the log keeps it for recovery
   Every case ends by showing that the kernel and the rest of the disk still work; the host
   checks the sectors and the volume afterwards. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <tavektest.h>
#include <unistd.h>

#define MS_SYNC 4
#define BLKROSET 0x2000125d
#define HDIO_SET_MULTCOUNT 0x321

static unsigned char buf[4096], back[4096];

static long env_long(const char* name, long fallback) {
    const char* v = getenv(name);
    return v ? strtol(v, 0, 0) : fallback;
}

static void fill(unsigned char* p, int seed) {
    for (int i = 0; i < 4096; i++) p[i] = (unsigned char)(seed * 13 + i * 7 + (i >> 9));
}

static long put(int fd, long long at, int seed) {
    fill(buf, seed);
    long long result;
    if (syscall(SYS_llseek, fd, (unsigned long)(at >> 32), (unsigned long)at, &result, 0) < 0) return -1;
    return write(fd, buf, sizeof buf);
}

/* -1 with errno EIO, as the caller is owed for a write that did not reach the disk. */
static int eio(long result) { return result == -1 && errno == EIO; }

static int sync_fd(int fd) { return syscall(SYS_fsync, fd) < 0 ? -1 : 0; }

/* A shared mapping of the page at `at`, changed and synced. */
static long msync_page(int fd, long long at, int seed) {
    unsigned char* p = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)at);
    if (p == MAP_FAILED) return -2;
    fill(p, seed);
    errno = 0;
    long r = syscall(SYS_msync, p, 4096, MS_SYNC);
    int saved = errno;
    munmap(p, 4096);
    errno = saved;
    return r;
}

/* The ways of asking for the data on the disk, each at a page of the bad range of its own
   (msync only on files: a block device's pages are not mapped). */
static void bad_writes(const char* path, long long at, int mapped) {
    int fd = open(path, O_RDWR);
    CHECK("open the file over the bad sectors", fd >= 0);
    CHECK_INT("the write itself goes to the cache", put(fd, at, 1), 4096);
    errno = 0;
    CHECK("fsync over bad sectors: EIO", eio(sync_fd(fd)));
    CHECK_INT("fdatasync write", put(fd, at + 12288, 4), 4096);
    errno = 0;
    CHECK("fdatasync over bad sectors: EIO", eio(syscall(SYS_fdatasync, fd)));
    errno = 0;
    if (mapped) {
        CHECK("msync(MS_SYNC) over bad sectors: EIO", eio(msync_page(fd, at + 8192, 3)));
        /* Written back by sync(2) with nobody waiting: the next fsync hears of it, once. */
        unsigned char* p = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)(at + 16384));
        CHECK("map another page", p != MAP_FAILED);
        if (p != MAP_FAILED) {
            fill(p, 9);
            munmap(p, 4096);
        }
        sync();
        errno = 0;
        CHECK("fsync after a failed write-back by sync(2): EIO", eio(sync_fd(fd)));
        CHECK_INT("the next fsync has nothing more to tell", sync_fd(fd), 0);
    }
    close(fd);
    fd = open(path, O_RDWR | O_SYNC);
    CHECK("open O_SYNC", fd >= 0);
    errno = 0;
    CHECK("O_SYNC write over bad sectors: EIO", eio(put(fd, at + 4096, 2)));
    close(fd);
}

/* Written back with nobody waiting, by sync(2) and then by the flusher's age rule: the
   file's next fsync hears of each failure once, and a file whose write reached the disk is
   not blamed for its neighbour's. */
static void background_writes(const char* path, long long at, const char* good, long long good_at) {
    int fd = open(path, O_RDWR), gd = open(good, O_RDWR);
    CHECK("open a file over bad sectors and one over good ones", fd >= 0 && gd >= 0);
    CHECK_INT("a write over bad sectors goes to the cache", put(fd, at, 12), 4096);
    CHECK_INT("a write over good sectors goes to the cache", put(gd, good_at, 13), 4096);
    sync();
    errno = 0;
    CHECK("fsync after sync(2) failed to write the buffers: EIO", eio(sync_fd(fd)));
    CHECK_INT("the next fsync has nothing more to tell", sync_fd(fd), 0);
    CHECK_INT("the file whose write reached the disk is not blamed", sync_fd(gd), 0);
    CHECK_INT("another write over bad sectors", put(fd, at + 4096, 14), 4096);
    struct timespec past_the_age = {40, 0};
    nanosleep(&past_the_age, 0);
    errno = 0;
    CHECK("fdatasync after the flusher failed to write the buffers: EIO",
          eio(syscall(SYS_fdatasync, fd)));
    CHECK_INT("the next fsync has nothing more to tell", sync_fd(fd), 0);
    CHECK_INT("the good file is still not blamed", sync_fd(gd), 0);
    close(fd);
    close(gd);
}

static void good_write(const char* path, long long at, int seed) {
    int fd = open(path, O_RDWR);
    CHECK("open the file over good sectors", fd >= 0);
    CHECK_INT("write over good sectors", put(fd, at, seed), 4096);
    CHECK_INT("fsync over good sectors", sync_fd(fd), 0);
    memset(back, 0, sizeof back);
    CHECK("read back", lseek(fd, (off_t)at, SEEK_SET) == (off_t)at && read(fd, back, 4096) == 4096 &&
                           memcmp(back, buf, 4096) == 0);
    close(fd);
}

static void raw(void) {
    long long bad = env_long("xbad", 0) * 512LL, good = env_long("xgood", 0) * 512LL;
    good_write("/dev/hda", good, 5);
    bad_writes("/dev/hda", bad, 0);
    background_writes("/dev/hda", bad + 16384, "/dev/hda1", 1 << 20);
    /* The bad sectors still read (their old contents), and the good ones still write. */
    int fd = open("/dev/hda", O_RDONLY);
    CHECK("a read over the bad sectors", fd >= 0 && lseek(fd, (off_t)bad, SEEK_SET) == (off_t)bad &&
                                             read(fd, back, 4096) == 4096);
    close(fd);
    good_write("/dev/hda", good + 4096, 6);
    /* A write the device refuses (made read-only after it) is no success either. */
    int on = 1, off = 0;
    fd = open("/dev/hda", O_RDWR);
    CHECK_INT("a write goes to the cache", put(fd, good + 8192, 7), 4096);
    CHECK_INT("make the device read-only", ioctl(fd, BLKROSET, &on), 0);
    errno = 0;
    CHECK("fsync of a write the read-only device refused: EIO", eio(sync_fd(fd)));
    CHECK_INT("the next fsync has nothing more to tell", sync_fd(fd), 0);
    CHECK_INT("writable again", ioctl(fd, BLKROSET, &off), 0);
    close(fd);
}

/* Pages whose write the drive stops at one bad sector: the first, a middle and the last
   sector of the page's request, one sector or one multiple block (xmult) per interrupt.
   The host checks which buffers the kernel reported failed and what reached the disk. */
static void one_bad_sector(void) {
    long long at = env_long("xbad", 0) * 512LL;
    int disk = open("/dev/hda", O_RDONLY);
    CHECK_INT("the drive's multiple count", ioctl(disk, HDIO_SET_MULTCOUNT, env_long("xmult", 0)), 0);
    close(disk);
    int fd = open(getenv("xdev") ? getenv("xdev") : "/dev/hda", O_RDWR);
    CHECK("open the device", fd >= 0);
    for (int n = 0; n < 3; n++) {
        CHECK_INT("a page over one bad sector goes to the cache", put(fd, at + n * 4096, 20 + n), 4096);
        errno = 0;
        CHECK("its fsync: EIO", eio(sync_fd(fd)));
        CHECK_INT("the next fsync has nothing more to tell", sync_fd(fd), 0);
    }
    close(fd);
}

/* ext3 in ordered mode: the first write that cannot reach the disk aborts the journal, and
   from then on nothing claims to be on the disk. */
static void ext3_bad_writes(const char* first) {
    int fd;
    errno = 0;
    if (!strcmp(first, "osync")) {
        fd = open("/mnt/bad", O_RDWR | O_SYNC);
        CHECK("O_SYNC write over bad sectors: EIO", eio(put(fd, 0, 2)));
    } else {
        fd = open("/mnt/bad", O_RDWR);
        CHECK_INT("the write itself goes to the cache", put(fd, 0, 1), 4096);
        CHECK("fsync over bad sectors: EIO", eio(sync_fd(fd)));
    }
    close(fd);
    fd = open("/mnt/bad", O_RDWR);
    put(fd, 4096, 4);
    errno = 0;
    CHECK("fsync after the abort: EIO", eio(sync_fd(fd)));
    CHECK("msync(MS_SYNC) after the abort fails", msync_page(fd, 8192, 3) != 0);
    close(fd);
}

/* The data reaches the disk, the inode that records the new size cannot. */
static void inode_write(void) {
    CHECK_INT("mount /dev/hda1", mount("/dev/hda1", "/mnt", "ext2", 0, 0), 0);
    int fd = open("/mnt/bad", O_RDWR | O_SYNC);
    CHECK("open O_SYNC", fd >= 0);
    errno = 0;
    CHECK("an O_SYNC write whose inode fails: EIO", eio(put(fd, 65536, 10)));
    close(fd);
    fd = open("/mnt/bad", O_RDWR);
    CHECK_INT("a write that grows the file again", put(fd, 69632, 11), 4096);
    errno = 0;
    CHECK("fsync whose inode fails: EIO", eio(sync_fd(fd)));
    close(fd);
    CHECK_INT("umount", umount2("/mnt", 0), 0);
}

/* The change is committed to the log; its write home fails when the volume is synced and
   unmounted. The host finds the volume still asking for recovery, and the mode in its log. */
static void checkpoint_write(void) {
    CHECK_INT("mount /dev/hda1", mount("/dev/hda1", "/mnt", "ext3", 0, 0), 0);
    CHECK_INT("chmod /mnt/bad 0600", chmod("/mnt/bad", 0600), 0);
    syscall(SYS_sync);
    syscall(SYS_sync);
    CHECK_INT("umount", umount2("/mnt", 0), 0);
}

static void volume(const char* type, const char* which) {
    CHECK_INT("mount /dev/hda1", mount("/dev/hda1", "/mnt", type, 0, 0), 0);
    if (!strcmp(which, "journal")) {
        /* The commit of the good file's change cannot reach the log. */
        int fd = open("/mnt/good", O_RDWR);
        CHECK_INT("a write goes to the cache", put(fd, 0, 7), 4096);
        errno = 0;
        CHECK("fsync with a broken log: EIO", eio(sync_fd(fd)));
        close(fd);
    } else {
        good_write("/mnt/good", 0, 5);
        if (!strcmp(type, "ext2")) {
            bad_writes("/mnt/bad", 0, 1);
            background_writes("/mnt/bad", 20480, "/mnt/good", 8192);
        } else {
            ext3_bad_writes(getenv("xfirst") ? getenv("xfirst") : "fsync");
        }
    }
    if (!strcmp(type, "ext2")) {
        good_write("/mnt/good", 4096, 6);
    } else {
        int fd = open("/mnt/good", O_RDWR);
        errno = 0;
        long w = put(fd, 8192, 8);
        int s = sync_fd(fd);
        CHECK("after the abort no write and fsync both succeed", w != 4096 || s != 0);
        close(fd);
    }
    CHECK_INT("umount", umount2("/mnt", 0), 0);
}

int main(void) {
    const char* which = getenv("xioerr");
    if (!which) which = "";
    if (!strcmp(which, "raw")) raw();
    else if (!strcmp(which, "sector")) one_bad_sector();
    else if (!strcmp(which, "ext2")) volume("ext2", which);
    else if (!strcmp(which, "inode")) inode_write();
    else if (!strcmp(which, "checkpoint")) checkpoint_write();
    else if (!strcmp(which, "ext3") || !strcmp(which, "journal")) volume("ext3", which);
    else CHECK("a known case", 0);
    return tt_done();
}
