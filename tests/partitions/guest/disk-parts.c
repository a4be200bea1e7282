/* The IDE disks and partitions the kernel found, for a host script to compare with the table
   it wrote: each device's size in sectors (BLKGETSIZE) and the marker the host left in its
   first sector, then /proc/partitions when there is one. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#define BLKGETSIZE 0x20001260

static const struct { int major; char first; } majors[] = {{3, 'a'}, {22, 'c'}, {33, 'e'}};

int main(void) {
    if (mount("none", "/tmp", "tmpfs", 0, 0) < 0) {
        printf("disk-parts: no tmpfs on /tmp (%d)\n", errno);
        return 1;
    }
    static char sector[512];
    for (unsigned m = 0; m < sizeof majors / sizeof majors[0]; m++) {
        for (int minor = 0; minor < 128; minor++) {
            char name[16], path[32];
            int part = minor & 63;
            char disk = (char)(majors[m].first + minor / 64);
            if (part) snprintf(name, sizeof name, "hd%c%d", disk, part);
            else snprintf(name, sizeof name, "hd%c", disk);
            snprintf(path, sizeof path, "/tmp/%s", name);
            mknod(path, S_IFBLK | 0600, (majors[m].major << 8) | minor);
            int fd = open(path, O_RDONLY);
            if (fd < 0) {
                unlink(path);
                if (!part) minor += 63;   /* no such disk: skip its partitions */
                continue;
            }
            long sectors = 0;
            if (ioctl(fd, BLKGETSIZE, &sectors) == 0 && sectors > 0) {
                char marker[40] = "-";
                if (read(fd, sector, 512) == 512 && !memcmp(sector, "RUZEPART:", 9)) {
                    memcpy(marker, sector + 9, 32);
                    marker[strcspn(marker, "\n")] = 0;
                }
                printf("disk-parts: %s sectors=%ld marker=%s\n", name, sectors, marker);
            }
            close(fd);
            unlink(path);
        }
    }
    int fd = open("/proc/partitions", O_RDONLY);
    if (fd >= 0) {
        static char text[8192];
        int n = (int)read(fd, text, sizeof text - 1);
        close(fd);
        if (n > 0) {
            text[n] = 0;
            for (char* line = text; *line;) {
                char* end = strchr(line, '\n');
                if (end) *end = 0;
                if (*line) printf("disk-parts: proc: %s\n", line);
                if (!end) break;
                line = end + 1;
            }
        }
    }
    printf("disk-parts: done\n");
    umount2("/tmp", 0);
    return 0;
}
