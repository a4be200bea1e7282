/* The IDE disk from a program: its ioctls, raw sectors through /dev/hda at both ends of the
   disk, an ext2 volume in its first partition, and /proc/ide. The host made the disk and says
   what to expect in the environment (xdisk_sectors, xdisk_lba48, xdisk_mult, xdisk_part,
   xdisk_bad_sector); it checks the volume and the raw sectors afterwards. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <procfile.h>
#include <tavektest.h>
#include "disk_sectors.h"
#include <unistd.h>

#define HDIO_GETGEO 0x301
#define HDIO_GET_MULTCOUNT 0x304
#define HDIO_GET_IDENTITY 0x30d
#define HDIO_GET_WCACHE 0x30e
#define HDIO_GET_ADDRESS 0x310
#define HDIO_DRIVE_TASK 0x31e
#define HDIO_DRIVE_CMD 0x31f
#define HDIO_SET_MULTCOUNT 0x321
#define HDIO_SET_UNMASKINTR 0x322
#define HDIO_SET_ADDRESS 0x32f
#define BLKGETSIZE 0x20001260
#define BLKRRPART 0x2000125f

static int sync_fd(int fd) { return syscall(SYS_fsync, fd) < 0 ? -1 : 0; }


static char text[8192];

int main(void) {
    long sectors = env_long("xdisk_sectors", 0);
    long lba48 = env_long("xdisk_lba48", 0);
    long mult = env_long("xdisk_mult", 16);
    long part = env_long("xdisk_part", 1);
    long bad = env_long("xdisk_bad_sector", -1);
    long write_fails = env_long("xdisk_write_fails", 0);
    long write_recovers = env_long("xdisk_write_recovers", 0);
    long chs = env_long("xdisk_chs", 0);

    int fd = open("/dev/hda", O_RDWR);
    if (fd < 0) printf("open /dev/hda: %s\n", strerror(errno));
    CHECK("/dev/hda opens", fd >= 0);

    if (write_fails || write_recovers) {
        /* The drive never finishes a write: the caller gets an I/O error, reads still work.
           Or it fails the write in multiple mode only: the error road's reset ends that mode
           and the write goes through. */
        static unsigned char buf[4096];
        memset(buf, 0x5a, sizeof buf);
        /* Multiple mode only when asked for: the drive leaves it off at power-on. */
        if (getenv("xdisk_mult")) CHECK_INT("set multcount", ioctl(fd, HDIO_SET_MULTCOUNT, mult), 0);
        errno = 0;
        CHECK("the write returns", seek_sector(fd, 200000) == 0 && write(fd, buf, sizeof buf) == 4096);
        errno = 0;
        if (write_fails) CHECK("fsync reports the failed write", sync_fd(fd) == -1 && errno == EIO);
        else CHECK_INT("fsync", sync_fd(fd), 0);
        CHECK("reads still work", seek_sector(fd, 0) == 0 && read(fd, buf, 512) == 512 &&
                                      buf[510] == 0x55 && buf[511] == 0xaa);
        close(fd);
        return tt_done();
    }

    unsigned short id[256];
    CHECK_INT("identity", ioctl(fd, HDIO_GET_IDENTITY, id), 0);
    CHECK("model", memcmp(&id[27], "RUZE ATA DISK", 13) == 0);
    unsigned long size = 0;
    CHECK_INT("size", ioctl(fd, BLKGETSIZE, &size), 0);
    if (!lba48) CHECK_INT("whole-disk sectors", size, sectors);
    else CHECK_INT("sectors in 32 bits", size, (unsigned long)(sectors & 0xffffffffll));
    struct { unsigned char heads, sectors; unsigned short cylinders; unsigned long start; } geo;
    CHECK_INT("geometry", ioctl(fd, HDIO_GETGEO, &geo), 0);
    CHECK("plausible geometry", geo.heads && geo.sectors && geo.start == 0);
    long address = -1;
    CHECK_INT("address mode", ioctl(fd, HDIO_GET_ADDRESS, &address), 0);
    CHECK_INT("48-bit commands", address, lba48);
    errno = 0;
    CHECK("address 1 refused without 48-bit support",
          lba48 || (ioctl(fd, HDIO_SET_ADDRESS, 1) == -1 && errno == EIO));
    errno = 0;
    CHECK("unmaskirq 2 is out of range", ioctl(fd, HDIO_SET_UNMASKINTR, 2) == -1 && errno == EINVAL);

    /* Drive command: IDENTIFY with one data sector comes back as 4 status bytes + 512. */
    static unsigned char cmd[4 + 512];
    memset(cmd, 0, sizeof cmd);
    cmd[0] = 0xec;
    cmd[3] = 1;
    CHECK_INT("drive command IDENTIFY", ioctl(fd, HDIO_DRIVE_CMD, cmd), 0);
    CHECK("status ready", (cmd[0] & 0xc9) == 0x40);
    /* The data arrives as the drive sends it: each word's bytes low first. */
    CHECK("raw model bytes", cmd[4 + 54] == 'U' && cmd[4 + 55] == 'R');
    /* Drive task: READ NATIVE MAX ADDRESS answers in the address registers. */
    unsigned char task[7] = {0xf8, 0, 0, 0, 0, 0, 0x40};
    if (!chs) {
    CHECK_INT("drive task", ioctl(fd, HDIO_DRIVE_TASK, task), 0);
    CHECK("task status ready", (task[0] & 0xc9) == 0x40);
    unsigned long native = (unsigned long)(task[6] & 15) << 24 | task[5] << 16 | task[4] << 8 | task[3];
    CHECK("the last address", lba48 || native == (unsigned long)sectors - 1);
    }
    /* An unknown command fails with an I/O error and leaves the drive usable. */
    unsigned char badcmd[4] = {0x01, 0, 0, 0};
    errno = 0;
    CHECK("an aborted command is an I/O error", ioctl(fd, HDIO_DRIVE_CMD, badcmd) == -1 && errno == EIO);

    long mc = -1;
    CHECK_INT("set multcount", ioctl(fd, HDIO_SET_MULTCOUNT, mult), 0);
    CHECK_INT("get multcount", ioctl(fd, HDIO_GET_MULTCOUNT, &mc), 0);
    CHECK_INT("multcount in use", mc, mult);

    /* Raw sectors after the partition, and at the disk's end (past 2^28 on a 48-bit disk). */
    raw_round_trip(fd, 200000, 1, "one sector");
    raw_round_trip(fd, 200100, 20, "twenty sectors");
    raw_round_trip(fd, 200200, 64, "sixty-four sectors");
    raw_round_trip(fd, (unsigned long long)sectors - 40, 40, "the disk's last sectors");
    if (bad >= 0) {
        static unsigned char buf[4096];
        errno = 0;
        CHECK("the bad sector is an I/O error",
              seek_sector(fd, (unsigned long long)bad & ~7ull) == 0 && read(fd, buf, 4096) < 0 &&
                  errno == EIO);
        raw_round_trip(fd, (unsigned long long)bad + 64, 8, "sectors beside it");
    }
    close(fd);

    /* /proc/ide. */
    CHECK("drivers", proc_read_file("/proc/ide/drivers", text, sizeof text) > 0 &&
                         strstr(text, "ide-disk version 1.12"));
    CHECK("media", proc_read_file("/proc/ide/hda/media", text, sizeof text) > 0 &&
                       strcmp(text, "disk\n") == 0);
    CHECK("model", proc_read_file("/proc/ide/hda/model", text, sizeof text) > 0 &&
                       strncmp(text, "RUZE ATA DISK", 13) == 0);
    CHECK("driver", proc_read_file("/proc/ide/ide0/hda/driver", text, sizeof text) > 0 &&
                        strcmp(text, "ide-disk version 1.12\n") == 0);
    CHECK("settings", proc_read_chunked("/proc/ide/hda/settings", text, sizeof text, 100) > 0 &&
                          strstr(text, "name\t\t\tvalue\t\tmin\t\tmax\t\tmode\n") &&
                          strstr(text, "\npio_mode"));
    char want[128];
    snprintf(want, sizeof want, "%-24s%-16s%-16d%-16dw\n", "pio_mode", "write-only", 0, 255);
    CHECK("a write-only setting", strstr(text, want) != 0);
    snprintf(want, sizeof want, "%-24s%-16ld", "multcount", mult);
    CHECK("multcount in settings", strstr(text, want) != 0);
    CHECK("identify", proc_read_file("/proc/ide/hda/identify", text, sizeof text) == 256 * 5 &&
                          text[39] == '\n');
    CHECK("geometry", proc_read_file("/proc/ide/hda/geometry", text, sizeof text) > 0 &&
                          strncmp(text, "physical     ", 13) == 0 && strstr(text, "\nlogical      "));
    CHECK("capacity", proc_read_file("/proc/ide/hda/capacity", text, sizeof text) > 0 &&
                          strtoll(text, 0, 10) == sectors);
    CHECK("the interface", proc_read_file("/proc/ide/ide0/model", text, sizeof text) > 0 &&
                               strcmp(text, "(none)\n") == 0);
    /* A settings write with one unknown name applies nothing. */
    int sfd = open("/proc/ide/hda/settings", O_WRONLY);
    errno = 0;
    CHECK("unknown setting refused", sfd >= 0 && write(sfd, "slow:1 nosuch:1", 15) == -1 &&
                                         errno == EINVAL);
    CHECK_INT("a good one is applied", write(sfd, "slow:1", 6), 6);
    close(sfd);
    proc_read_file("/proc/ide/hda/settings", text, sizeof text);
    snprintf(want, sizeof want, "%-24s%-16d%-16d%-16drw\n", "slow", 1, 0, 1);
    CHECK("slow is 1", strstr(text, want) != 0);

    /* The ext2 volume in the first partition: read the host's file, write one of ours. */
    if (part) {
        volume_write("/dev/hda1", 200);
    }
    return tt_done();
}
