/* Two or more SCSI disks worked at once, one process each, so that their commands interleave
   on the bus; then the host adapter's /proc file, after an optional write to it.
   Environment: wd_disks (how many of /dev/sda, /dev/sdb, ...; default 1), wd_rounds (64 KB
   round trips per disk from sector 200000, default 8), wd_proc (the host's /proc/scsi file),
   wd_proc_write (text written to it before the disks are worked; '+' stands for a space and
   ';' separates writes, since the boot line splits words at spaces), wd_hung (the number, from 1,
   of a disk whose target hangs: its read at sector 200000 must fail). */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <procfile.h>
#include <tavektest.h>
#include "disk_sectors.h"
#include <unistd.h>

static char text[16384];

static void work(const char* dev, int rounds, int hung) {
    int fd = open(dev, O_RDWR);
    CHECK(dev, fd >= 0);
    if (fd < 0) return;
    if (hung) {
        static unsigned char buf[512];
        CHECK("the hung disk's read fails", seek_sector(fd, 200000) == 0 && read(fd, buf, 512) == -1);
        close(fd);
        return;
    }
    for (int r = 0; r < rounds; r++) raw_round_trip(fd, 200000 + 128ULL * r, 128, dev);
    close(fd);
}

int main(void) {
    int disks = (int)env_long("wd_disks", 1), rounds = (int)env_long("wd_rounds", 8);
    const char* proc = getenv("wd_proc");
    const char* command = getenv("wd_proc_write");
    if (proc && command) {
        static char line[256];
        for (const char* p = command; *p;) {
            size_t n = 0;
            for (; *p && *p != ';' && n < sizeof line - 1; p++) line[n++] = *p == '+' ? ' ' : *p;
            line[n] = 0;
            if (*p == ';') p++;
            int fd = open(proc, O_WRONLY);
            CHECK_INT(line, fd >= 0 ? (int)write(fd, line, n) : -1, (int)n);
            if (fd >= 0) close(fd);
        }
    }
    pid_t pids[8];
    for (int i = 0; i < disks && i < 8; i++) {
        char dev[16];
        snprintf(dev, sizeof dev, "/dev/sd%c", 'a' + i);
        pids[i] = fork();
        if (pids[i] == 0) {
            work(dev, rounds, i + 1 == (int)env_long("wd_hung", 0));
            _exit(tt_failures() ? 1 : 0);
        }
        CHECK("fork", pids[i] > 0);
    }
    for (int i = 0; i < disks && i < 8; i++) {
        int status = 0;
        CHECK("a disk's worker passed", pids[i] > 0 && waitpid(pids[i], &status, 0) == pids[i] &&
                                          WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (proc) {
        int n = proc_read_chunked(proc, text, sizeof text, 100);
        CHECK(proc, n > 0);
        printf("wdscsi: host-proc-begin\n%swdscsi: host-proc-end\n", n > 0 ? text : "");
    }
    return tt_done();
}
