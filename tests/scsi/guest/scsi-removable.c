/* A removable SCSI disk from a program: the door is locked while the disk is open, the host's
   eject meanwhile is refused; after the last close the host changes the medium, and the next
   open finds the new disk and its partition table. Prints "srm:" lines for the host: the
   partitions of /proc/partitions and hashes of the first 32 KB. xrm_dev names the disk,
   xrm_hold the uptime until which it stays open, xrm_reopen the uptime at which it is opened
   again. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <procfile.h>
#include <tavektest.h>
#include <time.h>
#include <unistd.h>

static double uptime(void) {
    char text[64];
    if (proc_read_file("/proc/uptime", text, sizeof text) <= 0) return -1;
    return strtol(text, 0, 10) + (strchr(text, '.') ? strtol(strchr(text, '.') + 1, 0, 10) / 100.0 : 0);
}

static void wait_until(double t) {
    struct timespec nap = {0, 100000000};
    while (uptime() < t) nanosleep(&nap, 0);
}

static unsigned char head[32768];

static void hash(int fd, const char* when) {
    CHECK("seek to 0", lseek(fd, 0, SEEK_SET) == 0);
    CHECK_INT("read the first 32 KB", (int)read(fd, head, sizeof head), (int)sizeof head);
    unsigned long long h = 0xcbf29ce484222325ull;
    for (unsigned i = 0; i < sizeof head; i++) h = (h ^ head[i]) * 0x100000001b3ull;
    tt_say("srm: hash %s %016llx\n", when, h);
}

static void partitions(const char* when) {
    static char text[4096];
    CHECK("/proc/partitions", proc_read_file("/proc/partitions", text, sizeof text) > 0);
    for (char* l = text; *l;) {
        char* end = strchr(l, '\n');
        if (end) *end = 0;
        if (strstr(l, " sda")) {
            tt_say("srm: %s%s\n", when, l);
        }
        if (!end) break;
        l = end + 1;
    }
}

int main(void) {
    const char* dev = getenv("xrm_dev") ? getenv("xrm_dev") : "/dev/sda";
    double hold = getenv("xrm_hold") ? strtol(getenv("xrm_hold"), 0, 10) : 5;
    double reopen = getenv("xrm_reopen") ? strtol(getenv("xrm_reopen"), 0, 10) : 9;
    int fd = open(dev, O_RDONLY);
    CHECK("open", fd >= 0);
    if (fd >= 0) {
        partitions("before ");
        hash(fd, "first");
        wait_until(hold);
        hash(fd, "held");
        close(fd);
    }
    wait_until(reopen);
    fd = open(dev, O_RDONLY);
    CHECK("open the new medium", fd >= 0);
    if (fd >= 0) {
        partitions("after ");
        hash(fd, "after");
        close(fd);
    }
    tt_report();
    return tt_done();
}
