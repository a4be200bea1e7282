/* Sequential transfer through a disk for bench/ide and bench/scsi: xbench_kb kilobytes
   written and read back in 64 KB requests, through the disk xbench_disk (/dev/hda by default;
   xbench_file=0) or a file on the ext2 volume of its first partition, with an IDE drive's
   multiple count set to xbench_mult first. With xbench_readonly=1 (a CD-ROM) the disk is only
   read, from its start; with xbench_writeonly=1 it is only written (and synced). With
   xbench_random=N, N processes read xbench_kb kilobytes between them in 4 KB pieces at
   scattered places in the disk's first 128 MB. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define HDIO_SET_MULTCOUNT 0x321

static long env_long(const char* name, long fallback) {
    const char* v = getenv(name);
    return v ? strtol(v, 0, 0) : fallback;
}

static char chunk[64 * 1024];

int main(void) {
    long kb = env_long("xbench_kb", 1024);
    long file = env_long("xbench_file", 0);
    long mult = env_long("xbench_mult", 16);
    const char* name = getenv("xbench_disk") ? getenv("xbench_disk") : "/dev/hda";
    char part[32];
    snprintf(part, sizeof part, "%s1", name);
    int ide = strncmp(name, "/dev/hd", 7) == 0;
    long procs = env_long("xbench_random", 0);
    if (procs > 0) {
        for (long p = 0; p < procs; p++) {
            if (fork() != 0) continue;
            int fd = open(name, O_RDONLY);
            if (fd < 0) _exit(1);
            /* Each reader its own sequence of places, the same in every run. */
            unsigned long seed = 12345 + 977 * (unsigned long)p;
            for (long done = 0; done < kb / procs; done += 4) {
                seed = seed * 1103515245ul + 12345ul;
                unsigned long long at = ((seed >> 8) % 32768) * 4096ull;
                long long result;
                if (syscall(SYS_llseek, fd, (unsigned long)(at >> 32), (unsigned long)at, &result, 0) < 0 ||
                    read(fd, chunk, 4096) != 4096)
                    _exit(1);
            }
            _exit(0);
        }
        int failed = 0, status;
        for (long p = 0; p < procs; p++)
            if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
        if (failed) return 1;
        printf("bench: kilobytes %ld\n", kb / procs * procs);
        return 0;
    }
    if (env_long("xbench_readonly", 0)) {
        int cd = open(name, O_RDONLY);
        if (cd < 0) {
            printf("bench: no disk\n");
            return 1;
        }
        for (long done = 0; done < kb; done += 64)
            if (read(cd, chunk, sizeof chunk) != (int)sizeof chunk) return 1;
        printf("bench: kilobytes %ld\n", kb);
        return 0;
    }
    int disk = open(name, O_RDWR);
    if (disk < 0 || (ide && ioctl(disk, HDIO_SET_MULTCOUNT, mult) < 0)) {
        printf("bench: no disk\n");
        return 1;
    }
    int fd = disk;
    if (file) {
        if (mount(part, "/mnt", "ext2", 0, 0) < 0) return 1;
        fd = open("/mnt/bench", O_RDWR | O_CREAT | O_TRUNC, 0644);
    } else {
        long long result;
        syscall(SYS_llseek, disk, 0ul, 200000ul * 512, &result, 0);
    }
    memset(chunk, 0xa5, sizeof chunk);
    for (long done = 0; done < kb; done += 64)
        if (write(fd, chunk, sizeof chunk) != (int)sizeof chunk) return 1;
    syscall(SYS_fsync, fd);
    if (env_long("xbench_writeonly", 0)) {
        printf("bench: kilobytes %ld\n", kb);
        return 0;
    }
    if (file) {
        close(fd);
        umount2("/mnt", 0);
        mount(part, "/mnt", "ext2", 0, 0);
        fd = open("/mnt/bench", O_RDONLY);
    } else {
        long long result;
        syscall(SYS_llseek, disk, 0ul, 200000ul * 512, &result, 0);
        /* Reading must reach the drive, not the cache the writes filled. */
        ioctl(disk, 0x20001261, 0);
    }
    for (long done = 0; done < kb; done += 64)
        if (read(fd, chunk, sizeof chunk) != (int)sizeof chunk) return 1;
    printf("bench: kilobytes %ld\n", 2 * kb);
    return 0;
}
