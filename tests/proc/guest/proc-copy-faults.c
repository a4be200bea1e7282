/* Reads and link reads of /proc into a buffer the caller cannot write: each must fail with
   EFAULT rather than report the bytes it never delivered. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <tavektest.h>
#include <unistd.h>

/* Unmapped in every process. */
#define BAD ((char*)16)

static long result_of(long v) { return v < 0 ? -errno : v; }

static long read_into_bad(const char* path, off_t at) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1000 - errno;
    if (at) lseek(fd, at, SEEK_SET);
    long got = result_of(read(fd, BAD, 64));
    close(fd);
    return got;
}

int main(void) {
    static const char* texts[] = {"/proc/self/status", "/proc/self/stat", "/proc/self/statm",
                                  "/proc/self/cmdline", "/proc/self/environ"};
    for (unsigned i = 0; i < sizeof texts / sizeof texts[0]; i++)
        CHECK_INT(texts[i], read_into_bad(texts[i], 0), -EFAULT);

    static const char* links[] = {"/proc/self/cwd", "/proc/self/root", "/proc/self/exe",
                                  "/proc/self/fd/0"};
    for (unsigned i = 0; i < sizeof links / sizeof links[0]; i++)
        CHECK_INT(links[i], result_of(readlink(links[i], BAD, 64)), -EFAULT);

    /* The step word, then the counters behind it (the boot asks for profile=2). */
    CHECK_INT("/proc/profile step", read_into_bad("/proc/profile", 0), -EFAULT);
    CHECK_INT("/proc/profile counters", read_into_bad("/proc/profile", 4), -EFAULT);

    /* The same reads into good memory still deliver. */
    char good[64];
    int fd = open("/proc/self/stat", O_RDONLY);
    CHECK("stat still reads", read(fd, good, sizeof good) > 0);
    close(fd);
    CHECK("cwd link still reads", readlink("/proc/self/cwd", good, sizeof good) > 0);
    fd = open("/proc/profile", O_RDONLY);
    CHECK_INT("profile still reads", read(fd, good, 8), 8);
    close(fd);
    return tt_done();
}
