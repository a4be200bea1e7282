/* Faults found in the IDE ioctls and /proc/ide, one per run: the host names the case in
   xfault and checks the kernel log. Every case ends by showing the drive still works. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <procfile.h>
#include <tavektest.h>
#include <unistd.h>
#include "disk_sectors.h"

#define HDIO_DRIVE_TASK 0x31e
#define HDIO_GET_ADDRESS 0x310
#define HDIO_SET_ADDRESS 0x32f
#define HDIO_UNREGISTER_HWIF 0x32a
#define HDIO_DRIVE_CMD 0x31f
#define BLKGETSIZE 0x20001260

static char text[8192];

/* Sector 0 holds the partition table the host wrote; IDENTIFY still answers. */
static void drive_still_works(int fd) {
    static unsigned char buf[512];
    CHECK("a later read", lseek(fd, 0, SEEK_SET) == 0 && read(fd, buf, 512) == 512 &&
                              buf[510] == 0x55 && buf[511] == 0xaa);
    static unsigned char cmd[4 + 512];
    memset(cmd, 0, sizeof cmd);
    cmd[0] = 0xec;
    cmd[3] = 1;
    CHECK_INT("a later drive command", ioctl(fd, HDIO_DRIVE_CMD, cmd), 0);
    CHECK("its data", cmd[4 + 54] == 'U' && cmd[4 + 55] == 'R');
}

/* A drive task has no room for data: IDENTIFY as a task, with the sector register asking for
   one and for 255 sectors, fails and leaves the bytes around the task untouched. */
static void task_data_overrun(int fd) {
    static const unsigned char counts[] = {1, 0xff, 0};
    for (unsigned i = 0; i < sizeof counts; i++) {
        unsigned char area[64];
        memset(area, 0xa5, sizeof area);
        unsigned char* task = area + 16;
        unsigned char want[7] = {0xec, 0, 1, counts[i], 0, 0, 0xa0};
        memcpy(task, want, 7);
        errno = 0;
        CHECK("a task with a data phase fails", ioctl(fd, HDIO_DRIVE_TASK, task) == -1 && errno == EIO);
        CHECK("the status says error", task[0] & 0x01);
        int clean = 1;
        for (unsigned j = 0; j < sizeof area; j++)
            if ((j < 16 || j >= 23) && area[j] != 0xa5) clean = 0;
        CHECK("nothing written past the task", clean);
        drive_still_works(fd);
    }
    /* A drive command that asks for no data but gets some also fails, and the drive goes on. */
    unsigned char cmd[4] = {0xec, 0, 0, 0};
    errno = 0;
    CHECK("IDENTIFY without room fails", ioctl(fd, HDIO_DRIVE_CMD, cmd) == -1 && errno == EIO);
    drive_still_works(fd);
}

/* SET FEATURES to Ultra DMA 5 on an interface without 80-wire support is refused before it
   runs: the caller learns that, and the data bytes come back zero, not heap contents. */
static void refused_mode_leak(int fd) {
    static unsigned char buf[4 + 255 * 512];
    memset(buf, 0xa5, sizeof buf);
    buf[0] = 0xef;
    buf[1] = 0x45;
    buf[2] = 0x03;
    buf[3] = 255;
    errno = 0;
    CHECK("the refused mode is an error", ioctl(fd, HDIO_DRIVE_CMD, buf) == -1 && errno == EIO);
    int zero = 1;
    for (unsigned i = 4; i < sizeof buf; i++)
        if (buf[i]) zero = 0;
    CHECK("the data bytes are zero", zero);
    /* A mode the interface can take still runs. */
    unsigned char ok[4] = {0xef, 0x42, 0x03, 0};
    CHECK_INT("Ultra DMA 2 is set", ioctl(fd, HDIO_DRIVE_CMD, ok), 0);
    drive_still_works(fd);
}

static long setting(const char* name) {
    char want[64];
    if (proc_read_file("/proc/ide/hda/settings", text, sizeof text) <= 0) return -1;
    snprintf(want, sizeof want, "\n%s ", name);
    char* at = strstr(text, want);
    return at ? strtol(at + strlen(want), 0, 10) : -1;
}

/* file_readahead is scaled by 1024/4096: a value whose product wraps 32 bits is out of range,
   not 0, and nothing of the write is applied. */
