/* What the disk programs share: settings from the environment, seeking by sector, the
   sector pattern the host checks, and a write-and-read-back of raw sectors. */
#ifndef DISK_SECTORS_H
#define DISK_SECTORS_H
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <tavektest.h>
#include <unistd.h>

static inline long env_long(const char* name, long fallback) {
    const char* v = getenv(name);
    return v ? strtol(v, 0, 0) : fallback;
}

static int seek_sector(int fd, unsigned long long sector) {
    unsigned long long off = sector * 512;
    long long result;
    return syscall(SYS_llseek, fd, (unsigned long)(off >> 32), (unsigned long)off, &result, 0);
}

static void pattern(unsigned char* buf, unsigned long long sector, int count) {
    for (int i = 0; i < count * 512; i++)
        buf[i] = (unsigned char)((sector + i / 512) * 31 + i * 7 + (i >> 9));
}

/* Writes count (at most 128) sectors of the pattern at sector and reads them back. */
static void raw_round_trip(int fd, unsigned long long sector, int count, const char* what) {
    static unsigned char out[128 * 512], in[128 * 512];
    pattern(out, sector, count);
    CHECK(what, seek_sector(fd, sector) == 0 && write(fd, out, count * 512) == count * 512);
    CHECK("fsync", syscall(SYS_fsync, fd) == 0);
    memset(in, 0, sizeof in);
    CHECK("seek back", seek_sector(fd, sector) == 0);
    CHECK_INT("read back", read(fd, in, count * 512), count * 512);
    CHECK("the same bytes", memcmp(in, out, count * 512) == 0);
}

/* The ext2 volume the host made on part: its /hello read, /guest-file (kb KB of the pattern
   from sector 7) and /guest-dir made, and the volume unmounted again. */
static inline void volume_write(const char* part, int kb) {
    CHECK_INT("mount the volume", mount(part, "/mnt", "ext2", 0, 0), 0);
    int f = open("/mnt/hello", O_RDONLY);
    char hello[64] = {0};
    CHECK("host file", f >= 0 && read(f, hello, sizeof hello) == 16 &&
                           strcmp(hello, "hello-from-host\n") == 0);
    close(f);
    static unsigned char big[512 * 1024];
    int bytes = kb * 1024 < (int)sizeof big ? kb * 1024 : (int)sizeof big;
    f = open("/mnt/guest-file", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pattern(big, 7, bytes / 512);
    CHECK("guest file written", f >= 0 && write(f, big, bytes) == bytes);
    close(f);
    CHECK_INT("a directory", mkdir("/mnt/guest-dir", 0755), 0);
    CHECK_INT("umount", umount2("/mnt", 0), 0);
}
#endif
