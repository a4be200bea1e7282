/* Mutated volumes, one a disk (fuzz_disks, e.g. "hda,hdb"; hda when unset), in turn: mount
   each, walk it, read every file, write and delete a little, unmount. Refusals (a mount, a
   lookup, a read) are fine; what the host watches for is the kernel: an oops, a hang, or a
   write outside the volume. Each volume's lines name its disk, so that the host can tell
   which image a fault belongs to. fuzz_fs names the type. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

static char buf[8192];

/* A line of ours, out on the wire before the kernel works on the next volume: the kernel's
   own messages would otherwise land in the middle of it and hide which disk it was. */
static void say(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    tcdrain(1);
}
static int entries;

static void walk(const char* path, int depth) {
    struct stat st;
    if (depth > 8 || entries++ > 400 || lstat(path, &st) < 0) return;
    if (S_ISREG(st.st_mode)) {
        int fd = open(path, O_RDONLY);
        if (fd < 0) return;
        long total = 0, n;
        while ((n = read(fd, buf, sizeof buf)) > 0 && total < 4 << 20) total += n;
        close(fd);
    } else if (S_ISLNK(st.st_mode)) {
        readlink(path, buf, sizeof buf);
    } else if (S_ISDIR(st.st_mode)) {
        int fd = open(path, O_RDONLY);
        if (fd < 0) return;
        static char dents[9][2048];
        char* d = dents[depth];
        long got = syscall(SYS_getdents64, fd, d, 2048);
        close(fd);
        for (long at = 0; at < got;) {
            unsigned short reclen = *(unsigned short*)(d + at + 16);
            if (reclen < 20 || at + reclen > got) break;
            const char* n = d + at + 19;
            char child[512];
            if (strcmp(n, ".") && strcmp(n, "..") && strlen(path) + strlen(n) + 2 < sizeof child) {
                snprintf(child, sizeof child, "%s/%s", path, n);
                walk(child, depth + 1);
            }
            at += reclen;
        }
    }
}

static void one_volume(const char* disk, const char* type) {
    char dev[32];
    snprintf(dev, sizeof dev, "/dev/%s", disk);
    say("fsfuzz: begin %s\n", disk);
    entries = 0;
    if (mount(dev, "/mnt", type, 0, 0) < 0) {
        say("fsfuzz: %s mount refused: %s\n", disk, strerror(errno));
        return;
    }
    walk("/mnt", 0);
    int fd = open("/mnt/fuzz-new", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd >= 0) {
        memset(buf, 'n', sizeof buf);
        for (int i = 0; i < 4; i++) write(fd, buf, sizeof buf);
        close(fd);
    }
    unlink("/mnt/fuzz-new");
    unlink("/mnt/a/small");
    mkdir("/mnt/fuzz-dir", 0755);
    rmdir("/mnt/fuzz-dir");
    sync();
    int r = umount2("/mnt", 0);
    say("fsfuzz: %s walked %d entries, unmount %s\n", disk, entries, r < 0 ? strerror(errno) : "ok");
}

int main(void) {
    const char* type = getenv("fuzz_fs");
    const char* disks = getenv("fuzz_disks");
    if (!type) type = "ext2";
    if (!disks) disks = "hda";
    for (const char* at = disks; *at;) {
        size_t n = strcspn(at, ",");
        char disk[16];
        if (n == 0 || n >= sizeof disk) {
            say("fsfuzz: bad disk name in fuzz_disks=%s\n", disks);
            return 2;
        }
        memcpy(disk, at, n);
        disk[n] = 0;
        one_volume(disk, type);
        at += n + (at[n] == ',');
    }
    say("fsfuzz: done\n");
    return 0;
}