static void settings_scale_wrap(int fd) {
    long before = setting("file_readahead");
    CHECK("file_readahead is listed", before > 0);
    static const char* bad[] = {"file_readahead:4194305", "file_readahead:2147483647",
                                "slow:1 file_readahead:4194305"};
    for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) {
        int sfd = open("/proc/ide/hda/settings", O_WRONLY);
        errno = 0;
        CHECK("an out-of-range value is refused",
              sfd >= 0 && write(sfd, bad[i], strlen(bad[i])) == -1 && errno == EINVAL);
        close(sfd);
        CHECK_INT("file_readahead unchanged", setting("file_readahead"), before);
        CHECK_INT("slow unchanged", setting("slow"), 0);
    }
    int sfd = open("/proc/ide/hda/settings", O_WRONLY);
    CHECK_INT("an in-range value is applied", write(sfd, "file_readahead:256", 18), 18);
    close(sfd);
    CHECK_INT("file_readahead is 256", setting("file_readahead"), 256);
    drive_still_works(fd);
}

/* 28-bit commands on a disk past 2^28 sectors used to wrap the address: a write to sector
   536870911 landed on 268435455 with success. Only 0 and 1 are addressing modes. */
static void address_28bit_on_48bit_disk(int fd) {
    errno = 0;
    CHECK("addressing 2 is refused", ioctl(fd, HDIO_SET_ADDRESS, 2) == -1 && errno == EINVAL);
    CHECK_INT("28-bit addressing", ioctl(fd, HDIO_SET_ADDRESS, 0), 0);
    long mode = -1;
    CHECK("it reads back", ioctl(fd, HDIO_GET_ADDRESS, &mode) == 0 && mode == 0);
    static unsigned char buf[512];
    memset(buf, 0xa5, sizeof buf);
    CHECK("seek past 2^28 sectors", seek_sector(fd, 536870911ULL) == 0);
    int wrote = write(fd, buf, sizeof buf);
    int synced = syscall(SYS_fsync, fd);
    CHECK("the write past 28 bits fails", wrote == -1 || synced == -1);
    CHECK("a read there fails", seek_sector(fd, 536870911ULL) == 0 && read(fd, buf, 512) == -1);
    CHECK_INT("48-bit addressing again", ioctl(fd, HDIO_SET_ADDRESS, 1), 0);
    /* The failed reads stay in the device's cache until its last close. */
    close(fd);
    fd = open("/dev/hda", O_RDWR);
    raw_round_trip(fd, 536870911ULL, 1, "the write with 48-bit commands");
    drive_still_works(fd);
    close(fd);
}

/* Unregistering an interface in use, or one that is not there, used to answer 0. */
static void unregister_busy_hwif(int fd) {
    static const struct {
        const char* what;
        unsigned long index;
        int error;
    } cases[] = {{"the interface of an open drive", 0, EBUSY},
                 {"an interface with nothing on it", 5, EINVAL},
                 {"an index past the table", 99, EINVAL}};
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        errno = 0;
        CHECK(cases[i].what, ioctl(fd, HDIO_UNREGISTER_HWIF, cases[i].index) == -1 && errno == cases[i].error);
    }
    drive_still_works(fd);
}

static long long proc_number(const char* path) {
    return proc_read_file(path, text, sizeof text) > 0 ? strtoll(text, 0, 10) : -1;
}

/* The capacity the driver reports, in /proc and to BLKGETSIZE. */
static void capacity_is(int fd, long long want) {
    CHECK_INT("capacity", proc_number("/proc/ide/hda/capacity"), want);
    unsigned long size = 1;
    CHECK_INT("size", ioctl(fd, BLKGETSIZE, &size), 0);
    CHECK_INT("whole-disk sectors", size, (unsigned long)want);
}

int main(void) {
    const char* which = getenv("xfault");
    int fd = open("/dev/hda", O_RDWR);
    CHECK("/dev/hda opens", fd >= 0);
    if (!which) which = "";
    if (!strcmp(which, "task-data-overrun")) task_data_overrun(fd);
    else if (!strcmp(which, "refused-mode-leak")) refused_mode_leak(fd);
    else if (!strcmp(which, "settings-scale-wrap")) settings_scale_wrap(fd);
    else if (!strcmp(which, "unregister-busy-hwif")) unregister_busy_hwif(fd);
    else if (!strcmp(which, "address-28bit-on-48bit-disk")) {
        address_28bit_on_48bit_disk(fd);
        fd = -1;
    }
    else if (!strcmp(which, "overlay-tiny-disk")) {
        /* A Disk Manager overlay table on a disk smaller than the overlay: nothing is left,
           the size does not wrap to 2^32 - 63. */
        capacity_is(fd, 0);
    } else CHECK("a known case", 0);
    if (fd >= 0) close(fd);
    return tt_done();
}
