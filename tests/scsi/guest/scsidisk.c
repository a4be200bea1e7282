/* The SCSI disk from a program: /proc/scsi/scsi and /proc/partitions printed for the host to
   compare, the geometry ioctls, raw sectors through /dev/sda, and an ext2 volume in its first
   partition. The host made the disks and says what to expect in the environment:
   xdisk_sectors (0: no raw writes), xdisk_part (mount /dev/sda1), xdisk_eio (a sector whose
   read must fail with EIO), xdisk_heads/xdisk_secs (the geometry), xdisk_dev (the disk's
   node, /dev/sda by default), xdisk_open_fails (the errno its open must give), xdisk_offline (the xdisk_eio read takes the
   disk offline), xdisk_read (the first of 128 sectors the host wrote with the pattern, read
   back whole). */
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
#define HDIO_GETGEO_BIG 0x330
#define BLKGETSIZE 0x20001260


static char text[16384];

static void show(const char* path, const char* tag);

/* One command written to /proc/scsi/scsi: what write answers, errno kept. */
static int proc_cmd(const char* cmd) {
    int fd = open("/proc/scsi/scsi", O_WRONLY);
    if (fd < 0) return -2;
    errno = 0;
    int r = write(fd, cmd, strlen(cmd));
    int e = errno;
    close(fd);
    errno = e;
    return r;
}

#define CHECK_ERRNO(name, cmd, want) \
    CHECK_INT(name, proc_cmd(cmd) == -1 ? errno : 0, want)

/* The command language of /proc/scsi/scsi, ending with sda removed and found again. */
static void proc_commands(void) {
    CHECK_ERRNO("log scan 3 answers EINVAL", "scsi log scan 3", EINVAL);
    CHECK_ERRNO("log scan without a number", "scsi log scan", EINVAL);
    CHECK_ERRNO("log all answers EINVAL", "scsi log none", EINVAL);
    CHECK_ERRNO("a dump answers EINVAL", "scsi dump 1", EINVAL);
    CHECK_ERRNO("a dump without a number", "scsi dump ", EINVAL);
    CHECK_ERRNO("ten characters are too few", "scsi dump1", EINVAL);
    CHECK_ERRNO("not scsi", "xcsi log scan 3", EINVAL);
    CHECK_ERRNO("an unknown word", "scsi frobnicate 1", EINVAL);
    CHECK_ERRNO("an address in use", "scsi add-single-device 0 0 0 0", ENOSYS);
    CHECK_ERRNO("no such host to add on", "scsi add-single-device 9 0 1 0", ENXIO);
    CHECK_ERRNO("no such device", "scsi remove-single-device 0 0 5 0", ENODEV);
    CHECK_INT("an empty address is scanned", proc_cmd("scsi add-single-device 0 0 2 0"), 30);
    CHECK_INT("sda removed", proc_cmd("scsi remove-single-device 0 0 0 0"), 0);
    show("/proc/scsi/scsi", "proc-scsi-removed");
    CHECK_INT("sda found again", proc_cmd("scsi add-single-device 0 0 0 0"), 30);
    show("/proc/scsi/scsi", "proc-scsi-added");
    int fd = open("/dev/sda", O_RDONLY);
    static unsigned char mbr[512];
    CHECK("the disk reads again", fd >= 0 && read(fd, mbr, 512) == 512 && mbr[510] == 0x55 && mbr[511] == 0xaa);
    close(fd);
}

static void show(const char* path, const char* tag) {
    int n = proc_read_chunked(path, text, sizeof text, 100);
    CHECK(path, n >= 0);
    printf("scsidisk: %s-begin\n%sscsidisk: %s-end\n", tag, n > 0 ? text : "", tag);
}

