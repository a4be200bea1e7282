/* The floppy from a program. The host made the disk and says in the environment what to
   expect: xfd_dev (the device node's minor), xfd_hash (FNV-1a of every block before any
   change) and xfd_do, a list of steps: "read", "patch" (apply /patch: records of a 32-bit
   block number and 512 bytes), "format", "refuse", "protect", "params", "change", "eio", "flush",
   "rawtrack", "swapwp", "empty" (the drive holds no disk), "ejectwrite" (the disk leaves while
   track 3 is written back, another comes xfd_wait seconds after), "race" (the disk read while
   another process opens the drive again and again), "fmtloop" (blocks written while another
   process formats a track again and again), "unplug" (the drive is taken off the cable while
   the program holds it open), "gonewait" (the same while other processes read, format and
   open the drive). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <time.h>
#include <unistd.h>

#define FDGETPRM 0x401c0204
#define FDFMTBEG 0x20000247
#define FDFMTTRK 0x800c0248
#define FDFMTEND 0x20000249
#define FDFLUSH 0x2000024b
#define HDIO_GETGEO 0x301
#define BLKGETSIZE 0x20001260
#define FDRAWTRACK 0x5254524b

static char node[32];

static long env_long(const char* name, long fallback) {
    const char* v = getenv(name);
    return v ? (long)strtoul(v, 0, 0) : fallback;
}

static int open_minor(int minor, int flags) {
    snprintf(node, sizeof node, "/dev/fd%d", minor);
    return open(node, flags);
}

static unsigned fnv(unsigned h, const unsigned char* p, int n) {
    for (int i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return h;
}

static unsigned char block[512];

static void read_all(int minor) {
    int fd = open_minor(minor, O_RDONLY);
    CHECK("the floppy opens for reading", fd >= 0);
    long sectors = -1;
    CHECK("its size", ioctl(fd, BLKGETSIZE, &sectors) == 0 && sectors == env_long("xfd_blocks", 0));
    unsigned h = 2166136261u;
    long got = 0;
    while (read(fd, block, 512) == 512) {
        h = fnv(h, block, 512);
        got++;
    }
    CHECK_INT("every block read", got, env_long("xfd_blocks", 0));
    CHECK_INT("what the host put there", h, (unsigned)env_long("xfd_hash", 0));
    close(fd);
}

static void patch(int minor) {
    int p = open("/patch", O_RDONLY);
    CHECK("the patch", p >= 0);
    int fd = open_minor(minor, O_RDWR);
    CHECK("the floppy opens for writing", fd >= 0);
    unsigned char rec[516];
    int n = 0;
    while (read(p, rec, 516) == 516) {
        unsigned b;
        memcpy(&b, rec, 4);
        long long off = (long long)b * 512, res;
        syscall(SYS_llseek, fd, (unsigned long)(off >> 32), (unsigned long)off, &res, 0);
        if (write(fd, rec + 4, 512) == 512) n++;
    }
    CHECK("every patched block written", n > 0);
    CHECK("fsync", syscall(SYS_fsync, fd) == 0);
    close(fd);
    close(p);
    printf("floppy: patched %d blocks\n", n);
}

static void format(int minor) {
    int ro = open_minor(minor, O_RDONLY);
    errno = 0;
    CHECK("no format begin for a reader", ioctl(ro, FDFMTBEG, 0) < 0 && errno == EBADF);
    CHECK("nor a format of a track", ioctl(ro, FDFMTTRK, 3) < 0 && errno == EBADF);
    close(ro);
    int fd = open_minor(minor, O_RDWR);
    CHECK("opens for formatting", fd >= 0);
    CHECK_INT("format begin", ioctl(fd, FDFMTBEG, 0), 0);
    errno = 0;
    CHECK("no track -1", ioctl(fd, FDFMTTRK, -1) < 0 && errno == EINVAL);
    errno = 0;
    CHECK("no track 160", ioctl(fd, FDFMTTRK, 160) < 0 && errno == EINVAL);
    CHECK_INT("track 3", ioctl(fd, FDFMTTRK, 3), 0);
    CHECK_INT("format end", ioctl(fd, FDFMTEND, 0), 0);
    close(fd);
}

static void params(void) {
    static const struct { int minor; long blocks; } want[] = {
        {0, 1760}, {4, 1440}, {1, 3520}, {5, 2880}, {2, 880}, {6, 720}};
    for (unsigned i = 0; i < sizeof want / sizeof want[0]; i++) {
        int fd = open_minor(want[i].minor, O_RDONLY | O_NONBLOCK);
        unsigned p[7] = {0};
        CHECK(node, fd >= 0 && ioctl(fd, FDGETPRM, p) == 0 && p[0] == (unsigned)want[i].blocks);
        if (fd >= 0) close(fd);
    }
    errno = 0;
    CHECK("no drive 3", open_minor(3, O_RDONLY) < 0 && errno == ENODEV);
    int a = open_minor(0, O_RDONLY | O_NONBLOCK);
    errno = 0;
    CHECK("not both layouts of one drive at once", open_minor(4, O_RDONLY) < 0 && errno == EBUSY);
    close(a);
    errno = 0;
    CHECK("no minor 8", open_minor(8, O_RDONLY) < 0 && errno == ENXIO);
}

static void refuse_raw(int minor) {
    /* Drive 1's last track is not drive 0's to read. */
    static unsigned char raw[30000];
    int fd = open_minor(minor, O_RDONLY);
    read(fd, block, 512);
    CHECK_INT("the raw track of this drive", ioctl(fd, FDRAWTRACK, raw), 14716);
    close(fd);
    int other = open_minor(1, O_RDONLY | O_NONBLOCK);
    errno = 0;
    CHECK("not another drive's", ioctl(other, FDRAWTRACK, raw) < 0 && errno == ENODATA);
    close(other);
}