int main(void) {
    long sectors = env_long("xdisk_sectors", 0);
    long part = env_long("xdisk_part", 0);
    long eio = env_long("xdisk_eio", -1);
    long patterned = env_long("xdisk_read", -1);
    long heads = env_long("xdisk_heads", 0), secs = env_long("xdisk_secs", 0);
    long open_fails = env_long("xdisk_open_fails", 0);
    const char* dev = getenv("xdisk_dev") ? getenv("xdisk_dev") : "/dev/sda";

    show("/proc/scsi/scsi", "proc-scsi");
    show("/proc/partitions", "proc-partitions");
    if (env_long("xdisk_proc", 0)) {
        proc_commands();
        return tt_done();
    }

    int fd = open(dev, O_RDWR);
    if (open_fails) {
        CHECK_INT("the open fails", fd, -1);
        CHECK_INT("with the errno", errno, open_fails);
        return tt_done();
    }
    if (fd < 0) printf("open %s: %s\n", dev, strerror(errno));
    CHECK("the disk opens", fd >= 0);
    unsigned long size = 0;
    CHECK_INT("size", ioctl(fd, BLKGETSIZE, &size), 0);
    printf("scsidisk: size=%lu\n", size);
    if (sectors) CHECK_INT("whole-disk sectors", size, sectors);
    struct { unsigned char heads, sectors; unsigned short cylinders; unsigned long start; } geo;
    struct { unsigned char heads, sectors; unsigned short pad; unsigned long cylinders, start; } big;
    CHECK_INT("geometry", ioctl(fd, HDIO_GETGEO, &geo), 0);
    CHECK_INT("big geometry", ioctl(fd, HDIO_GETGEO_BIG, &big), 0);
    printf("scsidisk: geometry %u/%u/%u start %lu\n", geo.heads, geo.sectors, geo.cylinders, geo.start);
    if (heads) CHECK("the heads and sectors", geo.heads == heads && geo.sectors == secs);
    CHECK("both geometries agree", big.heads == geo.heads && big.sectors == geo.sectors &&
                                       (big.cylinders & 0xffff) == geo.cylinders && big.start == 0);
    errno = 0;
    CHECK("geometry needs an argument", ioctl(fd, HDIO_GETGEO, 0) == -1 && errno == EINVAL);

    if (eio >= 0) {
        static unsigned char buf[4096];
        errno = 0;
        CHECK("the bad block is an I/O error",
              seek_sector(fd, (unsigned long long)eio & ~7ull) == 0 && read(fd, buf, 4096) < 0 &&
                  errno == EIO);
        if (env_long("xdisk_offline", 0)) {
            /* Recovery gave the disk up: every later read fails at once. */
            errno = 0;
            CHECK("the offline disk refuses reads",
                  seek_sector(fd, 0) == 0 && read(fd, buf, 4096) < 0 && errno == EIO);
        } else {
            CHECK("the blocks before it read",
                  seek_sector(fd, ((unsigned long long)eio & ~7ull) - 8) == 0 && read(fd, buf, 4096) == 4096);
        }
    }
    if (patterned >= 0) {
        static unsigned char want[128 * 512], got[128 * 512];
        pattern(want, (unsigned long long)patterned, 128);
        CHECK("the host's sectors read",
              seek_sector(fd, (unsigned long long)patterned) == 0 && read(fd, got, sizeof got) == (int)sizeof got &&
                  memcmp(got, want, sizeof got) == 0);
    }
    if (sectors) {
        raw_round_trip(fd, 200000, 1, "one sector");
        raw_round_trip(fd, 200100, 20, "twenty sectors");
        raw_round_trip(fd, 200200, 128, "128 sectors");
        raw_round_trip(fd, (unsigned long long)sectors - 40, 40, "the disk's last sectors");
        static unsigned char buf[512];
        errno = 0;
        CHECK("nothing past the end", seek_sector(fd, sectors) == 0 && read(fd, buf, 512) == 0);
    }
    close(fd);

    if (part) {
        volume_write("/dev/sda1", 300);
        /* A file made and removed again, and the guest's file read back from the disk. */
        CHECK_INT("mount again", mount("/dev/sda1", "/mnt", "ext2", 0, 0), 0);
        static unsigned char want[300 * 1024], back[300 * 1024];
        pattern(want, 7, sizeof want / 512);
        int f = open("/mnt/scratch", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        CHECK("scratch file written", f >= 0 && write(f, want, 64 * 1024) == 64 * 1024);
        close(f);
        CHECK_INT("scratch file removed", unlink("/mnt/scratch"), 0);
        f = open("/mnt/guest-file", O_RDONLY);
        CHECK("read back from the disk", f >= 0 && read(f, back, sizeof back) == (int)sizeof back &&
                                             memcmp(back, want, sizeof back) == 0);
        close(f);
        CHECK_INT("umount again", umount2("/mnt", 0), 0);
    }
    return tt_done();
}