int main(void) {
    int minor = (int)env_long("xfd_dev", 0);
    const char* steps = getenv("xfd_do");
    if (!steps) steps = "read";
    if (strstr(steps, "params")) params();
    if (strstr(steps, "race")) {
        /* The opener's looks at the protect and change lines come while the reader's motor
           spins up, its head steps and its tracks come in. */
        pid_t opener = fork();
        if (opener == 0) {
            for (;;) {
                int fd = open_minor(minor, O_RDWR);
                if (fd >= 0) close(fd);
            }
        }
        CHECK("the opener started", opener > 0);
        read_all(minor);
        kill(opener, SIGKILL);
        waitpid(opener, 0, 0);
    } else if (strstr(steps, "read")) {
        read_all(minor);
    }
    if (strstr(steps, "fmtloop")) {
        /* Tracks 3 to 6 written a block at a time while another process formats track 100
           again and again: its format takes the track buffer between the writer's load of a
           track and its change of a block there. */
        pid_t former = fork();
        if (former == 0) {
            int f = open_minor(minor, O_RDWR);
            for (;;) ioctl(f, FDFMTTRK, 100);
        }
        CHECK("the formatter started", former > 0);
        int fd = open_minor(minor, O_RDWR);
        CHECK("opens for writing", fd >= 0);
        int n = 0;
        for (int b = 33; b < 77; b++) {
            for (int k = 0; k < 512; k++) block[k] = (unsigned char)(b * 13 + k + 1);
            long long res;
            syscall(SYS_llseek, fd, 0, (unsigned long)b * 512, &res, 0);
            if (write(fd, block, 512) == 512 && syscall(SYS_fsync, fd) == 0) n++;
        }
        kill(former, SIGKILL);
        waitpid(former, 0, 0);
        CHECK_INT("every block written", n, 44);
        CHECK_INT("the flush", ioctl(fd, FDFLUSH, 0), 0);
        close(fd);
    }
    if (strstr(steps, "patch")) patch(minor);
    if (strstr(steps, "format")) format(minor);
    if (strstr(steps, "rawtrack")) refuse_raw(minor);
    if (strstr(steps, "flush")) {
        /* Nothing was read or written: the buffer holds no track to write back. */
        int fd = open_minor(minor, O_RDWR);
        CHECK_INT("a flush before any transfer", ioctl(fd, FDFLUSH, 0), 0);
        /* Track 2 in the buffer, then the head back on track 0 without a load. */
        long long res;
        syscall(SYS_llseek, fd, 0, 30 * 512, &res, 0);
        CHECK("block 30", read(fd, block, 512) == 512 && block[0] == 209);
        CHECK_INT("format begin recalibrates", ioctl(fd, FDFMTBEG, 0), 0);
        CHECK_INT("a flush of the clean buffer", ioctl(fd, FDFLUSH, 0), 0);
        syscall(SYS_llseek, fd, 0, 0, &res, 0);
        CHECK("block 0 is track 0's", read(fd, block, 512) == 512 && block[0] == 0 && block[1] == 1);
        close(fd);
    }
    if (strstr(steps, "protect")) {
        errno = 0;
        CHECK("a protected disk does not open for writing",
              open_minor(minor, O_RDWR) < 0 && errno == EROFS);
        int fd = open_minor(minor, O_RDONLY);
        CHECK("but for reading", fd >= 0 && read(fd, block, 512) == 512);
        close(fd);
    }
    if (strstr(steps, "eio")) {
        int fd = open_minor(minor, O_RDONLY);
        long long off = env_long("xfd_bad_block", 0) * 512LL, res;
        syscall(SYS_llseek, fd, (unsigned long)(off >> 32), (unsigned long)off, &res, 0);
        errno = 0;
        CHECK("a damaged track gives an I/O error", read(fd, block, 512) < 0 && errno == EIO);
        syscall(SYS_llseek, fd, 0, 0, &res, 0);
        CHECK("a sound one reads", read(fd, block, 512) == 512);
        close(fd);
    }
    if (strstr(steps, "empty")) {
        int fd = open_minor(minor, O_RDONLY);
        errno = 0;
        CHECK("an empty drive gives an I/O error", read(fd, block, 512) < 0 && errno == EIO);
        close(fd);
    }
    if (strstr(steps, "ejectwrite")) {
        int fd = open_minor(minor, O_RDWR);
        CHECK("opens for writing", fd >= 0);
        long long res;
        syscall(SYS_llseek, fd, 0, 34 * 512, &res, 0);
        CHECK("block 34 of the first disk", read(fd, block, 512) == 512 && block[0] == 0xa1);
        printf("floppy: ready eject\n");
        /* Track 3 written back again and again until the disk is gone under a write. */
        int failed = 0;
        time_t took = 0;
        for (int n = 0; n < 400 && !failed; n++) {
            memset(block, n & 0xff, 512);
            syscall(SYS_llseek, fd, 0, 34 * 512, &res, 0);
            CHECK("block 34 written", write(fd, block, 512) == 512);
            CHECK("fsync", syscall(SYS_fsync, fd) == 0);
            time_t t0 = time(0);
            errno = 0;
            failed = ioctl(fd, FDFLUSH, 0) < 0;
            took = time(0) - t0;
        }
        CHECK("a write the disk left fails the flush", failed && errno == EIO);
        CHECK("and soon", took <= 3);
        close(fd);
        struct timespec ts = {env_long("xfd_wait", 3), 0};
        nanosleep(&ts, 0);
        fd = open_minor(minor, O_RDONLY);
        syscall(SYS_llseek, fd, 0, 34 * 512, &res, 0);
        CHECK("the next disk's block 34", read(fd, block, 512) == 512 && block[0] == 0xb2);
        close(fd);
    }
    if (strstr(steps, "swapwp")) {
        /* Opened for writing, then the disk is swapped for a protected one. */
        int fd = open_minor(minor, O_RDWR);
        CHECK("opens for formatting", fd >= 0);
        printf("floppy: ready change\n");
        struct timespec ts = {env_long("xfd_wait", 3), 0};
        nanosleep(&ts, 0);
        errno = 0;
        CHECK("formatting a track the disk refuses fails", ioctl(fd, FDFMTTRK, 3) < 0 && errno == EIO);
        close(fd);
    } else if (strstr(steps, "gonewait")) {
        /* Readers and a formatter wait for the controller behind an opener that finds the
           drive gone: they looked at the drive's geometry before they waited. */
        int fd = open_minor(minor, O_RDONLY);
        CHECK("the drive's block 0", read(fd, block, 512) == 512 && block[0] == 0xa1);
        pid_t kids[3];
        kids[0] = fork();
        if (kids[0] == 0) {
            int f = open_minor(minor, O_RDWR);
            for (;;) ioctl(f, FDFMTTRK, 100);
        }
        kids[1] = fork();
        if (kids[1] == 0) {
            for (;;) {
                int f = open_minor(minor, O_RDONLY);
                if (f >= 0) close(f);
            }
        }
        kids[2] = fork();
        if (kids[2] == 0) {
            for (long b = 1;; b = b % 1759 + 1) {
                long long res;
                syscall(SYS_llseek, fd, 0, (unsigned long)b * 512, &res, 0);
                read(fd, block, 512);
            }
        }
        CHECK("the others started", kids[0] > 0 && kids[1] > 0 && kids[2] > 0);
        printf("floppy: ready change\n");
        time_t end = time(0) + env_long("xfd_wait", 3);
        for (long b = 880; time(0) < end; b = b % 1759 + 1) {
            long long res;
            syscall(SYS_llseek, fd, 0, (unsigned long)b * 512, &res, 0);
            read(fd, block, 512);
        }
        for (int k = 0; k < 3; k++) {
            kill(kids[k], SIGKILL);
            waitpid(kids[k], 0, 0);
        }
        errno = 0;
        int again = open_minor(minor, O_RDONLY);
        CHECK("a drive that is gone does not open", again < 0 && errno == ENODEV);
        if (again >= 0) close(again);
        close(fd);
    } else if (strstr(steps, "unplug")) {
        int fd = open_minor(minor, O_RDONLY);
        CHECK("the drive's block 0", read(fd, block, 512) == 512 && block[0] == 0xa1);
        printf("floppy: ready change\n");
        struct timespec ts = {env_long("xfd_wait", 3), 0};
        nanosleep(&ts, 0);
        errno = 0;
        int again = open_minor(minor, O_RDONLY);
        CHECK("a drive that is gone does not open", again < 0 && errno == ENODEV);
        if (again >= 0) close(again);
        long sectors = -1;
        errno = 0;
        CHECK("the file still open has no size", ioctl(fd, BLKGETSIZE, &sectors) < 0 && errno == ENODEV);
        long long res;
        syscall(SYS_llseek, fd, 0, 34 * 512, &res, 0);
        errno = 0;
        CHECK("nor reads anything", read(fd, block, 512) <= 0);
        errno = 0;
        unsigned char prm[28];
        CHECK("nor has parameters", ioctl(fd, FDGETPRM, prm) < 0 && errno == ENODEV);
        close(fd);
    } else if (strstr(steps, "change")) {
        int fd = open_minor(minor, O_RDONLY);
        CHECK("the first disk's block 0", read(fd, block, 512) == 512 && block[0] == 0xa1);
        close(fd);
        printf("floppy: ready change\n");
        struct timespec ts = {env_long("xfd_wait", 3), 0};
        nanosleep(&ts, 0);
        fd = open_minor(minor, O_RDONLY);
        CHECK("the second disk's block 0", read(fd, block, 512) == 512 && block[0] == 0xb2);
        close(fd);
    }
    return tt_done();
}
